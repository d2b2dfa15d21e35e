#pragma once

#include <string>

#include "config/config.hpp"
#include "core/context.hpp"
#include "core/result.hpp"
#include "domain/application.hpp"
#include "log/logger.hpp"

// What disable, enable and remove share: the application they act on and
// the commit that records their edit.
namespace vessin::ops {

// An application found for editing, disabled or not.
struct EditTarget {
  config::Config cfg;
  std::string dir;       // the directory holding app.yaml
  std::string manifest;  // dir/app.yaml
  domain::Application app;
};

// Loads the user configuration (configPath, or the default path when empty), finds the
// application's directory and decodes its app.yaml without validating it.
// Configuration and lookup errors are returned unchanged; a manifest that
// cannot be read or decoded fails with "load app: %w".
core::Result<EditTarget> openApp(const std::string& configPath, const std::string& name);

// disable: uninstalls the app's packages through every manager of this host
// (failures only warn), removes the configs the state records for it, marks
// app.yaml disabled, then commits and pushes. An app already disabled only logs.
core::Status runDisable(const core::Context& ctx, const std::string& configPath,
                        const log::Logger& logger, const std::string& name, bool noPush);

// enable: drops the `disabled` key from app.yaml, then commits and pushes. An
// app that is not disabled only logs.
core::Status runEnable(const core::Context& ctx, const std::string& configPath,
                       const log::Logger& logger, const std::string& name, bool noPush);

// remove: deletes a disabled app's directory from the repository with git,
// then commits and pushes. Fails for an enabled app and for a directory that
// holds other applications.
core::Status runRemove(const core::Context& ctx, const std::string& configPath,
                       const log::Logger& logger, const std::string& name, bool noPush);

}  // namespace vessin::ops
