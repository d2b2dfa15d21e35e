/*
 * Reads YAML documents for applications and machines and hands back records only after they pass
 * their own validation. Each load runs the same chain: check the name, let the repo turn it into a
 * path, decode, settle the document's name against its location, validate. The dependency walk at
 * the end sits on top of this, loading one application after another. The first failure stops the
 * work and is passed up with context added.
 */
#include "loader/load.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <utility>

#include "core/format.hpp"
#include "core/path.hpp"

namespace vessin::loader {

using core::Result;
using core::Status;
using domain::Application;
using domain::Machine;
using domain::Profile;

namespace {

// Depth-first closure over depends_on. Each application is recorded before
// its dependencies are visited, so a cycle ends here quietly and is left to
// the graph to report.
class Closure {
 public:
  explicit Closure(const Repo& repo) : repo_(repo) {}

  Status visit(const std::string& name) {
    if (seen_.count(name) != 0) return core::ok();
    // LoadApplication checks the name, so names from depends_on need no check of their own here.
    VESSIN_TRY_ASSIGN(Application app, LoadApplication(repo_, name));
    // Map nodes stay put while the recursion inserts more of them.
    const Application& stored = seen_.emplace(name, std::move(app)).first->second;
    for (const std::string& dep : stored.DependsOn) {
      if (Status st = visit(dep); !st) {
        // Each level puts its own name in front while unwinding: if c fails under b under a, the
        // text grows from "b -> …" to "a -> b -> …".
        return core::wrapText(st.error(), name + " -> " + st.error().message());
      }
    }
    return core::ok();
  }

  // Moves the records out, so the closure is spent afterwards. Disabled applications are dropped
  // only here, so their dependencies have been visited and can still appear in the result.
  std::vector<Application> enabled() && {
    std::vector<Application> out;
    for (auto& [name, app] : seen_) {
      if (!app.Disabled) out.push_back(std::move(app));
    }
    return out;
  }

 private:
  const Repo& repo_;
  std::map<std::string, Application> seen_;  // names in byte order
};

}  // namespace

core::Result<std::string> readDocument(const std::string& path) {
  // A device or a pipe could feed the reader without end.
  if (auto st = core::fsys::statPath(path)) {
    if (!S_ISREG(st->st_mode)) return core::errorf("read {}: not a regular file", path);
    // A file of exactly 8388608 bytes still passes. If the stat itself failed, both checks are
    // skipped and readFile below gives the error.
    if (st->st_size > kMaxDocumentBytes) {
      return core::errorf("read {}: file too large ({} bytes; at most {} MiB)", path,
                          static_cast<std::int64_t>(st->st_size), kMaxDocumentBytes >> 20);
    }
  }
  auto text = core::fsys::readFile(path);
  if (!text) return core::wrapf(text.error(), "read {}", path);
  return std::move(*text);
}

Status checkFileName(std::string& docName, const std::string& path) {
  std::string fileName = yamlBasename(path);
  if (!docName.empty() && docName != fileName) {
    return core::errorf(
        "{}: name {} does not match filename basename {} (omit name: or rename the file)", path,
        core::quote(docName), core::quote(fileName));
  }
  // fileName is moved from here, so the comparison and its message have to come first.
  if (docName.empty()) docName = std::move(fileName);
  return core::ok();
}

Result<Application> LoadApplication(const Repo& repo, std::string_view name) {
  if (Status st = validateName(name); !st) {
    return core::wrapf(st.error(), "application {}", core::quote(name));
  }
  VESSIN_TRY_ASSIGN(std::string manifest, repo.appPath(name));
  Application app;
  VESSIN_TRY(decodeFile(manifest, app));
  // A manifest at x/git/app.yaml gives "git".
  std::string dirName = core::path::base(core::path::dir(manifest));
  if (!app.Name.empty() && app.Name != dirName) {
    return core::errorf(
        "{}: name {} does not match directory basename {} (omit name: in app.yaml or rename the "
        "directory)",
        manifest, core::quote(app.Name), core::quote(dirName));
  }
  // Filled in before Validate, which therefore sees the final name even when the document omits
  // it.
  if (app.Name.empty()) app.Name = std::move(dirName);
  if (Status st = app.Validate(); !st) return core::wrap(st.error(), manifest);
  return app;
}

Result<Machine> LoadMachineRaw(const Repo& repo, std::string_view name) {
  if (Status st = validateName(name); !st) {
    return core::wrapf(st.error(), "machine {}", core::quote(name));
  }
  VESSIN_TRY_ASSIGN(std::string file, repo.MachinePath(name));
  Machine m;
  VESSIN_TRY(decodeFile(file, m));
  VESSIN_TRY(checkFileName(m.Name, file));
  if (Status st = m.Validate(); !st) return core::wrap(st.error(), file);
  return m;
}

Result<std::vector<Application>> ResolveTransitive(const Repo& repo, const Profile& profile) {
  // One closure serves the whole list, so an application reached from several entries is loaded
  // once.
  Closure closure(repo);
  for (const std::string& name : profile.Applications)
    VESSIN_TRY(closure.visit(name));
  return std::move(closure).enabled();
}

}  // namespace vessin::loader
