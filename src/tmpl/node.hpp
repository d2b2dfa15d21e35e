#pragma once

#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"

namespace vessin::tmpl {

struct FuncDef;

enum class NodeType : uint8_t {
  Text,
  Action,
  Bool,
  Chain,
  Command,
  Dot,
  Field,
  Identifier,
  If,
  List,
  Nil,
  Number,
  Pipe,
  Range,
  String,
  Template,
  Variable,
  With,
  Break,
  Continue,
  Else,  // parse-time only
  End,   // parse-time only
};

// A node of a parsed template; pos is the byte offset in the source text that
// execution errors report. Nodes live in their template's arena and are never
// destroyed one by one, so they hold nothing that needs a destructor: views
// point into the source text or the arena, constants into the template.
struct Node {
  Node(NodeType t, int p) : type(t), pos(p) {}
  ~Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  NodeType type;
  int pos;
};

using NodePtr = Node*;
using Arena = std::pmr::memory_resource*;
template <typename T>
using NodeVec = std::pmr::vector<T>;

struct ListNode : Node {
  ListNode(int p, Arena a) : Node(NodeType::List, p), nodes(a) {}
  NodeVec<NodePtr> nodes;
};

struct TextNode : Node {
  TextNode(int p, std::string_view t) : Node(NodeType::Text, p), text(t) {}
  std::string_view text;
};

struct IdentifierNode : Node {
  IdentifierNode(int p, std::string_view id, const FuncDef* f)
      : Node(NodeType::Identifier, p), ident(id), fn(f) {}
  std::string_view ident;
  const FuncDef* fn;
};

// $x.a.b: ident holds "$x", "a", "b".
struct VariableNode : Node {
  VariableNode(int p, Arena a) : Node(NodeType::Variable, p), ident(a) {}
  NodeVec<std::string_view> ident;
};

// .a.b: ident holds "a", "b".
struct FieldNode : Node {
  FieldNode(int p, Arena a) : Node(NodeType::Field, p), ident(a) {}
  NodeVec<std::string_view> ident;
};

// (pipeline).a.b or function.a
struct ChainNode : Node {
  ChainNode(int p, NodePtr n, Arena a) : Node(NodeType::Chain, p), node(n), field(a) {}
  NodePtr node;
  NodeVec<std::string_view> field;
};

struct BoolNode : Node {
  BoolNode(int p, bool v) : Node(NodeType::Bool, p), value(v) {}
  bool value;
};

// A numeric constant with every representation its text allows.
struct NumberNode : Node {
  NumberNode(int p, std::string_view t) : Node(NodeType::Number, p), text(t) {}
  std::string_view text;
  bool isInt = false, isUint = false, isFloat = false;
  bool isComplex = false;  // "1i", "1+2i": the value is always complex, even "1+0i"
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  double re = 0, im = 0;
};

struct StringNode : Node {
  StringNode(int p, std::string_view q, const core::Value* v)
      : Node(NodeType::String, p), quoted(q), value(v) {}
  std::string_view quoted;
  const core::Value* value;  // the unquoted text, kept by the template
};

struct CommandNode : Node {
  CommandNode(int p, Arena a) : Node(NodeType::Command, p), args(a) {}
  NodeVec<NodePtr> args;
};

struct PipeNode : Node {
  PipeNode(int p, int l, Arena a) : Node(NodeType::Pipe, p), line(l), decl(a), cmds(a) {}
  int line;
  bool isAssign = false;
  NodeVec<VariableNode*> decl;
  NodeVec<CommandNode*> cmds;
};

struct ActionNode : Node {
  ActionNode(int p, PipeNode* pp) : Node(NodeType::Action, p), pipe(pp) {}
  PipeNode* pipe;
};

// if, range and with.
struct BranchNode : Node {
  BranchNode(NodeType t, int p) : Node(t, p) {}
  PipeNode* pipe = nullptr;
  ListNode* list = nullptr;
  ListNode* elseList = nullptr;  // may be null
};

struct TemplateNode : Node {
  TemplateNode(int p, std::string_view n, PipeNode* pp)
      : Node(NodeType::Template, p), name(n), pipe(pp) {}
  std::string_view name;
  PipeNode* pipe;  // may be null
};

// The node as source-like text, for error messages: {{if .a}}…{{end}}, index .l 3.
std::string nodeString(const Node& n);

}  // namespace vessin::tmpl
