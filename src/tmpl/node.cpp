#include "tmpl/node.hpp"

#include "core/format.hpp"

namespace vessin::tmpl {

static void writeNode(std::string& sb, const Node& n);

static void writeJoined(std::string& sb, const NodeVec<std::string_view>& parts,
                        std::string_view prefix, std::string_view sep) {
  for (std::size_t i = 0; i < parts.size(); i++) {
    sb += i == 0 ? prefix : sep;
    sb += parts[i];
  }
}

static void writePipe(std::string& sb, const PipeNode& p) {
  if (!p.decl.empty()) {
    for (std::size_t i = 0; i < p.decl.size(); i++) {
      if (i > 0) sb += ", ";
      writeNode(sb, *p.decl[i]);
    }
    sb += " := ";
  }
  for (std::size_t i = 0; i < p.cmds.size(); i++) {
    if (i > 0) sb += " | ";
    writeNode(sb, *p.cmds[i]);
  }
}

static void writeArg(std::string& sb, const Node& arg) {
  if (arg.type == NodeType::Pipe) {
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
  writePipe(sb, *b.pipe);
  sb += "}}";
  writeNode(sb, *b.list);
  if (b.elseList) {
    sb += "{{else}}";
    writeNode(sb, *b.elseList);
  }
  sb += "{{end}}";
}

static void writeNode(std::string& sb, const Node& n) {
  switch (n.type) {
    case NodeType::Text:
      sb += static_cast<const TextNode&>(n).text;
      return;
    case NodeType::Action:
      sb += "{{";
      writePipe(sb, *static_cast<const ActionNode&>(n).pipe);
      sb += "}}";
      return;
    case NodeType::Bool:
      sb += static_cast<const BoolNode&>(n).value ? "true" : "false";
      return;
    case NodeType::Chain: {
      const auto& c = static_cast<const ChainNode&>(n);
      writeArg(sb, *c.node);
      writeJoined(sb, c.field, ".", ".");
      return;
    }
    case NodeType::Command: {
      const auto& c = static_cast<const CommandNode&>(n);
      for (std::size_t i = 0; i < c.args.size(); i++) {
        if (i > 0) sb += ' ';
        writeArg(sb, *c.args[i]);
      }
      return;
    }
    case NodeType::Dot:
      sb += '.';
      return;
    case NodeType::Field:
      writeJoined(sb, static_cast<const FieldNode&>(n).ident, ".", ".");
      return;
    case NodeType::Identifier:
      sb += static_cast<const IdentifierNode&>(n).ident;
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
      for (const NodePtr& c : static_cast<const ListNode&>(n).nodes)
        writeNode(sb, *c);
      return;
    case NodeType::Nil:
      sb += "nil";
      return;
    case NodeType::Number:
      sb += static_cast<const NumberNode&>(n).text;
      return;
    case NodeType::Pipe:
      writePipe(sb, static_cast<const PipeNode&>(n));
      return;
    case NodeType::String:
      sb += static_cast<const StringNode&>(n).quoted;
      return;
    case NodeType::Template: {
      const auto& t = static_cast<const TemplateNode&>(n);
      sb += "{{template ";
      sb += core::quote(t.name);
      if (t.pipe) {
        sb += ' ';
        writePipe(sb, *t.pipe);
      }
      sb += "}}";
      return;
    }
    case NodeType::Variable:
      writeJoined(sb, static_cast<const VariableNode&>(n).ident, "", ".");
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
