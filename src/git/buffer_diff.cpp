/*
 * Runs libgit2's buffer diff and gathers what its callbacks report into one BufferDiff, which they
 * receive as the payload. libgit2 reports a hunk before its lines, so a line belongs to the last
 * hunk stored. The callbacks return 0 because any other value would stop the diff.
 */
#include "git/buffer_diff.hpp"

#include <git2.h>

#include <mutex>

#include "core/error.hpp"

namespace vessin::git {

namespace {

void initLibrary() {
  static std::once_flag once;
  // libgit2 must be initialised before its other functions run. It counts initialisations, so this
  // one and initClient's can both happen.
  std::call_once(once, [] { git_libgit2_init(); });
}

int onFile(const git_diff_delta* delta, float, void* payload) {
  auto* out = static_cast<BufferDiff*>(payload);
  if ((delta->flags & GIT_DIFF_FLAG_BINARY) != 0) out->Binary = true;
  return 0;
}

int onHunk(const git_diff_delta*, const git_diff_hunk* hunk, void* payload) {
  auto* out = static_cast<BufferDiff*>(payload);
  out->Hunks.push_back(
      DiffHunk{hunk->old_start, hunk->old_lines, hunk->new_start, hunk->new_lines, {}});
  return 0;
}

int onLine(const git_diff_delta*, const git_diff_hunk*, const git_diff_line* line, void* payload) {
  auto* out = static_cast<BufferDiff*>(payload);
  if (out->Hunks.empty()) return 0;
  auto& lines = out->Hunks.back().Lines;
  switch (line->origin) {
    case GIT_DIFF_LINE_CONTEXT:
    case GIT_DIFF_LINE_ADDITION:
    case GIT_DIFF_LINE_DELETION: {
      // The content is not null-terminated, so its length must be passed.
      std::string text(line->content, line->content_len);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      lines.push_back(DiffLine{line->origin, std::move(text)});
      break;
    }
    case GIT_DIFF_LINE_CONTEXT_EOFNL:
    case GIT_DIFF_LINE_ADD_EOFNL:
    case GIT_DIFF_LINE_DEL_EOFNL:
      lines.push_back(DiffLine{'\\', " No newline at end of file"});
      break;
    default:
      break;
  }
  return 0;
}

}  // namespace

core::Result<BufferDiff> DiffBuffers(std::string_view oldText, std::string_view newText,
                                     int contextLines) {
  initLibrary();
  git_diff_options opts;
  git_diff_options_init(&opts, GIT_DIFF_OPTIONS_VERSION);
  // Clamped before the cast: -1 would otherwise become 4294967295 context lines.
  opts.context_lines = static_cast<uint32_t>(contextLines < 0 ? 0 : contextLines);
  BufferDiff out;
  int rc = git_diff_buffers(oldText.data(), oldText.size(), "a", newText.data(), newText.size(),
                            "b", &opts, onFile, nullptr, onHunk, onLine, &out);
  if (rc < 0) {
    const git_error* e = git_error_last();
    return core::Error(std::string("diff buffers: ") +
                       (e != nullptr && e->message != nullptr ? e->message : "unknown error"));
  }
  // Drops hunks stored before the binary flag was seen, so Binary and hunks never appear together.
  if (out.Binary) out.Hunks.clear();
  return out;
}

}  // namespace vessin::git
