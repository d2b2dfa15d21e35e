/*
 * Turns a parsed YAML node tree into core::Value data or typed fields. any() is the recursive
 * core: scalars go through scalar() and mappings through anyMapping(). String maps, maps with
 * other keys and records share one walk, mapping(), and differ in the key function and visitor
 * they pass to it; a merge key sends the walk through merge(), which calls mapping() again. The
 * Decoder carries state along the recursion: node and alias counts, nesting depth, aliases being
 * expanded, the current field name and the keys already taken during a merge.
 */
#include "yaml/decode.hpp"

#include <fmt/format.h>

#include <cmath>
#include <unordered_map>

#include "core/format.hpp"

namespace vessin::yaml {

namespace {

// A quoted "<<" is an ordinary key, and so is a plain one whose explicit tag is not the merge tag.
bool isMerge(const Node& k) {
  return k.Kind == Kind::Scalar && k.Value == "<<" && k.Style == ScalarStyle::Plain &&
         (!k.ExplicitTag || k.Tag == kMergeTag);
}

// The reference tolerates aliases up to a share of the decoding work that
// shrinks as documents grow, so expansion bombs stop early.
double allowedAliasRatio(int decodeCount) {
  constexpr double low = 400000, high = 4000000;
  if (decodeCount <= low) return 0.99;
  if (decodeCount >= high) return 0.10;
  // Linear between the two bounds: at 2,200,000 nodes, halfway, the limit is 0.99 - 0.89 * 0.5 =
  // 0.545.
  return 0.99 - 0.89 * ((decodeCount - low) / (high - low));
}

// The value shown in type errors: short scalars whole, long ones cut.
std::string shownValue(const Node& n) {
  std::string tag = n.Tag;
  if (tag == kSeqTag || tag == kMapTag || n.Kind != Kind::Scalar) return {};
  std::string v = n.Value;
  if (v.size() > 10) {
    size_t cut = 7;
    // Backs off to the start of a UTF-8 character so that the cut does not split one: with six
    // ASCII letters and then a two-byte character, byte 7 is a continuation byte and the cut moves
    // to 6.
    while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80)
      --cut;
    v = v.substr(0, cut) + "...";
  }
  return " `" + v + "`";
}

std::string tagOf(const Node& n) {
  if (!n.Tag.empty()) return n.Tag;
  return n.Kind == Kind::Mapping    ? std::string(kMapTag)
         : n.Kind == Kind::Sequence ? std::string(kSeqTag)
                                    : n.shortTag();
}

}  // namespace

// Kinds are compared before contents, so an integer 1 and a float 1.0 stay separate keys.
bool Decoder::KeyOrder::operator()(const core::Value& a, const core::Value& b) const {
  if (a.kind() != b.kind()) return static_cast<int>(a.kind()) < static_cast<int>(b.kind());
  if (a.isFloat()) {
    // NaN keys sort last and equal each other, keeping the order strict.
    double x = a.asFloat(), y = b.asFloat();
    if (std::isnan(x) || std::isnan(y)) return !std::isnan(x) && std::isnan(y);
    return x < y;
  }
  return core::Value::keyLess(a, b);
}

core::Error Decoder::errorAt(const Node& n, std::string_view msg) const {
  return core::errorf("yaml: line {}, column {}: {}", n.Line, n.Column, msg);
}

core::Error Decoder::typeError(const Node& n, std::string_view target) const {
  std::string msg = fmt::format("yaml: line {}: cannot unmarshal {}{} into {}", n.Line, tagOf(n),
                                shownValue(n), target);
  if (!currentKey_.empty()) msg += fmt::format(" (key {})", currentKey_);
  return core::Error(msg);
}

// Follows aliases to the node they stand for; an alias without a target is returned itself.
const Node& Decoder::target(const Node& n) {
  const Node* p = &n;
  while (p->Kind == Kind::Alias && p->Alias != nullptr)
    p = p->Alias;
  return *p;
}

// Looks through aliases. A scalar that fails to resolve counts as not null here, and its error is
// dropped.
bool Decoder::isNull(const Node& n) const {
  const Node& t = target(n);
  if (t.Kind != Kind::Scalar) return false;
  auto r = scalar(t);
  return r && r->Tag == kNullTag;
}

// Unlike isNull, this does not follow aliases and passes a resolution error on.
core::Result<bool> Decoder::nullScalar(const Node& n) const {
  // Tags the parser resolved need no second look.
  if (!n.ExplicitTag && !n.Tag.empty()) return n.Tag == kNullTag && !n.indicatedString();
  VESSIN_TRY_ASSIGN(Resolved r, scalar(n));
  return r.Tag == kNullTag;
}

// Strings marked as such by their style skip resolution and keep their text. For binary data the
// result holds the decoded bytes under the binary tag, which textKey and the string decodeInto
// test for.
core::Result<Resolved> Decoder::scalar(const Node& n) const {
  if (n.indicatedString()) return Resolved{std::string(kStrTag), n.Value};
  auto r = resolve(n.Tag, n.Value);
  if (!r) return errorAt(n, r.error().message());
  if (r->Tag == kBinaryTag) {
    auto data = decodeBase64(n.Value);
    if (!data) return errorAt(n, "!!binary value contains invalid base64 data");
    r->Value = *data;
  }
  return r;
}

// Nodes visited while an alias is being expanded count towards both totals. The two minimums spare
// small documents: with 2000 nodes counted, 1980 from aliases still pass and 1981 fail.
core::Status Decoder::count(const Node& n) {
  ++decodeCount_;
  if (aliasDepth_ > 0) ++aliasCount_;
  if (aliasCount_ > 100 && decodeCount_ > 1000 &&
      static_cast<double>(aliasCount_) / decodeCount_ > allowedAliasRatio(decodeCount_)) {
    return errorAt(n, "document contains excessive aliasing");
  }
  return core::ok();
}

// The limit applies to mappings and sequences, but other nodes raise the depth too, so that a
// later leave() balances. On failure the depth is already restored, so the caller must not call
// leave().
core::Status Decoder::enter(const Node& n) {
  if (n.Kind != Kind::Mapping && n.Kind != Kind::Sequence) {
    ++depth_;
    return core::ok();
  }
  if (++depth_ > kMaxDepth) {
    --depth_;
    return errorAt(n, fmt::format("exceeded max depth of {}", kMaxDepth));
  }
  return core::ok();
}

// Compares keys as written, before resolution: 1 and 0x1 pass here even if they resolve to the
// same number. The node kind is part of the id, so an alias named a does not clash with a scalar
// a.
core::Status Decoder::checkDuplicates(const Node& n) const {
  std::unordered_map<std::string, const Node*> seen;
  seen.reserve(n.pairCount());
  for (size_t i = 0; i < n.pairCount(); ++i) {
    const Node& k = n.key(i);
    // Binary data is compared with binary data only: its text is base64, and
    // a key "stes" is another key than the bytes written "!!binary stes".
    bool binary = k.Kind == Kind::Scalar && k.Tag == kBinaryTag;
    std::string id = std::to_string(static_cast<int>(k.Kind)) + (binary ? "b:" : ":") + k.Value;
    auto [it, fresh] = seen.emplace(std::move(id), &k);
    if (!fresh) {
      return core::errorf("yaml: line {}: mapping key {} already defined at line {}", k.Line,
                          core::quote(k.Value), it->second->Line);
    }
  }
  return core::ok();
}

// Entries written in the mapping are visited first, in order, and the merge comes last wherever
// its key stands. An empty result from keyOf skips the entry without decoding its value.
core::Status Decoder::mapping(const Node& n, const KeyFn& keyOf, const EntryFn& visit) {
  VESSIN_TRY(checkDuplicates(n));
  KeySet* merged = mergedFields_;
  // Mappings nested in the values must start with no merge set, or their keys would be dropped as
  // already taken by the outer mapping. The set is put back before a merge of this mapping.
  mergedFields_ = nullptr;
  const Node* mergeNode = nullptr;
  for (size_t i = 0; i < n.pairCount(); ++i) {
    const Node& k = n.key(i);
    if (isMerge(k)) {
      mergeNode = &n.val(i);
      continue;
    }
    VESSIN_TRY(count(k));
    VESSIN_TRY_ASSIGN(auto key, keyOf(k));
    if (!key) continue;
    // During a merge the first source of a key wins; the value of a later one is not even decoded.
    if (merged != nullptr && !merged->insert(*key).second) continue;
    VESSIN_TRY(visit(*key, k, n.val(i)));
  }
  mergedFields_ = merged;
  if (mergeNode != nullptr) return merge(n, *mergeNode, keyOf, visit);
  return core::ok();
}

core::Status Decoder::merge(const Node& parent, const Node& m, const KeyFn& keyOf,
                            const EntryFn& visit) {
  KeySet* saved = mergedFields_;
  KeySet own;
  // The outermost merge creates the set; a merge inside a merged mapping finds it present and adds
  // to it, so precedence holds through the whole chain.
  if (mergedFields_ == nullptr) {
    // Keys written in the mapping itself win over merged ones.
    for (size_t i = 0; i < parent.pairCount(); ++i) {
      auto k = any(parent.key(i));
      if (k && !k->isList() && !k->isMap() && !k->isAnyMap()) own.insert(*k);
    }
    mergedFields_ = &own;
  }
  auto wantMap = [this, &m] {
    return errorAt(m, "map merge requires map or sequence of maps as the value");
  };
  auto one = [&](const Node& item) -> core::Status {
    const Node& t = target(item);
    if (t.Kind != Kind::Mapping) return wantMap();
    // Catches a mapping that merges itself, directly or through an alias already being expanded,
    // which would otherwise recurse without end.
    if (&t == &parent || (item.Kind == Kind::Alias && activeAliases_.count(&item) != 0))
      return errorAt(item, "anchor '" + item.Value + "' value contains itself");
    if (item.Kind == Kind::Alias) activeAliases_.insert(&item), ++aliasDepth_;
    VESSIN_TRY(count(item));
    VESSIN_TRY(enter(t));
    core::Status st = mapping(t, keyOf, visit);
    leave();
    if (item.Kind == Kind::Alias) activeAliases_.erase(&item), --aliasDepth_;
    return st;
  };
  core::Status st;
  const Node& mt = target(m);
  if (mt.Kind == Kind::Mapping) {
    st = one(m);
  } else if (m.Kind == Kind::Sequence) {
    for (const auto& item : m.Content) {
      st = one(*item);
      if (!st) break;
    }
  } else {
    st = wantMap();
  }
  mergedFields_ = saved;
  return st;
}

// Gives the key's text as written, so 0x10 stays "0x10" and true becomes "true". A null key yields
// nothing, which makes mapping() skip the entry; a binary key yields its decoded bytes.
core::Result<std::optional<core::Value>> Decoder::textKey(const Node& k) {
  const Node& t = target(k);
  if (t.Kind != Kind::Scalar) return typeError(t, "string");
  VESSIN_TRY_ASSIGN(Resolved r, scalar(t));
  if (r.Tag == kNullTag) return std::optional<core::Value>();
  if (r.Tag == kBinaryTag) return std::optional<core::Value>(r.Value);
  return std::optional<core::Value>(core::Value(t.Value));
}

// Adds to out without clearing it; an existing key is overwritten.
core::Status Decoder::stringMap(const Node& n, core::Value::Map& out) {
  return mapping(
      n, [this](const Node& k) { return textKey(k); },
      [&](const core::Value& k, const Node&, const Node& v) -> core::Status {
        VESSIN_TRY_ASSIGN(core::Value value, any(v));
        out[k.asString()] = std::move(value);
        return core::ok();
      });
}

// True for an empty mapping as well. Merged mappings are not looked into, so their non-string keys
// become text through textKey.
static bool isStringMap(const Node& n) {
  for (size_t i = 0; i < n.pairCount(); ++i) {
    std::string t = n.key(i).shortTag();
    if (t != kStrTag && t != kMergeTag) return false;
  }
  return true;
}

core::Result<core::Value> Decoder::anyMapping(const Node& n) {
  if (isStringMap(n)) {
    core::Value::Map m;
    VESSIN_TRY(stringMap(n, m));
    return core::Value(std::move(m));
  }
  core::Value::AnyMap entries;
  // Maps a key to its position in entries, which keeps the order of first appearance.
  std::map<core::Value, size_t, KeyOrder> index;
  auto keyOf = [this](const Node& k) -> core::Result<std::optional<core::Value>> {
    VESSIN_TRY_ASSIGN(core::Value v, any(k));
    if (v.isList() || v.isMap() || v.isAnyMap())
      return errorAt(k, "invalid map key: " + v.toString());
    return std::optional<core::Value>(std::move(v));
  };
  VESSIN_TRY(
      mapping(n, keyOf, [&](const core::Value& k, const Node&, const Node& v) -> core::Status {
        VESSIN_TRY_ASSIGN(core::Value value, any(v));
        // NaN keys equal each other in the index but are appended as separate entries. Other
        // repeats, such as 1 and 0x1 resolving to one integer, replace the value at the first
        // position.
        bool nan = k.isFloat() && std::isnan(k.asFloat());
        auto [it, fresh] = index.emplace(k, entries.size());
        if (!fresh && !nan) {
          entries[it->second].second = std::move(value);
        } else {
          entries.emplace_back(k, std::move(value));
        }
        return core::ok();
      }));
  return core::Value::anyMap(std::move(entries));
}

core::Result<core::Value> Decoder::any(const Node& n) {
  VESSIN_TRY(count(n));
  switch (n.Kind) {
    case Kind::Document:
      return n.Content.empty() ? core::Value() : any(*n.Content[0]);
    case Kind::Alias: {
      // Meeting the same alias node again during its own expansion means a cycle, as in a list
      // that contains an alias to itself.
      if (activeAliases_.count(&n) != 0)
        return errorAt(n, "anchor '" + n.Value + "' value contains itself");
      activeAliases_.insert(&n);
      ++aliasDepth_;
      auto r = any(*n.Alias);
      --aliasDepth_;
      // Removed once expanded, because the same node may be reached again legitimately when an
      // enclosing anchor is used twice.
      activeAliases_.erase(&n);
      return r;
    }
    case Kind::Scalar: {
      VESSIN_TRY_ASSIGN(Resolved r, scalar(n));
      return r.Value;
    }
    default:
      break;
  }
  VESSIN_TRY(enter(n));
  core::Result<core::Value> out = core::Value();
  if (n.Kind == Kind::Sequence) {
    core::Value::List list;
    list.reserve(n.Content.size());
    for (const auto& item : n.Content) {
      auto v = any(*item);
      if (!v) {
        leave();
        return v;
      }
      list.push_back(std::move(*v));
    }
    out = core::Value(std::move(list));
  } else {
    out = anyMapping(n);
  }
  leave();
  return out;
}

// Requires the mapping node itself: an alias must be followed beforehand. Null keys are skipped by
// textKey, while unknown names fail with the list of valid ones.
core::Status Decoder::record(const Node& n, std::string_view typeName,
                             std::initializer_list<Field> fields) {
  if (n.Kind != Kind::Mapping) return typeError(n, typeName);
  std::vector<bool> done(fields.size());
  // Still the enclosing record's field at this point, so a nested record can name it in the
  // message about unknown fields.
  std::string saved = currentKey_;
  core::Status st = mapping(
      n, [this](const Node& k) { return textKey(k); },
      [&](const core::Value& k, const Node& kn, const Node& v) -> core::Status {
        const std::string& name = k.asString();
        size_t i = 0;
        for (const Field& f : fields) {
          if (f.Key == name) break;
          ++i;
        }
        if (i == fields.size()) {
          std::string valid;
          for (const Field& f : fields)
            valid += (valid.empty() ? "" : ", ") + std::string(f.Key);
          return core::errorf("yaml: line {}: field {} not found in type {} (valid keys{}: {})",
                              kn.Line, name, typeName, saved.empty() ? "" : " in " + saved, valid);
        }
        // Catches repeats that checkDuplicates lets through, such as a field written once as a
        // scalar and once as an alias to the same text.
        if (done[i])
          return core::errorf("yaml: line {}: field {} already set in type {}", kn.Line, name,
                              typeName);
        done[i] = true;
        // typeError appends this name, so it must be set while the field decodes and put back
        // afterwards.
        currentKey_ = name;
        core::Status r = (fields.begin() + i)->Decode(v);
        currentKey_ = saved;
        return r;
      });
  currentKey_ = saved;
  return st;
}

// --- decodeInto for the basic types ----------------------------------------

core::Status decodeInto(Decoder& d, const Node& n, std::string& out) {
  if (n.Kind != Kind::Scalar) return d.typeError(n, "string");
  VESSIN_TRY_ASSIGN(Resolved r, d.scalar(n));
  // Takes the source text rather than the resolved value, so 1.10 stays "1.10" instead of passing
  // through a float.
  out = r.Tag == kBinaryTag ? r.Value.asString() : n.Value;
  return core::ok();
}

core::Status decodeInto(Decoder& d, const Node& n, bool& out) {
  if (n.Kind == Kind::Scalar) {
    VESSIN_TRY_ASSIGN(Resolved r, d.scalar(n));
    if (r.Value.isBool()) {
      out = r.Value.asBool();
      return core::ok();
    }
    // Typed booleans also accept the YAML 1.1 words, as the reference does.
    if (r.Value.isString()) {
      static const std::set<std::string> yes{"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
      static const std::set<std::string> no{"n", "N", "no", "No", "NO", "off", "Off", "OFF"};
      // The style is not checked, so a quoted "yes" is accepted too.
      if (yes.count(r.Value.asString()) != 0 || no.count(r.Value.asString()) != 0) {
        out = yes.count(r.Value.asString()) != 0;
        return core::ok();
      }
    }
  }
  return d.typeError(n, "bool");
}

core::Status decodeInto(Decoder& d, const Node& n, int64_t& out) {
  if (n.Kind == Kind::Scalar) {
    VESSIN_TRY_ASSIGN(Resolved r, d.scalar(n));
    const core::Value& v = r.Value;
    if (v.isInt()) {
      out = v.asInt();
      return core::ok();
    }
    if (v.isUint() && v.asUint() <= static_cast<uint64_t>(INT64_MAX)) {
      out = static_cast<int64_t>(v.asUint());
      return core::ok();
    }
    // Floats are truncated, as the reference converts them.
    if (v.isFloat() && v.asFloat() >= -9223372036854775808.0 &&
        v.asFloat() < 9223372036854775808.0) {
      // Truncation goes towards zero: 1.9 gives 1 and -1.9 gives -1. The upper bound is exclusive
      // because 2^63 does not fit, and NaN fails both comparisons and ends as a type error.
      out = static_cast<int64_t>(v.asFloat());
      return core::ok();
    }
  }
  return d.typeError(n, "int64");
}

core::Status decodeInto(Decoder& d, const Node& n, core::Value& out) {
  VESSIN_TRY_ASSIGN(out, d.any(n));
  return core::ok();
}

core::Status decodeInto(Decoder& d, const Node& n, core::Value::Map& out) {
  if (n.Kind != Kind::Mapping) return d.typeError(n, TypeName<core::Value::Map>::get());
  // Drops earlier contents before decoding, so a failure can leave out partly filled.
  out.clear();
  return d.stringMap(n, out);
}

core::Result<core::Value> decodeValue(std::string_view text) {
  VESSIN_TRY_ASSIGN(auto doc, parseFirst(text));
  // Text without any content is a null value, not an error.
  if (!doc || doc->Content.empty()) return core::Value();
  const Node& root = *doc->Content[0];
  Decoder d;
  // A top-level mapping always gets text keys: 1: a yields the key "1" here, while the same
  // mapping nested deeper goes through anyMapping and keeps an integer key.
  if (root.Kind == Kind::Mapping) {
    core::Value::Map m;
    VESSIN_TRY(d.stringMap(root, m));
    return core::Value(std::move(m));
  }
  return d.any(root);
}

}  // namespace vessin::yaml
