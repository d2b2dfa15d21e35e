#include "log/status_line.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <mutex>

#include "core/fsys.hpp"

namespace vessin::log {

namespace {

constexpr std::string_view kErase = "\r\33[K";

struct StatusState {
  std::mutex Mu;
  bool On = false;       // a caller turned the line on
  bool Drawn = false;    // the line is on the terminal now
  bool MidLine = false;  // a write left the cursor inside a line
  std::string Text;
};

StatusState& state() {
  static StatusState s;
  return s;
}

std::size_t terminalWidth() {
  struct winsize ws {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace

std::string fitStatus(std::string_view text, std::size_t width) {
  std::size_t columns = 0;
  for (std::size_t i = 0; i < text.size(); i++) {
    // A continuation byte belongs to the code point already counted.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (columns == width) return std::string(text.substr(0, i));
    columns++;
  }
  return std::string(text);
}

void ShowStatusLine(const std::string& text) {
  StatusState& s = state();
  std::lock_guard lock(s.Mu);
  s.On = true;
  // The last column stays free: a line that fills it wraps on some terminals.
  s.Text = fitStatus(text, terminalWidth() - 1);
  if (s.MidLine) return;
  std::string out(kErase);
  out += s.Text;
  (void)core::fsys::writeAll(STDERR_FILENO, out);
  s.Drawn = true;
}

void ClearStatusLine() {
  StatusState& s = state();
  std::lock_guard lock(s.Mu);
  if (s.Drawn) (void)core::fsys::writeAll(STDERR_FILENO, kErase);
  s.On = false;
  s.Drawn = false;
  s.Text.clear();
}

core::Status writeAroundStatus(int fd, std::string_view text) {
  StatusState& s = state();
  std::lock_guard lock(s.Mu);
  if (!s.On) return core::fsys::writeAll(fd, text);
  bool endsLine = !text.empty() && text.back() == '\n';
  std::string before(s.Drawn ? kErase : "");
  s.Drawn = false;
  core::Status st = core::ok();
  if (fd == STDERR_FILENO) {
    // One write keeps the line whole next to other writers of the terminal.
    before += text;
    if (endsLine) before += s.Text;
    st = core::fsys::writeAll(fd, before);
  } else {
    if (!before.empty()) (void)core::fsys::writeAll(STDERR_FILENO, before);
    st = core::fsys::writeAll(fd, text);
    if (endsLine) (void)core::fsys::writeAll(STDERR_FILENO, s.Text);
  }
  s.MidLine = !endsLine;
  s.Drawn = endsLine;
  return st;
}

}  // namespace vessin::log
