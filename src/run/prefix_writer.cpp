/*
 * Turns arbitrary chunks of text into prefixed lines for one destination, under one mutex. Write
 * has two modes: one passes partial lines on at once and tracks them in midLine_, the other
 * gathers them in buf_. Close must follow the last Write, or an unfinished line stays held or
 * unterminated.
 */
#include "run/prefix_writer.hpp"

namespace vessin::run {

std::pair<std::size_t, core::Status> PrefixWriter::Write(std::string_view p) {
  std::lock_guard lock(mu_);
  const std::size_t total = p.size();
  // With prefix "[x] ", the chunks "Name: " and "bob\n" go out as "[x] Name: " and "bob\n":
  // midLine_ suppresses the second prefix.
  while (showPartial_ && !p.empty()) {
    auto nl = p.find('\n');
    std::string_view part = nl == std::string_view::npos ? p : p.substr(0, nl + 1);
    std::string out = midLine_ ? std::string() : prefix_;
    out.append(part);
    if (core::Status st = w_(out); !st) return {0, st};
    midLine_ = nl == std::string_view::npos;
    p.remove_prefix(part.size());
  }
  while (!p.empty()) {
    auto nl = p.find('\n');
    if (nl == std::string_view::npos) {
      buf_.append(p);
      break;
    }
    // One write per line keeps a line whole on the terminal next to other writers.
    std::string line;
    line.reserve(prefix_.size() + buf_.size() + nl + 1);
    line.append(prefix_).append(buf_).append(p.substr(0, nl + 1));
    if (core::Status st = w_(line); !st) return {0, st};
    buf_.clear();
    p.remove_prefix(nl + 1);
  }
  return {total, core::ok()};
}

core::Status PrefixWriter::Close() {
  std::lock_guard lock(mu_);
  // The text is already out, so only the line feed is owed.
  if (midLine_) {
    midLine_ = false;
    return w_("\n");
  }
  if (buf_.empty()) return core::ok();
  std::string line;
  line.reserve(prefix_.size() + buf_.size() + 1);
  line.append(prefix_).append(buf_).push_back('\n');
  core::Status st = w_(line);
  buf_.clear();
  return st;
}

std::string streamPrefix(std::string_view label, int fd, bool ordinary) {
  bool color = log::ColorEnabled(fd);
  if (!ordinary || !color) return log::SourceTag(label, color);
  std::string tag = "[" + std::string(label) + "]";
  return log::Wrap(true, log::color::kDim, tag) + " ";
}

}  // namespace vessin::run
