/*
 * Turns an item's declared keys into an Ownership, then compares or edits files by it, with one
 * branch per format. FromItem settles the paths; DesiredHash and HashOf reduce the wanted and the
 * found values to the same canonical JSON text, so equal hashes mean there is nothing to change.
 * Apply makes the edits through the editor of the format. Encode and Decode carry the paths as
 * FromItem left them, and splitting those a second time would break names that hold a literal dot.
 */
#include "keyed/keyed.hpp"

#include <openssl/sha.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "keyed/inifile.hpp"
#include "keyed/jsonc.hpp"
#include "keyed/tomlfile.hpp"
#include "yaml/edit.hpp"
#include "yaml/emitter.hpp"
#include "yaml/encode.hpp"
#include "yaml/resolve.hpp"

namespace vessin::keyed {

using Json = nlohmann::ordered_json;

namespace {

// The common form in which values are compared and hashed. A time becomes its RFC 3339 text, so
// after Encode and Decode it is a string.
Json toJson(const core::Value& v) {
  switch (v.kind()) {
    case core::Value::Kind::Null:
      return nullptr;
    case core::Value::Kind::Bool:
      return v.asBool();
    case core::Value::Kind::Int:
      return v.asInt();
    case core::Value::Kind::Uint:
      return v.asUint();
    case core::Value::Kind::Float:
      return v.asFloat();
    case core::Value::Kind::String:
      return v.asString();
    case core::Value::Kind::Time:
      return core::formatRFC3339Nano(v.asTime());
    case core::Value::Kind::List: {
      Json out = Json::array();
      for (const auto& item : v.asList())
        out.push_back(toJson(item));
      return out;
    }
    case core::Value::Kind::Map: {
      Json out = Json::object();
      for (const auto& [k, item] : v.asMap())
        out[k] = toJson(item);
      return out;
    }
    case core::Value::Kind::AnyMap: {
      Json out = Json::object();
      for (const auto& [k, item] : v.asAnyMap()) {
        // JSON keys are strings, so a key of another kind becomes its JSON text: the integer 1
        // turns into "1".
        out[k.isString() ? k.asString() : toJson(k).dump()] = toJson(item);
      }
      return out;
    }
  }
  return nullptr;
}

// A YAML node as the value it reads as; aliases followed, to a bounded depth.
Json toJson(const yaml::Node& n, int depth = 0) {
  // An alias may lead back to a node above it, and this bound is what ends such a walk; anything
  // deeper reads as null.
  if (depth > 256) return nullptr;
  if (n.Kind == yaml::Kind::Alias) return n.Alias ? toJson(*n.Alias, depth + 1) : Json(nullptr);
  if (n.Kind == yaml::Kind::Sequence) {
    Json out = Json::array();
    for (const auto& item : n.Content)
      out.push_back(toJson(*item, depth + 1));
    return out;
  }
  if (n.Kind == yaml::Kind::Mapping) {
    Json out = Json::object();
    // Keys are taken by their text and not resolved, so the key 1 reads as "1". The last of
    // repeated keys stays.
    for (std::size_t i = 0; i < n.pairCount(); ++i)
      out[n.key(i).Value] = toJson(n.val(i), depth + 1);
    return out;
  }
  auto r = yaml::resolve(n.shortTag(), n.Value);
  return r ? toJson(r->Value) : Json(n.Value);
}

core::Value fromJson(const Json& j) {
  switch (j.type()) {
    case Json::value_t::boolean:
      return core::Value(j.get<bool>());
    case Json::value_t::number_integer:
      return core::Value(j.get<int64_t>());
    // The parser stores 5 as unsigned, so a number that Encode wrote from an Int may come back as
    // a Uint. Both dump the same digits, so the hash does not change.
    case Json::value_t::number_unsigned:
      return core::Value(j.get<uint64_t>());
    case Json::value_t::number_float:
      return core::Value(j.get<double>());
    case Json::value_t::string:
      return core::Value(j.get<std::string>());
    case Json::value_t::array: {
      core::Value::List out;
      for (const auto& item : j)
        out.push_back(fromJson(item));
      return core::Value(std::move(out));
    }
    case Json::value_t::object: {
      core::Value::Map out;
      for (const auto& [k, item] : j.items())
        out.emplace(k, fromJson(item));
      return core::Value(std::move(out));
    }
    default:
      return core::Value();
  }
}

// Walks depth first with at as a shared stack; each push is matched by a pop, so at is unchanged
// on return. An empty mapping has no leaves and is owned as a value: {"a": {"b": 1, "c": {}}}
// gives a/b = 1 and a/c = {}.
void addLeaves(KeyPath& at, const core::Value::Map& m, std::vector<OwnedValue>& out) {
  for (const auto& [k, v] : m) {
    at.push_back(k);
    if (v.isMap() && !v.asMap().empty()) {
      addLeaves(at, v.asMap(), out);
    } else {
      out.push_back(OwnedValue{at, v});
    }
    at.pop_back();
  }
}

KeyPath pointerPath(const std::string& entry) {
  if (entry.empty() || entry.front() != '/') return {entry};
  KeyPath out;
  std::size_t start = 1;
  // Splits at "/" before decoding, so a "~1" does not split its part. Decoding is one pass from
  // the left: "~01" becomes "~1", not "/". A "~" before anything else stays, and "/" alone gives
  // one empty name.
  while (true) {
    std::size_t end = entry.find('/', start);
    std::string part = entry.substr(start, end == std::string::npos ? end : end - start);
    std::string decoded;
    for (std::size_t i = 0; i < part.size(); ++i) {
      if (part[i] == '~' && i + 1 < part.size() && (part[i + 1] == '0' || part[i + 1] == '1')) {
        decoded += part[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        decoded += part[i];
      }
    }
    out.push_back(decoded);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// The owned values in one canonical text: each set key with the value found
// (or without one when absent), then each unset key likewise.
std::string canonical(const Ownership& o, const std::vector<std::optional<Json>>& found) {
  // found needs one entry per path, set keys first and unset keys after, because i runs through it
  // in step with both loops. A row without "v" means absent, which differs from null: a set to 1
  // and b unset give [{"k":["a"],"v":1},{"k":["b"]}].
  Json doc = Json::array();
  std::size_t i = 0;
  auto add = [&](const KeyPath& path) {
    Json row = {{"k", path}};
    if (found[i]) row["v"] = *found[i];
    doc.push_back(std::move(row));
    ++i;
  };
  for (const auto& s : o.Set)
    add(s.Path);
  for (const auto& u : o.Unset)
    add(u);
  return doc.dump();
}

// Whether text is UTF-8 as the JSON writer checks it.
bool validUtf8(const std::string& s) {
  try {
    (void)Json(s).dump();
    return true;
  } catch (const Json::type_error&) {
    return false;
  }
}

// A value as an INI file writes it; nothing for a null, a list or a mapping.
std::optional<std::string> iniText(const core::Value& v) {
  // Apply writes this text and wanted hashes it; the two must keep using the same form, or a file
  // just written would not hash as desired.
  switch (v.kind()) {
    case core::Value::Kind::Bool:
      return v.asBool() ? "true" : "false";
    case core::Value::Kind::Int:
      return std::to_string(v.asInt());
    case core::Value::Kind::Uint:
      return std::to_string(v.asUint());
    case core::Value::Kind::Float:
      return fmt::format("{}", v.asFloat());
    case core::Value::Kind::String:
      return v.asString();
    case core::Value::Kind::Time:
      return core::formatRFC3339Nano(v.asTime());
    default:
      return std::nullopt;
  }
}

// The value an owned key should read as in a file of the format: INI files
// hold text only.
Json wanted(const std::string& format, const core::Value& v) {
  // inifile::Get returns strings, so 12 has to be hashed as "12" to match. A value with no INI
  // text falls through, and Apply refuses it.
  if (format == "ini") {
    if (auto text = iniText(v)) return *text;
  }
  return toJson(v);
}

// An INI key: "section.name" is name in [section], a name without a dot is
// before the first section.
KeyPath iniKey(KeyPath path, bool literal) {
  // Two names already are {section, name}. A single "a.b.c" gives {"a", "b.c"}, or {"", "a.b.c"}
  // when literal.
  if (path.size() != 1) return path;
  std::size_t dot = literal ? std::string::npos : path[0].find('.');
  if (dot == std::string::npos) return {"", path[0]};
  return {path[0].substr(0, dot), path[0].substr(dot + 1)};
}

// A TOML key path: each name is read as a dotted key.
KeyPath tomlKey(const KeyPath& path) {
  KeyPath out;
  // {"tool.black", "line-length"} becomes {"tool", "black", "line-length"}.
  for (const auto& k : path) {
    KeyPath parts = tomlfile::SplitDotted(k);
    out.insert(out.end(), parts.begin(), parts.end());
  }
  return out;
}

// --- YAML ------------------------------------------------------------------

const yaml::Node* yamlGet(const yaml::Node* n, const KeyPath& path) {
  // Aliases are followed before each step but not after the last, so the node returned may itself
  // be an alias, which toJson follows. Null means absent, also when something on the way is not a
  // mapping.
  for (const std::string& k : path) {
    while (n && n->Kind == yaml::Kind::Alias)
      n = n->Alias;
    if (n == nullptr || n->Kind != yaml::Kind::Mapping) return nullptr;
    n = yaml::findKey(*n, k);
  }
  return n;
}

core::Value nestedValue(const KeyPath& path, std::size_t from, const core::Value& leaf) {
  core::Value v = leaf;
  // Wraps leaf from the last name outwards: path a, b, c with from 1 and leaf 5 gives {b: {c: 5}}.
  // With from equal to path.size() the leaf comes back bare.
  for (std::size_t j = path.size(); j-- > from;)
    v = core::Value(core::Value::Map{{path[j], v}});
  return v;
}

// The same value as the hash sees it: the JSON library takes 2 and 2.0 for
// equal, but they are different values and hash differently.
bool sameValue(const Json& a, const Json& b) {
  return a.dump() == b.dump();
}

void yamlSet(yaml::EditableFile& f, yaml::Node& top, const KeyPath& path, const core::Value& v) {
  yaml::Node* map = &top;
  // Each round either steps into the mapping under path[i] or settles the key and returns.
  for (std::size_t i = 0; i < path.size(); ++i) {
    long pos = yaml::findPair(*map, path[i]);
    if (pos < 0) {
      f.insertPair(*map, map->pairCount(), yaml::newString(path[i]),
                   yaml::fromValue(nestedValue(path, i + 1, v)));
      return;
    }
    auto at = static_cast<std::size_t>(pos);
    // Content holds keys and values in turn, so the value of pair at is at index 2 * at + 1.
    yaml::Node& val = *map->Content[2 * at + 1];
    bool last = i + 1 == path.size();
    if (last && sameValue(toJson(val), toJson(v))) return;  // already so: the text stays
    if (!last && val.Kind == yaml::Kind::Mapping) {
      map = &val;
      continue;
    }
    std::unique_ptr<yaml::Node> node = yaml::fromValue(nestedValue(path, i + 1, v));
    // One scalar can take another's place inside the pair when the new one is plain and the old
    // one is not marked Flow. Other cases replace the whole pair below.
    if (last && val.Kind == yaml::Kind::Scalar && node->Kind == yaml::Kind::Scalar &&
        node->Style == yaml::ScalarStyle::Plain && !val.Flow) {
      if (!sameValue(toJson(val), toJson(*node))) f.setPlainValue(*map, at, node->Value);
      return;
    }
    // Also reached when a name on the way holds something other than a mapping. The new pair goes
    // in at the index just freed, so the key keeps its place among the others.
    f.removePair(*map, at);
    f.insertPair(*map, at, yaml::newString(path[i]), std::move(node));
    return;
  }
}

void yamlUnset(yaml::EditableFile& f, yaml::Node& top, const KeyPath& path) {
  yaml::Node* map = &top;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (map->Kind != yaml::Kind::Mapping) return;
    long pos = yaml::findPair(*map, path[i]);
    if (pos < 0) return;
    // Positions shift with each removal, so the key is looked up again every time.
    if (i + 1 == path.size()) {
      // Every pair of that key: a reader may take any of duplicates.
      for (; pos >= 0; pos = yaml::findPair(*map, path[i]))
        f.removePair(*map, static_cast<std::size_t>(pos));
      return;
    }
    map = map->Content[2 * static_cast<std::size_t>(pos) + 1].get();
  }
}

bool usesAnchors(const yaml::Node& n) {
  if (!n.Anchor.empty() || n.Kind == yaml::Kind::Alias) return true;
  for (const auto& c : n.Content) {
    if (usesAnchors(*c)) return true;
  }
  return false;
}

// A document edited key by key. Anchors and aliases are refused: replacing or
// removing an anchored value would leave its aliases dangling.
core::Result<yaml::EditableFile> openYaml(std::string_view bytes) {
  VESSIN_TRY_ASSIGN(yaml::EditableFile f, yaml::EditableFile::open(bytes));
  // Each document is checked for anchors, but only the root has to be a mapping. A missing root or
  // a null scalar passes, and applyYaml then starts a new document.
  for (const auto& doc : f.documents()) {
    if (usesAnchors(*doc)) return core::Error("yaml: anchors and aliases are not supported here");
  }
  yaml::Node* top = f.root();
  if (top != nullptr && top->Kind != yaml::Kind::Mapping && !top->isNullScalar())
    return core::Error("yaml: the document is not a mapping");
  return f;
}

core::Result<std::string> applyYaml(const Ownership& o, std::string_view bytes) {
  VESSIN_TRY_ASSIGN(yaml::EditableFile f, openYaml(bytes));
  yaml::Node* top = f.root();
  if (top == nullptr || top->Kind != yaml::Kind::Mapping) {
    // Nothing to keep: a new document of the set keys alone.
    Json doc = Json::object();
    for (const auto& s : o.Set) {
      Json* at = &doc;
      for (std::size_t i = 0; i + 1 < s.Path.size(); ++i) {
        // A later path wins over an earlier one: after a = 1, the path a, b turns a into a
        // mapping. Paths must not be empty, because back() is read below; Decode refuses empty
        // ones.
        if (!(*at)[s.Path[i]].is_object()) (*at)[s.Path[i]] = Json::object();
        at = &(*at)[s.Path[i]];
      }
      (*at)[s.Path.back()] = toJson(s.Value);
    }
    return yaml::emit(*yaml::fromValue(fromJson(doc)));
  }
  // Setting comes before unsetting, as in the JSON branch of Apply, so a key named in both ends up
  // absent.
  for (const auto& s : o.Set)
    yamlSet(f, *top, s.Path, s.Value);
  for (const auto& u : o.Unset)
    yamlUnset(f, *top, u);
  return f.bytes();
}

}  // namespace

// These names must match the branches of HashOf and Apply, which fail on any other.
bool KnownFormat(std::string_view format) {
  return format == "json" || format == "yaml" || format == "toml" || format == "ini";
}

Ownership FromItem(std::string format, const core::Value::Map& set,
                   const std::vector<std::string>& unset) {
  Ownership o;
  o.Format = std::move(format);
  KeyPath at;
  addLeaves(at, set, o.Set);
  for (const std::string& u : unset)
    o.Unset.push_back(pointerPath(u));
  // Paths take the form the format's editor expects once, here. o.Unset[i] comes from unset[i], so
  // the raw entry still tells whether it began with "/" and is to be taken literally.
  if (o.Format == "toml") {
    for (auto& s : o.Set)
      s.Path = tomlKey(s.Path);
    for (std::size_t i = 0; i < unset.size(); ++i) {
      if (unset[i].empty() || unset[i].front() != '/') o.Unset[i] = tomlfile::SplitDotted(unset[i]);
    }
  } else if (o.Format == "ini") {
    for (auto& s : o.Set)
      s.Path = iniKey(s.Path, false);
    for (std::size_t i = 0; i < unset.size(); ++i)
      o.Unset[i] = iniKey(o.Unset[i], !unset[i].empty() && unset[i].front() == '/');
  }
  return o;
}

std::string DesiredHash(const Ownership& o) {
  std::vector<std::optional<Json>> found;
  for (const auto& s : o.Set)
    found.emplace_back(wanted(o.Format, s.Value));
  // The added entries are empty, which is how canonical sees an absent key.
  found.resize(o.Set.size() + o.Unset.size());
  return sha256Hex(canonical(o, found));
}

core::Result<std::string> HashOf(const Ownership& o, std::string_view bytes) {
  std::vector<std::optional<Json>> found;
  std::vector<KeyPath> paths;
  for (const auto& s : o.Set)
    paths.push_back(s.Path);
  paths.insert(paths.end(), o.Unset.begin(), o.Unset.end());
  if (o.Format == "json") {
    // Blank text holds no key, so each one counts as absent, where jsonc::Get would fail for want
    // of an object.
    bool blank = bytes.find_first_not_of(" \t\r\n") == std::string_view::npos;
    for (const auto& p : paths) {
      if (blank) {
        found.emplace_back();
        continue;
      }
      VESSIN_TRY_ASSIGN(std::optional<Json> v, jsonc::Get(bytes, p));
      found.push_back(std::move(v));
    }
  } else if (o.Format == "yaml") {
    VESSIN_TRY_ASSIGN(yaml::EditableFile f, openYaml(bytes));
    const yaml::Node* top = f.root();
    for (const auto& p : paths) {
      const yaml::Node* n = yamlGet(top, p);
      found.push_back(n ? std::optional<Json>(toJson(*n)) : std::nullopt);
    }
  } else if (o.Format == "toml") {
    VESSIN_TRY_ASSIGN(found, tomlfile::Get(bytes, paths));
  } else if (o.Format == "ini") {
    VESSIN_TRY_ASSIGN(auto values, inifile::Get(bytes, paths));
    // canonical dumps these values, and dump throws on text that is not UTF-8. Such a value
    // therefore goes in as numbers: a single byte 0xFF becomes {"bytes":[255]}.
    for (auto& v : values) {
      if (!v) {
        found.emplace_back();
      } else if (validUtf8(*v)) {
        found.emplace_back(std::move(*v));
      } else {
        // Not text: bytes that no value of the item can equal.
        Json bytes = Json::array();
        for (char c : *v)
          bytes.push_back(static_cast<unsigned char>(c));
        found.emplace_back(Json{{"bytes", bytes}});
      }
    }
  } else {
    return core::errorf("unknown format {}", o.Format);
  }
  return sha256Hex(canonical(o, found));
}

core::Result<std::string> Apply(const Ownership& o, std::string_view bytes) {
  if (o.Format == "json") {
    std::string text(bytes);
    // Each edit returns a new text for the next one to scan. An error drops the text made so far,
    // so no half-edited file is returned.
    for (const auto& s : o.Set) {
      VESSIN_TRY_ASSIGN(text, jsonc::Set(text, s.Path, toJson(s.Value)));
    }
    for (const auto& u : o.Unset) {
      VESSIN_TRY_ASSIGN(text, jsonc::Remove(text, u));
    }
    return text;
  }
  if (o.Format == "yaml") return applyYaml(o, bytes);
  if (o.Format == "toml") return tomlfile::Apply(bytes, o);
  if (o.Format == "ini") {
    std::vector<std::pair<KeyPath, std::string>> set;
    // All the values are turned to text before the editor runs, so a list or a null fails before
    // any edit.
    for (const auto& s : o.Set) {
      auto text = iniText(s.Value);
      if (!text) return core::Error("ini: a value must be a string, a number or a boolean");
      set.emplace_back(s.Path, std::move(*text));
    }
    return inifile::Apply(bytes, set, o.Unset);
  }
  return core::errorf("unknown format {}", o.Format);
}

std::string Encode(const Ownership& o) {
  // With a set to 1 and b unset in a JSON file, the record is
  // {"format":"json","set":[{"k":["a"],"v":1}],"unset":[["b"]]}.
  Json doc = {{"format", o.Format}};
  Json set = Json::array();
  for (const auto& s : o.Set)
    set.push_back({{"k", s.Path}, {"v", toJson(s.Value)}});
  doc["set"] = std::move(set);
  doc["unset"] = o.Unset;
  return doc.dump();
}

core::Result<Ownership> Decode(std::string_view text) {
  Json doc = Json::parse(text, nullptr, false);
  // Looking up a missing name in an object adds it as null, which then fails its type test.
  // is_object has to come first, because the lookup throws on arrays, strings and numbers. The
  // format's name is not checked here; HashOf and Apply report an unknown one.
  if (!doc.is_object() || !doc["format"].is_string() || !doc["set"].is_array() ||
      !doc["unset"].is_array()) {
    return core::Error("owned keys: malformed record");
  }
  Ownership o;
  o.Format = doc["format"].get<std::string>();
  auto path = [](const Json& j) -> std::optional<KeyPath> {
    if (!j.is_array() || j.empty()) return std::nullopt;
    KeyPath out;
    for (const auto& part : j) {
      if (!part.is_string()) return std::nullopt;
      out.push_back(part.get<std::string>());
    }
    return out;
  };
  for (const auto& s : doc["set"]) {
    auto p = s.is_object() ? path(s["k"]) : std::nullopt;
    // A null "v" is a wanted value like any other, so the test is for its presence and not for its
    // content.
    if (!p || !s.contains("v")) return core::Error("owned keys: malformed record");
    o.Set.push_back(OwnedValue{std::move(*p), fromJson(s["v"])});
  }
  for (const auto& u : doc["unset"]) {
    auto p = path(u);
    if (!p) return core::Error("owned keys: malformed record");
    o.Unset.push_back(std::move(*p));
  }
  return o;
}

}  // namespace vessin::keyed
