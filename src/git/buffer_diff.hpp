#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vessin::git {

// One line of a hunk: ' ' context, '-' only in the old text, '+' only in the
// new one, '\\' the note that the line before it has no final line feed. Text
// holds the line without its line feed.
struct DiffLine {
  char Origin = ' ';
  std::string Text;
};

// One hunk with its ranges as a unified diff's "@@ -a,b +c,d @@" line names them.
struct DiffHunk {
  int OldStart = 0;
  int OldLines = 0;
  int NewStart = 0;
  int NewLines = 0;
  std::vector<DiffLine> Lines;
};

// The line diff of two texts; Binary when either holds binary data, and then
// no hunks. Equal texts have no hunks.
struct BufferDiff {
  bool Binary = false;
  std::vector<DiffHunk> Hunks;
};

// Compares two buffers with libgit2's diff engine, with the given number of
// context lines around each change ("diff buffers: …" when libgit2 fails).
core::Result<BufferDiff> DiffBuffers(std::string_view oldText, std::string_view newText,
                                     int contextLines = 3);

}  // namespace vessin::git
