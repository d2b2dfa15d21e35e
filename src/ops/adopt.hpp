#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/result.hpp"

// Taking files that already live in the home directory into the repository.
namespace vessin::ops {

// The inputs of `adopt` once its flags are parsed.
struct AdoptOptions {
  std::vector<std::string> Paths;
  std::string App;     // empty: each path's own name without its leading dot
  std::string Bucket;  // where a new application is placed under apps/
  bool Template = false;
  bool Symlink = false;
  bool NoPush = false;
  bool AllowSecret = false;
  bool Encrypt = false;    // stored encrypted for the user's age identity (files only)
  std::string ConfigPath;  // empty: the default path
  bool Verbose = false;
};

// The application name a path gets by default: its base name without the
// leading dot and from the next dot on (~/.tmux.conf → tmux, ~/.config/nvim
// → nvim, ~/.bashrc → bashrc).
std::string defaultAppName(std::string_view path);

// Why the bytes (or the name) of a file look like a credential: the private
// key header found, or the name pattern matched; empty when they do not.
std::string secretReason(std::string_view name, std::string_view bytes);

// The repository source behind a destination.
struct ManagedSource {
  std::string App;
  std::string Src;  // absolute; the template for a template item
  std::string Strategy;
  bool Encrypted = false;  // Src is encrypted with age
};

// Finds the config item whose destination is dst (or, for a directory copy,
// holds it) among the applications of the repository. Fails for a path no
// item declares, for download and unarchive items (they have no source
// file), for drop-in and for_each items, and for a whole directory tree.
core::Result<ManagedSource> findManagedSource(const std::string& repoRoot, const std::string& dst);

// Edits an encrypted source: its plaintext goes to a private temporary file
// (removed afterwards, whatever happens), edit runs on that file, and when
// the plaintext changed it is encrypted back into src for the identity.
// Returns whether src changed.
core::Result<bool> editEncrypted(const core::Context& ctx, const std::string& identity,
                                 const std::string& src,
                                 const std::function<core::Status(const std::string&)>& edit);

// Copies each path (a file, or a directory as a tree) under
// apps/<app>/files/, declares it as a config item of the application
// (scaffolding the application when it does not exist, listing it in the
// active machine's profile), records the state entries so that status reports
// the files as ok, then commits the repository files it wrote and pushes unless
// NoPush. With Symlink the file is replaced by a link to its adopted copy.
// Every path is checked before anything is written; refused are paths outside
// HOME, paths the state or the repository already manage, special files and
// links, and files that look like credentials (unless AllowSecret).
core::Status runAdopt(const core::Context& ctx, const AdoptOptions& o);

}  // namespace vessin::ops
