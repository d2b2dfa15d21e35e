#include "ops/yaml_edit.hpp"

#include <memory>
#include <vector>

#include "core/fsys.hpp"
#include "yaml/emitter.hpp"
#include "yaml/node.hpp"
#include "yaml/parser.hpp"

namespace vessin::ops {

namespace {

using Docs = std::vector<std::unique_ptr<yaml::Node>>;

core::Result<Docs> readDocs(const std::string& file) {
  VESSIN_TRY_ASSIGN(std::string text, core::fsys::readFile(file));
  return yaml::parseAll(text);
}

// The root mapping of the first document; `what` names the document kind in
// the message for a root of another kind.
core::Result<yaml::Node*> rootMapping(const Docs& docs, std::string_view what) {
  if (docs.empty() || docs.front()->content.empty()) {
    return core::Error("unexpected YAML structure (no document node)");
  }
  yaml::Node* root = docs.front()->content.front().get();
  if (root->kind != yaml::Kind::Mapping) {
    return core::Error("expected top-level mapping in " + std::string(what));
  }
  return root;
}

// Documents after the first are written back as they were read.
core::Status writeDocs(const std::string& file, const Docs& docs) {
  return core::fsys::writeFile(file, yaml::emitAll(docs), 0644);
}

}  // namespace

core::Status appendToProfileApps(const std::string& file, std::string_view name) {
  VESSIN_TRY_ASSIGN(Docs docs, readDocs(file));
  VESSIN_TRY_ASSIGN(yaml::Node * root, rootMapping(docs, "profile"));
  yaml::Node* apps = yaml::findKey(*root, "applications");
  if (apps == nullptr) {
    auto seq = yaml::newSequence();
    yaml::appendItem(*seq, yaml::newString(std::string(name)));
    yaml::appendPair(*root, yaml::newString("applications"), std::move(seq));
    return writeDocs(file, docs);
  }
  if (apps->kind != yaml::Kind::Sequence) return core::Error("applications: expected a sequence");
  for (const auto& item : apps->content) {
    if (item->value == name) return core::ok();
  }
  yaml::appendItem(*apps, yaml::newString(std::string(name)));
  return writeDocs(file, docs);
}

core::Status setYAMLDisabled(const std::string& file, bool value) {
  VESSIN_TRY_ASSIGN(Docs docs, readDocs(file));
  VESSIN_TRY_ASSIGN(yaml::Node * root, rootMapping(docs, "app.yaml"));
  const char* text = value ? "true" : "false";
  if (yaml::Node* existing = yaml::findKey(*root, "disabled")) {
    yaml::setPlainScalar(*existing, text);
  } else {
    size_t pos = root->pairCount() == 0 ? 0 : 1;
    yaml::insertPair(*root, pos, yaml::newString("disabled"), yaml::newPlainScalar(text));
  }
  return writeDocs(file, docs);
}

core::Status removeYAMLKey(const std::string& file, std::string_view key) {
  VESSIN_TRY_ASSIGN(Docs docs, readDocs(file));
  VESSIN_TRY_ASSIGN(yaml::Node * root, rootMapping(docs, "app.yaml"));
  long pos = yaml::findPair(*root, key);
  if (pos < 0) return core::ok();
  yaml::removePair(*root, static_cast<size_t>(pos));
  return writeDocs(file, docs);
}

}  // namespace vessin::ops
