#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/value.hpp"

// Owned keys inside a structured file that an application also writes: the
// keys a merge item sets or removes, and nothing else of the file.
namespace vessin::keyed {

// The names leading from the document's top mapping to one key. Every name
// is literal: "editor.fontSize" is one key holding a dot.
using KeyPath = std::vector<std::string>;

struct OwnedValue {
  KeyPath Path;
  core::Value Value;
};

// What an item owns in a file of one format ("json", "yaml", "toml" or
// "ini").
struct Ownership {
  std::string Format;
  std::vector<OwnedValue> Set;  // leaves to hold exactly these values
  std::vector<KeyPath> Unset;   // keys that must be absent
};

// The formats merge items can own keys in.
bool KnownFormat(std::string_view format);

// The ownership an item declares. A mapping under a key of `set` addresses the
// keys inside that key's mapping (each leaf is owned, the mapping's other keys
// are left alone); any other value, a list included, is owned whole. An
// `unset` entry is one top-level key, or, when it starts with "/", a path
// written as a JSON pointer ("/editor/fontSize"; "~1" stands for "/", "~0"
// for "~").
//
// In TOML, a name is read as a dotted key ("tool.black.line-length" is
// line-length in table tool.black; quoted parts keep their dots), pointer
// entries excepted. In INI, every path is {section, name}: a top-level
// "section.name" is split at its first dot, a name without a dot (or a
// one-name pointer) is before the first section, and a mapping under a section
// names the keys in it literally.
Ownership FromItem(std::string format, const core::Value::Map& set,
                   const std::vector<std::string>& unset);

// The hash of the owned values as the item wants them.
std::string DesiredHash(const Ownership& o);
// The hash of the owned values as the file's bytes hold them; the same text
// as DesiredHash exactly when every owned key holds its value and every
// unset key is absent. Fails when the bytes do not parse in the format.
core::Result<std::string> HashOf(const Ownership& o, std::string_view bytes);
// The file with the owned keys set and the unset ones removed, everything
// else (other keys, their order, comments, layout) left as it was. Empty
// bytes make a document holding just the set keys; a key on the way to an
// owned key that holds something other than a mapping is replaced by one.
// Fails when the bytes do not parse in the format.
core::Result<std::string> Apply(const Ownership& o, std::string_view bytes);

// The ownership as one line of text for the state file, and back.
std::string Encode(const Ownership& o);
core::Result<Ownership> Decode(std::string_view text);

}  // namespace vessin::keyed
