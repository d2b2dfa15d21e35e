#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/fsys.hpp"
#include "core/result.hpp"

// Finding applications, machines and profiles by name in a configuration
// repository. Each kind lives under its own top-level directory (apps,
// machines, profiles) and is indexed once, on first use, by walking it.
namespace vessin::loader {

// Lists one directory the way core::fsys::readDir does (sorted by name,
// entries described without following links). Tests inject failures here.
using ReadDirFn =
    std::function<core::Result<std::vector<core::fsys::DirEntry>>(const std::string& dir)>;

// An opened repository. Its three indexes are built lazily, at most once per
// kind, and are safe to query from several threads; a failed scan is
// remembered and returned by every later lookup of that kind only.
class Repo {
 public:
  // Opening does not touch the disk; readDir defaults to core::fsys::readDir.
  explicit Repo(std::string root, ReadDirFn readDir = {});
  ~Repo();
  Repo(Repo&&) noexcept;
  Repo& operator=(Repo&&) noexcept;
  Repo(const Repo&) = delete;
  Repo& operator=(const Repo&) = delete;

  const std::string& Root() const { return root_; }

  // Full path of the application's app.yaml, or the not-found / scan error.
  core::Result<std::string> appPath(std::string_view name) const;
  // The directory holding the application's app.yaml.
  core::Result<std::string> AppDir(std::string_view name) const;
  // Full path of the machine document.
  core::Result<std::string> MachinePath(std::string_view name) const;
  // Full path of the profile document.
  core::Result<std::string> ProfilePath(std::string_view name) const;

  // Every name of one kind, sorted, or the scan error.
  core::Result<std::vector<std::string>> AppNames() const;
  core::Result<std::vector<std::string>> MachineNames() const;
  core::Result<std::vector<std::string>> ProfileNames() const;

  struct Index;

 private:
  std::string root_;
  ReadDirFn readDir_;
  std::unique_ptr<Index> appsIdx_;
  std::unique_ptr<Index> machinesIdx_;
  std::unique_ptr<Index> profilesIdx_;
};

// A Repo rooted at the directory, with nothing read yet.
Repo New(std::string root);

// Checks a name given for a lookup: not empty, no "/" or "\", no "..", no
// leading "."; the first broken rule's message is the error.
core::Status validateName(std::string_view name);

// The base name of the path with a final ".yaml" removed (".yaml" alone
// becomes ""); any other base name unchanged.
std::string yamlBasename(std::string_view path);

}  // namespace vessin::loader
