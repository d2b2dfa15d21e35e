/*
 * Turns the parsed `add` options into a new application directory. runAdd settles the profile,
 * then the bucket, then the install block, and holds the results in memory. After that it pulls
 * the repository, writes the manifest, lists the name in the profile and commits both files. Each
 * helper hands back a value or a wrapped error, and the first error ends the run. Questions and
 * input checks therefore come before the first write.
 */
#include <memory>
#include <string>

#include "config/config.hpp"
#include "core/format.hpp"
#include "core/fsys.hpp"
#include "core/path.hpp"
#include "domain/codec.hpp"
#include "loader/load.hpp"
#include "log/console.hpp"
#include "ops/add.hpp"
#include "ops/common.hpp"
#include "ops/scaffold.hpp"
#include "ops/yaml_edit.hpp"

namespace vessin::ops {

namespace {

// An explicit profile skips the machine lookup, so it works even when the configured machine
// cannot be loaded.
core::Result<std::string> chooseProfile(const loader::Repo& repo, const config::Config& cfg,
                                        const AddOptions& f) {
  if (!f.Profile.empty()) return f.Profile;
  auto machine = loader::LoadMachineRaw(repo, cfg.Machine);
  if (!machine) return core::wrapf(machine.error(), "resolve machine {}", core::quote(cfg.Machine));
  return machine->Profile;
}

// Empty means flat placement; without --in, --flat or --non-interactive the
// user is asked, and end of input is a failure.
core::Result<std::string> resolveBucket(const AddOptions& f) {
  if (!f.Bucket.empty()) return f.Bucket;
  if (f.Flat || f.NonInteractive) return std::string();
  auto line = f.Ask("bucket (empty for apps/<name>/, e.g. 'a' for apps/a/<name>/): ");
  if (!line) return core::wrap(line.error(), "read bucket");
  if (line->Eof) return core::wrap(eofError(), "read bucket");
  // An answer of blanks trims to the empty string and so means flat placement too.
  return trimSpace(line->Text);
}

// Package flags replace the prompts altogether; flags and answers are not mixed.
core::Result<domain::Application> buildApp(const AddOptions& f, const std::string& name) {
  auto block = f.Pkgs.any() ? blockFromFlags(f.Pkgs) : promptForBlock(f.Ask);
  if (!block) return core::wrap(block.error(), "install block");
  domain::Application app;
  app.Name = name;
  app.Install = std::move(*block);
  if (auto st = app.Validate(); !st) return core::wrap(st.error(), "validate");
  if (app.Install.IsEmpty()) {
    return core::Error(
        "install block is empty; declare at least one package via --brew/--apt/--mas or via the "
        "prompts");
  }
  return app;
}

core::Result<std::string> writeManifest(const std::string& dir, const domain::Application& app) {
  if (auto st = core::fsys::mkdirAll(dir, 0755); !st) {
    return core::wrapf(st.error(), "mkdir {}", dir);
  }
  std::string file = core::path::join({dir, "app.yaml"});
  if (auto st = core::fsys::writeFile(file, domain::EncodeApplication(app), 0644); !st) {
    return core::wrapf(st.error(), "write {}", file);
  }
  return file;
}

}  // namespace

core::Status runAdd(const core::Context& ctx, const AddOptions& f, const std::string& name) {
  log::Logger logger = log::New(f.Verbose);
  VESSIN_TRY(validateAppName(name));
  VESSIN_TRY_ASSIGN(config::Config cfg,
                    config::Load(f.ConfigPath.empty() ? config::DefaultPath() : f.ConfigPath));
  const std::string& root = cfg.Repo.Path;
  loader::Repo repo(root);
  VESSIN_TRY_ASSIGN(std::string profile, chooseProfile(repo, cfg, f));
  auto bucket = resolveBucket(f);
  if (!bucket) return core::wrap(bucket.error(), "bucket");
  VESSIN_TRY(validateBucket(*bucket));
  // With bucket a and name tmux this is apps/a/tmux; the relative form serves the message below,
  // the absolute one the file system.
  const std::string relDir = core::path::join({"apps", *bucket, name});
  const std::string dir = core::path::join({root, relDir});
  // The test is on the path itself, so a plain file or a dangling link there refuses the name as
  // well.
  if (core::fsys::lstatPath(dir)) {
    return core::errorf("{} already exists; use `vessin disable` + edit instead", relDir);
  }
  VESSIN_TRY_ASSIGN(domain::Application app, buildApp(f, name));
  // The pull waits until the prompts are answered and the block is valid, so a rejected add does
  // not touch the repository.
  VESSIN_TRY(pullRepoBeforeEdit(ctx, logger, root, f.NoPush));
  VESSIN_TRY_ASSIGN(std::string manifest, writeManifest(dir, app));
  auto profilePath = repo.ProfilePath(profile);
  if (!profilePath) {
    return core::wrapf(profilePath.error(), "resolve profile {}", core::quote(profile));
  }
  if (auto st = appendToProfileApps(*profilePath, name); !st) {
    return core::wrapf(st.error(), "update profile {}", *profilePath);
  }
  // The commit takes paths relative to the repository root, so both files are converted first.
  VESSIN_TRY_ASSIGN(std::string relManifest, core::path::rel(root, manifest));
  VESSIN_TRY_ASSIGN(std::string relProfile, core::path::rel(root, *profilePath));
  VESSIN_TRY(commitAndPush(ctx, logger, root, "add " + name, {relManifest, relProfile}, f.NoPush));
  logger.info("added", {{"app", name},
                        {"profile", profile},
                        {"next", "run `vessin apply` to install + materialize configs"}});
  return core::ok();
}

}  // namespace vessin::ops
