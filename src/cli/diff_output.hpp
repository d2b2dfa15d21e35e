#pragma once

#include <string>
#include <vector>

#include "cli/json_output.hpp"
#include "core/context.hpp"
#include "core/result.hpp"
#include "engine/diff.hpp"
#include "engine/types.hpp"

namespace vessin::cli {

// The changes of the named applications (all when apps is empty) whose path
// is one of paths or lies below one of them (all when paths is empty).
std::vector<engine::FileChange> selectChanges(const std::vector<engine::FileChange>& changes,
                                              const std::vector<std::string>& apps,
                                              const std::vector<std::string>& paths);

// Every change's unified diff, one after another.
core::Result<std::string> formatChanges(const std::vector<engine::FileChange>& changes,
                                        const engine::DiffFormat& format);

// Every change as a document of its own: path, app, action ("create",
// "update", "remove" or "mode") and its unified diff without colour.
core::Result<Json> changesJson(const std::vector<engine::FileChange>& changes,
                               const engine::DiffFormat& format);

// Writes text to standard output; with pager and a terminal there, through
// $PAGER (none when it is empty or "cat"), else "less -FRX".
core::Status showText(const std::string& text, bool pager);

// The diffs a dry run with opts recorded, on standard output (coloured on a
// terminal), the run's secret values redacted unless showSecrets.
core::Status printRecorded(const engine::DiffRecorder& rec, bool showSecrets);

}  // namespace vessin::cli
