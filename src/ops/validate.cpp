/*
 * Checks a configuration repository without applying it and gathers the problems found, each tied
 * to a file and, where possible, a line. Manifests are loaded and checked first, then dependency
 * cycles, profiles and finally machines, whose checks reuse the manifests loaded at the start.
 * Most checks yield only a message, so the line is found afterwards by matching words of the
 * message to keys in the parsed YAML. Problems go into an ordered set, which sorts them and folds
 * repeats found through several machines. A failing check is recorded and the run goes on with the
 * next item.
 */
#include "ops/validate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <utility>

#include "core/format.hpp"
#include "core/fsys.hpp"
#include "core/path.hpp"
#include "engine/check.hpp"
#include "engine/graph_build.hpp"
#include "engine/setup.hpp"
#include "engine/types.hpp"
#include "loader/load.hpp"
#include "loader/profile.hpp"
#include "loader/repo.hpp"
#include "pathx/pathx.hpp"
#include "tmpl/check.hpp"
#include "yaml/node.hpp"
#include "yaml/parser.hpp"

namespace vessin::ops {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  // substr clamps to the length of s, so a text shorter than the prefix compares unequal instead
  // of failing.
  return s.substr(0, prefix.size()) == prefix;
}

// Unwraps document nodes down to the mapping inside. A null node, an empty document or another
// kind of node gives null, so callers can pass on whatever they hold.
const yaml::Node* mappingOf(const yaml::Node* n) {
  while (n != nullptr && n->Kind == yaml::Kind::Document)
    n = n->Content.empty() ? nullptr : n->Content[0].get();
  return n != nullptr && n->Kind == yaml::Kind::Mapping ? n : nullptr;
}

// The line of a key inside a mapping: the key's own line, or 0.
int keyLine(const yaml::Node* map, std::string_view key, const yaml::Node** value = nullptr) {
  if ((map = mappingOf(map)) == nullptr) return 0;
  // Content holds keys and values in turn, key at i and value at i + 1; the bound keeps a key
  // without a value from being read past the end.
  for (std::size_t i = 0; i + 1 < map->Content.size(); i += 2) {
    if (map->Content[i]->Value == key) {
      // Written only when the key is found, so callers set their pointer to null beforehand.
      if (value != nullptr) *value = map->Content[i + 1].get();
      return map->Content[i]->Line;
    }
  }
  return 0;
}

// The position of the "[N]" index that follows word in text, or -1.
long indexAfter(std::string_view text, std::string_view word) {
  // For "configs[12]: dst" and the word "configs", the search finds "configs[", pos moves on to 8,
  // and the digits give 12. "configs[]" has no digits and gives -1.
  std::size_t pos = text.find(std::string(word) + "[");
  if (pos == std::string_view::npos) return -1;
  pos += word.size() + 1;
  long n = 0;
  bool any = false;
  while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])) != 0) {
    n = n * 10 + (text[pos++] - '0');
    any = true;
  }
  return any ? n : -1;
}

// The documents' parsed trees, each file parsed once.
class Lines {
 public:
  // The line a message about the file points at, found from the words in
  // it ("configs[2]: ... dst", "install.apt", "depends_on", ...); 1 when
  // nothing narrower is known.
  int find(const std::string& file, std::string_view msg) {
    const yaml::Node* doc = tree(file);
    if (doc == nullptr) return 1;
    int line = 0;
    // An index beyond the sequence, or a configs key that is not a sequence, falls through to the
    // general words below.
    if (long i = indexAfter(msg, "configs"); i >= 0) {
      const yaml::Node* seq = nullptr;
      keyLine(doc, "configs", &seq);
      if (seq != nullptr && seq->Kind == yaml::Kind::Sequence &&
          static_cast<std::size_t>(i) < seq->Content.size()) {
        const yaml::Node* item = seq->Content[i].get();
        // The item's first key is the fallback line when no narrower key matches.
        line = item->Kind == yaml::Kind::Mapping && !item->Content.empty() ? item->Content[0]->Line
                                                                           : item->Line;
        // Tried in order: a pair counts when its word occurs in the message and its key exists in
        // the item. "destination" has no key of its own name and leads to dst.
        static const std::pair<const char*, const char*> kItemWords[] = {{"for_each", "for_each"},
                                                                         {"drop_in", "drop_in"},
                                                                         {"notify", "notify"},
                                                                         {"destination", "dst"},
                                                                         {"dst", "dst"},
                                                                         {"src", "src"},
                                                                         {"url", "url"}};
        for (const auto& [word, key] : kItemWords) {
          if (msg.find(word) == std::string_view::npos) continue;
          if (int l = keyLine(item, key); l > 0) return l;
        }
        return line;
      }
    }
    if (msg.find("install.") != std::string_view::npos ||
        msg.find("install ") != std::string_view::npos) {
      const yaml::Node* install = nullptr;
      // When there is no install key, install stays null and the lookups below return 0, so the
      // search goes on to the general words.
      line = keyLine(doc, "install", &install);
      for (const char* key : {"apt", "brew", "mas", "script"}) {
        if (msg.find(std::string("install.") + key) == std::string_view::npos) continue;
        if (int l = keyLine(install, key); l > 0) return l;
      }
      if (line > 0) return line;
    }
    // The order matters, since a message can hold several of these words. "depends_on names
    // unknown application" stops at depends_on, and the bare "profile" comes last because messages
    // about only or skip may mention a profile too.
    static const std::pair<const char*, const char*> kWords[] = {
        {"depends_on", "depends_on"},
        {"handler", "handlers"},
        {"excludes", "excludes"},
        {"extends", "extends"},
        {"override", "overrides"},
        {"listed twice", "applications"},
        {"applications", "applications"},
        {"application name", "applications"},
        {"does not match", "name"},
        {"profile is required", "profile"},
        {"only", "only"},
        {"skip", "skip"},
        {"profile", "profile"}};
    for (const auto& [word, key] : kWords) {
      if (msg.find(word) == std::string_view::npos) continue;
      if (int l = keyLine(doc, key); l > 0) return l;
    }
    return 1;
  }

 private:
  const yaml::Node* tree(const std::string& file) {
    auto it = trees_.find(file);
    if (it != trees_.end()) return it->second.get();
    // A file that cannot be read or parsed is cached as null, so it is not tried again and find
    // answers 1 for it.
    std::unique_ptr<yaml::Node> doc;
    if (auto text = loader::readDocument(file)) {
      if (auto parsed = yaml::parseFirst(*text)) doc = std::move(*parsed);
    }
    return trees_.emplace(file, std::move(doc)).first->second.get();
  }

  std::map<std::string, std::unique_ptr<yaml::Node>> trees_;
};

// Holds the state of one validation. appNames_ has every application listed, loaded_ only those
// whose manifest loaded; the later checks tell an unknown name from a broken manifest by comparing
// the two.
class Validator {
 public:
  // repo_ is built from root_, not from the moved-from parameter, so root_ must stay declared
  // before repo_.
  Validator(const core::Context& ctx, std::string root)
      : ctx_(ctx), root_(std::move(root)), repo_(root_) {}

  ValidateReport run() {
    ValidateReport report;
    std::vector<std::string> apps = names(repo_.AppNames(), "apps");
    std::vector<std::string> profiles = names(repo_.ProfileNames(), "profiles");
    std::vector<std::string> machines = names(repo_.MachineNames(), "machines");
    report.Apps = static_cast<int>(apps.size());
    report.Profiles = static_cast<int>(profiles.size());
    report.Machines = static_cast<int>(machines.size());
    // Filled before the first checkApp, because an application may depend on one that comes later
    // in the list.
    appNames_.insert(apps.begin(), apps.end());
    for (const auto& name : apps)
      checkApp(name);
    // Cycles are a property of the manifests, whatever machine selects them.
    std::vector<domain::Application> all;
    for (const auto& [n, app] : loaded_)
      all.push_back(app);
    // Needs loaded_ complete, so it follows the loop over all applications.
    for (const auto& cycle : engine::dependencyCycles(all)) {
      // "depends_on cycle: a -> b -> a" is told at a's manifest.
      std::string first = cycle.substr(cycle.find(": ") + 2);
      // The text after ": " is "a -> b -> a", and cutting at its first space leaves "a".
      addForApp(first.substr(0, first.find(' ')), cycle);
    }
    for (const auto& name : profiles) {
      auto p = loader::LoadProfile(repo_, name);
      if (!p) addError(p.error().message(), repo_.ProfilePath(name));
    }
    for (const auto& name : machines)
      checkMachine(name);
    report.Problems.assign(problems_.begin(), problems_.end());
    for (auto& p : report.Problems) {
      // Paths inside the repository are shown relative to it: with root "/r", "/r/apps/x.yaml"
      // becomes "apps/x.yaml". The root itself is left as it is.
      if (startsWith(p.File, root_ + "/")) p.File = p.File.substr(root_.size() + 1);
    }
    return report;
  }

 private:
  // Orders by file, then line, then message. Problems equal in all three are one element of the
  // set, so a fault reached through two machines is reported once.
  struct Less {
    bool operator()(const Problem& a, const Problem& b) const {
      return std::tie(a.File, a.Line, a.Message) < std::tie(b.File, b.Line, b.Message);
    }
  };

  std::vector<std::string> names(core::Result<std::vector<std::string>> found, const char* dir) {
    // A directory that cannot be listed becomes a problem of its own, and the empty list lets the
    // other checks go on.
    if (found) return std::move(*found);
    add(core::path::join({root_, dir}), 0, found.error().message());
    return {};
  }

  void add(std::string file, int line, std::string msg) {
    problems_.insert(Problem{std::move(file), line, std::move(msg)});
  }

  // A load error: the innermost repository file it names is where the
  // problem is; "yaml: line N" in it gives the line.
  void addError(const std::string& msg, const core::Result<std::string>& fallback) {
    std::string file;
    std::string rest = msg;
    std::string prefix = root_ + "/";
    for (std::size_t pos = 0; (pos = msg.find(prefix, pos)) != std::string::npos; pos++) {
      std::size_t end = msg.find(".yaml: ", pos);
      if (end == std::string::npos) break;
      std::string candidate = msg.substr(pos, end + 5 - pos);
      // A space means the match ran past the end of this path to a later ".yaml: ", so the search
      // moves on to the next path.
      if (candidate.find(' ') != std::string::npos) continue;
      file = std::move(candidate);
      rest = msg.substr(end + 7);
    }
    // No file was named in the message: the caller's path is used, or the root when that lookup
    // failed as well.
    if (file.empty()) file = fallback ? *fallback : root_;
    int line = 0;
    if (startsWith(rest, "yaml: line ")) {
      std::size_t i = 11;
      while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i])) != 0)
        line = line * 10 + (rest[i++] - '0');
      std::size_t colon = rest.find(": ", i);
      if (colon != std::string::npos) rest = rest.substr(colon + 2);
    } else if (core::fsys::statPath(file) && file.size() > 5 &&
               file.compare(file.size() - 5, 5, ".yaml") == 0) {
      line = lines_.find(file, rest);
    }
    add(std::move(file), line, std::move(rest));
  }

  // A problem about one application's manifest, located by its wording.
  void addForApp(const std::string& app, const std::string& msg) {
    auto manifest = repo_.appPath(app);
    // Without a manifest path the problem is still kept, at the root.
    if (!manifest) {
      add(root_, 0, msg);
      return;
    }
    add(*manifest, lines_.find(*manifest, msg), msg);
  }

  void checkApp(const std::string& name) {
    auto loaded = loader::LoadApplication(repo_, name);
    // A manifest that fails to load is reported here and stays out of loaded_, so cycle and
    // machine checks pass over it.
    if (!loaded) {
      addError(loaded.error().message(), repo_.appPath(name));
      return;
    }
    const domain::Application& app = *loaded;
    std::string dir = *repo_.AppDir(name);
    std::string quoted = core::quote(name);
    for (const auto& dep : app.DependsOn) {
      // Tested against the listed names, not the loaded ones, so depending on an application with
      // a broken manifest does not add a second problem.
      if (appNames_.count(dep) == 0) {
        addForApp(name, fmt::format("application {}: depends_on names unknown application {} "
                                    "(try `vessin add {}`)",
                                    quoted, core::quote(dep), dep));
      }
    }
    if (app.Install.Script) {
      if (auto st = tmpl::CheckSyntax(name + ":install.script", app.Install.Script->Run); !st) {
        addForApp(name,
                  fmt::format("application {}: install.script: {}", quoted, st.error().message()));
      }
    }
    for (std::size_t i = 0; i < app.Configs.size(); i++)
      checkItem(name, dir, i, app.Configs[i]);
    // Stored even when problems were found above, since the manifest did load and its dependencies
    // still count for cycles and machines.
    loaded_.emplace(name, app);
  }

  void checkItem(const std::string& name, const std::string& dir, std::size_t i,
                 const domain::ConfigItem& item) {
    std::string where = fmt::format("application {}: configs[{}]", core::quote(name), i);
    // Only a for_each destination is checked as a template, and only when it contains "{{".
    if (item.ForEach && item.Dst.find("{{") != std::string::npos) {
      if (auto st = tmpl::CheckSyntax(item.Src + ":dst", item.Dst); !st) {
        addForApp(name, fmt::format("{}: dst: {}", where, st.error().message()));
      }
    }
    // What a machine's variables cannot change: a literal destination.
    if (!item.ForEach) {
      bool dropIn = item.DropIn.has_value();
      // Home is expanded before the test, so "~/x" passes as absolute while "x/y" is reported. An
      // empty destination is not judged here.
      std::string dst = pathx::ExpandHome(dropIn ? item.DropIn->Dir : item.Dst);
      if (!dst.empty() && dst.front() != '/') {
        addForApp(name, fmt::format("{}: {} {} is relative; write an absolute path or one "
                                    "starting with ~/",
                                    where, dropIn ? "drop_in.dir" : "dst", core::quote(dst)));
      }
    }
    // For these strategies, or without a src, there is no file in the application's directory to
    // look for.
    if (item.Src.empty() || item.Strategy == domain::StrategyDownload ||
        item.Strategy == domain::StrategyUnarchive) {
      return;
    }
    // Cleaning first exposes a path that climbs out midway: "a/../../b" becomes "../b" and is
    // reported, while "a/../b" becomes "b" and passes. Comparing with "../" keeps a name such as
    // "..x" allowed.
    std::string clean = core::path::clean(item.Src);
    if (core::path::isAbs(item.Src) || clean == ".." || startsWith(clean, "../")) {
      addForApp(name, fmt::format("{}: src {} leaves the application's directory", where,
                                  core::quote(item.Src)));
      return;
    }
    std::string src = core::path::join({dir, clean});
    // lstat accepts a symlink whose target is missing, since the entry itself is there.
    if (!core::fsys::lstatPath(src)) {
      addForApp(name,
                fmt::format("{}: src {} does not exist in {}", where, core::quote(item.Src), dir));
      return;
    }
    if (item.Strategy != domain::StrategyTemplate) return;
    auto text = core::fsys::readFile(src);
    if (!text) return;  // a directory or unreadable file: the run reports it
    if (auto st = tmpl::CheckSyntax(item.Src, *text); !st) {
      addForApp(name,
                fmt::format("{}: src {}: {}", where, core::quote(item.Src), st.error().message()));
    }
  }

  // What only a machine's resolved selection shows: for_each variables,
  // dependency cycles and destinations.
  void checkMachine(const std::string& name) {
    auto machineFile = repo_.MachinePath(name);
    auto mp = loader::LoadMachineWithProfile(repo_, name, "");
    if (!mp) {
      addError(mp.error().message(), machineFile);
      return;
    }
    // The closure from the manifests loaded once above; one that failed to
    // load or is missing has been reported already.
    std::map<std::string, const domain::Application*> closure;
    // Used as a stack and filled in reverse, so that applications are popped in the profile's
    // order.
    std::vector<std::string> todo(mp->Profile.Applications.rbegin(),
                                  mp->Profile.Applications.rend());
    // Unknown names are reported here at the machine's profile line; the walk below skips them
    // silently because loaded_ lacks them.
    for (const auto& app : mp->Profile.Applications) {
      if (appNames_.count(app) != 0) continue;
      std::string file = machineFile ? *machineFile : root_;
      add(file, machineFile ? lines_.find(file, "profile") : 0,
          fmt::format("machine {}: profile {} lists application {}, which does not exist (try "
                      "`vessin add {}`)",
                      core::quote(name), core::quote(mp->Profile.Name), core::quote(app), app));
    }
    while (!todo.empty()) {
      std::string next = std::move(todo.back());
      todo.pop_back();
      auto it = loaded_.find(next);
      if (it == loaded_.end()) continue;
      // A name already in the closure is not expanded again, which ends the walk on cycles: with a
      // and b depending on each other, a is popped, then b, then a once more and skipped.
      if (!closure.emplace(next, &it->second).second) continue;
      for (const auto& dep : it->second.DependsOn)
        todo.push_back(dep);
    }
    std::vector<domain::Application> apps;
    for (const auto& [n, app] : closure) {
      // Disabled applications are dropped after the walk, so what they depend on stays in the
      // selection.
      if (!app->Disabled) apps.push_back(*app);
    }
    auto filtered = engine::filterApps(std::move(apps), mp->Only, mp->Skip);
    if (!filtered) {
      addError(filtered.error().message(), machineFile);
      return;
    }
    // Declared before the graph, which is built with a pointer to its AppVars, so the variables
    // outlive the graph.
    auto run = std::make_unique<engine::RunContext>();
    run->Ctx = ctx_;
    run->AppVars = engine::buildAppVars(*filtered, mp->Profile);
    for (const auto& problem : engine::forEachProblems(*filtered, run->AppVars))
      addForApp(appOf(problem), problem);
    // Built with no managers and a default logger: the graph is read for its destinations and
    // nothing here executes it.
    auto graph =
        engine::BuildGraph(*filtered, &run->AppVars, engine::Managers{}, log::Logger(), run->OS);
    if (!graph) return;  // for_each problems were reported above
    for (const auto& problem : engine::destinationProblems(ctx_, *run, *graph))
      addForApp(lastApp(problem), problem);
  }

  // The application a message names first ("application \"x\": ...").
  static std::string appOf(const std::string& msg) {
    std::size_t pos = msg.find("application \"");
    if (pos == std::string::npos) return "";
    // 13 is the length of the text searched for, including its opening quote, so the name runs
    // from here to the next quote.
    pos += 13;
    return msg.substr(pos, msg.find('"', pos) - pos);
  }

  // The application a message names last (the second writer of a destination).
  static std::string lastApp(const std::string& msg) {
    std::size_t pos = msg.rfind("application \"");
    if (pos == std::string::npos) return "";
    return appOf(msg.substr(pos));
  }

  const core::Context& ctx_;
  std::string root_;
  loader::Repo repo_;
  Lines lines_;
  std::set<std::string> appNames_;
  // checkMachine keeps pointers to these elements, so nothing may be erased while machines are
  // checked; inserting into a std::map would not move them.
  std::map<std::string, domain::Application> loaded_;
  std::set<Problem, Less> problems_;
};

}  // namespace

ValidateReport ValidateRepo(const core::Context& ctx, const std::string& root) {
  return Validator(ctx, root).run();
}

std::string FormatProblem(const Problem& p) {
  if (p.Line <= 0) return fmt::format("{}: {}", p.File, p.Message);
  return fmt::format("{}:{}: {}", p.File, p.Line, p.Message);
}

}  // namespace vessin::ops
