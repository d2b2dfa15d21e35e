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

struct ParseFailure {
  std::string Msg;
};

struct MarkerNode : Node {
  using Node::Node;
};

bool isEmptyText(std::string_view s) {
  while (!s.empty()) {
    core::DecodedRune d = core::decodeRune(s);
    if (!core::isSpace(d.rune)) return false;
    s.remove_prefix(std::max<std::size_t>(d.size, 1));
  }
  return true;
}

// Whether a tree holds nothing but blank text, so that another definition may replace it.
bool isEmptyTree(const Node* n) {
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

  void run() {
    TreeState main;
    cur_ = &main;
    ListNode* root = make<ListNode>(peek().pos, arena());
    while (peek().type != ItemType::Eof) {
      if (peek().type == ItemType::LeftDelim) {
        Item delim = next();
        if (nextNonSpace().type == ItemType::Define) {
          parseDefinition();
          cur_ = &main;
          continue;
        }
        backup2(delim);
      }
      NodePtr n = textOrAction();
      if (n->Type == NodeType::End || n->Type == NodeType::Else) {
        errorf("unexpected {}", nodeString(*n));
      }
      root->Nodes.push_back(n);
    }
    addTree(std::string(parseName_), root);
  }

 private:
  struct TreeState {
    std::vector<std::string_view> Vars{"$"};
    int RangeDepth = 0;
    int ActionLine = 0;
  };

  // Counts nesting so that hostile text cannot exhaust the stack.
  class DepthGuard {
   public:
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
    throw ParseFailure{fmt::format("template: {}:{}: {}", parseName_, token_[0].line,
                                   fmt::format(f, std::forward<Args>(args)...))};
  }

  // Token look-ahead, as the grammar needs up to three items.
  Item next() {
    if (peekCount_ > 0) {
      peekCount_--;
    } else {
      token_[0] = lex_.nextItem();
    }
    return token_[peekCount_];
  }
  void backup() { peekCount_++; }
  void backup2(const Item& t1) {
    token_[1] = t1;
    peekCount_ = 2;
  }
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
    } while (t.type == ItemType::Space);
    return t;
  }
  Item peekNonSpace() {
    Item t = nextNonSpace();
    backup();
    return t;
  }
  Item expect(ItemType expected, std::string_view context) {
    Item t = nextNonSpace();
    if (t.type != expected) unexpected(t, context);
    return t;
  }

  [[noreturn]] void unexpected(const Item& token, std::string_view context) {
    if (token.type == ItemType::Error) {
      std::string extra;
      if (cur_->ActionLine != 0 && cur_->ActionLine != token.line) {
        extra = fmt::format(" in action started at {}:{}", parseName_, cur_->ActionLine);
        if (token.val.ends_with(" action"))
          extra = extra.substr(std::string_view(" in action").size());
      }
      errorf("{}{}", token.val, extra);
    }
    errorf("unexpected {} in {}", describe(token), context);
  }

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
    TreeState st;
    cur_ = &st;
    Item name = nextNonSpace();
    if (name.type != ItemType::String && name.type != ItemType::RawString) {
      unexpected(name, "define clause");
    }
    std::optional<std::string> n = unquote(name.val);
    if (!n) errorf("invalid syntax");
    expect(ItemType::RightDelim, "define clause");
    auto [list, end] = itemList();
    if (end->Type != NodeType::End) errorf("unexpected {} in define clause", nodeString(*end));
    addTree(std::move(*n), list);
  }

  std::pair<ListNode*, NodePtr> itemList() {
    ListNode* list = make<ListNode>(peekNonSpace().pos, arena());
    while (peekNonSpace().type != ItemType::Eof) {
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
    switch (token.type) {
      case ItemType::Text:
        return make<TextNode>(token.pos, token.val);
      case ItemType::LeftDelim: {
        cur_->ActionLine = token.line;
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
    switch (token.type) {
      case ItemType::Block:
        return blockControl();
      case ItemType::Break:
        return loopControl(token, NodeType::Break, "{{break}}");
      case ItemType::Continue:
        return loopControl(token, NodeType::Continue, "{{continue}}");
      case ItemType::Else:
        return elseControl();
      case ItemType::End:
        return make<MarkerNode>(NodeType::End, expect(ItemType::RightDelim, "end").pos);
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
    backup();
    Item first = peek();
    // Variables declared here persist until the enclosing end.
    return make<ActionNode>(first.pos, pipeline("command", ItemType::RightDelim));
  }

  NodePtr loopControl(const Item& token, NodeType type, std::string_view word) {
    Item t = nextNonSpace();
    if (t.type != ItemType::RightDelim) unexpected(t, word);
    if (cur_->RangeDepth == 0) errorf("{} outside {{{{range}}}}", word);
    return make<MarkerNode>(type, token.pos);
  }

  NodePtr elseControl() {
    Item p = peekNonSpace();
    // "else if" leaves the if pending for the enclosing if to pick up.
    if (p.type == ItemType::If) return make<MarkerNode>(NodeType::Else, p.pos);
    Item t = expect(ItemType::RightDelim, "else");
    return make<MarkerNode>(NodeType::Else, t.pos);
  }

  NodePtr parseControl(NodeType type, bool allowElseIf, std::string_view context) {
    DepthGuard guard(*this);
    std::size_t varsMark = cur_->Vars.size();
    BranchNode* node = make<BranchNode>(type, 0);
    node->Pipe = pipeline(context, ItemType::RightDelim);
    node->Pos = node->Pipe->Pos;
    if (type == NodeType::Range) cur_->RangeDepth++;
    auto [list, next] = itemList();
    if (type == NodeType::Range) cur_->RangeDepth--;
    node->List = list;
    if (next->Type == NodeType::Else) {
      if (allowElseIf && peek().type == ItemType::If) {
        this->next();
        node->ElseList = make<ListNode>(next->Pos, arena());
        node->ElseList->Nodes.push_back(parseControl(NodeType::If, true, "if"));
      } else {
        auto [elseList, end] = itemList();
        if (end->Type != NodeType::End) errorf("expected end; found {}", nodeString(*end));
        node->ElseList = elseList;
      }
    }
    cur_->Vars.resize(varsMark);
    return node;
  }

  std::string_view parseTemplateName(const Item& token, std::string_view context) {
    if (token.type != ItemType::String && token.type != ItemType::RawString) {
      unexpected(token, context);
    }
    std::optional<std::string> s = unquote(token.val);
    if (!s) errorf("invalid syntax");
    return keep(*s);
  }

  // A copy of s in the arena.
  std::string_view keep(std::string_view s) {
    char* p = static_cast<char*>(arena()->allocate(s.size() + 1, 1));
    std::copy(s.begin(), s.end(), p);
    return {p, s.size()};
  }

  NodePtr templateControl() {
    Item token = nextNonSpace();
    std::string_view name = parseTemplateName(token, "template clause");
    PipeNode* pipe = nullptr;
    if (nextNonSpace().type != ItemType::RightDelim) {
      backup();
      pipe = pipeline("template clause", ItemType::RightDelim);
    }
    return make<TemplateNode>(token.pos, name, pipe);
  }

  NodePtr blockControl() {
    DepthGuard guard(*this);
    Item token = nextNonSpace();
    std::string_view name = parseTemplateName(token, "block clause");
    PipeNode* pipe = pipeline("block clause", ItemType::RightDelim);
    TreeState* outer = cur_;
    TreeState inner;
    cur_ = &inner;
    auto [list, end] = itemList();
    cur_ = outer;
    if (end->Type != NodeType::End) errorf("unexpected {} in block clause", nodeString(*end));
    addTree(std::string(name), list);
    return make<TemplateNode>(token.pos, name, pipe);
  }

  PipeNode* pipeline(std::string_view context, ItemType end) {
    Item token = peekNonSpace();
    PipeNode* pipe = make<PipeNode>(token.pos, token.line, arena());
    declarations(*pipe, context);
    for (;;) {
      Item t = nextNonSpace();
      if (t.type == end) {
        checkPipeline(*pipe, context);
        return pipe;
      }
      switch (t.type) {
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
      if (v.type != ItemType::Variable) return;
      next();
      // Blanks are items, so "$x foo" needs three items of look-ahead.
      Item afterVariable = peek();
      Item n = peekNonSpace();
      if (n.type == ItemType::Assign || n.type == ItemType::Declare) {
        pipe.IsAssign = n.type == ItemType::Assign;
        nextNonSpace();
        pipe.Decl.push_back(newVariable(v.pos, v.val));
        cur_->Vars.push_back(v.val);
        return;
      }
      if (n.type == ItemType::Char && n.val == ",") {
        nextNonSpace();
        pipe.Decl.push_back(newVariable(v.pos, v.val));
        cur_->Vars.push_back(v.val);
        if (context == "range" && pipe.Decl.size() < 2) {
          ItemType t = peekNonSpace().type;
          if (t == ItemType::Variable || t == ItemType::RightDelim || t == ItemType::RightParen) {
            continue;
          }
          errorf("range can only initialize variables");
        }
        errorf("too many declarations in {}", context);
      }
      if (afterVariable.type == ItemType::Space) {
        backup3(v, afterVariable);
      } else {
        backup2(v);
      }
      return;
    }
  }

  void checkPipeline(const PipeNode& pipe, std::string_view context) {
    if (pipe.Cmds.empty()) errorf("missing value for {}", context);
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

  CommandNode* command() {
    CommandNode* cmd = make<CommandNode>(peekNonSpace().pos, arena());
    for (;;) {
      peekNonSpace();
      if (NodePtr op = operand()) cmd->Args.push_back(op);
      Item t = next();
      if (t.type == ItemType::Space) continue;
      if (t.type == ItemType::RightDelim || t.type == ItemType::RightParen) {
        backup();
      } else if (t.type != ItemType::Pipe) {
        unexpected(t, "operand");
      }
      break;
    }
    if (cmd->Args.empty()) errorf("empty command");
    return cmd;
  }

  NodePtr operand() {
    NodePtr node = term();
    if (!node || peek().type != ItemType::Field) return node;
    int chainPos = peek().pos;
    NodeVec<std::string_view> fields(arena());
    while (peek().type == ItemType::Field) {
      fields.push_back(next().val.substr(1));
    }
    switch (node->Type) {
      case NodeType::Field:
      case NodeType::Variable: {
        // .a.b and $x.a stay one node with more names.
        auto& ident = node->Type == NodeType::Field ? static_cast<FieldNode&>(*node).Ident
                                                    : static_cast<VariableNode&>(*node).Ident;
        ident.insert(ident.end(), fields.begin(), fields.end());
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
        chain->Field = std::move(fields);
        return chain;
      }
    }
  }

  NodePtr term() {
    Item token = nextNonSpace();
    switch (token.type) {
      case ItemType::Identifier: {
        const FuncDef* fn = nullptr;
        if (!hasFunction(token.val, &fn)) errorf("function {} not defined", core::quote(token.val));
        return make<IdentifierNode>(token.pos, token.val, fn);
      }
      case ItemType::Dot:
        return make<MarkerNode>(NodeType::Dot, token.pos);
      case ItemType::Nil:
        return make<MarkerNode>(NodeType::Nil, token.pos);
      case ItemType::Variable:
        return useVar(token.pos, token.val);
      case ItemType::Field: {
        FieldNode* f = make<FieldNode>(token.pos, arena());
        splitDots(token.val.substr(1), f->Ident);
        return f;
      }
      case ItemType::Bool:
        return make<BoolNode>(token.pos, token.val == "true");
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
        std::optional<std::string> s = unquote(token.val);
        if (!s) errorf("invalid syntax");
        return make<StringNode>(token.pos, token.val, &out_.Constants.emplace_back(std::move(*s)));
      }
      default:
        backup();
        return nullptr;
    }
  }

  NodePtr useVar(int pos, std::string_view name) {
    VariableNode* v = newVariable(pos, name);
    std::string_view first = v->Ident[0];
    if (std::find(cur_->Vars.begin(), cur_->Vars.end(), first) == cur_->Vars.end()) {
      errorf("undefined variable {}", core::quote(first));
    }
    return v;
  }

  NodePtr newNumber(const Item& token) {
    std::string_view text = token.val;
    NumberNode* n = make<NumberNode>(token.pos, text);
    if (token.type == ItemType::CharConstant) {
      std::optional<UnquotedChar> c = unquoteChar(text.substr(1), text[0]);
      if (!c) errorf("invalid syntax");
      if (c->tail != "'") errorf("malformed character constant: {}", text);
      n->IsInt = n->IsUint = n->IsFloat = true;
      n->I = static_cast<int64_t>(c->value);
      n->U = c->value;
      n->F = static_cast<double>(c->value);
      return n;
    }
    if (token.type == ItemType::Complex) {
      complexPair(*n);
      return n;
    }
    double imag = 0;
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

  void integerForms(NumberNode& n) {
    std::optional<uint64_t> u = parseUintLiteral(n.Text);
    if (u) {
      n.IsUint = true;
      n.U = *u;
    }
    if (std::optional<int64_t> i = parseIntLiteral(n.Text)) {
      n.IsInt = true;
      n.I = *i;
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
  Item token_[3];
  int peekCount_ = 0;
  TreeState* cur_ = nullptr;
  int depth_ = 0;
};

}  // namespace

core::Result<std::unique_ptr<Template>> parse(std::string_view name, std::string_view text,
                                              std::span<const FuncDef> funcs) {
  auto t = std::make_unique<Template>();
  t->ParseName = std::string(name);
  t->Text = text;
  try {
    Parser p(t->ParseName, text, funcs, *t);
    p.run();
  } catch (const ParseFailure& f) {
    return core::Error(f.Msg);
  }
  return t;
}

}  // namespace vessin::tmpl
