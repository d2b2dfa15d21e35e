/*
 * Looks for mistakes in the configuration and words them for the user: for_each variables that are
 * no mapping, dependency cycles, and destinations that are empty, relative or written twice. The
 * finders collect messages instead of stopping at the first, and refuseProblems joins such a list
 * into one error. checkApps needs only applications and their variables, while destinationProblems
 * works on the built graph and is not part of checkApps.
 */
#include "engine/check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>
#include <variant>

#include "core/format.hpp"
#include "engine/exec.hpp"
#include "engine/graph_build.hpp"
#include "pathx/pathx.hpp"

namespace vessin::engine {

std::vector<std::string> forEachProblems(const std::vector<domain::Application>& apps,
                                         const std::map<std::string, Vars>& appVars) {
  // Stands in for an application without an entry in appVars, so its lookups run against an empty
  // map.
  static const Vars kNoVars;
  std::vector<std::string> out;
  for (const auto& app : apps) {
    auto vit = appVars.find(app.Name);
    const Vars& vars = vit == appVars.end() ? kNoVars : vit->second;
    for (std::size_t m = 0; m < app.Configs.size(); m++) {
      const auto& each = app.Configs[m].ForEach;
      if (!each) continue;
      // A lookup error is reported, and so is a value such as a string or a list. Null and
      // mappings pass, empty mappings included.
      auto value = resolveVarPath(vars, each->Var);
      std::string where = fmt::format("application {}: configs[{}]: for_each.var {}",
                                      core::quote(app.Name), m, core::quote(each->Var));
      if (!value) {
        std::vector<std::string> names;
        for (const auto& [k, v] : vars)
          names.push_back(k);
        // Only a path that was not found lists the available names, which are the top-level ones;
        // other errors bring their own message.
        out.push_back(isVarPathNotFound(value.error())
                          ? fmt::format("{} names no variable (the application's variables: {})",
                                        where, core::formatList(names))
                          : fmt::format("{}: {}", where, value.error().message()));
      } else if (!value->isNull() && !value->isMap()) {
        out.push_back(fmt::format("{} is a {}, not a mapping of entries to repeat the item for",
                                  where, value->typeName()));
      }
    }
  }
  return out;
}

namespace {

// Depth-first search over depends_on. path_ is the chain being followed, done_ holds names whose
// dependencies are fully explored, and seen_ holds the cycles already reported. It keeps pointers
// into the applications, which must outlive it, and find may be called once, as it moves the
// result out.
class CycleFinder {
 public:
  explicit CycleFinder(const std::vector<domain::Application>& apps) {
    for (const auto& app : apps)
      deps_[app.Name] = &app.DependsOn;
  }

  std::vector<std::string> find() {
    for (const auto& [name, deps] : deps_)
      visit(name);
    return std::move(found_);
  }

 private:
  void visit(const std::string& name) {
    if (done_.count(name) != 0) return;
    auto onPath = std::find(path_.begin(), path_.end(), name);
    if (onPath != path_.end()) {
      // Only the part from the repeated name on is the cycle: with path a, b, c and c depending on
      // b, it is b, c.
      std::vector<std::string> cycle(onPath, path_.end());
      // The same cycle reached from another member is reported once.
      std::vector<std::string> key = cycle;
      // Rotating the smallest name to the front keeps the direction, so c, a, b becomes a, b, c
      // and reads "a -> b -> c -> a".
      std::rotate(key.begin(), std::min_element(key.begin(), key.end()), key.end());
      if (seen_.insert(key).second) {
        std::string text;
        for (const auto& n : key)
          text += n + " -> ";
        found_.push_back("depends_on cycle: " + text + key.front());
      }
      return;
    }
    auto it = deps_.find(name);
    if (it == deps_.end()) return;  // not in the run: its own load reports it
    // The name stays on the path exactly while its dependencies are visited. Marking it done
    // earlier would make the check at the top return before a cycle back to it is noticed.
    path_.push_back(name);
    for (const auto& dep : *it->second)
      visit(dep);
    path_.pop_back();
    done_.insert(name);
  }

  std::map<std::string, const std::vector<std::string>*> deps_;
  std::vector<std::string> path_;
  std::set<std::string> done_;
  std::set<std::vector<std::string>> seen_;
  std::vector<std::string> found_;
};

// "application "git" configs[0]" (or "[0][key]" for a for_each entry), from
// the node's id "config:git[0]".
std::string itemLabel(const dag::Node& node, const char* sep) {
  // The index is what follows the prefix, so "config:git[0]" gives "[0]". An id of another form is
  // shown whole in parentheses.
  std::string prefix = "config:" + node.AppName;
  std::string index =
      node.ID.rfind(prefix, 0) == 0 ? node.ID.substr(prefix.size()) : "(" + node.ID + ")";
  return fmt::format("application {}{} configs{}", core::quote(node.AppName), sep, index);
}

}  // namespace

std::vector<std::string> dependencyCycles(const std::vector<domain::Application>& apps) {
  return CycleFinder(apps).find();
}

std::vector<std::string> destinationProblems(const core::Context& ctx, const RunContext& run,
                                             const dag::Graph& graph) {
  std::vector<std::string> out;
  std::map<std::string, std::string> writers;  // destination -> first item writing it
  for (const dag::Node* node : graph.Nodes()) {
    const auto* p = std::get_if<ConfigPayload>(&node->Payload);
    if (p == nullptr) continue;
    std::string label = itemLabel(*node, ":");
    // A drop-in's file name is made unique by the run; its directory must
    // still be absolute.
    std::string dst;
    if (p->Item.DropIn) {
      // Only the home directory is expanded here; the other branch renders the destination through
      // configDst.
      dst = pathx::ExpandHome(p->Item.DropIn->Dir);
    } else {
      auto rendered = configDst(ctx, run, *node, *p);
      if (!rendered) continue;  // the item's own run reports the template error
      dst = std::move(*rendered);
    }
    const char* key = p->Item.DropIn ? "drop_in.dir" : "dst";
    if (dst.empty()) {
      out.push_back(fmt::format("{}: {} is empty after expansion", label, key));
      continue;
    }
    // The empty case has to be handled first, because front() needs at least one character.
    if (dst.front() != '/') {
      out.push_back(
          fmt::format("{}: {} {} is relative; write an absolute path or one starting with ~/",
                      label, key, core::quote(dst)));
      continue;
    }
    // Several drop-ins may share a directory, so they take no part in the search for duplicates.
    if (p->Item.DropIn) continue;
    // emplace keeps the first writer, so a third item with the same destination is also reported
    // against the first.
    auto [it, fresh] = writers.emplace(dst, itemLabel(*node, ""));
    if (!fresh) {
      out.push_back(fmt::format("destination {} is written by both {} and {}", dst, it->second,
                                itemLabel(*node, "")));
    }
  }
  return out;
}

core::Status checkApps(const std::vector<domain::Application>& apps,
                       const std::map<std::string, Vars>& appVars) {
  std::vector<std::string> problems = forEachProblems(apps, appVars);
  for (auto& cycle : dependencyCycles(apps))
    problems.push_back(std::move(cycle));
  return refuseProblems(problems);
}

// Puts each problem on its own line and the count last. The closing words hold only if this runs
// before anything is applied.
core::Status refuseProblems(const std::vector<std::string>& problems) {
  if (problems.empty()) return core::ok();
  std::string text;
  for (const auto& p : problems)
    text += p + "\n";
  text += fmt::format("{} problem(s) in the configuration repository; nothing was changed",
                      problems.size());
  return core::Error(text);
}

}  // namespace vessin::engine
