#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "config/config.hpp"
#include "core/context.hpp"
#include "core/result.hpp"
#include "domain/application.hpp"
#include "log/logger.hpp"
#include "state/state.hpp"

// What disable, enable and remove share: the application they act on and
// the commit that records their edit.
namespace vessin::ops {

// An application found for editing, disabled or not.
struct EditTarget {
  config::Config Cfg;
  std::string Dir;       // the directory holding app.yaml
  std::string Manifest;  // dir/app.yaml
  domain::Application App;
};

// Loads the user configuration (configPath, or the default path when empty), finds the
// application's directory and decodes its app.yaml without validating it.
// Configuration and lookup errors are returned unchanged; a manifest that
// cannot be read or decoded fails with "load app: %w".
core::Result<EditTarget> openApp(const std::string& configPath, const std::string& name);

// The inputs of `disable` once its flags are parsed.
struct DisableOptions {
  std::string ConfigPath;  // empty: the default path
  std::string Name;
  bool NoPush = false;
  bool Yes = false;     // uninstall packages without asking
  bool DryRun = false;  // print what would go; change nothing
};

// Where disable asks and prints. confirm asks one yes/no question on a
// terminal; it is empty when there is none to ask on.
struct DisableIO {
  std::function<core::Result<bool>(const std::string& question)> Confirm;
  std::FILE* Out = stdout;
};

// disable: uninstalls the app's packages through the managers of this host
// after a yes to one question naming each manager and its packages (or with
// yes; with no one to ask, the packages stay and the commands that would
// remove them are printed), takes away the files the state records for it
// (edited ones moved aside, see retireRecorded), marks app.yaml disabled, then
// commits and pushes. An app already disabled only logs. A dry run prints
// what would be uninstalled and committed, logs what would be removed or moved
// aside, and changes nothing.
core::Status runDisable(const core::Context& ctx, const DisableOptions& o,
                        const log::Logger& logger, const DisableIO& io);

// Takes away the files the state records for app as disable does and drops
// their entries (not in a dry run); returns how many went. A file that cannot
// be taken away logs "remove config failed" and keeps its entry.
int retireAppFiles(const core::Context& ctx, state::Store& store, const log::Logger& logger,
                   const std::string& app, bool dryRun);

// enable: drops the `disabled` key from app.yaml, then commits and pushes. An
// app that is not disabled only logs.
core::Status runEnable(const core::Context& ctx, const std::string& configPath,
                       const log::Logger& logger, const std::string& name, bool noPush);

// remove: deletes a disabled app's directory from the repository with git,
// then commits and pushes. Files the state still records for the app (an app
// disabled by editing app.yaml by hand) are taken away first as disable does.
// Fails for an enabled app and for a directory that holds other applications.
// A dry run prints what would be deleted and committed and changes nothing.
core::Status runRemove(const core::Context& ctx, const std::string& configPath,
                       const log::Logger& logger, const std::string& name, bool noPush,
                       bool dryRun = false, std::FILE* out = stdout);

}  // namespace vessin::ops
