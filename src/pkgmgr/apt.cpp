/*
 * Turns the apt section of an install block into sh and apt-get command lines and runs them in a
 * fixed order: keys, source lists, index refresh, packages. The free functions only build strings,
 * the private helpers wrap them in run options, and the public operations pass those to the
 * runner. An operation with work to do settles the sudo question once and hands the answer down,
 * so its commands all agree. installKey and installRepo report whether they wrote something, and
 * that alone decides whether Install refreshes the index. Nothing is remembered between calls: the
 * files on disk tell a later run what it can skip.
 */
#include "pkgmgr/apt.hpp"

#include <fmt/format.h>

#include "core/format.hpp"
#include "osinfo/osinfo.hpp"

namespace vessin::pkgmgr {

std::string shellQuote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    // Between single quotes sh takes every character literally except the quote itself, which has
    // to close the string, add an escaped quote and open it again: it's becomes 'it'\''s'. An
    // empty value becomes '', which still counts as one argument.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// The trap lasts for the life of the shell, so the line needs an sh of its own, as shell() gives
// it; the temporary directory then goes on success and on failure. $d is left for that sh to
// expand, while the values from key are quoted here.
std::string aptKeyCommand(const domain::AptKey& key, bool sudo, std::string_view keyringDir) {
  const std::string s = sudo ? "sudo " : "";
  // A pipeline's status is that of its last stage, so "curl | gpg | tee" would
  // write an empty key after a failed download, and that empty file would be
  // taken as present from then on. Each step is chained with && instead, and
  // the key path is written last, from a complete dearmored file.
  return s + "mkdir -p " + shellQuote(keyringDir) +
         " && d=$(mktemp -d) && trap 'rm -rf \"$d\"' EXIT && curl -fsSL " + shellQuote(key.URL) +
         R"( > "$d/key" && gpg --dearmor < "$d/key" > "$d/key.gpg" && )" + s + "tee " +
         shellQuote(key.Path) + " < \"$d/key.gpg\" > /dev/null";
}

std::string aptSourceLine(const domain::AptRepo& repo, std::string_view arch) {
  // installRepo compares this text with the whole file on disk, so any change to the format, even
  // a space, makes every existing list count as outdated and be written again.
  std::string line =
      fmt::format("deb [arch={} signed-by={}] {} {}", arch, repo.KeyPath, repo.URI, repo.Suite);
  // The separating space comes with the component, so a repository without one gets no trailing
  // blank.
  if (!repo.Component.empty()) line += " " + repo.Component;
  return line + "\n";
}

std::string aptRepoCommand(const std::string& line, const std::string& target, bool sudo) {
  // printf '%s' writes the line as it stands, so a percent sign or backslash in it is not
  // interpreted and no newline is added to its own. tee opens the target because a plain
  // redirection would be opened by the calling shell, which lacks root's rights when sudo is
  // needed.
  return "printf '%s' " + shellQuote(line) + " | " + (sudo ? "sudo " : "") + "tee " +
         shellQuote(target) + " > /dev/null";
}

bool Apt::Available(const core::Context&) const {
  return Host.LookPath("apt-get").has_value() && Host.PathExists("/etc/debian_version");
}

// The value says whether to use sudo, so false is a success (already root) and must not be
// confused with the error, which means that there is no way to become root.
core::Result<bool> Apt::escalation() const {
  if (Host.Uid() == 0) return false;
  if (!Host.LookPath("sudo")) {
    return core::Error("apt requires root: re-run as root or install sudo");
  }
  return true;
}

run::Options Apt::aptGet(bool sudo, const std::vector<std::string>& args) const {
  run::Options o = sudo ? labelledCommand("sudo", concat({"-E", "apt-get"}, args), Stream, "apt")
                        : labelledCommand("apt-get", args, Stream, "apt");
  o.Env = {"DEBIAN_FRONTEND=noninteractive"};
  // sudo may have to ask for a password, so only that form keeps the program's input; as root
  // there is nothing to answer.
  o.Stdin = sudo ? run::StdinInherit : run::StdinNone;
  return o;
}

// The sudo flag only selects the standard input here. The shell itself always starts without sudo,
// so line must already carry sudo on the steps that need it.
run::Options Apt::shell(bool sudo, std::string line) const {
  run::Options o = labelledCommand("sh", {"-c", std::move(line)}, Stream, "apt");
  o.Stdin = sudo ? run::StdinInherit : run::StdinNone;
  return o;
}

core::Status Apt::runAptGet(const core::Context& ctx, bool sudo,
                            const std::vector<std::string>& args) const {
  auto [res, st] = runner().Run(ctx, aptGet(sudo, args));
  return st;
}

core::Result<bool> Apt::installKey(const core::Context& ctx, const domain::AptKey& key,
                                   bool sudo) const {
  // Presence alone decides: the content is not compared, so a key already at this path stays even
  // when key.URL has changed.
  if (Host.PathExists(key.Path)) {
    Logger.debug("apt key already present", {{"path", key.Path}});
    return false;
  }
  Logger.info("apt key install", {{"url", key.URL}, {"path", key.Path}});
  auto [res, st] = runner().Run(ctx, shell(sudo, aptKeyCommand(key, sudo, KeyringDir)));
  VESSIN_TRY(st);
  return true;
}

core::Result<bool> Apt::installRepo(const core::Context& ctx, const domain::AptRepo& repo,
                                    bool sudo) const {
  // The name becomes a file name under the sources directory: it must not
  // reach outside it.
  if (repo.Name.empty() || repo.Name.find('/') != std::string::npos || repo.Name == "." ||
      repo.Name == "..") {
    return core::errorf("invalid repository name {} (must be a plain file name)",
                        core::quote(repo.Name));
  }
  const std::string target = SourcesDir + "/" + repo.Name + ".list";
  const std::string line = aptSourceLine(repo, osinfo::BuildArch());
  // The comparison covers the whole file, final newline included. A file that cannot be read
  // counts as outdated and goes on to be written.
  if (auto current = Host.ReadFile(target); current && *current == line) {
    Logger.debug("apt repo already current", {{"path", target}});
    return false;
  }
  Logger.info("apt repo install", {{"name", repo.Name}, {"path", target}});
  auto [res, st] = runner().Run(ctx, shell(sudo, aptRepoCommand(line, target, sudo)));
  VESSIN_TRY(st);
  return true;
}

void Apt::forgetWritten(const core::Context& ctx, bool sudo,
                        const std::vector<std::string>& paths) const {
  // Present and current, they would keep every later run from refreshing the
  // index, and each install would fail on packages the index does not know.
  // Gone, the next run writes them again and refreshes again.
  std::string line = std::string(sudo ? "sudo " : "") + "rm -f --";
  // Paths are quoted one by one so that each stays a single argument. With -f a file that is
  // already gone is no error, and -- keeps a leading dash from being read as an option.
  for (const auto& p : paths)
    line += " " + shellQuote(p);
  auto [res, st] = runner().Run(ctx, shell(sudo, line));
  // A failed removal is only logged, because the caller goes on to return the error of the index
  // refresh.
  if (!st) {
    Logger.warn("could not remove what this run wrote; remove it by hand, then re-run",
                {{"paths", paths}, {"err", st.error()}});
    return;
  }
  Logger.warn(
      "apt-get update failed; removed the keys and source lists this run wrote so the "
      "next run writes them and refreshes again",
      {{"paths", paths}});
}

core::Status Apt::Install(const core::Context& ctx, const domain::InstallBlock& block) const {
  if (!block.Apt || block.Apt->IsEmpty()) return core::ok();
  const auto& apt = *block.Apt;
  VESSIN_TRY_ASSIGN(const bool sudo, escalation());
  std::vector<std::string> wrote;
  // Keys come before source lists because each list names its key in signed-by, and the refresh
  // needs that key to verify the repository.
  for (const auto& key : apt.Keys) {
    // Two tests follow on purpose: !written means that the step failed, while *written tells
    // whether the file was new.
    auto written = installKey(ctx, key, sudo);
    if (!written) return core::wrapf(written.error(), "apt key {}", key.Path);
    if (*written) wrote.push_back(key.Path);
  }
  for (const auto& repo : apt.Repos) {
    auto written = installRepo(ctx, repo, sudo);
    if (!written) return core::wrapf(written.error(), "apt repo {}", repo.Name);
    // This must be the same path that installRepo wrote, since forgetWritten deletes what is
    // listed here.
    if (*written) wrote.push_back(SourcesDir + "/" + repo.Name + ".list");
  }
  // With two keys present and one of three lists changed, wrote holds one path and a single update
  // runs. With everything current it is empty, and the call goes straight to the packages.
  if (!wrote.empty()) {
    Logger.info("apt-get update");
    if (auto st = runAptGet(ctx, sudo, {"update"}); !st) {
      forgetWritten(ctx, sudo, wrote);
      return core::wrap(st.error(), "apt-get update");
    }
  }
  if (apt.Packages.empty()) return core::ok();
  Logger.info("apt-get install", {{"packages", apt.Packages}, {"sudo", sudo}});
  // The -- ends the options, so a package name starting with a dash is not taken as one.
  if (auto st = runAptGet(ctx, sudo, concat({"install", "-y", "--"}, apt.Packages)); !st) {
    return core::wrapf(st.error(), "apt-get install {}", core::formatList(apt.Packages));
  }
  return core::ok();
}

core::Status Apt::Uninstall(const core::Context& ctx, const domain::InstallBlock& block) const {
  // Packages are tested rather than the whole section: one with only keys or repositories has
  // nothing to remove and so does not need root.
  if (!block.Apt || block.Apt->Packages.empty()) return core::ok();
  const auto& packages = block.Apt->Packages;
  VESSIN_TRY_ASSIGN(const bool sudo, escalation());
  Logger.info("apt-get remove", {{"packages", packages}, {"sudo", sudo}});
  if (auto st = runAptGet(ctx, sudo, concat({"remove", "-y", "--"}, packages)); !st) {
    return core::wrapf(st.error(), "apt-get remove {}", core::formatList(packages));
  }
  return core::ok();
}

core::Status Apt::Update(const core::Context& ctx) const {
  VESSIN_TRY_ASSIGN(const bool sudo, escalation());
  // The order matters: upgrade works from the index that update fetched, and autoremove comes last
  // to drop dependencies that the upgrade left unneeded.
  const std::vector<std::vector<std::string>> steps{
      {"update"}, {"upgrade", "-y"}, {"autoremove", "-y"}};
  for (const auto& args : steps) {
    Logger.info("apt-get", {{"args", args}, {"sudo", sudo}});
    if (auto st = runAptGet(ctx, sudo, args); !st) {
      return core::wrapf(st.error(), "apt-get {}", core::formatList(args));
    }
  }
  return core::ok();
}

}  // namespace vessin::pkgmgr
