#include "ops/fix_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string_view>

#include "core/format.hpp"
#include "core/fsys.hpp"
#include "core/path.hpp"
#include "domain/application.hpp"
#include "loader/load.hpp"
#include "loader/repo.hpp"
#include "pathx/pathx.hpp"

namespace vessin::ops {

namespace {

bool hasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool allDigits(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// The file name a drop-in source gets before its index: the base name
// without a trailing ".tmpl".
std::string dropInBase(const std::string& src) {
  std::string base = core::path::base(src);
  if (base.size() > 4 && hasSuffix(base, ".tmpl")) base.resize(base.size() - 5);
  return base;
}

// The destination's file name with a leading "NN-" index removed.
std::string withoutIndex(const std::string& name) {
  std::size_t dash = name.find('-');
  if (dash == 0 || dash == std::string::npos) return name;
  if (!allDigits(std::string_view(name).substr(0, dash))) return name;
  return name.substr(dash + 1);
}

bool matchesItem(const domain::ConfigItem& item, const std::string& app, const std::string& dst) {
  // An encrypted source never takes plaintext back.
  if (item.Strategy != "copy" || item.ForEach || !item.Decrypt.empty()) return false;
  if (!item.DropIn) return pathx::ExpandHome(item.Dst) == dst;
  // The engine joins the expanded directory with the file name, which
  // cleans it; compare against the same form.
  if (core::path::dir(dst) != core::path::clean(pathx::ExpandHome(item.DropIn->Dir))) return false;
  std::string rest = withoutIndex(core::path::base(dst));
  std::string base = dropInBase(item.Src);
  return rest == base || rest == app + "-" + base;
}

}  // namespace

core::Result<std::string> resolveSrcForDst(const std::string& repoRoot, const std::string& app,
                                           const std::string& dst) {
  loader::Repo repo(repoRoot);
  VESSIN_TRY_ASSIGN(std::string dir, repo.AppDir(app));
  domain::Application manifest;
  VESSIN_TRY(loader::decodeFile(core::path::join({dir, "app.yaml"}), manifest));
  for (const domain::ConfigItem& item : manifest.Configs) {
    if (!matchesItem(item, app, dst)) continue;
    VESSIN_TRY_ASSIGN(std::string src, pathx::ResolveWithin(dir, item.Src));
    // The back-port writes here: through a link, only to a file that is
    // itself inside the repository.
    VESSIN_TRY(pathx::CheckRealWithin(repoRoot, src));
    auto real = core::fsys::realPath(src);
    if (!real && !core::isNotExist(real.error())) return real.error();
    return real ? std::move(*real) : src;
  }
  return core::errorf("no matching plain-copy ConfigItem found for {} in {}/app.yaml", dst, dir);
}

core::Status writeBackPort(const std::string& path, std::string_view bytes) {
  core::fsys::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!fd) return core::wrapf(core::pathError("open", path, errno), "write {}", path);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return core::wrapf(core::fsys::notRegular("open", path), "write {}", path);
  }
  if (::ftruncate(fd.get(), 0) != 0) {
    return core::wrapf(core::pathError("truncate", path, errno), "write {}", path);
  }
  if (auto st2 = core::fsys::writeAll(fd.get(), bytes); !st2) {
    return core::wrapf(st2.error(), "write {}", path);
  }
  if (auto st2 = fd.close(); !st2) return core::wrapf(st2.error(), "write {}", path);
  return core::ok();
}

}  // namespace vessin::ops
