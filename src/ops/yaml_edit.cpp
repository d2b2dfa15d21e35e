/*
 * Edits single keys of YAML files while leaving the rest of the document alone. Each editing
 * function takes the same path: readDocs parses the file, rootMapping yields the root to search,
 * the change is made through the document object, and writeDocs stores its bytes. Nodes already in
 * the document are changed through that object, while new sequences are built on their own first
 * and then handed over. A failure before writeDocs leaves the file unwritten, and nothing is kept
 * between calls.
 */
#include "ops/yaml_edit.hpp"

#include <memory>
#include <vector>

#include "core/fsys.hpp"
#include "yaml/edit.hpp"
#include "yaml/node.hpp"

namespace vessin::ops {

namespace {

using Doc = yaml::EditableFile;

core::Result<Doc> readDocs(const std::string& file) {
  VESSIN_TRY_ASSIGN(std::string text, core::fsys::readFile(file));
  return yaml::EditableFile::open(text);
}

// The root mapping of the first document; `what` names the document kind in
// the message for a root of another kind.
core::Result<yaml::Node*> rootMapping(Doc& docs, std::string_view what) {
  yaml::Node* root = docs.root();
  if (root == nullptr) return core::Error("unexpected YAML structure (no document node)");
  if (root->Kind != yaml::Kind::Mapping) {
    return core::Error("expected top-level mapping in " + std::string(what));
  }
  return root;
}

// Only the lines an edit changed differ from the file as it was read.
core::Status writeDocs(const std::string& file, const Doc& docs) {
  return core::fsys::writeFile(file, docs.bytes(), 0644);
}

// Removes every item of the sequence that is the scalar `name`. Returns
// whether any item went.
bool removeItems(Doc& docs, yaml::Node& seq, std::string_view name) {
  bool removed = false;
  // Counts down because a removal shifts the items behind it: with [a, x, x] and name x, items 2
  // and 1 go and index 0 is still right. Testing before the decrement also lets an empty sequence
  // end the loop without the unsigned index wrapping.
  for (size_t i = seq.Content.size(); i-- > 0;) {
    const yaml::Node& item = *seq.Content[i];
    if (item.Kind != yaml::Kind::Scalar || item.Value != name) continue;
    docs.removeItem(seq, i);
    removed = true;
  }
  return removed;
}

}  // namespace

core::Status appendToProfileApps(const std::string& file, std::string_view name) {
  VESSIN_TRY_ASSIGN(Doc docs, readDocs(file));
  VESSIN_TRY_ASSIGN(yaml::Node * root, rootMapping(docs, "profile"));
  yaml::Node* apps = yaml::findKey(*root, "applications");
  if (apps == nullptr) {
    auto seq = yaml::newSequence();
    yaml::appendItem(*seq, yaml::newString(std::string(name)));
    // The pair count used as an index is one past the last pair, so the new key lands at the end.
    docs.insertPair(*root, root->pairCount(), yaml::newString("applications"), std::move(seq));
    return writeDocs(file, docs);
  }
  if (apps->Kind != yaml::Kind::Sequence) return core::Error("applications: expected a sequence");
  for (const auto& item : apps->Content) {
    if (item->Value == name) return core::ok();
  }
  docs.appendItem(*apps, std::string(name));
  return writeDocs(file, docs);
}

core::Status appendConfigItem(const std::string& file, std::unique_ptr<yaml::Node> item) {
  VESSIN_TRY_ASSIGN(Doc docs, readDocs(file));
  VESSIN_TRY_ASSIGN(yaml::Node * root, rootMapping(docs, "app.yaml"));
  yaml::Node* configs = yaml::findKey(*root, "configs");
  if (configs == nullptr) {
    auto seq = yaml::newSequence();
    yaml::appendItem(*seq, std::move(item));
    docs.insertPair(*root, root->pairCount(), yaml::newString("configs"), std::move(seq));
    return writeDocs(file, docs);
  }
  // A bare key holds a null scalar, not a sequence, so there is nothing to append to and the whole
  // pair is replaced.
  if (configs->Kind == yaml::Kind::Scalar && configs->shortTag() == yaml::kNullTag) {
    // "configs:" with nothing after it.
    long pos = yaml::findPair(*root, "configs");
    auto seq = yaml::newSequence();
    yaml::appendItem(*seq, std::move(item));
    // The old pair must go first, or the key would be there twice. Inserting at the same index
    // keeps its place: with pos 1 of 3 pairs, two remain and the new one becomes index 1 again.
    docs.removePair(*root, static_cast<size_t>(pos));
    docs.insertPair(*root, static_cast<size_t>(pos), yaml::newString("configs"), std::move(seq));
    return writeDocs(file, docs);
  }
  if (configs->Kind != yaml::Kind::Sequence) return core::Error("configs: expected a sequence");
  docs.appendNode(*configs, std::move(item));
  return writeDocs(file, docs);
}

core::Status setYAMLDisabled(const std::string& file, bool value) {
  VESSIN_TRY_ASSIGN(Doc docs, readDocs(file));
  VESSIN_TRY_ASSIGN(yaml::Node * root, rootMapping(docs, "app.yaml"));
  const char* text = value ? "true" : "false";
  if (long existing = yaml::findPair(*root, "disabled"); existing >= 0) {
    docs.setPlainValue(*root, static_cast<size_t>(existing), text);
  } else {
    // Index 1 would lie past the end of an empty mapping. With pairs name and configs the result
    // is name, disabled, configs.
    size_t pos = root->pairCount() == 0 ? 0 : 1;
    docs.insertPair(*root, pos, yaml::newString("disabled"), yaml::newPlainScalar(text));
  }
  return writeDocs(file, docs);
}

core::Status removeYAMLKey(const std::string& file, std::string_view key) {
  VESSIN_TRY_ASSIGN(Doc docs, readDocs(file));
  VESSIN_TRY_ASSIGN(yaml::Node * root, rootMapping(docs, "app.yaml"));
  long pos = yaml::findPair(*root, key);
  // A missing key counts as success, so repeating a removal does no harm.
  if (pos < 0) return core::ok();
  docs.removePair(*root, static_cast<size_t>(pos));
  return writeDocs(file, docs);
}

core::Result<bool> removeAppReferences(const std::string& file, std::string_view name,
                                       std::initializer_list<std::string_view> lists,
                                       std::string_view what, bool write) {
  VESSIN_TRY_ASSIGN(Doc docs, readDocs(file));
  // Tested ahead of rootMapping, which would turn a document without a node into an error; here it
  // just means nothing refers to the name.
  if (docs.root() == nullptr) return false;
  VESSIN_TRY_ASSIGN(yaml::Node * root, rootMapping(docs, what));
  bool changed = false;
  for (std::string_view key : lists) {
    yaml::Node* seq = yaml::findKey(*root, key);
    if (seq != nullptr && seq->Kind == yaml::Kind::Sequence) {
      // removeItems has to stand left of the ||: the other way round, a hit in the first list
      // would short-circuit and leave the name in the later ones.
      changed = removeItems(docs, *seq, name) || changed;
    }
  }
  yaml::Node* overrides = yaml::findKey(*root, "overrides");
  if (overrides != nullptr && overrides->Kind == yaml::Kind::Mapping) {
    if (long pos = yaml::findPair(*overrides, name); pos >= 0) {
      docs.removePair(*overrides, static_cast<size_t>(pos));
      changed = true;
    }
  }
  if (!changed) return false;
  // The edits above touch only the document in memory, so a dry call gets its answer from the same
  // steps as a writing one.
  if (write) VESSIN_TRY(writeDocs(file, docs));
  return true;
}

}  // namespace vessin::ops
