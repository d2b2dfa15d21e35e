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
  if (root->kind != yaml::Kind::Mapping) {
    return core::Error("expected top-level mapping in " + std::string(what));
  }
  return root;
}

// Only the lines an edit changed differ from the file as it was read.
core::Status writeDocs(const std::string& file, const Doc& docs) {
  return core::fsys::writeFile(file, docs.bytes(), 0644);
}

}  // namespace

core::Status appendToProfileApps(const std::string& file, std::string_view name) {
  VESSIN_TRY_ASSIGN(Doc docs, readDocs(file));
  VESSIN_TRY_ASSIGN(yaml::Node * root, rootMapping(docs, "profile"));
  yaml::Node* apps = yaml::findKey(*root, "applications");
  if (apps == nullptr) {
    auto seq = yaml::newSequence();
    yaml::appendItem(*seq, yaml::newString(std::string(name)));
    docs.insertPair(*root, root->pairCount(), yaml::newString("applications"), std::move(seq));
    return writeDocs(file, docs);
  }
  if (apps->kind != yaml::Kind::Sequence) return core::Error("applications: expected a sequence");
  for (const auto& item : apps->content) {
    if (item->value == name) return core::ok();
  }
  docs.appendItem(*apps, std::string(name));
  return writeDocs(file, docs);
}

core::Status setYAMLDisabled(const std::string& file, bool value) {
  VESSIN_TRY_ASSIGN(Doc docs, readDocs(file));
  VESSIN_TRY_ASSIGN(yaml::Node * root, rootMapping(docs, "app.yaml"));
  const char* text = value ? "true" : "false";
  if (long existing = yaml::findPair(*root, "disabled"); existing >= 0) {
    docs.setPlainValue(*root, static_cast<size_t>(existing), text);
  } else {
    size_t pos = root->pairCount() == 0 ? 0 : 1;
    docs.insertPair(*root, pos, yaml::newString("disabled"), yaml::newPlainScalar(text));
  }
  return writeDocs(file, docs);
}

core::Status removeYAMLKey(const std::string& file, std::string_view key) {
  VESSIN_TRY_ASSIGN(Doc docs, readDocs(file));
  VESSIN_TRY_ASSIGN(yaml::Node * root, rootMapping(docs, "app.yaml"));
  long pos = yaml::findPair(*root, key);
  if (pos < 0) return core::ok();
  docs.removePair(*root, static_cast<size_t>(pos));
  return writeDocs(file, docs);
}

}  // namespace vessin::ops
