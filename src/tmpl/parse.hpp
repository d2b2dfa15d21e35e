#pragma once

#include <deque>
#include <map>
#include <memory>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "tmpl/funcs.hpp"
#include "tmpl/node.hpp"

namespace vessin::tmpl {

// Deepest nesting of actions, parentheses and control structures that a
// template may have; deeper text fails to parse instead of exhausting the stack.
inline constexpr int kMaxParseDepth = 1000;

// One named template: the main text or a define/block body.
struct Tree {
  std::string Name;
  ListNode* Root = nullptr;
};

// A parsed template text: every tree by name, the main one under the parse
// name. Nodes refer into the text, which must outlive this object.
class Template {
 public:
  Template() = default;
  Template(const Template&) = delete;
  Template& operator=(const Template&) = delete;

  std::pmr::monotonic_buffer_resource Arena;  // every node
  std::deque<core::Value> Constants;          // text constants the nodes point to
  std::string ParseName;
  std::string_view Text;
  std::map<std::string, std::unique_ptr<Tree>, std::less<>> Trees;

  // The tree of that name, or null.
  const Tree* lookup(std::string_view name) const {
    auto it = Trees.find(name);
    return it == Trees.end() ? nullptr : it->second.get();
  }
};

// Parses text under name. Function names resolve to funcs first, then to the
// built-ins. Failures read "template: NAME:LINE: reason".
core::Result<std::unique_ptr<Template>> parse(std::string_view name, std::string_view text,
                                              std::span<const FuncDef> funcs);

}  // namespace vessin::tmpl
