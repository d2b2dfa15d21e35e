#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/context.hpp"
#include "core/result.hpp"
#include "engine/diff.hpp"
#include "log/logger.hpp"
#include "run/runner.hpp"
#include "state/state.hpp"

// Three-way merges of what the repository renders now into a file edited by
// hand since vessin wrote it.
namespace vessin::ops {

// What vessin last wrote to dst, the base of a merge: the journal's blob of
// the entry's hash (for a file a merge wrote without changing its source, of
// the rendering that merge took in), else the newest backup of dst holding
// exactly that content. Nothing when neither is kept, as for files recorded
// before applies kept what they wrote.
std::optional<std::string> mergeBase(const std::string& journalDir, const std::string& dst,
                                     const state::FileEntry& entry);

// The outcome of merging three texts: the merged bytes, with the standard
// conflict markers around each of Conflicts regions both sides changed.
struct MergedText {
  std::string Bytes;
  int Conflicts = 0;
};

// git merge-file -p on ours (the file on disk), base and theirs (the
// repository's rendering), labelled as such in the markers. Fails with
// "git merge-file: …" when git cannot merge them (binary content, no git).
core::Result<MergedText> mergeTexts(const core::Context& ctx, run::Runner* runner,
                                    std::string_view ours, std::string_view base,
                                    std::string_view theirs);

// Whether text holds a line that opens or closes a conflict region.
bool hasConflictMarkers(std::string_view text);

// What one merge needs from the session that asks for it.
struct MergeSession {
  const core::Context& Ctx;
  const log::Logger& Logger;
  const config::Config& Cfg;
  state::Store& Store;
  std::string JournalDir;
  std::FILE* Out;
  // What the repository renders for this machine now.
  std::function<core::Result<const engine::DiffReport*>()> Render;
  // Brings the checkout up to its remote before the first source is written.
  std::function<core::Status()> SyncRepo;
  std::vector<std::string>& ToCommit;  // repository-relative sources written
  run::Runner* Runner = nullptr;
};

// How a merge ended.
enum class MergeOutcome {
  Merged,     // clean: written and recorded
  Conflict,   // markers written; the entry says so until they are resolved
  Resolved,   // a conflicted file without markers now, recorded
  Unchanged,  // nothing written: the reason was printed
};

// Merges the repository's rendering of the recorded destination dst into the
// file on disk, or records a conflicted one whose markers are gone. A clean
// result is written and recorded; for a plain copy it also becomes the
// repository's source (to commit), while any other source (a template) is left
// alone and the entry keeps what was merged, so apply leaves the file be until
// the repository renders something new. Prints one "  -> " line per outcome on
// the session's Out. Fails only when writing the file fails.
core::Result<MergeOutcome> mergeDestination(MergeSession& s, const std::string& dst);

// What `vessin merge` is given.
struct MergeOptions {
  std::string ConfigPath;
  std::string Path;
  bool Verbose = false;
  bool NoPush = false;
};

// Merges one recorded file under the state lock, saves the state and commits
// and pushes a written source. Fails with "%s is not tracked" for a path the
// state does not record, and with "merge of %s left conflicts" when it did.
core::Status runMerge(const core::Context& ctx, const MergeOptions& o, std::FILE* out);

}  // namespace vessin::ops
