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

// Removes every item of the sequence that is the scalar `name`; a removed
// item's head comment passes to the item after it (or to the sequence's
// foot), as removePair does for pairs. Returns whether any item went.
bool removeItems(yaml::Node& seq, std::string_view name) {
  bool removed = false;
  for (size_t i = 0; i < seq.content.size();) {
    const yaml::Node& item = *seq.content[i];
    if (item.kind != yaml::Kind::Scalar || item.value != name) {
      i++;
      continue;
    }
    std::string head = item.headComment;
    seq.content.erase(seq.content.begin() + static_cast<long>(i));
    removed = true;
    if (head.empty()) continue;
    std::string& into = i < seq.content.size() ? seq.content[i]->headComment : seq.footComment;
    into = into.empty() ? head : head + "\n" + into;
  }
  return removed;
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

core::Result<bool> removeAppReferences(const std::string& file, std::string_view name,
                                       std::initializer_list<std::string_view> lists,
                                       std::string_view what) {
  VESSIN_TRY_ASSIGN(Docs docs, readDocs(file));
  if (docs.empty() || docs.front()->content.empty()) return false;
  VESSIN_TRY_ASSIGN(yaml::Node * root, rootMapping(docs, what));
  bool changed = false;
  for (std::string_view key : lists) {
    yaml::Node* seq = yaml::findKey(*root, key);
    if (seq != nullptr && seq->kind == yaml::Kind::Sequence) changed |= removeItems(*seq, name);
  }
  yaml::Node* overrides = yaml::findKey(*root, "overrides");
  if (overrides != nullptr && overrides->kind == yaml::Kind::Mapping) {
    if (long pos = yaml::findPair(*overrides, name); pos >= 0) {
      yaml::removePair(*overrides, static_cast<size_t>(pos));
      changed = true;
    }
  }
  if (!changed) return false;
  VESSIN_TRY(writeDocs(file, docs));
  return true;
}

}  // namespace vessin::ops
