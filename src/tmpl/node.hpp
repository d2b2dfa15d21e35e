#pragma once

#include <cstdint>
#include <memory>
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
// execution errors report. Views held by nodes point into the source text.
struct Node {
  Node(NodeType t, int p) : type(t), pos(p) {}
  virtual ~Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  NodeType type;
  int pos;
};

using NodePtr = std::unique_ptr<Node>;

struct ListNode : Node {
  explicit ListNode(int p) : Node(NodeType::List, p) {}
  std::vector<NodePtr> nodes;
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
  VariableNode(int p, std::vector<std::string_view> id)
      : Node(NodeType::Variable, p), ident(std::move(id)) {}
  std::vector<std::string_view> ident;
};

// .a.b: ident holds "a", "b".
struct FieldNode : Node {
  FieldNode(int p, std::vector<std::string_view> id)
      : Node(NodeType::Field, p), ident(std::move(id)) {}
  std::vector<std::string_view> ident;
};

// (pipeline).a.b or function.a
struct ChainNode : Node {
  ChainNode(int p, NodePtr n) : Node(NodeType::Chain, p), node(std::move(n)) {}
  NodePtr node;
  std::vector<std::string_view> field;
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
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
};

struct StringNode : Node {
  StringNode(int p, std::string_view q, std::string t)
      : Node(NodeType::String, p), quoted(q), value(std::move(t)) {}
  std::string_view quoted;
  core::Value value;  // the unquoted text
};

struct CommandNode : Node {
  explicit CommandNode(int p) : Node(NodeType::Command, p) {}
  std::vector<NodePtr> args;
};

struct PipeNode : Node {
  PipeNode(int p, int l) : Node(NodeType::Pipe, p), line(l) {}
  int line;
  bool isAssign = false;
  std::vector<std::unique_ptr<VariableNode>> decl;
  std::vector<std::unique_ptr<CommandNode>> cmds;
};

struct ActionNode : Node {
  ActionNode(int p, std::unique_ptr<PipeNode> pp)
      : Node(NodeType::Action, p), pipe(std::move(pp)) {}
  std::unique_ptr<PipeNode> pipe;
};

// if, range and with.
struct BranchNode : Node {
  BranchNode(NodeType t, int p) : Node(t, p) {}
  std::unique_ptr<PipeNode> pipe;
  std::unique_ptr<ListNode> list;
  std::unique_ptr<ListNode> elseList;  // may be null
};

struct TemplateNode : Node {
  TemplateNode(int p, std::string n, std::unique_ptr<PipeNode> pp)
      : Node(NodeType::Template, p), name(std::move(n)), pipe(std::move(pp)) {}
  std::string name;
  std::unique_ptr<PipeNode> pipe;  // may be null
};

// The node as source-like text, for error messages: {{if .a}}…{{end}}, index .l 3.
std::string nodeString(const Node& n);

}  // namespace vessin::tmpl
