/*
 * Turns the selected applications into a dependency graph of install and config nodes, and renders
 * nodes as plan rows. BuildGraph first picks the managers of each application and batches the
 * applications per manager into install nodes. It then adds config nodes that depend on the
 * install nodes of their own application and of its direct dependencies. Edges are plain ID
 * strings, so both passes form install IDs through one helper. Items with for_each are expanded
 * from the application's variables through resolveVarPath.
 */
#include "engine/graph_build.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "core/format.hpp"
#include "core/path.hpp"
#include "pathx/pathx.hpp"

namespace vessin::engine {

namespace {

// isVarPathNotFound recognises the error by comparing this exact text, so no other error should
// reuse it.
const char* const kVarPathNotFound = "var path not found";

// A false result means either an unregistered manager or a registered non-additive one; the out
// parameter lets pickPrimary tell the two apart.
bool isAdditive(const Managers& managers, const std::string& name, bool& registered) {
  auto it = managers.find(name);
  registered = it != managers.end();
  return registered && it->second->Additive();
}

}  // namespace

std::string pickPrimary(const domain::Application& app, const Managers& managers,
                        const log::Logger& logger) {
  std::string primary;
  std::vector<std::string> dropped;
  for (const std::string& name : app.Install.Managers()) {
    bool registered = false;
    // The call has to stay on the left of the ||, because it sets the flag that the right side
    // reads.
    if (isAdditive(managers, name, registered) || !registered) continue;
    if (primary.empty()) {
      primary = name;
    } else {
      dropped.push_back(name);
    }
  }
  if (!dropped.empty()) {
    logger.warn("install: dropping non-primary PMs",
                {{"app", app.Name},
                 {"kept", primary},
                 {"dropped", dropped},
                 {"hint", "split into separate apps if you need both PMs to run"}});
  }
  return primary;
}

std::vector<std::string> pickManagers(const domain::Application& app, const Managers& managers,
                                      const log::Logger& logger, const osinfo::OS& os) {
  std::vector<std::string> out;
  if (std::string primary = pickPrimary(app, managers, logger); !primary.empty()) {
    out.push_back(primary);
  }
  for (const std::string& name : app.Install.Managers()) {
    bool registered = false;
    if (!isAdditive(managers, name, registered)) continue;
    // An empty os list puts no limit on the script; a non-empty one must contain the host's family
    // exactly.
    if (name == "script" && app.Install.Script && !app.Install.Script->OS.empty()) {
      const auto& families = app.Install.Script->OS;
      if (std::find(families.begin(), families.end(), os.Family) == families.end()) continue;
    }
    out.push_back(name);
  }
  return out;
}

std::vector<std::string> setToSorted(const std::set<std::string>& set,
                                     const std::function<std::string(const std::string&)>& f) {
  std::vector<std::string> out;
  out.reserve(set.size());
  for (const auto& s : set)
    out.push_back(f(s));
  // The set's own order is not enough, since f may map the members to strings that sort
  // differently.
  std::sort(out.begin(), out.end());
  return out;
}

// Searches the causes depth first, because callers wrap the error with more context. The text
// counts only on an error without causes, so a wrapper that carries the same message does not
// match by itself.
bool isVarPathNotFound(const core::Error& e) {
  if (e.message() == kVarPathNotFound && e.causes().empty()) return true;
  for (const auto& c : e.causes()) {
    if (isVarPathNotFound(c)) return true;
  }
  return false;
}

core::Result<core::Value> resolveVarPath(const Vars& vars, const std::string& path) {
  if (path.empty()) return core::Error("var path is empty");
  std::vector<std::string> segments;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = path.find('.', start);
    // On the last segment dot is npos, which substr takes as "to the end". So "a.b" gives "a" and
    // "b", while "a." gives "a" and an empty segment that the next loop rejects.
    segments.push_back(path.substr(start, dot == std::string::npos ? dot : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  for (const auto& s : segments) {
    if (s.empty()) return core::errorf("empty segment in var path {}", core::quote(path));
  }
  core::Value current(vars);
  for (std::size_t i = 0; i < segments.size(); i++) {
    // Meeting a non-map in mid-path is a different error from a missing key: addConfigNodes fails
    // on this one but skips the item on the other.
    if (!current.isMap()) {
      return core::errorf("var path {}: segment {} (#{}) descends into non-map ({})",
                          core::quote(path), core::quote(segments[i]), i, current.typeName());
    }
    const core::Value* next = current.find(segments[i]);
    if (next == nullptr) {
      return core::wrapf(core::Error(kVarPathNotFound), "var path {}: segment {}",
                         core::quote(path), core::quote(segments[i]));
    }
    current = *next;
  }
  return current;
}

std::string computeDst(const dag::Node& node, const ConfigPayload& payload) {
  const domain::ConfigItem& item = payload.Item;
  if (!item.DropIn) return pathx::ExpandHome(item.Dst);
  std::string base = core::path::base(item.Src);
  // The size test keeps the subtraction from wrapping on names shorter than the five-character
  // suffix.
  if (base.size() > 4 && base.compare(base.size() - 5, 5, ".tmpl") == 0) {
    base.resize(base.size() - 5);
  }
  // Only the last extension is cut for the comparison; base keeps it for the final name.
  std::size_t dot = base.rfind('.');
  std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
  const std::string& app = node.AppName;
  // The application's name is added unless the stem already is that name or starts with it and a
  // dash. For application "web" with index 3, "web.conf" gives "03-web.conf", "web-tls.conf" gives
  // "03-web-tls.conf", and "main.conf" gives "03-web-main.conf".
  if (!app.empty() && stem != app && stem.rfind(app + "-", 0) != 0) base = app + "-" + base;
  // The index becomes part of the file name, so it must be final on the node before this runs. It
  // is padded to at least two digits, and larger numbers keep all of theirs.
  std::string name = fmt::format("{:02d}-{}", node.DagIndex, base);
  return core::path::join({pathx::ExpandHome(item.DropIn->Dir), name});
}

std::string payloadTypeName(const NodePayload& payload) {
  if (std::holds_alternative<InstallPayload>(payload)) return "engine.installPayload";
  if (std::holds_alternative<ConfigPayload>(payload)) return "engine.configPayload";
  return "<nil>";
}

PlanRow NodePlanRow(const dag::Node& node) {
  PlanRow row;
  row.ID = node.ID;
  switch (node.Kind) {
    case dag::NodeKind::Install: {
      row.Kind = "install";
      if (const auto* p = std::get_if<InstallPayload>(&node.Payload)) {
        for (const auto& item : p->Items)
          row.Apps.push_back(item.App);
      }
      return row;
    }
    case dag::NodeKind::Config: {
      row.Kind = "config";
      const auto* p = std::get_if<ConfigPayload>(&node.Payload);
      if (p == nullptr) return row;
      row.Dst = computeDst(node, *p);
      if (p->Item.ForEach) {
        const core::Value* key = nullptr;
        auto it = p->IterationBindings.find(p->Item.ForEach->KeyAs);
        if (it != p->IterationBindings.end()) key = &it->second;
        if (key != nullptr && key->isString() && !key->asString().empty()) {
          // Only the key is filled in, and only for this exact spelling with single spaces. Other
          // template text in the destination is shown as it stands.
          std::string marker = "{{ ." + p->Item.ForEach->KeyAs + " }}";
          for (std::size_t pos = 0; (pos = row.Dst.find(marker, pos)) != std::string::npos;) {
            row.Dst.replace(pos, marker.size(), key->asString());
            // Continues after the inserted text; a key that itself contains the marker would
            // otherwise be replaced without end.
            pos += key->asString().size();
          }
        }
      }
      return row;
    }
  }
  // Both known kinds return inside the switch, so only a value outside them gets here.
  row.Kind = fmt::format("kind({})", static_cast<int>(node.Kind));
  return row;
}

namespace {

// Adds the config nodes of one item (one, or one per for_each entry).
core::Status addConfigNodes(dag::Graph& g, const domain::Application& app, std::size_t m,
                            const domain::ConfigItem& item, const std::vector<std::string>& deps,
                            const std::map<std::string, Vars>* appVars) {
  auto makeNode = [&](std::string id, core::Value::Map bindings) {
    dag::Node n;
    n.ID = std::move(id);
    n.AppName = app.Name;
    n.Kind = dag::NodeKind::Config;
    n.DependsOn = deps;
    n.Payload = ConfigPayload{item, std::move(bindings)};
    return n;
  };
  // IDs carry the item's zero-based position: the second item of "web" is "config:web[1]", and its
  // for_each entry "eu" is "config:web[1][eu]".
  if (!item.ForEach) return g.Add(makeNode(fmt::format("config:{}[{}]", app.Name, m), {}));

  static const Vars kNoVars;
  // An application without variables resolves against an empty map, so a well-formed for_each path
  // counts as missing and adds no nodes.
  const Vars* vars = &kNoVars;
  if (appVars != nullptr) {
    if (auto it = appVars->find(app.Name); it != appVars->end()) vars = &it->second;
  }
  auto resolved = resolveVarPath(*vars, item.ForEach->Var);
  if (!resolved) {
    // A missing variable, like a null one below, means there is nothing to iterate. Other errors,
    // such as an empty path segment, stop the build.
    if (isVarPathNotFound(resolved.error())) return core::ok();
    return core::wrapf(resolved.error(), "app {} config[{}] for_each", core::quote(app.Name), m);
  }
  if (resolved->isNull()) return core::ok();
  if (!resolved->isMap()) {
    return core::errorf("app {} config[{}] for_each.var {} must resolve to a map, got {}",
                        core::quote(app.Name), m, core::quote(item.ForEach->Var),
                        resolved->typeName());
  }
  for (const auto& [key, value] : resolved->asMap()) {
    core::Value::Map bindings{{item.ForEach->KeyAs, core::Value(key)},
                              {item.ForEach->ValueAs, value}};
    VESSIN_TRY(g.Add(makeNode(fmt::format("config:{}[{}][{}]", app.Name, m, key), bindings)));
  }
  return core::ok();
}

}  // namespace

core::Result<dag::Graph> BuildGraph(const std::vector<domain::Application>& apps,
                                    const std::map<std::string, Vars>* appVars,
                                    const Managers& managers, const log::Logger& logger,
                                    const osinfo::OS& os) {
  dag::Graph g;
  std::map<std::string, std::vector<std::string>> managersOf;
  // Holds pointers into apps, so that vector must stay unchanged while the graph is built.
  std::map<std::string, std::vector<const domain::Application*>> batches;
  for (const auto& app : apps) {
    managersOf[app.Name] = pickManagers(app, managers, logger, os);
    for (const auto& m : managersOf[app.Name])
      batches[m].push_back(&app);
  }
  // A name that is not among the selected applications gets an empty list, so a dependency on it
  // adds no edge. The returned references stay valid because managersOf is not changed after the
  // loop above.
  auto managersOfName = [&](const std::string& name) -> const std::vector<std::string>& {
    static const std::vector<std::string> kNone;
    auto it = managersOf.find(name);
    return it == managersOf.end() ? kNone : it->second;
  };
  auto installId = [](const std::string& m) { return "install:" + m; };

  for (auto& [manager, batch] : batches) {
    // Sorting by name makes the order of items in a batch independent of the order of apps.
    std::sort(batch.begin(), batch.end(),
              [](const auto* a, const auto* b) { return a->Name < b->Name; });
    InstallPayload payload{manager, {}};
    std::set<std::string> deps;
    for (const auto* app : batch) {
      payload.Items.push_back(InstallItem{app->Name, app->Install});
      for (const auto& dep : app->DependsOn) {
        for (const auto& m : managersOfName(dep)) {
          // Applications that share a manager share its install node, so this edge would make the
          // node depend on itself.
          if (m != manager) deps.insert(m);
        }
      }
    }
    dag::Node n;
    n.ID = installId(manager);
    n.Kind = dag::NodeKind::Install;
    n.DependsOn = setToSorted(deps, installId);
    n.Payload = std::move(payload);
    VESSIN_TRY(g.Add(std::move(n)));
  }

  for (const auto& app : apps) {
    // Both calls return a reference to the same stored vector, which is what makes the two
    // iterators a valid range.
    std::set<std::string> deps(managersOfName(app.Name).begin(), managersOfName(app.Name).end());
    // Dependencies contribute their install nodes only; no edge is made to their config nodes.
    for (const auto& dep : app.DependsOn) {
      for (const auto& m : managersOfName(dep))
        deps.insert(m);
    }
    std::vector<std::string> depIds = setToSorted(deps, installId);
    for (std::size_t m = 0; m < app.Configs.size(); m++) {
      VESSIN_TRY(addConfigNodes(g, app, m, app.Configs[m], depIds, appVars));
    }
  }
  // Comes last because install nodes are added in order of manager name, so one may depend on a
  // node that is added after it.
  VESSIN_TRY(g.Validate());
  return g;
}

}  // namespace vessin::engine
