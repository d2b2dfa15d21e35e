#pragma once

#include <string>

#include "core/context.hpp"
#include "core/result.hpp"
#include "fs/applier.hpp"
#include "log/logger.hpp"
#include "state/state.hpp"

// Taking a recorded file away without losing what a person wrote into it.
namespace vessin::ops {

// What became of a recorded destination.
struct Retired {
  bool MovedAside = false;
  std::string Backup;  // the backup's name when moved aside
};

// Takes away what the state records at path, through fs (a dry-run applier
// only logs). What is exactly what the entry recorded (or nothing at all) is
// removed; anything else there (a file edited since, a link retargeted, a
// directory, something that cannot be read) is moved aside to
// path + ".vessin-backup-<time>", and a real run logs one warning naming both
// paths. Fails with the applier's "remove %s: …" or "backup %s -> %s: …".
core::Result<Retired> retireRecorded(const core::Context& ctx, const fs::Applier& fs,
                                     const log::Logger& logger, const std::string& path,
                                     const state::FileEntry& entry, bool dryRun);

}  // namespace vessin::ops
