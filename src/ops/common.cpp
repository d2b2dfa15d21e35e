/*
 * Reads prompt answers line by line, and brackets a command's edit of a git checkout with a pull
 * before and a commit and push after. The same noPush value should go to both git steps: it skips
 * the pull and the push, while the commit is still made.
 */
#include "ops/common.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/fsys.hpp"
#include "core/path.hpp"
#include "git/git.hpp"

namespace vessin::ops {

core::Error eofError() {
  return core::Error("EOF");
}

LineReader::LineReader(int fd, std::size_t maxLine) : fd_(fd), maxLine_(maxLine) {}

core::Result<InputLine> LineReader::readLine(const core::Context& ctx) {
  for (;;) {
    std::size_t nl = buf_.find('\n');
    // The failing line stays in the buffer, so the next call fails the same way instead of
    // returning the rest of it as an answer.
    if (nl != std::string::npos && nl > maxLine_) return core::Error("line too long");
    if (nl != std::string::npos) {
      InputLine line{buf_.substr(0, nl), false};
      buf_.erase(0, nl + 1);
      return line;
    }
    // Checked before more is read, so input without a line feed cannot grow the buffer without
    // bound.
    if (buf_.size() > maxLine_) return core::Error("line too long");
    // The end is remembered: later calls return empty text with Eof set and do not read again.
    if (eof_) {
      InputLine line{std::move(buf_), true};
      buf_.clear();
      return line;
    }
    // Waiting on the context's descriptor as well lets a cancellation wake a prompt that is
    // getting no input.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {ctx.fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return core::sysError(errno);
    }
    if (fds[1].revents != 0 || ctx.done()) return *ctx.err();
    char chunk[4096];
    ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return core::wrap(core::sysError(errno), "read /dev/stdin");
    }
    if (n == 0) {
      eof_ = true;
    } else {
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
}

std::string trimSpace(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  std::size_t b = s.find_first_not_of(ws);
  // Text of white space alone has no first character to keep. Otherwise " op\n" gives b = 1 and e
  // = 2, so two characters are kept.
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

core::Status pullRepoBeforeEdit(const core::Context& ctx, const log::Logger& logger,
                                const std::string& repo, bool noPush) {
  if (noPush) return core::ok();
  if (!core::fsys::lstatPath(core::path::join({repo, ".git"}))) return core::ok();
  git::Git g;
  g.Logger = logger;
  VESSIN_TRY_ASSIGN(bool tracking, g.HasUpstream(ctx, repo));
  if (!tracking) return core::ok();
  core::Status st = g.Pull(ctx, repo);
  // A cancellation is passed on unwrapped, without the advice about --no-push.
  if (st || core::isCancelled(st.error())) return st;
  if (g.Diverged(ctx, repo)) return core::wrap(st.error(), "sync config repo before editing");
  return core::wrapText(st.error(), "sync config repo before editing: " + st.error().message() +
                                        " (use --no-push to edit the local checkout only)");
}

core::Status commitAndPush(const core::Context& ctx, const log::Logger& logger,
                           const std::string& repo, const std::string& message,
                           const std::vector<std::string>& paths, bool noPush,
                           const std::string& commitPrefix) {
  git::Git g;
  g.Logger = logger;
  if (auto st = g.Commit(ctx, repo, message, paths); !st)
    return core::wrap(st.error(), commitPrefix);
  if (noPush) return core::ok();
  if (auto st = g.Push(ctx, repo); !st) {
    logger.warn("git push failed; commit landed locally \u2014 push manually",
                {{"err", st.error()}});
    // Repeating a plain push would be refused again, so the retry named here is the rebase
    // recovery. The commit stays in place in both cases.
    if (git::Git::PushRejected(st.error())) {
      return core::wrapf(st.error(), "git push (commit landed; retry: {})",
                         git::Git::RebaseRecovery(repo));
    }
    return core::wrapf(st.error(), "git push (commit landed; retry: git -C {} push)", repo);
  }
  return core::ok();
}

}  // namespace vessin::ops
