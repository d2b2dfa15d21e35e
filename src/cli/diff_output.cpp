/*
 * Filters file changes, renders them as text or JSON, and writes text to standard output or a
 * pager. The diff command uses the pieces one by one, while printRecorded chains formatting and
 * writing for the changes a dry run recorded. Redaction and colour are decided by the DiffFormat
 * that callers pass along to the engine.
 */
#include "cli/diff_output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/path.hpp"
#include "log/console.hpp"

namespace vessin::cli {

std::vector<engine::FileChange> selectChanges(const std::vector<engine::FileChange>& changes,
                                              const std::vector<std::string>& apps,
                                              const std::vector<std::string>& paths) {
  std::vector<engine::FileChange> out;
  for (const engine::FileChange& c : changes) {
    // An empty list starts out as a match, so it filters nothing. Names within one list are
    // alternatives, but both lists must match: with app zsh and path /home/u/.config, a git file
    // below that directory is dropped. Looping over changes first keeps their order and avoids
    // duplicates when two paths overlap.
    bool appOK = apps.empty();
    for (const std::string& a : apps)
      appOK = appOK || a == c.App;
    bool pathOK = paths.empty();
    for (const std::string& p : paths)
      pathOK = pathOK || c.Path == p || core::path::within(p, c.Path);
    if (appOK && pathOK) out.push_back(c);
  }
  return out;
}

core::Result<std::string> formatChanges(const std::vector<engine::FileChange>& changes,
                                        const engine::DiffFormat& format) {
  std::string out;
  for (const engine::FileChange& c : changes) {
    // One change that cannot be formatted fails the whole call, so callers never get a partial
    // diff.
    VESSIN_TRY_ASSIGN(std::string one, engine::FormatChange(c, format));
    out += one;
  }
  return out;
}

core::Result<Json> changesJson(const std::vector<engine::FileChange>& changes,
                               const engine::DiffFormat& format) {
  engine::DiffFormat plain = format;
  plain.Color = false;
  Json out = Json::array();
  for (const engine::FileChange& c : changes) {
    VESSIN_TRY_ASSIGN(std::string text, engine::FormatChange(c, plain));
    const char* action = "update";
    // Order matters: a mode-only change is named first, then a missing old side means create and a
    // missing new side means remove. A file present on both sides with new content keeps "update".
    if (c.ModeOnly) {
      action = "mode";
    } else if (c.Old.Kind == fs::kindMissing) {
      action = "create";
    } else if (c.New.Kind == fs::kindMissing) {
      action = "remove";
    }
    out.push_back({{"path", c.Path}, {"app", c.App}, {"action", action}, {"diff", text}});
  }
  return out;
}

core::Status showText(const std::string& text, bool pager) {
  if (text.empty()) return core::ok();
  std::string cmd;
  if (pager && isatty(STDOUT_FILENO) == 1) {
    // Unset and empty differ here: an unset PAGER gives less, while an empty one leaves cmd empty
    // and turns paging off.
    const char* env = std::getenv("PAGER");
    cmd = env == nullptr ? "less -FRX" : env;
    if (cmd == "cat") cmd.clear();
  }
  // Text still buffered by earlier prints has to reach the terminal before the pager starts
  // writing there.
  std::fflush(stdout);
  if (!cmd.empty()) {
    // A pager named by $PAGER alone still quits on one screen and keeps colour.
    setenv("LESS", "FRX", 0);
    // If the pipe cannot be opened, control falls through to the plain write below. The pager's
    // exit status is ignored.
    if (std::FILE* pipe = popen(cmd.c_str(), "w")) {
      std::fwrite(text.data(), 1, text.size(), pipe);
      pclose(pipe);
      return core::ok();
    }
  }
  // The flush is part of the test because a small text fits the buffer: fwrite succeeds, and a
  // full disk shows up only when the buffer is written out.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    // A reader that stopped early (diff | head) already has what it wanted.
    if (errno == EPIPE) return core::ok();
    return core::Error(std::string("write diff: ") + std::strerror(errno));
  }
  return core::ok();
}

core::Status printRecorded(const engine::DiffRecorder& rec, bool showSecrets) {
  engine::DiffFormat format{log::ColorEnabled(STDOUT_FILENO), showSecrets, rec.SecretValues(),
                            false};
  VESSIN_TRY_ASSIGN(std::string text, formatChanges(rec.Changes(), format));
  return showText(text, false);
}

}  // namespace vessin::cli
