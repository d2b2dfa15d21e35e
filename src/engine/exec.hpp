#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/ignore.hpp"
#include "core/result.hpp"
#include "dag/graph.hpp"
#include "domain/application.hpp"
#include "engine/types.hpp"

namespace vessin::engine {

// Runs an install node's batch through its manager.
core::Status execInstall(const core::Context& ctx, RunContext& run, const dag::Node& node);
// One block holding the manager's own sub-block merged over the items.
domain::InstallBlock mergeInstallItems(const std::string& manager,
                                       const std::vector<InstallItem>& items);
// The block with its script's run text rendered when it holds "{{".
core::Result<domain::InstallBlock> renderInstallBlock(const core::Context& ctx, RunContext& run,
                                                      const std::string& app,
                                                      const domain::InstallBlock& block);

// The permission bits a file destination should get.
struct WantMode {
  mode_t Bits = 0644;
  // The item's own `mode:`: restored on every apply (a chmod, counted as a
  // change) and recorded with the entry. Without it, a file the user made
  // stricter than Bits keeps its stricter bits when it is rewritten.
  bool Declared = false;
  // The content holds a secret: directories created above it get 0700.
  bool Secret = false;
  // Create-once: written only where nothing exists, then recorded as seeded
  // and never compared or rewritten again.
  bool Once = false;
};

// What a file destination should hold. Bytes, and Hash over them; or, when
// a copy source's recorded stamp vouched for Hash, no bytes but the source
// to read them from (Unread), read only if the file has to be written.
// SourceStamp is recorded with the entry so that the next run can do the
// same; empty for content that is not a plain copy of one source file.
struct Content {
  std::string_view Bytes;
  std::string Hash;
  std::string Unread;
  std::string SourceStamp;
};

// Materialises one config node.
core::Status execConfig(const core::Context& ctx, RunContext& run, const dag::Node& node);
// Write (false), skip as unchanged (true) or refuse (error).
core::Result<bool> planMutation(RunContext& run, const std::string& dst, const std::string& hash,
                                const std::string& strategy);
// Decides, writes and records one file destination of a config node (a single
// file, a tree leaf or an archive leaf): planMutation, then unless unchanged
// the write (an existing file holding content nobody recorded is moved aside
// first), or for an unchanged file whose declared mode differs a chmod; then
// the state entry unless dry-running. True when written or chmodded.
core::Result<bool> applyFile(const core::Context& ctx, RunContext& run, const std::string& app,
                             const std::string& dst, const std::string& strategy, Content content,
                             WantMode mode);
// Copies every file below srcDir to the same place below dstDir, with the
// item's mode when it declares one and otherwise 0755 or 0644 after the
// leaf's executable bit; true when a file was written. The first failing leaf
// stops it.
core::Result<bool> execConfigCopyTree(const core::Context& ctx, RunContext& run,
                                      const dag::Node& node, const std::string& srcDir,
                                      const std::string& dstDir, WantMode mode);
// 0755 for a source file its owner may execute (its metadata, links
// followed), else 0644.
mode_t modeOf(const struct stat& source);
// Fetches and extracts the item's archive below dst, each file with mode (0:
// the entry's own bits); true when a file was written. Nothing is written
// unless the whole archive was fetched and read.
core::Result<bool> execConfigUnarchive(const core::Context& ctx, RunContext& run,
                                       const dag::Node& node, const std::string& dst, mode_t mode,
                                       const ConfigPayload& payload);

// Renders text with the application's variables, the run's secrets and host,
// and the data (may be null) laid over the variables. usedSecret (may be
// null) is set when the rendering resolved a secret.
core::Result<std::string> renderForApp(const core::Context& ctx, const RunContext& run,
                                       const std::string& app, const std::string& name,
                                       const std::string& text, const core::Value::Map* data,
                                       bool* usedSecret = nullptr);
// Every destination file a config node produces now: its destination, or for
// a directory copy each file the walk of the source tree yields below it, or
// for an archive each entry of the archive as fetched now (fetch and
// extraction errors as execConfigUnarchive's).
core::Result<std::vector<std::string>> configLeaves(const core::Context& ctx, const RunContext& run,
                                                    const dag::Node& node,
                                                    const ConfigPayload& payload);
// The paths the archive of an unarchive item puts below dst.
core::Result<std::vector<std::string>> archiveLeaves(const core::Context& ctx,
                                                     const ConfigPayload& payload,
                                                     const std::string& dst);

// Whether path lies below root and the patterns exclude it there (relative
// to root; isDir for a directory).
bool excludedBelow(const core::IgnoreRules& exclude, const std::string& root,
                   const std::string& path, bool isDir = false);

// The destination a config node writes: computeDst, or for a for_each entry
// its dst rendered with the bindings and home-expanded (the render error as is).
core::Result<std::string> configDst(const core::Context& ctx, const RunContext& run,
                                    const dag::Node& node, const ConfigPayload& payload);

}  // namespace vessin::engine
