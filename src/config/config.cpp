#include "config/config.hpp"

#include <cstdlib>

#include "core/fsys.hpp"
#include "core/path.hpp"
#include "pathx/pathx.hpp"
#include "yaml/decode.hpp"

namespace vessin::config {

static core::Status decodeInto(yaml::Decoder& d, const yaml::Node& n, RepoSpec& r) {
  return d.record(
      n, RepoSpec::kYamlType,
      {{"url", d.field(r.URL)}, {"path", d.field(r.Path)}, {"branch", d.field(r.Branch)}});
}

static core::Status decodeInto(yaml::Decoder& d, const yaml::Node& n, Config& c) {
  return d.record(n, Config::kYamlType,
                  {{"repo", d.field(c.Repo)},
                   {"machine", d.field(c.Machine)},
                   {"state_path", d.field(c.StatePath)},
                   {"pull", d.field(c.Pull)},
                   {"journal_runs", d.field(c.JournalRuns)},
                   {"age_identity", d.field(c.AgeIdentity)}});
}

core::Status Config::Validate() const {
  if (Repo.Path.empty()) return core::Error("repo.path is required");
  if (Machine.empty()) return core::Error("machine is required");
  if (JournalRuns < 0) return core::Error("journal_runs must not be negative");
  return core::ok();
}

std::string DefaultPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') return core::path::join({xdg, "vessin", "config.yaml"});
  auto home = core::fsys::homeDir();
  if (!home) return "vessin.yaml";
  return core::path::join({*home, ".config", "vessin", "config.yaml"});
}

// A path from the file: home-expanded, and a relative one taken from the
// directory that holds the file.
static std::string besideConfig(const std::string& configPath, const std::string& value) {
  std::string p = pathx::ExpandHome(value);
  return core::path::isAbs(p) ? p : core::path::join({core::path::dir(configPath), p});
}

core::Result<Config> Load(const std::string& path) {
  auto text = core::fsys::readFile(path);
  if (!text) {
    core::Error err = core::wrapf(text.error(), "read {}", path);
    if (!core::isNotExist(text.error())) return err;
    return core::wrapText(err, err.message() +
                                   " (no user configuration yet: run `vessin clone <url>` and "
                                   "check the machine it names, or `vessin bootstrap` on a new "
                                   "machine)");
  }
  Config c;
  if (auto st = yaml::decodeStrict(*text, c); !st)
    return core::wrapf(st.error(), "decode {}", path);
  if (auto st = c.Validate(); !st) return core::wrapf(st.error(), "{}", path);
  c.Repo.Path = besideConfig(path, c.Repo.Path);
  // Relative to the file, like repo.path: against the working directory, a
  // stray state file where the command happens to run would be taken for
  // this machine's record (and prune deletes what a state file lists).
  if (!c.StatePath.empty()) c.StatePath = besideConfig(path, c.StatePath);
  if (!c.AgeIdentity.empty()) c.AgeIdentity = besideConfig(path, c.AgeIdentity);
  return c;
}

}  // namespace vessin::config
