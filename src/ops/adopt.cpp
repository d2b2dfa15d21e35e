/*
 * Takes files from the home directory under the repository's management, and finds or edits the
 * repository source behind a managed file. runAdopt works in two passes: inspect checks each path
 * and reads its bytes into an Adoption, then a second loop writes sources and manifests from that
 * plan and records state entries. The map built by scanApps serves both passes and grows as new
 * applications are created. The state lock is held from before the checks until the return.
 * Profile, state file and commit follow once the paths are done.
 */
#include "ops/adopt.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "config/config.hpp"
#include "core/format.hpp"
#include "core/fsys.hpp"
#include "core/path.hpp"
#include "core/time.hpp"
#include "domain/application.hpp"
#include "domain/codec.hpp"
#include "engine/setup.hpp"
#include "loader/load.hpp"
#include "log/console.hpp"
#include "ops/common.hpp"
#include "ops/scaffold.hpp"
#include "ops/yaml_edit.hpp"
#include "pathx/pathx.hpp"
#include "secret/age.hpp"
#include "state/hash.hpp"
#include "state/state.hpp"
#include "yaml/node.hpp"

namespace vessin::ops {

namespace {

// One file taken in: where it is, where it sits below the adopted directory
// ("" for a single file), its permission bits and its bytes.
struct Leaf {
  std::string Path;
  std::string Rel;
  mode_t Perm = 0;
  std::string Bytes;
};

// One adopted path, checked and read, before anything is written.
struct Adoption {
  std::string Abs;
  bool Dir = false;
  // Holds at least one entry once inspect has succeeded, which is what lets later code call
  // front(); a single file gives exactly one, with an empty Rel.
  std::vector<Leaf> Leaves;
  std::string App;
  // Filled while writing.
  std::string Src;   // the item's src, relative to the application's directory
  std::string Mode;  // the declared mode, "" for none
};

// An application found in the repository: its directory and the
// destinations its items declare (home-expanded; items whose destination is
// itself a template are left out).
struct KnownApp {
  std::string Dir;
  std::vector<std::string> Dsts;
  // Runs in step with Dsts: Items[i] is the item that declares Dsts[i], so both are pushed
  // together.
  std::vector<domain::ConfigItem> Items;  // the item of each destination
};

const char* kindName(mode_t m) {
  if (S_ISFIFO(m)) return "named pipe";
  if (S_ISSOCK(m)) return "socket";
  if (S_ISCHR(m)) return "character device";
  if (S_ISBLK(m)) return "block device";
  return "special file";
}

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for most negative values, which a plain char above 0x7f can be, hence the
  // cast to unsigned char.
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Every app.yaml below apps/, by application name; a directory holding one
// is not searched further.
core::Status scanApps(const std::string& dir, std::map<std::string, KnownApp>& out) {
  std::string manifest = core::path::join({dir, "app.yaml"});
  if (core::fsys::lstatPath(manifest)) {
    auto text = core::fsys::readFile(manifest);
    if (!text) return core::wrapf(text.error(), "read {}", manifest);
    domain::Application app;
    if (auto st = domain::Decode(*text, app); !st) {
      return core::wrapf(st.error(), "decode {}", manifest);
    }
    KnownApp known{dir, {}, {}};
    for (const auto& item : app.Configs) {
      if (item.ForEach || item.Dst.empty()) continue;
      known.Dsts.push_back(core::path::clean(pathx::ExpandHome(item.Dst)));
      known.Items.push_back(item);
    }
    out[app.Name.empty() ? core::path::base(dir) : app.Name] = std::move(known);
    return core::ok();
  }
  auto entries = core::fsys::readDir(dir);
  if (!entries) {
    if (core::isNotExist(entries.error())) return core::ok();
    return entries.error();
  }
  for (const auto& e : *entries) {
    if (e.IsDir) VESSIN_TRY(scanApps(core::path::join({dir, e.Name}), out));
  }
  return core::ok();
}

bool overlaps(const std::string& a, const std::string& b) {
  return a == b || core::path::within(a, b) || core::path::within(b, a);
}

core::Status readLeaf(const std::string& path, const std::string& rel, mode_t perm,
                      std::vector<Leaf>& out) {
  auto bytes = core::fsys::readRegularFile(path);
  if (!bytes) return core::wrapf(bytes.error(), "read {}", path);
  out.push_back(Leaf{path, rel, perm & 0777, std::move(*bytes)});
  return core::ok();
}

// The regular files of a directory, depth first in name order. Links and
// special files inside are refused: a copy would not bring them back alike.
core::Status collectLeaves(const std::string& top, const std::string& dir, std::vector<Leaf>& out) {
  // top stays the same through the recursion, so each Rel is measured from the adopted directory
  // and not from the current one: below ~/.config/nvim, the file lua/a.lua keeps that Rel.
  // Subdirectories without files give no leaf and so are not recreated in the copy.
  VESSIN_TRY_ASSIGN(std::vector<core::fsys::DirEntry> entries, core::fsys::readDir(dir));
  for (const auto& e : entries) {
    std::string path = core::path::join({dir, e.Name});
    if (e.IsDir) {
      VESSIN_TRY(collectLeaves(top, path, out));
      continue;
    }
    if (e.IsSymlink) return core::errorf("it holds a symbolic link ({})", path);
    VESSIN_TRY_ASSIGN(struct stat st, core::fsys::lstatPath(path));
    if (!e.IsRegular) return core::errorf("it holds a {} ({})", kindName(st.st_mode), path);
    VESSIN_TRY_ASSIGN(std::string rel, core::path::rel(top, path));
    VESSIN_TRY(readLeaf(path, rel, st.st_mode, out));
  }
  return core::ok();
}

// The default permission bits apply gives a copied file: the executable bit
// of the source decides.
mode_t defaultPerm(mode_t perm, bool copy) {
  // With copy, 0700 gives 0755 and 0600 gives 0644. With a template both give 0644.
  return copy && (perm & S_IXUSR) != 0 ? 0755 : 0644;
}

// The home directory and the repository, each as configured and with links resolved. inspect
// compares both forms, because a path can look separate and still resolve into the same place.
struct Env {
  std::string Home;
  std::string RealHome;
  std::string Repo;
  std::string RealRepo;
};

// Checks one path and reads what is to be adopted; the reason of a refusal
// is the error.
core::Status inspect(const Env& env, const AdoptOptions& o, const state::Store& store,
                     const std::map<std::string, KnownApp>& apps, Adoption& a) {
  if (!core::path::within(env.Home, a.Abs) || a.Abs == env.Home) {
    return core::errorf("it is outside the home directory {}", env.Home);
  }
  // Only the parent is resolved. The last component stays as given, so a link there is still seen
  // as a link by the lstat below, while a parent that leads out of the home directory is caught
  // here.
  auto realParent = core::fsys::realPath(core::path::dir(a.Abs));
  if (!realParent) return realParent.error();
  std::string real = core::path::join({*realParent, core::path::base(a.Abs)});
  if (!core::path::within(env.RealHome, real)) {
    return core::errorf("it resolves to {}, outside the home directory {}", real, env.RealHome);
  }
  if (overlaps(env.Repo, a.Abs) || overlaps(env.RealRepo, real)) {
    return core::errorf("it overlaps the configuration repository {}", env.Repo);
  }
  VESSIN_TRY_ASSIGN(struct stat st, core::fsys::lstatPath(a.Abs));
  if (S_ISLNK(st.st_mode)) return core::Error("it is a symbolic link; adopt what it points to");
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return core::errorf("it is a {}", kindName(st.st_mode));
  }
  // State entries cover what was already applied; the manifests, checked next, also cover items
  // declared but not applied yet. Either kind of overlap would give one file two owners.
  for (const auto& [dst, entry] : store.Files()) {
    if (overlaps(a.Abs, dst)) {
      return core::errorf("it is already managed: the state records {} for app {}", dst,
                          entry.SourceApp);
    }
  }
  for (const auto& [name, app] : apps) {
    for (const auto& dst : app.Dsts) {
      if (overlaps(a.Abs, dst)) {
        return core::errorf("it is already managed: app {} declares {}", name, dst);
      }
    }
  }
  a.Dir = S_ISDIR(st.st_mode);
  if (a.Dir) {
    if (o.Template) return core::Error("--template takes single files, not directories");
    VESSIN_TRY(collectLeaves(a.Abs, a.Abs, a.Leaves));
    if (a.Leaves.empty()) return core::Error("it holds no files");
  } else {
    // Unless --encrypt is given, these bytes are what the second pass writes and hashes, so a
    // later change to the file is not picked up.
    VESSIN_TRY(readLeaf(a.Abs, "", st.st_mode, a.Leaves));
  }
  if (o.Encrypt && a.Dir) return core::Error("--encrypt takes single files, not directories");
  // With --encrypt the plaintext stays out of the repository, so the credential check does not
  // apply.
  if (!o.AllowSecret && !o.Encrypt) {
    for (const auto& leaf : a.Leaves) {
      std::string why = secretReason(core::path::base(leaf.Path), leaf.Bytes);
      if (why.empty()) continue;
      return core::errorf(
          "{} looks like a credential ({}); keep secrets out of the repository: adopt it with "
          "--template, then replace the secret with a secret reference in the template's "
          "variables (--allow-secret adopts it as it is)",
          leaf.Path, why);
    }
  }
  if (o.Template && a.Leaves.front().Bytes.find("{{") != std::string::npos) {
    return core::Error(
        "it contains \"{{\", which a template would read as an action; adopt it as a copy, or "
        "escape the delimiters first");
  }
  a.App = o.App.empty() ? defaultAppName(a.Abs) : o.App;
  if (auto st2 = validateAppName(a.App); !st2) {
    return core::wrapText(st2.error(), st2.error().message() + " (name the app with --app)");
  }
  return core::ok();
}

// A name for the copy under files/ that is not taken yet.
std::string sourceName(const std::string& appDir, const std::string& base, const char* suffix,
                       std::set<std::string>& taken) {
  // .bashrc becomes files/bashrc. If that is taken, the next tries are files/bashrc-2 and
  // files/bashrc-3; a suffix goes last, as in files/bashrc-2.tmpl, so the extension survives the
  // numbering.
  std::string stem = base;
  while (!stem.empty() && stem[0] == '.')
    stem.erase(0, 1);
  if (stem.empty()) stem = "file";
  for (int n = 1;; n++) {
    std::string name = n == 1 ? stem : fmt::format("{}-{}", stem, n);
    name += suffix;
    std::string rel = "files/" + name;
    // taken remembers names given out in this run, and lstat finds those already on disk, dangling
    // links included.
    if (taken.count(appDir + "/" + rel) == 0 &&
        !core::fsys::lstatPath(core::path::join({appDir, rel}))) {
      taken.insert(appDir + "/" + rel);
      return rel;
    }
  }
}

// The mode the item declares: the file's own bits when apply would not give
// them by default. A directory declares one only when every file shares it.
std::string declaredMode(const Adoption& a, bool copy, const log::Logger& logger) {
  // Traced for a copied directory: 0644 with 0755 differs, so nothing is declared, and no warning
  // is due because apply restores both from the executable bit. With 0644 and 0600 there is a
  // warning, since 0600 would come back as 0644. If each file is 0600, the result is "0600".
  mode_t first = a.Leaves.front().Perm;
  for (const auto& leaf : a.Leaves) {
    if (leaf.Perm != first || defaultPerm(leaf.Perm, copy) != defaultPerm(first, copy)) {
      for (const auto& l : a.Leaves) {
        if ((l.Perm & 077) != (defaultPerm(l.Perm, copy) & 077)) {
          logger.warn("files of the directory have different modes; none declared",
                      {{"path", a.Abs}, {"file", l.Path}, {"mode", fmt::format("{:04o}", l.Perm)}});
          break;
        }
      }
      return "";
    }
  }
  if (first == defaultPerm(first, copy)) return "";
  return fmt::format("{:04o}", first);
}

// Builds the entry that appendConfigItem adds to an existing manifest. Empty mode and decrypt
// values are left out.
std::unique_ptr<yaml::Node> itemNode(const domain::ConfigItem& item) {
  auto m = yaml::newMapping();
  yaml::appendPair(*m, yaml::newString("strategy"), yaml::newString(item.Strategy));
  yaml::appendPair(*m, yaml::newString("src"), yaml::newString(item.Src));
  yaml::appendPair(*m, yaml::newString("dst"), yaml::newString(item.Dst));
  if (!item.Mode.empty()) {
    yaml::appendPair(*m, yaml::newString("mode"), yaml::newString(item.Mode));
  }
  if (!item.Decrypt.empty()) {
    yaml::appendPair(*m, yaml::newString("decrypt"), yaml::newString(item.Decrypt));
  }
  return m;
}

// Replaces path by a link to target: a file through a temporary sibling and
// a rename, a directory by moving it aside first and deleting it once the
// link is in place.
core::Status replaceWithLink(const std::string& target, const std::string& path, bool dir) {
  // A sibling normally shares the file system, which rename needs. A leftover from an interrupted
  // run is cleared first, since symlink fails on an existing name.
  std::string tmp = path + ".vessin-tmp";
  (void)core::fsys::removeAll(tmp);
  if (dir) {
    // rename cannot put a link over a directory, so the path is briefly absent here; with a single
    // file, the rename below swaps it in one step.
    VESSIN_TRY(core::fsys::renamePath(path, tmp));
    if (::symlink(target.c_str(), path.c_str()) != 0) {
      // errno is saved before the move back, which could overwrite it.
      int err = errno;
      (void)core::fsys::renamePath(tmp, path);
      return core::wrapf(core::sysError(err), "symlink {}", path);
    }
    return core::fsys::removeAll(tmp);
  }
  if (::symlink(target.c_str(), tmp.c_str()) != 0) {
    return core::wrapf(core::sysError(errno), "symlink {}", tmp);
  }
  if (auto st = core::fsys::renamePath(tmp, path); !st) {
    (void)core::fsys::removePath(tmp);
    return st;
  }
  return core::ok();
}

core::Result<std::string> activeProfile(const loader::Repo& repo, const config::Config& cfg) {
  auto machine = loader::LoadMachineRaw(repo, cfg.Machine);
  if (!machine) return core::wrapf(machine.error(), "resolve machine {}", core::quote(cfg.Machine));
  return machine->Profile;
}

}  // namespace

std::string defaultAppName(std::string_view path) {
  std::string base = core::path::base(path);
  while (!base.empty() && base[0] == '.')
    base.erase(0, 1);
  std::size_t dot = base.find('.');
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  return base;
}

std::string secretReason(std::string_view name, std::string_view bytes) {
  // The marker "-----BEGIN " is 11 characters long, so the label starts at at + 11. For an RSA key
  // header the label is "RSA PRIVATE KEY" and the closing dashes are 26 characters from the start,
  // well under the limit of 80. Certificates and public keys have other labels, and the search
  // goes on after them, so a bundle with a private key further down is still found.
  for (std::size_t at = bytes.find("-----BEGIN "); at != std::string_view::npos;
       at = bytes.find("-----BEGIN ", at + 1)) {
    std::size_t end = bytes.find("-----", at + 11);
    if (end == std::string_view::npos || end - at > 80) continue;
    std::string_view label = bytes.substr(at + 11, end - at - 11);
    if (label.find("PRIVATE KEY") != std::string_view::npos) {
      return "a \"" + std::string(label) + "\" header";
    }
  }
  // Matching ignores case but the message keeps the name as given: My-Token.txt matches *token*.
  std::string n = lower(name);
  if (n == ".netrc" || n == "_netrc") return "the name " + std::string(name);
  for (const char* word : {"credentials", "token"}) {
    if (n.find(word) != std::string::npos) {
      return fmt::format("the name {} matches *{}*", name, word);
    }
  }
  return "";
}

// dst must be absolute and clean, because it is compared with destinations in that form.
// Applications are tried in name order, as the map sorts them, and the first item that fits
// decides.
core::Result<ManagedSource> findManagedSource(const std::string& repoRoot, const std::string& dst) {
  std::map<std::string, KnownApp> apps;
  VESSIN_TRY(scanApps(core::path::join({repoRoot, "apps"}), apps));
  for (const auto& [name, app] : apps) {
    for (std::size_t i = 0; i < app.Dsts.size(); i++) {
      const domain::ConfigItem& item = app.Items[i];
      const std::string& declared = app.Dsts[i];
      if (item.DropIn) continue;
      // An item fits when it names dst exactly. A destination below it counts just for the copy
      // strategy, where a tree's files each have their own source.
      bool below = core::path::within(declared, dst) && declared != dst;
      if (declared != dst && !(below && item.Strategy == domain::StrategyCopy)) continue;
      if (item.Src.empty()) {
        return core::errorf("{} comes from a {} item of app {}; it has no source file to edit", dst,
                            item.Strategy, name);
      }
      VESSIN_TRY_ASSIGN(std::string src, pathx::ResolveWithin(app.Dir, item.Src));
      if (below) {
        // For a tree declared at ~/.config/nvim, the destination ~/.config/nvim/lua/a.lua gives
        // lua/a.lua, which is then looked up below the item's source.
        VESSIN_TRY_ASSIGN(std::string rel, core::path::rel(declared, dst));
        src = core::path::join({src, rel});
      }
      VESSIN_TRY(pathx::CheckRealWithin(app.Dir, src));
      auto st = core::fsys::statPath(src);
      if (st && S_ISDIR(st->st_mode)) {
        return core::errorf("{} is a directory tree of app {}; name one of its files", dst, name);
      }
      return ManagedSource{name, src, item.Strategy, !item.Decrypt.empty()};
    }
  }
  return core::errorf("{} is not declared by any application in {}", dst, repoRoot);
}

core::Status runAdopt(const core::Context& ctx, const AdoptOptions& o) {
  log::Logger logger = log::New(o.Verbose);
  if (o.Paths.empty()) return core::Error("adopt: at least one path is required");
  if (!o.App.empty()) VESSIN_TRY(validateAppName(o.App));
  VESSIN_TRY(validateBucket(o.Bucket));
  if (o.Encrypt && (o.Template || o.Symlink)) {
    return core::Error("adopt: --encrypt cannot be combined with --template or --symlink");
  }
  VESSIN_TRY_ASSIGN(config::Config cfg,
                    config::Load(o.ConfigPath.empty() ? config::DefaultPath() : o.ConfigPath));
  if (o.Encrypt && cfg.AgeIdentity.empty()) {
    return core::Error("adopt: --encrypt needs age_identity in the user configuration");
  }
  Env env;
  VESSIN_TRY_ASSIGN(std::string home, core::fsys::homeDir());
  VESSIN_TRY_ASSIGN(env.Home, core::fsys::absolute(home));
  VESSIN_TRY_ASSIGN(env.RealHome, core::fsys::realPath(env.Home));
  VESSIN_TRY_ASSIGN(env.Repo, core::fsys::absolute(cfg.Repo.Path));
  env.RealRepo = core::fsys::realPath(env.Repo).value_or(env.Repo);
  const std::string& root = cfg.Repo.Path;
  loader::Repo repo(root);
  VESSIN_TRY_ASSIGN(std::string profile, activeProfile(repo, cfg));

  std::string statePath = cfg.StatePath.empty() ? state::DefaultPath() : cfg.StatePath;
  // The lock spans checks and writes, so another run that takes it cannot claim one of the paths
  // in between. unlock is declared after store and therefore destroyed before it, while the store
  // still exists.
  VESSIN_TRY_ASSIGN(std::unique_ptr<state::Store> store, engine::LockState(ctx, statePath, logger));
  StateLockRelease unlock(*store, logger);

  std::map<std::string, KnownApp> apps;
  VESSIN_TRY(scanApps(core::path::join({root, "apps"}), apps));

  // Every path is checked before the first write.
  std::vector<Adoption> plan;
  std::set<std::string> seen;
  for (const auto& given : o.Paths) {
    Adoption a;
    auto abs = core::fsys::absolute(pathx::ExpandHome(given));
    if (!abs) return core::wrapf(abs.error(), "adopt {}", given);
    a.Abs = *abs;
    if (auto st = inspect(env, o, *store, apps, a); !st) {
      return core::wrapf(st.error(), "adopt {}", given);
    }
    // Neither path is in the state or a manifest yet, so inspect cannot notice that ~/.config and
    // ~/.config/nvim were given together.
    for (const auto& other : plan) {
      if (overlaps(other.Abs, a.Abs)) {
        return core::errorf("adopt {}: it overlaps {}, given before", given, other.Abs);
      }
    }
    plan.push_back(std::move(a));
  }

  // Placed after the last check, so a refused path leaves the repository as it was.
  VESSIN_TRY(pullRepoBeforeEdit(ctx, logger, root, o.NoPush));
  std::vector<std::string> commitPaths;
  std::vector<std::string> appNames;
  std::set<std::string> taken;
  const core::Time now = core::timeNow();
  const std::string strategy(o.Symlink    ? domain::StrategySymlink
                             : o.Template ? domain::StrategyTemplate
                                          : domain::StrategyCopy);
  const bool copy = strategy == domain::StrategyCopy;

  for (auto& a : plan) {
    VESSIN_TRY(checkCancelled(ctx));
    // An application created for an earlier path is in apps by now, so a second path with the same
    // name is appended to its manifest instead of overwriting it. The bucket matters for new
    // applications; a known one stays in its directory.
    bool fresh = apps.count(a.App) == 0;
    std::string appDir =
        fresh ? core::path::join({root, "apps", o.Bucket, a.App}) : apps[a.App].Dir;
    a.Src = sourceName(appDir, core::path::base(a.Abs),
                       o.Template  ? ".tmpl"
                       : o.Encrypt ? ".age"
                                   : "",
                       taken);
    std::string srcAbs = core::path::join({appDir, a.Src});
    if (o.Encrypt) {
      // Only the ciphertext reaches the repository.
      VESSIN_TRY(core::fsys::mkdirAll(core::path::dir(srcAbs), 0755));
      VESSIN_TRY(secret::AgeEncrypt(ctx, nullptr, cfg.AgeIdentity, a.Abs, srcAbs));
    }
    // With --encrypt the loop runs over an empty list, so no plaintext is written.
    for (const auto& leaf : o.Encrypt ? std::vector<Leaf>{} : a.Leaves) {
      std::string to = leaf.Rel.empty() ? srcAbs : core::path::join({srcAbs, leaf.Rel});
      VESSIN_TRY(core::fsys::mkdirAll(core::path::dir(to), 0755));
      if (auto st = core::fsys::writeFile(to, leaf.Bytes, (leaf.Perm & S_IXUSR) ? 0755 : 0644);
          !st) {
        return core::wrapf(st.error(), "write {}", to);
      }
      // An existing file keeps its mode on write; the executable bit must follow the source.
      ::chmod(to.c_str(), (leaf.Perm & S_IXUSR) ? 0755 : 0644);
    }
    if (o.Encrypt) {
      // apply writes a decrypted file 0600 unless told otherwise.
      mode_t perm = a.Leaves.front().Perm;
      a.Mode = perm == 0600 ? "" : fmt::format("{:04o}", perm);
    } else if (!o.Symlink) {
      a.Mode = declaredMode(a, copy, logger);
    }

    domain::ConfigItem item;
    item.Strategy = strategy;
    item.Src = a.Src;
    // The manifest stores the destination relative to home, so it fits other machines:
    // /home/u/.config/nvim becomes ~/.config/nvim.
    VESSIN_TRY_ASSIGN(std::string relHome, core::path::rel(env.Home, a.Abs));
    item.Dst = "~/" + relHome;
    item.Mode = a.Mode;
    if (o.Encrypt) item.Decrypt = std::string(domain::DecryptAge);
    std::string manifest = core::path::join({appDir, "app.yaml"});
    if (fresh) {
      domain::Application app;
      app.Name = a.App;
      app.Configs.push_back(item);
      if (auto st = core::fsys::writeFile(manifest, domain::EncodeApplication(app), 0644); !st) {
        return core::wrapf(st.error(), "write {}", manifest);
      }
      apps[a.App] = KnownApp{appDir, {a.Abs}, {item}};
    } else if (auto st = appendConfigItem(manifest, itemNode(item)); !st) {
      return core::wrapf(st.error(), "update {}", manifest);
    }
    VESSIN_TRY_ASSIGN(std::string relSrc, core::path::rel(root, srcAbs));
    VESSIN_TRY_ASSIGN(std::string relManifest, core::path::rel(root, manifest));
    commitPaths.push_back(relSrc);
    // Several paths can share one manifest, which is listed once; each source has a name of its
    // own and needs no such test.
    if (std::find(commitPaths.begin(), commitPaths.end(), relManifest) == commitPaths.end()) {
      commitPaths.push_back(relManifest);
    }
    if (std::find(appNames.begin(), appNames.end(), a.App) == appNames.end()) {
      appNames.push_back(a.App);
    }

    // By now the copy and its manifest entry are written, so the original is not removed before
    // its replacement exists.
    if (o.Symlink) {
      // The link target is the source as apply resolves it.
      VESSIN_TRY_ASSIGN(std::string target, pathx::ResolveWithin(appDir, a.Src));
      VESSIN_TRY(replaceWithLink(target, a.Abs, a.Dir));
      // For a link the hash covers the target path as text, not the file's contents.
      store->Set(a.Abs, state::FileEntry{state::HashBytes(target), strategy, a.App, now, ""});
    } else {
      // A directory gets one state entry per file, each with the shared mode, and none for the
      // directory itself.
      for (const auto& leaf : a.Leaves) {
        std::string dst = leaf.Rel.empty() ? a.Abs : core::path::join({a.Abs, leaf.Rel});
        store->Set(dst,
                   state::FileEntry{state::HashBytes(leaf.Bytes), strategy, a.App, now, a.Mode});
      }
    }
    logger.info("adopted",
                {{"path", a.Abs}, {"app", a.App}, {"src", relSrc}, {"strategy", strategy}});
  }

  auto profilePath = repo.ProfilePath(profile);
  if (!profilePath) {
    return core::wrapf(profilePath.error(), "resolve profile {}", core::quote(profile));
  }
  for (const auto& name : appNames) {
    if (auto st = appendToProfileApps(*profilePath, name); !st) {
      return core::wrapf(st.error(), "update profile {}", *profilePath);
    }
  }
  VESSIN_TRY_ASSIGN(std::string relProfile, core::path::rel(root, *profilePath));
  commitPaths.push_back(relProfile);
  // Saved before the commit, so a failing commit or push does not lose the record of files already
  // taken over.
  if (auto st = store->Save(); !st) return core::wrap(st.error(), "save state");

  std::string message = "adopt";
  for (std::size_t i = 0; i < appNames.size(); i++) {
    message += (i == 0 ? " " : ", ") + appNames[i];
  }
  VESSIN_TRY(commitAndPush(ctx, logger, root, message, commitPaths, o.NoPush));
  return core::ok();
}

// Decryption goes to memory first, so a wrong identity fails before a directory exists. src is
// rewritten as the last step, after the edit succeeded and changed something.
core::Result<bool> editEncrypted(const core::Context& ctx, const std::string& identity,
                                 const std::string& src,
                                 const std::function<core::Status(const std::string&)>& edit) {
  VESSIN_TRY_ASSIGN(std::string plain, secret::AgeDecrypt(ctx, nullptr, identity, src));
  const char* tmpdir = std::getenv("TMPDIR");
  // mkdtemp replaces the X characters in place, so pattern holds the real directory name
  // afterwards, and creates it with access for the owner alone. An empty TMPDIR counts as unset.
  std::string pattern =
      std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/vessin-edit-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return core::wrap(core::sysError(errno), "edit: private directory");
  }
  // The plaintext and whatever the editor leaves beside it go with the directory.
  struct RemoveDir {
    std::string Path;
    ~RemoveDir() { (void)core::fsys::removeAll(Path); }
  } cleanup{pattern};
  std::string name = core::path::base(src);
  // config.toml.age is edited as config.toml, so the editor can tell the file type from the
  // extension. The length test keeps a file named just .age from losing its whole name.
  if (name.size() > 4 && name.ends_with(".age")) name.resize(name.size() - 4);
  std::string file = core::path::join({pattern, name});
  VESSIN_TRY(core::fsys::writeFile(file, plain, 0600));
  VESSIN_TRY(edit(file));
  VESSIN_TRY_ASSIGN(std::string edited, core::fsys::readFile(file));
  // age encrypts differently each time, so writing back unchanged text would show up as a change
  // in the repository.
  if (edited == plain) return false;
  VESSIN_TRY(secret::AgeEncrypt(ctx, nullptr, identity, file, src));
  return true;
}

}  // namespace vessin::ops
