#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/result.hpp"
#include "log/logger.hpp"
#include "state/state.hpp"

namespace vessin::ops {

// One line read from standard input: the text without its line feed, and
// whether the input ended before a line feed was seen.
struct InputLine {
  std::string Text;
  bool Eof = false;
};

// The error a read at the end of input carries ("EOF"), as line readers report it.
core::Error eofError();

// Reads lines from a descriptor with a buffer shared by every prompt of the
// process, so that answers typed ahead are not lost between prompts. A read
// is abandoned at once when the context is cancelled (the error then carries
// the cancellation).
class LineReader {
 public:
  explicit LineReader(int fd = 0, std::size_t maxLine = std::size_t{64} * 1024);
  // The next line. At end of input: the partial text with eof set (empty text
  // when nothing was left). A line longer than maxLine fails with
  // "line too long"; a failing read fails with the system's error.
  core::Result<InputLine> readLine(const core::Context& ctx);

 private:
  int fd_;
  std::size_t maxLine_;
  std::string buf_;
  bool eof_ = false;
};

// The context's error once it has ended (an interrupt), success before. Checked
// right before each step that deletes or replaces something.
inline core::Status checkCancelled(const core::Context& ctx) {
  if (auto err = ctx.err()) return *err;
  return core::ok();
}

// Text with surrounding white space removed.
std::string trimSpace(const std::string& s);

// Brings the checkout at repo up to its remote before a command edits it, so
// that the push at the end is a fast-forward. Skipped with noPush (the edit
// stays local) and for a checkout without an upstream. Fails with "sync
// config repo before editing: %w" wrapping the pull's failure (with a hint to
// use --no-push unless the checkout has diverged); nothing has been changed
// then.
core::Status pullRepoBeforeEdit(const core::Context& ctx, const log::Logger& logger,
                                const std::string& repo, bool noPush);

// Commits the paths (all staged changes when empty) in the repository with
// the message, then pushes unless noPush. A failed commit is returned
// wrapped as commitPrefix + ": …"; a failed push is logged as a warning and
// returned as "git push (commit landed; retry: git -C %s push): %w", or, when
// the remote refused it because it moved on, with the retry
// "git -C %s pull --rebase && git -C %s push".
core::Status commitAndPush(const core::Context& ctx, const log::Logger& logger,
                           const std::string& repo, const std::string& message,
                           const std::vector<std::string>& paths, bool noPush,
                           const std::string& commitPrefix = "git commit");

// Drops the state lock when the command returns, whatever the outcome.
class StateLockRelease {
 public:
  StateLockRelease(state::Store& store, const log::Logger& logger)
      : store_(store), logger_(logger) {}
  ~StateLockRelease() {
    if (auto st = store_.Release(); !st) {
      logger_.warn("state lock release failed", {{"err", st.error()}});
    }
  }
  StateLockRelease(const StateLockRelease&) = delete;
  StateLockRelease& operator=(const StateLockRelease&) = delete;

 private:
  state::Store& store_;
  const log::Logger& logger_;
};

}  // namespace vessin::ops
