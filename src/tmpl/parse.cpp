/*
 * Builds a tree of arena nodes from template text by recursive descent over the lexer's items. run
 * reads the top level and hands actions down through textOrAction and action to control
 * structures, pipelines, commands, operands and terms; finished trees are filed by name in the
 * Template. The methods share a small look-ahead buffer and a pointer to the state of the tree
 * being parsed, which holds its visible variables and range depth. An error at any depth is thrown
 * as a ParseFailure and becomes an error result in parse.
 */
#include "tmpl/parse.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/format.hpp"
#include "core/unicode.hpp"
#include "tmpl/lex.hpp"
#include "tmpl/strconv.hpp"

namespace vessin::tmpl {

namespace {

// Carries the finished message from errorf up to parse, which catches it; it does not leave this
// file as an exception.
struct ParseFailure {
  std::string Msg;
};

// A node that is fully described by its type and position: dot, nil, break, continue, and the else
// and end marks that itemList hands back to its caller.
struct MarkerNode : Node {
  using Node::Node;
};

bool isEmptyText(std::string_view s) {
  while (!s.empty()) {
    core::DecodedRune d = core::decodeRune(s);
    if (!core::isSpace(d.Rune)) return false;
    // Advancing by at least one byte keeps the loop finite even if a decode reports size 0.
    s.remove_prefix(std::max<std::size_t>(d.Size, 1));
  }
  return true;
}

// Whether a tree holds nothing but blank text, so that another definition may replace it.
bool isEmptyTree(const Node* n) {
  // A missing root counts as empty. Any node other than a list or text makes the tree non-empty,
  // even an action that would print nothing.
  if (n == nullptr) return true;
  switch (n->Type) {
    case NodeType::List: {
      const auto& l = static_cast<const ListNode&>(*n);
      return std::all_of(l.Nodes.begin(), l.Nodes.end(),
                         [](const NodePtr& c) { return isEmptyTree(c); });
    }
    case NodeType::Text:
      return isEmptyText(static_cast<const TextNode&>(*n).Text);
    default:
      return false;
  }
}

// Appends the pieces between dots as views into s: "$x.a" gives "$x" and "a". Text without a dot
// is appended whole, so out gains at least one element and callers may read the first.
void splitDots(std::string_view s, NodeVec<std::string_view>& out) {
  for (;;) {
    std::size_t dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return;
    s.remove_prefix(dot + 1);
  }
}

class Parser {
 public:
  Parser(std::string_view name, std::string_view text, std::span<const FuncDef> funcs,
         Template& out)
      : lex_(text), funcs_(funcs), out_(out), parseName_(name) {}

  // Parses the top level. {{define}} is recognised only here, so inside a branch, block or another
  // definition the keyword is rejected as an unexpected item.
  void run() {
    TreeState main;
    cur_ = &main;
    ListNode* root = make<ListNode>(peek().Pos, arena());
    while (peek().Type != ItemType::Eof) {
      if (peek().Type == ItemType::LeftDelim) {
        Item delim = next();
        if (nextNonSpace().Type == ItemType::Define) {
          parseDefinition();
          // parseDefinition leaves cur_ pointing at its own local state, which is gone by now, so
          // it must be reset before more items are parsed.
          cur_ = &main;
          continue;
        }
        // The item after the delimiter still sits in token_[0]; putting the delimiter in front of
        // it lets textOrAction see the action from its start.
        backup2(delim);
      }
      NodePtr n = textOrAction();
      // Nothing is open at this level, so an end or else mark here has no partner.
      if (n->Type == NodeType::End || n->Type == NodeType::Else) {
        errorf("unexpected {}", nodeString(*n));
      }
      root->Nodes.push_back(n);
    }
    addTree(std::string(parseName_), root);
  }

 private:
  // Parse state of one tree. Vars is a stack of the names in scope and starts with "$"; RangeDepth
  // counts the enclosing range bodies; ActionLine is the line where the current action began, or 0
  // when none is recorded.
  struct TreeState {
    std::vector<std::string_view> Vars{"$"};
    int RangeDepth = 0;
    int ActionLine = 0;
  };

  // Counts nesting so that hostile text cannot exhaust the stack.
  class DepthGuard {
   public:
    // Held for the length of one recursive step: a control structure, a block or a parenthesized
    // pipeline. Exactly kMaxParseDepth levels pass and the next one fails. New recursive grammar
    // rules need a guard too.
    explicit DepthGuard(Parser& p) : p_(p) {
      if (++p_.depth_ > kMaxParseDepth) {
        p_.errorf("nesting deeper than {} levels", kMaxParseDepth);
      }
    }
    ~DepthGuard() { p_.depth_--; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

   private:
    Parser& p_;
  };

  std::pmr::memory_resource* arena() { return &out_.Arena; }

  // A node in the template's arena; nodes are never destroyed one by one.
  template <typename T, typename... Args>
  T* make(Args&&... args) {
    // Memory comes back only when the arena releases it. The nodes' vectors draw on the same
    // arena, so skipping their destructors loses nothing.
    void* p = arena()->allocate(sizeof(T), alignof(T));
    return new (p) T(std::forward<Args>(args)...);
  }

  VariableNode* newVariable(int pos, std::string_view name) {
    VariableNode* v = make<VariableNode>(pos, arena());
    splitDots(name, v->Ident);
    return v;
  }

  template <typename... Args>
  [[noreturn]] void errorf(fmt::format_string<Args...> f, Args&&... args) {
    // The line is that of token_[0], the item last read from the lexer, which may be a look-ahead
    // item past the one at fault. The inner message is formatted first and passed as an argument,
    // so braces in template text are not taken for format fields.
    throw ParseFailure{fmt::format("template: {}:{}: {}", parseName_, token_[0].Line,
                                   fmt::format(f, std::forward<Args>(args)...))};
  }

  // Token look-ahead, as the grammar needs up to three items.
  Item next() {
    // Pending items are handed out from the highest slot down to token_[0]. With peekCount_ at 3
    // the order is token_[2], token_[1], token_[0], and only then is the lexer asked again.
    if (peekCount_ > 0) {
      peekCount_--;
    } else {
      token_[0] = lex_.nextItem();
    }
    return token_[peekCount_];
  }
  // Undoes the latest next. That works because next leaves the returned item in
  // token_[peekCount_]; the slot must not have been overwritten since.
  void backup() { peekCount_++; }
  // Puts t1 back in front of token_[0], which must already hold the item that followed it.
  void backup2(const Item& t1) {
    token_[1] = t1;
    peekCount_ = 2;
  }
  // Puts back t2, then t1, then the item already in token_[0]; next returns them in that order.
  void backup3(const Item& t2, const Item& t1) {
    token_[1] = t1;
    token_[2] = t2;
    peekCount_ = 3;
  }
  Item peek() {
    if (peekCount_ > 0) return token_[peekCount_ - 1];
    peekCount_ = 1;
    token_[0] = lex_.nextItem();
    return token_[0];
  }
  Item nextNonSpace() {
    Item t;
    do {
      t = next();
    } while (t.Type == ItemType::Space);
    return t;
  }
  // Blanks before the item are consumed for good; only the item itself is put back. Code that
  // needs to know about a blank must call peek first.
  Item peekNonSpace() {
    Item t = nextNonSpace();
    backup();
    return t;
  }
  Item expect(ItemType expected, std::string_view context) {
    Item t = nextNonSpace();
    if (t.Type != expected) unexpected(t, context);
    return t;
  }

  // An Error item carries the lexer's own message, which is reported as it is instead of being
  // described as an unexpected item.
  [[noreturn]] void unexpected(const Item& token, std::string_view context) {
    if (token.Type == ItemType::Error) {
      std::string extra;
      if (cur_->ActionLine != 0 && cur_->ActionLine != token.Line) {
        extra = fmt::format(" in action started at {}:{}", parseName_, cur_->ActionLine);
        // Avoids saying "action" twice: a message ending in " action" is followed by " started at
        // t:3" instead of " in action started at t:3".
        if (token.Val.ends_with(" action"))
          extra = extra.substr(std::string_view(" in action").size());
      }
      errorf("{}{}", token.Val, extra);
    }
    errorf("unexpected {} in {}", describe(token), context);
  }

  // The caller's functions are searched before the builtins, so one with the same name hides the
  // builtin. The pointer goes into the funcs span, whose elements must therefore outlive the
  // template.
  bool hasFunction(std::string_view name, const FuncDef** found) const {
    for (const FuncDef& f : funcs_) {
      if (f.Name == name) {
        *found = &f;
        return true;
      }
    }
    *found = findBuiltin(name);
    return *found != nullptr;
  }

  void addTree(const std::string& name, ListNode* root) {
    auto it = out_.Trees.find(name);
    // A blank tree gives way to a later definition of the same name. If the stored tree has
    // content, a blank newcomer is dropped and one with content is an error.
    if (it == out_.Trees.end() || isEmptyTree(it->second->Root)) {
      auto tree = std::make_unique<Tree>();
      tree->Name = name;
      tree->Root = root;
      out_.Trees[name] = std::move(tree);
      return;
    }
    if (!isEmptyTree(root)) {
      errorf("template: multiple definition of template {}", core::quote(name));
    }
  }

  void parseDefinition() {
    // A definition starts with a fresh state, so it sees neither the variables nor the ranges of
    // the main tree. The caller must reset cur_ afterwards.
    TreeState st;
    cur_ = &st;
    Item name = nextNonSpace();
    if (name.Type != ItemType::String && name.Type != ItemType::RawString) {
      unexpected(name, "define clause");
    }
    std::optional<std::string> n = unquote(name.Val);
    if (!n) errorf("invalid syntax");
    expect(ItemType::RightDelim, "define clause");
    auto [list, end] = itemList();
    if (end->Type != NodeType::End) errorf("unexpected {} in define clause", nodeString(*end));
    addTree(std::move(*n), list);
  }

  // Collects nodes up to the next end or else mark and returns that mark beside the list rather
  // than in it, so the caller decides whether it fits. Running out of input first is an error,
  // because the callers all have a structure open.
  std::pair<ListNode*, NodePtr> itemList() {
    ListNode* list = make<ListNode>(peekNonSpace().Pos, arena());
    while (peekNonSpace().Type != ItemType::Eof) {
      NodePtr n = textOrAction();
      if (n->Type == NodeType::End || n->Type == NodeType::Else) {
        return {list, n};
      }
      list->Nodes.push_back(n);
    }
    errorf("unexpected EOF");
  }

  NodePtr textOrAction() {
    Item token = nextNonSpace();
    switch (token.Type) {
      case ItemType::Text:
        return make<TextNode>(token.Pos, token.Val);
      case ItemType::LeftDelim: {
        // Recorded so that unexpected can name the starting line of an action that runs over
        // several lines; cleared once the action is complete.
        cur_->ActionLine = token.Line;
        NodePtr n = action();
        cur_->ActionLine = 0;
        return n;
      }
      default:
        unexpected(token, "input");
    }
  }

  NodePtr action() {
    Item token = nextNonSpace();
    switch (token.Type) {
      case ItemType::Block:
        return blockControl();
      case ItemType::Break:
        return loopControl(token, NodeType::Break, "{{break}}");
      case ItemType::Continue:
        return loopControl(token, NodeType::Continue, "{{continue}}");
      case ItemType::Else:
        return elseControl();
      case ItemType::End:
        // The mark takes the position of the closing delimiter, not of the word "end".
        return make<MarkerNode>(NodeType::End, expect(ItemType::RightDelim, "end").Pos);
      case ItemType::If:
        return parseControl(NodeType::If, true, "if");
      case ItemType::Range:
        return parseControl(NodeType::Range, false, "range");
      case ItemType::Template:
        return templateControl();
      case ItemType::With:
        return parseControl(NodeType::With, false, "with");
      default:
        break;
    }
    // The item is not a keyword, so it belongs to a pipeline and is put back for it.
    backup();
    Item first = peek();
    // Variables declared here persist until the enclosing end.
    return make<ActionNode>(first.Pos, pipeline("command", ItemType::RightDelim));
  }

  NodePtr loopControl(const Item& token, NodeType type, std::string_view word) {
    Item t = nextNonSpace();
    if (t.Type != ItemType::RightDelim) unexpected(t, word);
    // The doubled braces are format escapes; the message reads "{{break}} outside {{range}}". A
    // define or block body starts at depth 0, so a range around a block does not count.
    if (cur_->RangeDepth == 0) errorf("{} outside {{{{range}}}}", word);
    return make<MarkerNode>(type, token.Pos);
  }

  NodePtr elseControl() {
    Item p = peekNonSpace();
    // "else if" leaves the if pending for the enclosing if to pick up.
    if (p.Type == ItemType::If) return make<MarkerNode>(NodeType::Else, p.Pos);
    Item t = expect(ItemType::RightDelim, "else");
    return make<MarkerNode>(NodeType::Else, t.Pos);
  }

  // Parses the rest of an if, range or with after its keyword, through the matching end. Only if
  // passes allowElseIf; for the others a leftover if item is rejected as unexpected input when the
  // else list is read.
  NodePtr parseControl(NodeType type, bool allowElseIf, std::string_view context) {
    DepthGuard guard(*this);
    std::size_t varsMark = cur_->Vars.size();
    BranchNode* node = make<BranchNode>(type, 0);
    node->Pipe = pipeline(context, ItemType::RightDelim);
    node->Pos = node->Pipe->Pos;
    // The depth covers the body alone. It is lowered before the else list is read, so a break
    // there needs another range further out.
    if (type == NodeType::Range) cur_->RangeDepth++;
    auto [list, next] = itemList();
    if (type == NodeType::Range) cur_->RangeDepth--;
    node->List = list;
    if (next->Type == NodeType::Else) {
      // elseControl left the if item unread, and that is how "else if" is told from a plain else.
      if (allowElseIf && peek().Type == ItemType::If) {
        // The local name next, the mark returned by itemList, hides the method, hence this->.
        this->next();
        node->ElseList = make<ListNode>(next->Pos, arena());
        // The nested if consumes the one shared {{end}}, so no further end is expected here. Each
        // else-if in a chain adds a nesting level and counts towards the depth limit.
        node->ElseList->Nodes.push_back(parseControl(NodeType::If, true, "if"));
      } else {
        auto [elseList, end] = itemList();
        if (end->Type != NodeType::End) errorf("expected end; found {}", nodeString(*end));
        node->ElseList = elseList;
      }
    }
    // Drops the names declared in the header, the body and the else branch, so they are undefined
    // after the end.
    cur_->Vars.resize(varsMark);
    return node;
  }

  std::string_view parseTemplateName(const Item& token, std::string_view context) {
    if (token.Type != ItemType::String && token.Type != ItemType::RawString) {
      unexpected(token, context);
    }
    std::optional<std::string> s = unquote(token.Val);
    if (!s) errorf("invalid syntax");
    // The unquoted text is a local string, so the view returned must point at an arena copy.
    return keep(*s);
  }

  // A copy of s in the arena.
  std::string_view keep(std::string_view s) {
    // The extra byte means an empty string still asks for storage. It is not set and not part of
    // the view, so the result is not null-terminated.
    char* p = static_cast<char*>(arena()->allocate(s.size() + 1, 1));
    std::copy(s.begin(), s.end(), p);
    return {p, s.size()};
  }

  NodePtr templateControl() {
    Item token = nextNonSpace();
    std::string_view name = parseTemplateName(token, "template clause");
    PipeNode* pipe = nullptr;
    if (nextNonSpace().Type != ItemType::RightDelim) {
      backup();
      pipe = pipeline("template clause", ItemType::RightDelim);
    }
    return make<TemplateNode>(token.Pos, name, pipe);
  }

  // Works as a definition and a call in one: the body is filed as a tree under the given name and
  // a TemplateNode that refers to it takes its place.
  NodePtr blockControl() {
    DepthGuard guard(*this);
    Item token = nextNonSpace();
    std::string_view name = parseTemplateName(token, "block clause");
    // Must be parsed before cur_ switches: the argument may use the surrounding variables, while
    // the body starts over with only "$".
    PipeNode* pipe = pipeline("block clause", ItemType::RightDelim);
    TreeState* outer = cur_;
    TreeState inner;
    cur_ = &inner;
    auto [list, end] = itemList();
    cur_ = outer;
    if (end->Type != NodeType::End) errorf("unexpected {} in block clause", nodeString(*end));
    addTree(std::string(name), list);
    return make<TemplateNode>(token.Pos, name, pipe);
  }

  // Reads declarations, then commands until the item given by end, a closing delimiter or a
  // parenthesis. command consumes a "|" itself but leaves the closing item pending, so the loop
  // meets it here.
  PipeNode* pipeline(std::string_view context, ItemType end) {
    Item token = peekNonSpace();
    PipeNode* pipe = make<PipeNode>(token.Pos, token.Line, arena());
    declarations(*pipe, context);
    for (;;) {
      Item t = nextNonSpace();
      if (t.Type == end) {
        checkPipeline(*pipe, context);
        return pipe;
      }
      switch (t.Type) {
        case ItemType::Bool:
        case ItemType::CharConstant:
        case ItemType::Complex:
        case ItemType::Dot:
        case ItemType::Field:
        case ItemType::Identifier:
        case ItemType::Number:
        case ItemType::Nil:
        case ItemType::RawString:
        case ItemType::String:
        case ItemType::Variable:
        case ItemType::LeftParen:
          backup();
          pipe->Cmds.push_back(command());
          break;
        default:
          unexpected(t, context);
      }
    }
  }

  // Reads "$x :=", "$x =" or, for range, "$i, $v :=" at the start of a pipeline.
  void declarations(PipeNode& pipe, std::string_view context) {
    for (;;) {
      Item v = peekNonSpace();
      if (v.Type != ItemType::Variable) return;
      next();
      // Blanks are items, so "$x foo" needs three items of look-ahead.
      Item afterVariable = peek();
      Item n = peekNonSpace();
      if (n.Type == ItemType::Assign || n.Type == ItemType::Declare) {
        pipe.IsAssign = n.Type == ItemType::Assign;
        nextNonSpace();
        pipe.Decl.push_back(newVariable(v.Pos, v.Val));
        // The name joins the scope of the current tree and stays until the enclosing control
        // structure cuts Vars back.
        cur_->Vars.push_back(v.Val);
        return;
      }
      if (n.Type == ItemType::Char && n.Val == ",") {
        nextNonSpace();
        pipe.Decl.push_back(newVariable(v.Pos, v.Val));
        cur_->Vars.push_back(v.Val);
        // A comma is accepted after the first variable of a range, as in "$i, $v :=", and the loop
        // then reads the second. A closing item also passes here; the next turn returns and
        // checkPipeline reports the missing value.
        if (context == "range" && pipe.Decl.size() < 2) {
          ItemType t = peekNonSpace().Type;
          if (t == ItemType::Variable || t == ItemType::RightDelim || t == ItemType::RightParen) {
            continue;
          }
          errorf("range can only initialize variables");
        }
        errorf("too many declarations in {}", context);
      }
      // No declaration after all, so what was read goes back, blank included. The blank matters:
      // command uses it to separate arguments, and without it "$x foo" would fail as an unexpected
      // operand.
      if (afterVariable.Type == ItemType::Space) {
        backup3(v, afterVariable);
      } else {
        backup2(v);
      }
      return;
    }
  }

  void checkPipeline(const PipeNode& pipe, std::string_view context) {
    if (pipe.Cmds.empty()) errorf("missing value for {}", context);
    // The first stage may be a plain value, but later ones may not begin with a constant, nil or
    // dot: "1 | 2" fails with stage 2. Args[0] exists because command rejects an empty command.
    for (std::size_t i = 1; i < pipe.Cmds.size(); i++) {
      switch (pipe.Cmds[i]->Args[0]->Type) {
        case NodeType::Bool:
        case NodeType::Dot:
        case NodeType::Nil:
        case NodeType::Number:
        case NodeType::String:
          errorf("non executable command in pipeline stage {}", i + 1);
        default:
          break;
      }
    }
  }

  // Reads operands separated by blanks. For "index .l 3 | len" the first call collects three
  // arguments and consumes the "|"; a closing delimiter or parenthesis is put back for pipeline.
  CommandNode* command() {
    CommandNode* cmd = make<CommandNode>(peekNonSpace().Pos, arena());
    for (;;) {
      peekNonSpace();
      // A null operand is not yet an error: the item that was no operand is still pending and is
      // judged just below. This is how a blank before "|" or "}}" gets through.
      if (NodePtr op = operand()) cmd->Args.push_back(op);
      Item t = next();
      if (t.Type == ItemType::Space) continue;
      if (t.Type == ItemType::RightDelim || t.Type == ItemType::RightParen) {
        backup();
      } else if (t.Type != ItemType::Pipe) {
        unexpected(t, "operand");
      }
      break;
    }
    if (cmd->Args.empty()) errorf("empty command");
    return cmd;
  }

  NodePtr operand() {
    NodePtr node = term();
    // peek keeps blanks, so a field joins the term only when it follows directly: "(f).a" is one
    // operand, "(f) .a" is two.
    if (!node || peek().Type != ItemType::Field) return node;
    int chainPos = peek().Pos;
    NodeVec<std::string_view> fields(arena());
    while (peek().Type == ItemType::Field) {
      fields.push_back(next().Val.substr(1));
    }
    switch (node->Type) {
      case NodeType::Field:
      case NodeType::Variable: {
        // .a.b and $x.a stay one node with more names.
        auto& ident = node->Type == NodeType::Field ? static_cast<FieldNode&>(*node).Ident
                                                    : static_cast<VariableNode&>(*node).Ident;
        ident.insert(ident.end(), fields.begin(), fields.end());
        // The position moves to the first joined field, so errors point there and not at the start
        // of the term.
        node->Pos = chainPos;
        return node;
      }
      case NodeType::Bool:
      case NodeType::String:
      case NodeType::Number:
      case NodeType::Nil:
      case NodeType::Dot:
        errorf("unexpected . after term {}", core::quote(nodeString(*node)));
      default: {
        ChainNode* chain = make<ChainNode>(chainPos, node, arena());
        // Both vectors use the same arena, so the move hands over the buffer without copying.
        chain->Field = std::move(fields);
        return chain;
      }
    }
  }

  NodePtr term() {
    Item token = nextNonSpace();
    switch (token.Type) {
      case ItemType::Identifier: {
        const FuncDef* fn = nullptr;
        // Names are resolved while parsing, so an unknown function fails here and the node keeps a
        // direct pointer to its definition.
        if (!hasFunction(token.Val, &fn)) errorf("function {} not defined", core::quote(token.Val));
        return make<IdentifierNode>(token.Pos, token.Val, fn);
      }
      case ItemType::Dot:
        return make<MarkerNode>(NodeType::Dot, token.Pos);
      case ItemType::Nil:
        return make<MarkerNode>(NodeType::Nil, token.Pos);
      case ItemType::Variable:
        return useVar(token.Pos, token.Val);
      case ItemType::Field: {
        FieldNode* f = make<FieldNode>(token.Pos, arena());
        splitDots(token.Val.substr(1), f->Ident);
        return f;
      }
      case ItemType::Bool:
        return make<BoolNode>(token.Pos, token.Val == "true");
      case ItemType::CharConstant:
      case ItemType::Complex:
      case ItemType::Number:
        return newNumber(token);
      case ItemType::LeftParen: {
        DepthGuard guard(*this);
        return pipeline("parenthesized pipeline", ItemType::RightParen);
      }
      case ItemType::String:
      case ItemType::RawString: {
        std::optional<std::string> s = unquote(token.Val);
        if (!s) errorf("invalid syntax");
        // The node keeps a pointer to the stored constant, so Constants must not move its elements
        // when it grows.
        return make<StringNode>(token.Pos, token.Val, &out_.Constants.emplace_back(std::move(*s)));
      }
      default:
        // Puts the item back and returns null to say that no operand starts here; command decides
        // what that means.
        backup();
        return nullptr;
    }
  }

  // Only the part before the first dot is looked up, so "$x.a" needs "$x" in scope. A plain "$" is
  // found because Vars starts with it.
  NodePtr useVar(int pos, std::string_view name) {
    VariableNode* v = newVariable(pos, name);
    std::string_view first = v->Ident[0];
    if (std::find(cur_->Vars.begin(), cur_->Vars.end(), first) == cur_->Vars.end()) {
      errorf("undefined variable {}", core::quote(first));
    }
    return v;
  }

  NodePtr newNumber(const Item& token) {
    std::string_view text = token.Val;
    NumberNode* n = make<NumberNode>(token.Pos, text);
    if (token.Type == ItemType::CharConstant) {
      std::optional<UnquotedChar> c = unquoteChar(text.substr(1), text[0]);
      if (!c) errorf("invalid syntax");
      // After one character only the closing quote may remain. 'a' stores 97 in all three numeric
      // forms, while 'ab' leaves more than the quote and is malformed.
      if (c->Tail != "'") errorf("malformed character constant: {}", text);
      n->IsInt = n->IsUint = n->IsFloat = true;
      n->I = static_cast<int64_t>(c->Value);
      n->U = c->Value;
      n->F = static_cast<double>(c->Value);
      return n;
    }
    if (token.Type == ItemType::Complex) {
      complexPair(*n);
      return n;
    }
    double imag = 0;
    // A purely imaginary constant: "2i" gives Im 2 and leaves Re at 0. If the part before the "i"
    // is no float, the text goes on to integerForms.
    if (text.back() == 'i' &&
        parseFloatLiteral(text.substr(0, text.size() - 1), imag) == FloatParse::Ok) {
      n->IsComplex = true;
      n->Im = imag;
      return n;
    }
    integerForms(*n);
    if (!n->IsInt && !n->IsUint && !n->IsFloat) {
      errorf("illegal number syntax: {}", core::quote(text));
    }
    return n;
  }

  // "1+2i" as the language reads it: each part is the longest float-shaped
  // prefix (sign, 0x with hex digits, digits and underscores, a fraction, an
  // e or p exponent), the two joined by a sign and followed by "i"; each part
  // must then parse as a float literal.
  void complexPair(NumberNode& n) {
    // For "1+2i", re becomes "1" and rest "+2i", so signAt is 1. With the sign removed, floatToken
    // takes "2" and leaves "i"; im is then cut from the full text as "+2", sign included.
    std::string_view rest = n.Text;
    std::string_view re = floatToken(rest);
    if (rest.empty() || (rest[0] != '+' && rest[0] != '-')) complexSyntax(n.Text);
    std::size_t signAt = re.size();
    rest.remove_prefix(1);
    std::string_view imAfterSign = floatToken(rest);
    if (rest != "i") complexSyntax(n.Text);
    std::string_view im = n.Text.substr(signAt, imAfterSign.size() + 1);
    floatPart(re, n.Re);
    floatPart(im, n.Im);
    n.IsComplex = true;
  }

  // Consumes the float-shaped prefix of s and returns it.
  static std::string_view floatToken(std::string_view& s) {
    // Checks shape only and may return an empty token; floatPart decides whether the text is a
    // number. After 0x, "e" is a hex digit, so only "p" can begin the exponent there.
    std::size_t i = 0;
    auto accept = [&](std::string_view set) {
      if (i < s.size() && set.find(s[i]) != std::string_view::npos) {
        i++;
        return true;
      }
      return false;
    };
    accept("+-");
    std::string_view digits = "0123456789_", exp = "eEpP";
    if (accept("0") && accept("xX")) {
      digits = "0123456789aAbBcCdDeEfF_";
      exp = "pP";
    }
    while (accept(digits)) {
    }
    if (accept(".")) {
      while (accept(digits)) {
      }
    }
    if (accept(exp)) {
      accept("+-");
      while (accept("0123456789_")) {
      }
    }
    std::string_view tok = s.substr(0, i);
    s.remove_prefix(i);
    return tok;
  }

  void floatPart(std::string_view text, double& out) {
    // The errorf cases do not return, so no break is needed between them.
    switch (parseFloatLiteral(text, out)) {
      case FloatParse::Ok:
        return;
      case FloatParse::Range:
        errorf("strconv.ParseFloat: parsing {}: value out of range", core::quote(text));
      case FloatParse::Syntax:
        errorf("strconv.ParseFloat: parsing {}: invalid syntax", core::quote(text));
    }
  }

  [[noreturn]] void complexSyntax(std::string_view text) {
    errorf("syntax error scanning complex number {}", core::quote(text));
  }

  // Sets each form that holds the value exactly as an integer, and a float form besides: "3"
  // becomes int, uint and float, "1.5" only float, "1e3" all three. If nothing parses, no flag is
  // set and newNumber reports the text.
  void integerForms(NumberNode& n) {
    std::optional<uint64_t> u = parseUintLiteral(n.Text);
    if (u) {
      n.IsUint = true;
      n.U = *u;
    }
    if (std::optional<int64_t> i = parseIntLiteral(n.Text)) {
      n.IsInt = true;
      n.I = *i;
      // Zero is valid as unsigned even when its sign kept the unsigned parse from accepting it.
      if (*i == 0) {
        n.IsUint = true;  // -0
        n.U = u.value_or(0);
      }
    }
    if (n.IsInt) {
      n.IsFloat = true;
      n.F = static_cast<double>(n.I);
      return;
    }
    if (n.IsUint) {
      n.IsFloat = true;
      n.F = static_cast<double>(n.U);
      return;
    }
    double f = 0;
    if (parseFloatLiteral(n.Text, f) != FloatParse::Ok) return;
    // A float that reads like an integer is an integer too large for 64 bits.
    if (n.Text.find_first_of(".eEpP") == std::string_view::npos) {
      errorf("integer overflow: {}", core::quote(n.Text));
    }
    n.IsFloat = true;
    n.F = f;
    // The range tests must come before the casts, since converting an out-of-range double to an
    // integer is undefined. The upper bound is exclusive because 2^63 itself does not fit; the
    // cast back then rejects fractions such as 1.5.
    if (f >= -9223372036854775808.0 && f < 9223372036854775808.0 &&
        static_cast<double>(static_cast<int64_t>(f)) == f) {
      n.IsInt = true;
      n.I = static_cast<int64_t>(f);
    }
    if (f >= 0 && f < 18446744073709551616.0 &&
        static_cast<double>(static_cast<uint64_t>(f)) == f) {
      n.IsUint = true;
      n.U = static_cast<uint64_t>(f);
    }
  }

  Lexer lex_;
  std::span<const FuncDef> funcs_;
  Template& out_;
  std::string_view parseName_;
  // Slot 0 receives what the lexer returns; slots 1 and 2 are filled by backup2 and backup3.
  Item token_[3];
  int peekCount_ = 0;
  // Points at a TreeState on the stack of run, parseDefinition or blockControl, so it must be
  // switched back before that frame's state is used no more.
  TreeState* cur_ = nullptr;
  int depth_ = 0;
};

}  // namespace

// Nodes hold views into text and pointers into funcs, so both must outlive the returned template.
// On failure the partly built template is destroyed with its arena and only the message is
// returned.
core::Result<std::unique_ptr<Template>> parse(std::string_view name, std::string_view text,
                                              std::span<const FuncDef> funcs) {
  auto t = std::make_unique<Template>();
  t->ParseName = std::string(name);
  t->Text = text;
  try {
    // The parser gets the template's own copy of the name, which lives as long as the parser's
    // view of it.
    Parser p(t->ParseName, text, funcs, *t);
    p.run();
  } catch (const ParseFailure& f) {
    return core::Error(f.Msg);
  }
  return t;
}

}  // namespace vessin::tmpl
