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
  Node(NodeType t, int p) : Type(t), Pos(p) {}
  ~Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  NodeType Type;
  int Pos;
};

using NodePtr = Node*;
using Arena = std::pmr::memory_resource*;
template <typename T>
using NodeVec = std::pmr::vector<T>;

struct ListNode : Node {
  ListNode(int p, Arena a) : Node(NodeType::List, p), Nodes(a) {}
  NodeVec<NodePtr> Nodes;
};

struct TextNode : Node {
  TextNode(int p, std::string_view t) : Node(NodeType::Text, p), Text(t) {}
  std::string_view Text;
};

struct IdentifierNode : Node {
  IdentifierNode(int p, std::string_view id, const FuncDef* f)
      : Node(NodeType::Identifier, p), Ident(id), Fn(f) {}
  std::string_view Ident;
  const FuncDef* Fn;
};

// $x.a.b: ident holds "$x", "a", "b".
struct VariableNode : Node {
  VariableNode(int p, Arena a) : Node(NodeType::Variable, p), Ident(a) {}
  NodeVec<std::string_view> Ident;
};

// .a.b: ident holds "a", "b".
struct FieldNode : Node {
  FieldNode(int p, Arena a) : Node(NodeType::Field, p), Ident(a) {}
  NodeVec<std::string_view> Ident;
};

// (pipeline).a.b or function.a
struct ChainNode : Node {
  ChainNode(int p, NodePtr n, Arena a) : Node(NodeType::Chain, p), Operand(n), Field(a) {}
  NodePtr Operand;
  NodeVec<std::string_view> Field;
};

struct BoolNode : Node {
  BoolNode(int p, bool v) : Node(NodeType::Bool, p), Value(v) {}
  bool Value;
};

// A numeric constant with every representation its text allows.
struct NumberNode : Node {
  NumberNode(int p, std::string_view t) : Node(NodeType::Number, p), Text(t) {}
  std::string_view Text;
  bool IsInt = false, IsUint = false, IsFloat = false;
  bool IsComplex = false;  // "1i", "1+2i": the value is always complex, even "1+0i"
  int64_t I = 0;
  uint64_t U = 0;
  double F = 0;
  double Re = 0, Im = 0;
};

struct StringNode : Node {
  StringNode(int p, std::string_view q, const core::Value* v)
      : Node(NodeType::String, p), Quoted(q), Value(v) {}
  std::string_view Quoted;
  const core::Value* Value;  // the unquoted text, kept by the template
};

struct CommandNode : Node {
  CommandNode(int p, Arena a) : Node(NodeType::Command, p), Args(a) {}
  NodeVec<NodePtr> Args;
};

struct PipeNode : Node {
  PipeNode(int p, int l, Arena a) : Node(NodeType::Pipe, p), Line(l), Decl(a), Cmds(a) {}
  int Line;
  bool IsAssign = false;
  NodeVec<VariableNode*> Decl;
  NodeVec<CommandNode*> Cmds;
};

struct ActionNode : Node {
  ActionNode(int p, PipeNode* pp) : Node(NodeType::Action, p), Pipe(pp) {}
  PipeNode* Pipe;
};

// if, range and with.
struct BranchNode : Node {
  BranchNode(NodeType t, int p) : Node(t, p) {}
  PipeNode* Pipe = nullptr;
  ListNode* List = nullptr;
  ListNode* ElseList = nullptr;  // may be null
};

struct TemplateNode : Node {
  TemplateNode(int p, std::string_view n, PipeNode* pp)
      : Node(NodeType::Template, p), Name(n), Pipe(pp) {}
  std::string_view Name;
  PipeNode* Pipe;  // may be null
};

// The node as source-like text, for error messages: {{if .a}}…{{end}}, index .l 3.
std::string nodeString(const Node& n);

}  // namespace vessin::tmpl
