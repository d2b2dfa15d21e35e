#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vessin::ops {

// The repository file a recorded destination of a plain copy item came
// from: the first copy item of the app (no for_each) whose dst is the
// destination, or whose drop_in directory holds it under the name the engine
// gives drop-ins ("03-aliases.zsh" or "03-git-aliases.zsh" for
// aliases.zsh.tmpl), with its links resolved. The source stays inside the
// app's directory as written and inside the repository once resolved. Fails
// with the lookup or manifest error, the confinement error, or "no matching
// plain-copy ConfigItem found for %s in %s/app.yaml".
core::Result<std::string> resolveSrcForDst(const std::string& repoRoot, const std::string& app,
                                           const std::string& dst);

// Rewrites a repository file in place without following a link at its name
// (the path is already resolved) and without waiting on a FIFO; only a
// regular file is written. Fails with "write %s: …".
core::Status writeBackPort(const std::string& path, std::string_view bytes);

}  // namespace vessin::ops
