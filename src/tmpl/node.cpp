/*
 * Turns a parsed node tree back into template source text for use in messages. nodeString starts
 * with an empty buffer; writeNode switches on the node's Type, casts to the matching struct and
 * appends its text. The helpers for pipelines, arguments and branches call writeNode again for
 * child nodes, so the whole result grows in one shared string. Spacing inside actions is rebuilt
 * from the tree, not copied from the source.
 */
#include "tmpl/node.hpp"

#include "core/format.hpp"

namespace vessin::tmpl {

static void writeNode(std::string& sb, const Node& n);

// The prefix goes before the first name and sep before each later one: "a", "b" with "." and "."
// give ".a.b", while "$x", "a" with "" and "." give "$x.a". An empty list writes nothing, not even
// the prefix.
static void writeJoined(std::string& sb, const NodeVec<std::string_view>& parts,
                        std::string_view prefix, std::string_view sep) {
  for (std::size_t i = 0; i < parts.size(); i++) {
    sb += i == 0 ? prefix : sep;
    sb += parts[i];
  }
}

static void writePipe(std::string& sb, const PipeNode& p) {
  if (!p.Decl.empty()) {
    for (std::size_t i = 0; i < p.Decl.size(); i++) {
      if (i > 0) sb += ", ";
      writeNode(sb, *p.Decl[i]);
    }
    sb += " := ";
  }
  for (std::size_t i = 0; i < p.Cmds.size(); i++) {
    if (i > 0) sb += " | ";
    writeNode(sb, *p.Cmds[i]);
  }
}

// The tree has no node for parentheses, so they are put back here. Without them "index (len .a) 3"
// would read as one longer command.
static void writeArg(std::string& sb, const Node& arg) {
  if (arg.Type == NodeType::Pipe) {
    sb += '(';
    writePipe(sb, static_cast<const PipeNode&>(arg));
    sb += ')';
    return;
  }
  writeNode(sb, arg);
}

static void writeBranch(std::string& sb, const BranchNode& b, std::string_view word) {
  sb += "{{";
  sb += word;
  sb += ' ';
  writePipe(sb, *b.Pipe);
  sb += "}}";
  writeNode(sb, *b.List);
  // An else-if is stored as an If node inside ElseList, so {{if .a}}x{{else if .b}}y{{end}} comes
  // out as {{if .a}}x{{else}}{{if .b}}y{{end}}{{end}}.
  if (b.ElseList) {
    sb += "{{else}}";
    writeNode(sb, *b.ElseList);
  }
  sb += "{{end}}";
}

static void writeNode(std::string& sb, const Node& n) {
  // The casts below are unchecked, so Type must match the struct the node was built as. There is
  // no default: a new NodeType without a case here would print nothing.
  switch (n.Type) {
    case NodeType::Text:
      sb += static_cast<const TextNode&>(n).Text;
      return;
    case NodeType::Action:
      sb += "{{";
      writePipe(sb, *static_cast<const ActionNode&>(n).Pipe);
      sb += "}}";
      return;
    case NodeType::Bool:
      sb += static_cast<const BoolNode&>(n).Value ? "true" : "false";
      return;
    case NodeType::Chain: {
      const auto& c = static_cast<const ChainNode&>(n);
      writeArg(sb, *c.Operand);
      writeJoined(sb, c.Field, ".", ".");
      return;
    }
    case NodeType::Command: {
      const auto& c = static_cast<const CommandNode&>(n);
      for (std::size_t i = 0; i < c.Args.size(); i++) {
        if (i > 0) sb += ' ';
        writeArg(sb, *c.Args[i]);
      }
      return;
    }
    case NodeType::Dot:
      sb += '.';
      return;
    case NodeType::Field:
      writeJoined(sb, static_cast<const FieldNode&>(n).Ident, ".", ".");
      return;
    case NodeType::Identifier:
      sb += static_cast<const IdentifierNode&>(n).Ident;
      return;
    case NodeType::If:
      writeBranch(sb, static_cast<const BranchNode&>(n), "if");
      return;
    case NodeType::Range:
      writeBranch(sb, static_cast<const BranchNode&>(n), "range");
      return;
    case NodeType::With:
      writeBranch(sb, static_cast<const BranchNode&>(n), "with");
      return;
    case NodeType::List:
      for (const NodePtr& c : static_cast<const ListNode&>(n).Nodes)
        writeNode(sb, *c);
      return;
    case NodeType::Nil:
      sb += "nil";
      return;
    case NodeType::Number:
      sb += static_cast<const NumberNode&>(n).Text;
      return;
    case NodeType::Pipe:
      writePipe(sb, static_cast<const PipeNode&>(n));
      return;
    case NodeType::String:
      sb += static_cast<const StringNode&>(n).Quoted;
      return;
    case NodeType::Template: {
      const auto& t = static_cast<const TemplateNode&>(n);
      sb += "{{template ";
      sb += core::quote(t.Name);
      if (t.Pipe) {
        sb += ' ';
        writePipe(sb, *t.Pipe);
      }
      sb += "}}";
      return;
    }
    case NodeType::Variable:
      writeJoined(sb, static_cast<const VariableNode&>(n).Ident, "", ".");
      return;
    case NodeType::Break:
      sb += "{{break}}";
      return;
    case NodeType::Continue:
      sb += "{{continue}}";
      return;
    case NodeType::Else:
      sb += "{{else}}";
      return;
    case NodeType::End:
      sb += "{{end}}";
      return;
  }
}

std::string nodeString(const Node& n) {
  std::string sb;
  writeNode(sb, n);
  return sb;
}

}  // namespace vessin::tmpl
