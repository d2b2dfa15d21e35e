/*
 * Converts between YAML text and the domain records in both directions. Reading goes from Decode
 * through yaml::decodeStrict to the decodeInto overloads, each of which pairs YAML keys with the
 * members that receive them. Writing covers Application only: EncodeApplication builds a node tree
 * from the encode overloads and MapBuilder, then emits it as text. The two directions share no key
 * table, so a key added to a decoder must be added to the matching encoder too, or its value is
 * lost when the application is written back.
 */
#include "domain/codec.hpp"

#include "yaml/emitter.hpp"
#include "yaml/encode.hpp"

namespace vessin::domain {

using yaml::Decoder;
using yaml::Node;

// The type of out alone decides which kind of document is expected; the text is not inspected to
// find out.
core::Status Decode(std::string_view text, Application& out) {
  return yaml::decodeStrict(text, out);
}
core::Status Decode(std::string_view text, Machine& out) {
  return yaml::decodeStrict(text, out);
}
core::Status Decode(std::string_view text, Profile& out) {
  return yaml::decodeStrict(text, out);
}

// The strings are the YAML spelling and the only link between a key and its member, so renaming
// one changes the file format. Rules between members are left to Application::Validate.
core::Status decodeInto(Decoder& d, const Node& n, Application& a) {
  return d.record(n, Application::kYamlType,
                  {{"name", d.field(a.Name)},
                   {"disabled", d.field(a.Disabled)},
                   {"depends_on", d.field(a.DependsOn)},
                   {"vars", d.field(a.Vars)},
                   {"install", d.field(a.Install)},
                   {"configs", d.field(a.Configs)},
                   {"handlers", d.field(a.Handlers)}});
}

// All four members are optionals, which lets a key that is present but empty stay distinct from
// one that was never given.
core::Status decodeInto(Decoder& d, const Node& n, InstallBlock& b) {
  return d.record(n, InstallBlock::kYamlType,
                  {{"brew", d.field(b.Brew)},
                   {"apt", d.field(b.Apt)},
                   {"mas", d.field(b.Mas)},
                   {"script", d.field(b.Script)}});
}

core::Status decodeInto(Decoder& d, const Node& n, BrewBlock& b) {
  return d.record(
      n, BrewBlock::kYamlType,
      {{"packages", d.field(b.Packages)}, {"cask", d.field(b.Cask)}, {"tap", d.field(b.Tap)}});
}

core::Status decodeInto(Decoder& d, const Node& n, AptBlock& b) {
  return d.record(
      n, AptBlock::kYamlType,
      {{"packages", d.field(b.Packages)}, {"keys", d.field(b.Keys)}, {"repos", d.field(b.Repos)}});
}

core::Status decodeInto(Decoder& d, const Node& n, AptKey& k) {
  return d.record(n, AptKey::kYamlType, {{"url", d.field(k.URL)}, {"path", d.field(k.Path)}});
}

core::Status decodeInto(Decoder& d, const Node& n, AptRepo& r) {
  return d.record(n, AptRepo::kYamlType,
                  {{"name", d.field(r.Name)},
                   {"uri", d.field(r.URI)},
                   {"suite", d.field(r.Suite)},
                   {"component", d.field(r.Component)},
                   {"key_path", d.field(r.KeyPath)}});
}

core::Status decodeInto(Decoder& d, const Node& n, MasBlock& m) {
  return d.record(n, MasBlock::kYamlType, {{"apps", d.field(m.Apps)}});
}

core::Status decodeInto(Decoder& d, const Node& n, ScriptBlock& s) {
  return d.record(n, ScriptBlock::kYamlType,
                  {{"run", d.field(s.Run)},
                   {"creates", d.field(s.Creates)},
                   {"os", d.field(s.OS)},
                   {"sudo", d.field(s.Sudo)}});
}

// One record serves every strategy, so any mix of keys decodes here, such as url together with
// strategy symlink. Whether the mix makes sense is not decided at this point.
core::Status decodeInto(Decoder& d, const Node& n, ConfigItem& c) {
  return d.record(n, ConfigItem::kYamlType,
                  {{"strategy", d.field(c.Strategy)},
                   {"src", d.field(c.Src)},
                   {"dst", d.field(c.Dst)},
                   {"url", d.field(c.URL)},
                   {"checksum", d.field(c.Checksum)},
                   {"format", d.field(c.Format)},
                   {"strip", d.field(c.Strip)},
                   {"mode", d.field(c.Mode)},
                   {"drop_in", d.field(c.DropIn)},
                   {"for_each", d.field(c.ForEach)},
                   {"notify", d.field(c.Notify)},
                   {"once", d.field(c.Once)},
                   {"exclude", d.field(c.Exclude)},
                   {"set", d.field(c.Set)},
                   {"unset", d.field(c.Unset)},
                   {"decrypt", d.field(c.Decrypt)}});
}

core::Status decodeInto(Decoder& d, const Node& n, DropIn& x) {
  return d.record(n, DropIn::kYamlType, {{"dir", d.field(x.Dir)}});
}

core::Status decodeInto(Decoder& d, const Node& n, ForEach& f) {
  return d.record(
      n, ForEach::kYamlType,
      {{"var", d.field(f.Var)}, {"key_as", d.field(f.KeyAs)}, {"value_as", d.field(f.ValueAs)}});
}

core::Status decodeInto(Decoder& d, const Node& n, Handler& h) {
  return d.record(n, Handler::kYamlType, {{"run", d.field(h.Run)}});
}

core::Status decodeInto(Decoder& d, const Node& n, Machine& m) {
  return d.record(n, Machine::kYamlType,
                  {{"name", d.field(m.Name)},
                   {"profile", d.field(m.Profile)},
                   {"bootstrap", d.field(m.Bootstrap)},
                   {"vars", d.field(m.Vars)},
                   {"overrides", d.field(m.Overrides)},
                   {"only", d.field(m.Only)},
                   {"skip", d.field(m.Skip)}});
}

core::Status decodeInto(Decoder& d, const Node& n, Profile& p) {
  return d.record(n, Profile::kYamlType,
                  {{"name", d.field(p.Name)},
                   {"description", d.field(p.Description)},
                   {"extends", d.field(p.Extends)},
                   {"excludes", d.field(p.Excludes)},
                   {"vars", d.field(p.Vars)},
                   {"applications", d.field(p.Applications)},
                   {"overrides", d.field(p.Overrides)}});
}

// Both accepted shapes end in the same list: "extends: base" gives one entry, as does a sequence
// holding just base, and an empty text gives no entries.
core::Status decodeInto(Decoder& d, const Node& n, ExtendsList& out) {
  switch (n.Kind) {
    case yaml::Kind::Scalar:
      // A scalar replaces what the list held before instead of adding to it.
      out.clear();
      if (!n.Value.empty()) out.push_back(n.Value);
      return core::ok();
    case yaml::Kind::Sequence:
      // The cast presents the list as its base class, so the decoder for plain string lists is
      // used. ExtendsList adds no data of its own, so filling the base fills all of it.
      return yaml::decodeInto(d, n, static_cast<std::vector<std::string>&>(out));
    default:
      // The message carries the numeric value of the node kind, not its name.
      return core::errorf("extends: expected string or list, got {}", static_cast<int>(n.Kind));
  }
}

// --- Writing ----------------------------------------------------------------

namespace {

using NodePtr = std::unique_ptr<Node>;

// Builds a mapping in declared key order, leaving out empty members.
class MapBuilder {
 public:
  MapBuilder() : map_(yaml::newMapping()) {}
  // An empty string normally leaves the key out; always keeps it, for keys that must be seen even
  // when blank. With an empty v, text("src", v) adds nothing while text("name", v, true) adds the
  // key with an empty string.
  MapBuilder& text(const char* key, const std::string& v, bool always = false) {
    if (always || !v.empty()) add(key, yaml::newString(v));
    return *this;
  }
  MapBuilder& list(const char* key, const std::vector<std::string>& v) {
    if (!v.empty()) add(key, yaml::stringList(v));
    return *this;
  }
  // False is left out because it is the default of the members written this way. True is a plain
  // scalar, since a quoted one would be a string in YAML and not a boolean.
  MapBuilder& flag(const char* key, bool v) {
    if (v) add(key, yaml::newPlainScalar("true"));
    return *this;
  }
  // Zero counts as unset, matching the default of ConfigItem::Strip; other values, negative ones
  // included, are written in decimal.
  MapBuilder& number(const char* key, int64_t v) {
    if (v != 0) add(key, yaml::newPlainScalar(std::to_string(v)));
    return *this;
  }
  // Null means "no such key". The helpers below return null for absent or empty input and rely on
  // this check to drop the pair.
  MapBuilder& node(const char* key, NodePtr v) {
    if (v) add(key, std::move(v));
    return *this;
  }
  // Gives the tree away and leaves map_ null, so this must be the last call on a builder: adding a
  // pair afterwards would dereference null.
  NodePtr done() { return std::move(map_); }

 private:
  void add(const char* key, NodePtr v) {
    yaml::appendPair(*map_, yaml::newString(key), std::move(v));
  }
  NodePtr map_;
};

// Turns each item into a node in the order of the vector. Empty input gives null instead of an
// empty sequence, so that MapBuilder::node omits the key.
template <class T, class F>
NodePtr listOf(const std::vector<T>& items, F each) {
  if (items.empty()) return nullptr;
  auto seq = yaml::newSequence();
  for (const T& item : items)
    yaml::appendItem(*seq, each(item));
  return seq;
}

NodePtr varsNode(const core::Value::Map& vars) {
  return vars.empty() ? nullptr : yaml::fromValue(core::Value(vars));
}

// Returns a mapping even when all three lists are empty, never null. That keeps a present but
// empty brew member in the output.
NodePtr encode(const BrewBlock& b) {
  return MapBuilder().list("packages", b.Packages).list("cask", b.Cask).list("tap", b.Tap).done();
}

NodePtr encode(const AptBlock& b) {
  return MapBuilder()
      .list("packages", b.Packages)
      .node("keys",
            listOf(b.Keys,
                   [](const AptKey& k) {
                     return MapBuilder().text("url", k.URL, true).text("path", k.Path, true).done();
                   }))
      .node("repos", listOf(b.Repos,
                            [](const AptRepo& r) {
                              return MapBuilder()
                                  .text("name", r.Name, true)
                                  .text("uri", r.URI, true)
                                  .text("suite", r.Suite, true)
                                  .text("component", r.Component, true)
                                  .text("key_path", r.KeyPath, true)
                                  .done();
                            }))
      .done();
}

// Apps is an ordered map, so the labels come out sorted whatever order they were read in. The ids
// are plain scalars so that they read back as integers.
NodePtr encode(const MasBlock& b) {
  MapBuilder m;
  if (!b.Apps.empty()) {
    auto apps = yaml::newMapping();
    for (const auto& [label, id] : b.Apps)
      yaml::appendPair(*apps, yaml::newString(label), yaml::newPlainScalar(std::to_string(id)));
    m.node("apps", std::move(apps));
  }
  return m.done();
}

// run is written even when empty, while creates, os and sudo appear only when set.
NodePtr encode(const ScriptBlock& s) {
  return MapBuilder()
      .text("run", s.Run, true)
      .text("creates", s.Creates)
      .list("os", s.OS)
      .flag("sudo", s.Sudo)
      .done();
}

// Keeps absent and empty apart: no value gives null and the key disappears, whereas a value with
// nothing in it still gives a mapping. Encoders for further types must be declared above this
// template, because argument-dependent lookup does not find functions of the unnamed namespace
// that come later.
template <class T>
NodePtr encodeOptional(const std::optional<T>& v) {
  return v ? encode(*v) : nullptr;
}

// Presence decides here, not IsEmpty. An install block whose only member is an empty brew is still
// written, and one with no members gives null, which drops the install key.
NodePtr encode(const InstallBlock& b) {
  if (!b.Brew && !b.Apt && !b.Mas && !b.Script) return nullptr;
  return MapBuilder()
      .node("brew", encodeOptional(b.Brew))
      .node("apt", encodeOptional(b.Apt))
      .node("mas", encodeOptional(b.Mas))
      .node("script", encodeOptional(b.Script))
      .done();
}

// The calls follow the key order of the ConfigItem decoder, and that order is what appears in the
// file. The chain is split only where a member needs a condition of its own.
NodePtr encode(const ConfigItem& c) {
  MapBuilder m;
  m.text("strategy", c.Strategy, true)
      .text("src", c.Src)
      .text("dst", c.Dst)
      .text("url", c.URL)
      .text("checksum", c.Checksum)
      .text("format", c.Format)
      .number("strip", c.Strip)
      .text("mode", c.Mode);
  // Presence of the optional is what counts, so a drop_in with an empty dir is written and
  // survives a round trip.
  if (c.DropIn) m.node("drop_in", MapBuilder().text("dir", c.DropIn->Dir, true).done());
  if (c.ForEach) {
    m.node("for_each", MapBuilder()
                           .text("var", c.ForEach->Var, true)
                           .text("key_as", c.ForEach->KeyAs, true)
                           .text("value_as", c.ForEach->ValueAs, true)
                           .done());
  }
  m.list("notify", c.Notify);
  m.flag("once", c.Once);
  m.list("exclude", c.Exclude);
  // Wrapping the map in a core::Value lets yaml::fromValue handle nested values of whatever type
  // the keys are set to.
  if (!c.Set.empty()) m.node("set", yaml::fromValue(core::Value(c.Set)));
  return m.list("unset", c.Unset).text("decrypt", c.Decrypt).done();
}

// Handlers are written sorted by name, the order of the map, and a handler without a command still
// keeps its run key.
NodePtr encodeHandlers(const std::map<std::string, Handler>& handlers) {
  if (handlers.empty()) return nullptr;
  auto map = yaml::newMapping();
  for (const auto& [name, h] : handlers)
    yaml::appendPair(*map, yaml::newString(name), MapBuilder().text("run", h.Run, true).done());
  return map;
}

}  // namespace

// Nothing is validated before writing. Only what Application holds reaches the text, so comments
// in a file that was decoded and encoded again are gone.
std::string EncodeApplication(const Application& app) {
  NodePtr root =
      MapBuilder()
          .text("name", app.Name, true)
          .flag("disabled", app.Disabled)
          .list("depends_on", app.DependsOn)
          .node("vars", varsNode(app.Vars))
          .node("install", encode(app.Install))
          .node("configs", listOf(app.Configs, [](const ConfigItem& c) { return encode(c); }))
          .node("handlers", encodeHandlers(app.Handlers))
          .done();
  return yaml::emit(*root);
}

}  // namespace vessin::domain
