/*
 * Fetches 1Password fields with `op read` and describes how to install the tool, which on Debian
 * and Ubuntu takes the project's own signing key and repository besides the packages.
 */
#include "secret/onepassword.hpp"

#include "core/format.hpp"

namespace vessin::secret {

domain::InstallBlock OnePassword::BootstrapInstall(const osinfo::OS& os) const {
  domain::InstallBlock b;
  if (os.Family == osinfo::kDarwin) {
    b.Brew = domain::BrewBlock{{"1password-cli"}, {"1password"}, {}};
  } else if (os.Family == osinfo::kDebian || os.Family == osinfo::kUbuntu) {
    domain::AptBlock apt;
    apt.Packages = {"1password", "1password-cli"};
    // The key and the repository entry below must name the same key path.
    apt.Keys = {domain::AptKey{kOnePasswordKeyURL, kOnePasswordKeyPath}};
    // The repository follows the architecture this program was built for, not the host's.
    apt.Repos = {domain::AptRepo{"1password",
                                 std::string(kOnePasswordRepoBase) + osinfo::BuildArch(), "stable",
                                 "main", kOnePasswordKeyPath}};
    b.Apt = std::move(apt);
  }
  return b;
}

core::Result<std::string> OnePassword::Get(const core::Context& ctx, const std::string& ref,
                                           const Options& opts) const {
  if (!ref.starts_with("op://")) {
    return core::errorf("1password: ref must start with op:// (got {})", core::quote(ref));
  }
  Logger.debug("1password fetch", {{"ref", ref}, {"account", opts.Account}});
  run::Options ro;
  ro.Name = "op";
  ro.Args = {"read", "--no-newline"};
  if (!opts.Account.empty()) ro.Args.push_back("--account=" + opts.Account);
  ro.Args.push_back(ref);
  auto [res, st] = run::orDefault(Runner).Run(ctx, ro);
  if (!st) return core::wrapf(st.error(), "op read {}", ref);
  // Nothing is trimmed: op adds no line feed here, so one at the end belongs to the secret.
  return std::move(res.Stdout);
}

}  // namespace vessin::secret
