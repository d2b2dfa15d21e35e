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
                   {"pull", d.field(c.Pull)}});
}

core::Status Config::Validate() const {
  if (Repo.Path.empty()) return core::Error("repo.path is required");
  if (Machine.empty()) return core::Error("machine is required");
  return core::ok();
}

std::string DefaultPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') return core::path::join({xdg, "vessin", "config.yaml"});
  auto home = core::fsys::homeDir();
  if (!home) return "vessin.yaml";
  return core::path::join({*home, ".config", "vessin", "config.yaml"});
}

core::Result<Config> Load(const std::string& path) {
  auto text = core::fsys::readFile(path);
  if (!text) return core::wrapf(text.error(), "read {}", path);
  Config c;
  if (auto st = yaml::decodeStrict(*text, c); !st)
    return core::wrapf(st.error(), "decode {}", path);
  if (auto st = c.Validate(); !st) return core::wrapf(st.error(), "{}", path);
  std::string repo = pathx::ExpandHome(c.Repo.Path);
  c.Repo.Path = core::path::isAbs(repo) ? repo : core::path::join({core::path::dir(path), repo});
  c.StatePath = pathx::ExpandHome(c.StatePath);
  return c;
}

}  // namespace vessin::config
