/*
 * Turns a name into a file path by scanning one top-level directory per kind and keeping the
 * result as a name-to-path map. The public methods only pick an index and its matching Kind;
 * lookup and names then go through ensureBuilt, which runs buildIndex and its Walker on the first
 * call. After that the index is read without a lock, because nothing changes it once the build has
 * finished. Files added later are therefore not seen by the same Repo.
 */
#include "loader/repo.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/format.hpp"
#include "core/path.hpp"

namespace vessin::loader {

using core::Error;
using core::Result;
using core::Status;

// After the build either M holds the whole index or Err holds the failure, in which case M stays
// empty. Readers must pass through Once before touching the other two fields.
struct Repo::Index {
  std::once_flag Once;
  std::unordered_map<std::string, std::string> M;
  std::optional<Error> Err;
};

namespace {

constexpr std::string_view kYamlExt = ".yaml";

// The size test keeps the subtraction from wrapping, which would make substr throw for a short
// name.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool isAppManifest(std::string_view base) {
  return base == "app.yaml";
}

bool isYAML(std::string_view base) {
  return endsWith(base, kYamlExt);
}

// An application is named after the directory that directly holds its app.yaml, so
// apps/tools/git/app.yaml gives "git" and the levels above it do not count.
std::string appsKeyFn(const std::string& path) {
  return core::path::base(core::path::dir(path));
}

std::string yamlKeyFn(const std::string& path) {
  return yamlBasename(path);
}

// How one kind of definition is found and reported.
struct Kind {
  std::string_view Dir;
  std::string_view Display;
  // Match sees the bare file name, whereas Key gets the full path because an application's name
  // comes from its parent directory.
  bool (*Match)(std::string_view base);
  std::string (*Key)(const std::string& path);
  std::string (*Hint)(std::string_view name);
};

const Kind kApps{"apps", "application", isAppManifest, appsKeyFn,
                 [](std::string_view name) { return fmt::format("try `vessin add {}`", name); }};
const Kind kMachines{"machines", "machine", isYAML, yamlKeyFn, [](std::string_view) {
                       return std::string(
                           "check the active machine in ~/.config/vessin/config.yaml and the file "
                           "under machines/");
                     }};
const Kind kProfiles{"profiles", "profile", isYAML, yamlKeyFn, [](std::string_view) {
                       return std::string("check the profile name and its file location");
                     }};

// Depth-first, lexical walk below one kind's directory. Links are entries,
// never descended into; dot-directories are skipped with their contents.
class Walker {
 public:
  Walker(const Kind& kind, const ReadDirFn& readDir,
         std::unordered_map<std::string, std::string>& m)
      : kind_(kind), readDir_(readDir), m_(m) {}

  Status walk(const std::string& dir) {
    VESSIN_TRY_ASSIGN(auto entries, readDir_(dir));
    for (const auto& e : entries) {
      std::string full = dir + "/" + e.Name;
      if (e.IsDir) {
        if (e.Name.front() == '.') continue;
        VESSIN_TRY(walk(full));
      } else if (kind_.Match(e.Name)) {
        VESSIN_TRY(record(std::move(full)));
      }
    }
    return core::ok();
  }

 private:
  // Keys ignore subdirectories, so machines/a/web.yaml and machines/b/web.yaml both give "web",
  // and the second one fails the scan instead of replacing the first.
  Status record(std::string path) {
    std::string key = kind_.Key(path);
    // path is copied into the map, not moved, because the duplicate message below still needs it.
    auto [it, inserted] = m_.try_emplace(std::move(key), path);
    if (inserted) return core::ok();
    return core::errorf("duplicate name {} in {}/: {} and {}", core::quote(it->first), kind_.Dir,
                        it->second, path);
  }

  const Kind& kind_;
  const ReadDirFn& readDir_;
  std::unordered_map<std::string, std::string>& m_;
};

// Builds the map for one kind; a missing directory is an empty index.
Status buildIndex(const std::string& root, const Kind& kind, const ReadDirFn& readDir,
                  std::unordered_map<std::string, std::string>& m) {
  std::string dir = core::path::join({root, kind.Dir});
  // Following a link here is deliberate: a linked kind directory passes this
  // check, and the walk below then sees the link itself and indexes nothing.
  auto st = core::fsys::statPath(dir);
  if (!st) {
    if (core::isNotExist(st.error())) return core::ok();
    return core::wrapf(st.error(), "scan {}", dir);
  }
  if (!S_ISDIR(st->st_mode)) return core::errorf("scan {}: not a directory", dir);
  auto root_st = core::fsys::lstatPath(dir);
  if (!root_st) return core::wrapf(root_st.error(), "scan {}", dir);
  if (!S_ISDIR(root_st->st_mode)) return core::ok();
  Status walked = Walker(kind, readDir, m).walk(dir);
  if (!walked) return core::wrapf(walked.error(), "scan {}", dir);
  return core::ok();
}

void ensureBuilt(const std::string& root, Repo::Index& idx, const Kind& kind,
                 const ReadDirFn& readDir) {
  std::call_once(idx.Once, [&] {
    // Filling a local map keeps a scan that fails halfway from leaving a partial index in idx.M. A
    // failure still completes the call_once, so it is stored and not retried.
    std::unordered_map<std::string, std::string> m;
    Status st = buildIndex(root, kind, readDir, m);
    if (st) {
      idx.M = std::move(m);
    } else {
      idx.Err = st.error();
    }
  });
}

Result<std::string> lookup(const std::string& root, Repo::Index& idx, const Kind& kind,
                           const ReadDirFn& readDir, std::string_view name) {
  ensureBuilt(root, idx, kind, readDir);
  if (idx.Err) return *idx.Err;
  if (auto it = idx.M.find(std::string(name)); it != idx.M.end()) return it->second;
  return core::errorf("{} {}: not found under {}/{} ({})", kind.Display, core::quote(name), root,
                      kind.Dir, kind.Hint(name));
}

Result<std::vector<std::string>> names(const std::string& root, Repo::Index& idx, const Kind& kind,
                                       const ReadDirFn& readDir) {
  ensureBuilt(root, idx, kind, readDir);
  if (idx.Err) return *idx.Err;
  std::vector<std::string> out;
  out.reserve(idx.M.size());
  for (const auto& [name, path] : idx.M)
    out.push_back(name);
  // The hash map has no useful order, so sorting gives callers a stable list.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

Result<std::vector<std::string>> Repo::AppNames() const {
  return names(root_, *appsIdx_, kApps, readDir_);
}

Result<std::vector<std::string>> Repo::MachineNames() const {
  return names(root_, *machinesIdx_, kMachines, readDir_);
}

Result<std::vector<std::string>> Repo::ProfileNames() const {
  return names(root_, *profilesIdx_, kProfiles, readDir_);
}

// An empty std::function throws when called, so a missing readDir is replaced here, before any
// scan can use it.
Repo::Repo(std::string root, ReadDirFn readDir)
    : root_(std::move(root)),
      readDir_(readDir ? std::move(readDir) : ReadDirFn(core::fsys::readDir)),
      appsIdx_(std::make_unique<Index>()),
      machinesIdx_(std::make_unique<Index>()),
      profilesIdx_(std::make_unique<Index>()) {}

// Index is incomplete in the header, so the members that destroy or move the unique_ptrs are
// defined here. A moved-from Repo has null indexes and must not be queried.
Repo::~Repo() = default;
Repo::Repo(Repo&&) noexcept = default;
Repo& Repo::operator=(Repo&&) noexcept = default;

Result<std::string> Repo::appPath(std::string_view name) const {
  return lookup(root_, *appsIdx_, kApps, readDir_, name);
}

Result<std::string> Repo::AppDir(std::string_view name) const {
  VESSIN_TRY_ASSIGN(std::string manifest, appPath(name));
  return core::path::dir(manifest);
}

Result<std::string> Repo::MachinePath(std::string_view name) const {
  return lookup(root_, *machinesIdx_, kMachines, readDir_, name);
}

Result<std::string> Repo::ProfilePath(std::string_view name) const {
  return lookup(root_, *profilesIdx_, kProfiles, readDir_, name);
}

Repo New(std::string root) {
  return Repo(std::move(root));
}

// The empty test must come first, since front() on an empty view is undefined. ".." is refused
// anywhere, so "a..b" fails too, and "..x" gets the traversal message rather than the leading-dot
// one.
Status validateName(std::string_view name) {
  if (name.empty()) return Error("name must not be empty");
  if (name.find_first_of("/\\") != std::string_view::npos) {
    return Error("name must not contain path separators");
  }
  if (name.find("..") != std::string_view::npos) {
    return Error("name must not contain '..' (traversal)");
  }
  if (name.front() == '.') return Error("name must not begin with '.'");
  return core::ok();
}

// Only one suffix goes, with exact case: "web.yaml" gives "web", "a.yaml.yaml" gives "a.yaml" and
// "web.YAML" stays whole.
std::string yamlBasename(std::string_view path) {
  std::string base = core::path::base(path);
  if (endsWith(base, kYamlExt)) {
    base.resize(base.size() - kYamlExt.size());
  }
  return base;
}

}  // namespace vessin::loader
