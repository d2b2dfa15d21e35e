/*
 * Runs `bw` through RunTool and turns what it prints, or its failure, into a password or a message
 * naming the command to run next. Both calls pass --nointeraction, so a vault that isn't ready
 * ends in an error instead of a prompt.
 */
#include "secret/bitwarden.hpp"

#include <nlohmann/json.hpp>

#include "core/format.hpp"
#include "secret/tool.hpp"

namespace vessin::secret {

domain::InstallBlock Bitwarden::BootstrapInstall(const osinfo::OS& os) const {
  domain::InstallBlock b;
  if (os.Family == osinfo::kDarwin) b.Brew = domain::BrewBlock{{"bitwarden-cli"}, {}, {}};
  return b;
}

core::Status Bitwarden::Ready(const core::Context& ctx) const {
  VESSIN_TRY(
      RequireTool("bitwarden", "bw", "install the Bitwarden CLI (npm install -g @bitwarden/cli)"));
  auto out = RunTool(ctx, Runner, "bw", {"status", "--nointeraction"});
  if (!out) return core::wrap(out.error(), "bitwarden: bw status");
  std::string status;
  // parse throws on text that is not JSON, and value throws when the document is no object or its
  // status no string; one catch covers them. An object without the member gives "" and goes on.
  try {
    status = nlohmann::json::parse(*out).value("status", "");
  } catch (const nlohmann::json::exception&) {
    return core::Error("bitwarden: bw status printed no status");
  }
  const char* unlock = "export BW_SESSION=\"$(bw unlock --raw)\"";
  if (status == "unauthenticated") {
    return core::errorf("bitwarden: not logged in; run `bw login`, then `{}`", unlock);
  }
  // An empty status is reported as "locked".
  if (status != "unlocked") {
    return core::errorf("bitwarden: the vault is {}; run `{}`", status.empty() ? "locked" : status,
                        unlock);
  }
  return core::ok();
}

core::Result<std::string> Bitwarden::Get(const core::Context& ctx, const std::string& ref,
                                         const Options& /*opts*/) const {
  auto out = RunTool(ctx, Runner, "bw", {"get", "password", "--nointeraction", ref});
  if (!out) return core::wrapf(out.error(), "bw get password {}", ref);
  return DropFinalNewline(std::move(*out));
}

}  // namespace vessin::secret
