/*
 * Executes a parsed template by walking its tree recursively and appending text to the caller's
 * output. Walk methods handle control flow, and eval methods compute the values they need. Both
 * share a variable stack, the current tree and the current node, which gives error messages their
 * position. Limits on steps, stack use, template depth and output size are checked along the way.
 * A failure is thrown from any depth and becomes a returned status in execute, so the state is
 * used for one run and then discarded.
 */
#include "tmpl/exec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <vector>

#include "core/format.hpp"
#include "tmpl/funcs.hpp"
#include "tmpl/gofmt.hpp"

namespace vessin::tmpl {

namespace {

using core::Value;
using Args = std::span<const NodePtr>;

// Values quoted in error messages are cut after this many bytes.
constexpr std::size_t kMaxShown = std::size_t(1) << 20;

// Carries a finished error, position included, from any depth of the recursion up to execute.
struct ExecFailure {
  core::Error Err;
};

// How a body ended. walkList stops at the first result other than Normal and passes it up,
// walkIfOrWith forwards it, and oneIteration ends the loop on Break or lets the next pass start on
// Continue.
enum class Flow { Normal, Break, Continue };

// Name is a view, so the characters it points to must outlive the stack entry.
struct Var {
  std::string_view Name;
  Val Value;
};

// Keeps hex digits from being read as an exponent: 0x1e contains an 'e' but is an integer, whereas
// 0x1p4 has a real exponent and gives false here.
bool isHexInt(std::string_view s) {
  return s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') &&
         s.find_first_of("pP") == std::string_view::npos;
}

class State {
 public:
  // The frame address taken here is the zero point from which step measures stack use, so the
  // object must be built near the bottom of the recursion, as execute does.
  State(const Template& t, std::string& out, const ExecOptions& opts)
      : t_(t), out_(out), opts_(opts), stackBase_(__builtin_frame_address(0)) {
    call_.User = opts.User;
    // Functions get the output limit as their own bound on text.
    call_.MaxText = opts.Limits.MaxOutput;
  }

  void run(const Val& data) {
    // No node has been visited yet, so an error here carries the template name without a position.
    tree_ = t_.lookup(t_.ParseName);
    if (tree_ == nullptr || !tree_->Root) {
      fail(fmt::format("{} is an incomplete or empty template", core::quote(t_.ParseName)));
    }
    vars_.push_back(Var{"$", data});
    walk(data, *tree_->Root);
  }

 private:
  // --- Errors and bounds ---

  [[noreturn]] void fail(const std::string& msg) const {
    throw ExecFailure{core::Error(prefix() + msg)};
  }

  // Builds the position from the current node's byte offset. Lines count from 1 and columns from
  // 0, in bytes: in "ab\ncd{{.x}}" offset 7 has one newline before it, at index 2, so it shows as
  // 2:4 (7 - 2 - 1).
  std::string prefix() const {
    if (node_ == nullptr) return fmt::format("template: {}: ", t_.ParseName);
    std::string_view before = t_.Text.substr(0, static_cast<std::size_t>(node_->Pos));
    std::size_t nl = before.rfind('\n');
    std::size_t col = nl == std::string_view::npos ? before.size() : before.size() - nl - 1;
    int line = 1 + static_cast<int>(std::count(before.begin(), before.end(), '\n'));
    return fmt::format("template: {}:{}:{}: executing {} at <{}>: ", t_.ParseName, line, col,
                       core::quote(tree_ != nullptr ? tree_->Name : t_.ParseName),
                       nodeString(*node_));
  }

  // Counts work and watches the stack and the caller's context.
  [[gnu::noinline]] void step() {
    if (++steps_ > opts_.Limits.MaxSteps) {
      fail(fmt::format("execution exceeded {} steps", opts_.Limits.MaxSteps));
    }
    // The distance between this frame and the base approximates the stack used. Comparing the two
    // first makes it work whichever way the stack grows.
    auto* here = static_cast<char*>(__builtin_frame_address(0));
    auto* base = static_cast<char*>(stackBase_);
    std::size_t used =
        base > here ? static_cast<std::size_t>(base - here) : static_cast<std::size_t>(here - base);
    if (used > opts_.Limits.MaxStack) fail("template nesting too deep");
    // The context is polled once every 1024 steps, so cancellation is noticed with a short delay
    // but costs little per step.
    if ((steps_ & 1023) == 0 && opts_.Ctx != nullptr) {
      if (std::optional<core::Error> e = opts_.Ctx->err()) {
        throw ExecFailure{core::wrap(*e, prefix() + "interrupted")};
      }
    }
  }

  void write(std::string_view s) {
    // Checked before appending, so a text that does not fit is left out entirely and out_ does not
    // grow past the limit.
    if (out_.size() + s.size() > opts_.Limits.MaxOutput) {
      fail(fmt::format("output longer than {} bytes", opts_.Limits.MaxOutput));
    }
    out_ += s;
  }

  // --- Variables ---

  void push(std::string_view name, Val v) { vars_.push_back(Var{name, std::move(v)}); }
  // Drops the variables declared since the stack had mark entries; callers note the size first and
  // pass it back here.
  void pop(std::size_t mark) { vars_.resize(mark); }
  // n counts from the top, so 1 is the variable declared last.
  void setTopVar(std::size_t n, Val v) { vars_[vars_.size() - n].Value = std::move(v); }

  Var* findVar(std::string_view name) {
    // Searches from the newest entry down, so an inner declaration hides an outer one of the same
    // name. Stopping at base_ keeps a called template from seeing its caller's variables.
    for (std::size_t i = vars_.size(); i > base_; i--) {
      if (vars_[i - 1].Name == name) return &vars_[i - 1];
    }
    return nullptr;
  }

  Val varValue(std::string_view name) {
    Var* v = findVar(name);
    if (v == nullptr) fail(fmt::format("undefined variable: {}", name));
    return v->Value;
  }

  // Changes the existing entry in place, so an assignment inside an if or range body is still
  // there after that body's own variables are popped.
  void setVar(std::string_view name, Val value) {
    Var* v = findVar(name);
    if (v == nullptr) fail(fmt::format("undefined variable: {}", name));
    v->Value = std::move(value);
  }

  // --- Walking the tree ---

  // Kept small: every nesting level of the template costs one frame of walk
  // plus one of the helper it dispatches to.
  Flow walk(const Val& dot, const Node& node) {
    step();
    node_ = &node;
    switch (node.Type) {
      case NodeType::Action:
        walkAction(dot, static_cast<const ActionNode&>(node));
        return Flow::Normal;
      case NodeType::Break:
        return Flow::Break;
      case NodeType::Continue:
        return Flow::Continue;
      case NodeType::If:
      case NodeType::With:
        return walkIfOrWith(dot, static_cast<const BranchNode&>(node));
      case NodeType::List:
        return walkList(dot, static_cast<const ListNode&>(node));
      case NodeType::Range:
        walkRange(dot, static_cast<const BranchNode&>(node));
        return Flow::Normal;
      case NodeType::Template:
        walkTemplate(dot, static_cast<const TemplateNode&>(node));
        return Flow::Normal;
      case NodeType::Text:
        write(static_cast<const TextNode&>(node).Text);
        return Flow::Normal;
      default:
        fail(fmt::format("unknown node: {}", nodeString(node)));
    }
  }

  [[gnu::noinline]] void walkAction(const Val& dot, const ActionNode& a) {
    Val val = evalPipeline(dot, a.Pipe);
    // A pipeline that declares or assigns variables prints nothing.
    if (a.Pipe->Decl.empty()) printValue(a, val);
  }

  [[gnu::noinline]] Flow walkList(const Val& dot, const ListNode& l) {
    for (const NodePtr& c : l.Nodes) {
      Flow f = walk(dot, *c);
      if (f != Flow::Normal) return f;
    }
    return Flow::Normal;
  }

  [[gnu::noinline]] Flow walkIfOrWith(const Val& dot, const BranchNode& b) {
    // Taken before the condition runs, so a variable the condition declares is visible in both
    // branches and gone afterwards.
    std::size_t mark = vars_.size();
    Val val = evalPipeline(dot, b.Pipe);
    Flow f = Flow::Normal;
    if (truth(val)) {
      // Only the main branch of a with gets the new dot; its else branch keeps the old one.
      f = walk(b.Type == NodeType::With ? val : dot, *b.List);
    } else if (b.ElseList) {
      f = walk(dot, *b.ElseList);
    }
    pop(mark);
    return f;
  }

  // One pass of a range body; false when the body broke out of the loop.
  bool oneIteration(const BranchNode& r, std::size_t mark, const Val& elem, const Val* index) {
    // For a range declaring $i, $e, evalPipeline pushed $i and then $e, so the element belongs at
    // position 1 from the top and the index at position 2. With a single declared variable, it
    // receives the element.
    std::size_t decls = r.Pipe->Decl.size();
    if (decls > 0) setTopVar(1, elem);
    if (decls > 1 && index != nullptr) setTopVar(2, *index);
    Flow f = walk(elem, *r.List);
    // Removes what the body declared but keeps the loop variables below mark, so the next pass can
    // overwrite them in the same slots.
    pop(mark);
    return f != Flow::Break;
  }

  [[gnu::noinline]] void walkRange(const Val& dot, const BranchNode& r) {
    node_ = &r;
    // Two marks are needed: outer precedes the loop variables and is restored at the end, while
    // mark follows them and is restored after each pass.
    std::size_t outer = vars_.size();
    Val val = evalPipeline(dot, r.Pipe);
    std::size_t mark = vars_.size();
    bool wantIndex = r.Pipe->Decl.size() > 1;
    // Records whether there was anything to iterate, not whether a pass completed: a loop that
    // breaks in its first pass still skips the else branch.
    bool ranged = false;
    switch (val->kind()) {
      case Value::Kind::List: {
        const Value::List& l = val->asList();
        ranged = !l.empty();
        for (std::size_t i = 0; i < l.size(); i++) {
          Val index = wantIndex ? Val::of(Value(static_cast<int64_t>(i))) : Val();
          if (!oneIteration(r, mark, val.child(l[i]), &index)) break;
        }
        break;
      }
      case Value::Kind::Map: {
        const Value::Map& m = val->asMap();
        ranged = !m.empty();
        for (const auto& [k, e] : m) {
          Val key = wantIndex ? Val::of(Value(k)) : Val();
          if (!oneIteration(r, mark, val.child(e), &key)) break;
        }
        break;
      }
      case Value::Kind::AnyMap: {
        const Value::AnyMap& m = val->asAnyMap();
        ranged = !m.empty();
        for (const auto& [k, e] : m) {
          Val key = val.child(k);
          if (!oneIteration(r, mark, val.child(e), &key)) break;
        }
        break;
      }
      // Null counts as an empty collection, so the else branch runs instead of an error.
      case Value::Kind::Null:
        break;
      default: {
        std::string shown;
        appendV(shown, val, kMaxShown);
        fail(fmt::format("range can't iterate over {}", shown));
      }
    }
    if (!ranged && r.ElseList) walk(dot, *r.ElseList);
    pop(outer);
  }

  [[gnu::noinline]] void walkTemplate(const Val& dot, const TemplateNode& t) {
    node_ = &t;
    const Tree* tmpl = t_.lookup(t.Name);
    if (tmpl == nullptr) fail(fmt::format("template {} not defined", core::quote(t.Name)));
    // Tested before the argument is evaluated. With a limit of 1, the main template may call
    // another, but a call made from inside that one fails.
    if (depth_ >= opts_.Limits.MaxTemplateDepth) {
      fail(fmt::format("exceeded maximum template depth ({})", opts_.Limits.MaxTemplateDepth));
    }
    // Variables declared by the pipeline persist in the caller.
    Val newDot = evalPipeline(dot, t.Pipe);
    const Tree* savedTree = tree_;
    std::size_t savedBase = base_;
    tree_ = tmpl;
    // Set after the argument pipeline has run, so variables it declared stay with the caller and
    // are hidden from the called template, whose "$" becomes the first visible entry.
    base_ = vars_.size();
    depth_++;
    push("$", newDot);
    walk(newDot, *tmpl->Root);
    // Drops "$" and whatever the body left, then the caller's view is restored. A throw skips
    // this, which does no harm because a failure ends the whole run.
    pop(base_);
    depth_--;
    base_ = savedBase;
    tree_ = savedTree;
  }

  [[gnu::noinline]] void printValue(const Node& n, const Val& v) {
    node_ = &n;
    if (!v.valid()) {
      write("<no value>");
      return;
    }
    if (v->isString()) {
      write(v->asString());
      return;
    }
    std::string s;
    // Formatting gets only the room that is left: with a limit of 100 and 90 bytes written, the
    // value may take 10. This stops a huge value before it is built in full. The subtraction
    // relies on out_ being within the limit.
    if (!appendV(s, v, opts_.Limits.MaxOutput - out_.size())) {
      fail(fmt::format("output longer than {} bytes", opts_.Limits.MaxOutput));
    }
    write(s);
  }

  // --- Evaluating pipelines ---

  Val evalPipeline(const Val& dot, const PipeNode* pipe) {
    // A missing pipeline gives an invalid value, so a template called without an argument runs
    // with no data.
    if (pipe == nullptr) return Val();
    step();
    node_ = pipe;
    Val value;
    bool haveFinal = false;
    for (const auto& cmd : pipe->Cmds) {
      // Each command's result is passed to the next as its last argument. haveFinal separates the
      // first command, which receives nothing, from a later one that receives an invalid value.
      Val final = std::move(value);
      value = evalCommand(dot, *cmd, haveFinal ? &final : nullptr);
      value.clearIface();
      haveFinal = true;
    }
    // Variables are set after the commands have run, so in $x := $x the right side still reads the
    // outer $x. Every listed name gets the same value; walkRange later replaces them for each
    // pass.
    for (const auto& v : pipe->Decl) {
      if (pipe->IsAssign) {
        setVar(v->Ident[0], value);
      } else {
        push(v->Ident[0], value);
      }
    }
    return value;
  }

  void notAFunction(Args args, const Val* final) {
    // args includes the head itself, so one entry means no arguments were written.
    if (args.size() > 1 || final != nullptr) {
      fail(fmt::format("can't give argument to non-function {}", nodeString(*args[0])));
    }
  }

  Val evalCommand(const Val& dot, const CommandNode& cmd, const Val* final) {
    step();
    const Node& first = *cmd.Args[0];
    Args args(cmd.Args);
    // Heads that can take arguments or hold a pipeline are dispatched first. The rest are plain
    // values, for which any written or piped argument is an error.
    switch (first.Type) {
      case NodeType::Field:
        return evalFieldNode(dot, static_cast<const FieldNode&>(first), args, final);
      case NodeType::Chain:
        return evalChainNode(dot, static_cast<const ChainNode&>(first), args, final);
      case NodeType::Identifier:
        return evalFunction(dot, static_cast<const IdentifierNode&>(first), cmd, args, final);
      case NodeType::Pipe:
        notAFunction(args, final);
        return evalPipeline(dot, static_cast<const PipeNode*>(&first));
      case NodeType::Variable:
        return evalVariableNode(dot, static_cast<const VariableNode&>(first), args, final);
      default:
        break;
    }
    node_ = &first;
    notAFunction(args, final);
    switch (first.Type) {
      case NodeType::Bool:
        return Val::of(Value(static_cast<const BoolNode&>(first).Value));
      case NodeType::Dot:
        return dot;
      case NodeType::Nil:
        fail("nil is not a command");
      case NodeType::Number:
        return idealConstant(static_cast<const NumberNode&>(first));
      case NodeType::String:
        return Val::ref(*static_cast<const StringNode&>(first).Value, false);
      default:
        fail(fmt::format("can't evaluate command {}", core::quote(nodeString(first))));
    }
  }

  // A numeric constant with no type to guide it: a float when written like
  // one, else an int.
  Val idealConstant(const NumberNode& n) {
    node_ = &n;
    // The order decides the type. 1e3 is a float while 1000 is an int, and a rune such as 'e'
    // stays an integer although its text contains an exponent letter. A number that fits only an
    // unsigned integer is refused rather than wrapped.
    if (n.IsComplex) return Val::complex(n.Re, n.Im);
    bool rune = !n.Text.empty() && n.Text[0] == '\'';
    if (n.IsFloat && !isHexInt(n.Text) && !rune &&
        n.Text.find_first_of(".eEpP") != std::string_view::npos) {
      return Val::of(Value(n.F));
    }
    if (n.IsInt) return Val::of(Value(n.I));
    if (n.IsUint) fail(fmt::format("{} overflows int", n.Text));
    return Val();
  }

  Val evalFieldNode(const Val& dot, const FieldNode& field, Args args, const Val* final) {
    node_ = &field;
    return evalFieldChain(dot, dot, field.Ident, args, final);
  }

  Val evalChainNode(const Val& dot, const ChainNode& chain, Args args, const Val* final) {
    node_ = &chain;
    if (chain.Operand->Type == NodeType::Nil) {
      fail(fmt::format("indirection through explicit nil in {}", nodeString(chain)));
    }
    Val pipe = evalUntyped(dot, *chain.Operand);
    return evalFieldChain(dot, pipe, chain.Field, args, final);
  }

  Val evalVariableNode(const Val& dot, const VariableNode& v, Args args, const Val* final) {
    node_ = &v;
    Val value = varValue(v.Ident[0]);
    if (v.Ident.size() == 1) {
      notAFunction(args, final);
      return value;
    }
    // Ident[0] names the variable and the rest are keys: $x.a.b looks up a in $x and then b in the
    // result.
    return evalFieldChain(dot, value, std::span(v.Ident).subspan(1), args, final);
  }

  // Resolves the names left to right, each in the result of the one before. Only the last receives
  // the arguments, so for .a.b.c they go to c. ident must not be empty.
  Val evalFieldChain(const Val& dot, Val receiver, std::span<const std::string_view> ident,
                     Args args, const Val* final) {
    for (std::size_t i = 0; i + 1 < ident.size(); i++) {
      receiver = evalField(dot, ident[i], {}, nullptr, receiver);
    }
    return evalField(dot, ident.back(), args, final, receiver);
  }

  Val evalField(const Val&, std::string_view name, Args args, const Val* final,
                const Val& receiver) {
    // An invalid value, a null and a map lacking the key fail with different messages, and none of
    // them yields an empty result.
    if (!receiver.valid()) fail(fmt::format("nil data; no entry for key {}", core::quote(name)));
    if (receiver.isNil()) {
      fail(fmt::format("nil pointer evaluating {}.{}", receiver.staticTypeName(), name));
    }
    const Value& r = receiver.get();
    if (r.isMap() || r.isAnyMap()) {
      if (args.size() > 1 || final != nullptr) {
        fail(fmt::format("{} is not a method but has arguments", name));
      }
      if (const Value* e = mapEntry(r, name)) return receiver.child(*e);
      fail(fmt::format("map has no entry for key {}", core::quote(name)));
    }
    fail(fmt::format("can't evaluate field {} in type {}", name, receiver.staticTypeName()));
  }

  static const Value* mapEntry(const Value& m, std::string_view name) {
    if (m.isMap()) return m.find(name);
    // Keys here can be of any kind, so the entries are scanned one by one and those with a
    // non-text key are skipped.
    for (const auto& [k, e] : m.asAnyMap()) {
      if (k.isString() && k.asString() == name) return &e;
    }
    return nullptr;
  }

  // A chain's head: a parenthesized pipeline or a function called without arguments.
  Val evalUntyped(const Val& dot, const Node& n) {
    node_ = &n;
    if (n.Type == NodeType::Pipe) return evalPipeline(dot, static_cast<const PipeNode*>(&n));
    if (n.Type == NodeType::Identifier) {
      const auto& id = static_cast<const IdentifierNode&>(n);
      return evalFunction(dot, id, id, {}, nullptr);
    }
    fail(fmt::format("can't handle {} as the start of a field chain", nodeString(n)));
  }

  Val evalFunction(const Val& dot, const IdentifierNode& id, const Node& cmd, Args args,
                   const Val* final) {
    node_ = &id;
    if (id.Fn == nullptr) fail(fmt::format("{} is not a defined function", core::quote(id.Ident)));
    return evalCall(dot, *id.Fn, cmd, id.Ident, args, final);
  }

  Val evalCall(const Val& dot, const FuncDef& fn, const Node& node, std::string_view name,
               Args args, const Val* final) {
    // args[0] is the function name and is skipped. A piped value counts as an argument: .v |
    // default "x" has one written plus one piped, which matches the two parameters. The count is
    // checked before any argument is evaluated.
    Args argNodes = args.empty() ? args : args.subspan(1);
    std::size_t numIn = argNodes.size() + (final != nullptr ? 1 : 0);
    std::size_t numFixed = argNodes.size();
    if (fn.Variadic) {
      // The last parameter of a variadic function may repeat or be absent: with NumIn 3, two
      // arguments are enough.
      numFixed = fn.NumIn - 1u;
      if (numIn < numFixed) {
        fail(fmt::format("wrong number of args for {}: want at least {} got {}", name, fn.NumIn - 1,
                         argNodes.size()));
      }
    } else if (numIn != fn.NumIn) {
      fail(fmt::format("wrong number of args for {}: want {} got {}", name, fn.NumIn, numIn));
    }
    // Must come before the loops below, which evaluate every argument.
    if (fn.Lazy != FuncDef::Lazy::None) return evalAndOr(dot, fn, argNodes, final);
    std::vector<Val> argv;
    argv.reserve(numIn);
    std::size_t i = 0;
    for (; i < numFixed && i < argNodes.size(); i++) {
      argv.push_back(evalArg(dot, fn.In[i], *argNodes[i]));
    }
    for (; i < argNodes.size(); i++) {
      argv.push_back(evalArg(dot, fn.In[fn.NumIn - 1], *argNodes[i]));
    }
    if (final != nullptr) {
      Param t = fn.In[fn.NumIn - 1];
      // A piped value can land in a fixed slot of a variadic function. With NumIn 3 and one
      // written argument, numIn is 2 and numFixed is 2, so the value is checked against In[1]
      // rather than the repeated type.
      if (fn.Variadic && numIn - 1 < numFixed) t = fn.In[numIn - 1];
      argv.push_back(validateType(*final, t));
    }
    try {
      return fn.Impl(call_, argv);
    } catch (CallError& e) {
      // Evaluating the arguments moved node_, so it is set back to the call for the message to
      // point there. The arguments were evaluated outside this try, so their own failures keep
      // their positions.
      node_ = &node;
      throw ExecFailure{core::wrap(e.Err, prefix() + fmt::format("error calling {}", name))};
    }
  }

  // and/or stop at the first operand that decides the result and return it.
  Val evalAndOr(const Val& dot, const FuncDef& fn, Args argNodes, const Val* final) {
    bool isOr = fn.Lazy == FuncDef::Lazy::Or;
    Val v;
    for (const NodePtr& a : argNodes) {
      v = evalArg(dot, Param::Any, *a);
      // For or 0 "a" "b", 0 is false and the loop goes on, then "a" is true and is returned
      // without evaluating "b". If nothing decides, the last operand is the result.
      if (truth(v) == isOr) return v;
    }
    // The piped value was already computed and stands as the last operand, so it is the result
    // when no written one decided.
    if (final != nullptr) v = *final;
    return v;
  }

  Val evalArg(const Val& dot, Param param, const Node& n) {
    node_ = &n;
    switch (n.Type) {
      case NodeType::Dot:
        return validateType(dot, param);
      case NodeType::Nil:
        if (param == Param::Any) return Val();
        fail("cannot assign nil to string");
      case NodeType::Field:
        return validateType(evalFieldNode(dot, static_cast<const FieldNode&>(n), {}, nullptr),
                            param);
      case NodeType::Variable:
        return validateType(evalVariableNode(dot, static_cast<const VariableNode&>(n), {}, nullptr),
                            param);
      case NodeType::Pipe:
        return validateType(evalPipeline(dot, static_cast<const PipeNode*>(&n)), param);
      case NodeType::Identifier: {
        // A function name used as an argument is called with no arguments, and its result is
        // passed on.
        const auto& id = static_cast<const IdentifierNode&>(n);
        return validateType(evalFunction(dot, id, id, {}, nullptr), param);
      }
      case NodeType::Chain:
        return validateType(evalChainNode(dot, static_cast<const ChainNode&>(n), {}, nullptr),
                            param);
      default:
        break;
    }
    // Only literals reach this point. A string parameter accepts a string literal and does not
    // convert a number or boolean.
    if (param == Param::String) {
      if (n.Type == NodeType::String)
        return Val::ref(*static_cast<const StringNode&>(n).Value, false);
      fail(fmt::format("expected string; found {}", nodeString(n)));
    }
    switch (n.Type) {
      case NodeType::Bool:
        return Val::of(Value(static_cast<const BoolNode&>(n).Value));
      case NodeType::Number:
        return idealConstant(static_cast<const NumberNode&>(n));
      case NodeType::String:
        return Val::ref(*static_cast<const StringNode&>(n).Value, false);
      default:
        fail(fmt::format("can't handle assignment of {} to empty interface argument",
                         nodeString(n)));
    }
  }

  Val validateType(const Val& v, Param param) {
    // Any accepts even an invalid or null value, so functions with such parameters must handle
    // both themselves.
    if (param == Param::Any) return v;
    if (!v.valid()) fail("invalid value; expected string");
    if (v->isString()) return v.unwrapped();
    fail(fmt::format("wrong type for value; expected string; got {}",
                     v.isNil() ? v.staticTypeName() : v.typeName()));
  }

  // Borrowed from execute's caller, like out_ and opts_, and must outlive this object.
  const Template& t_;
  std::string& out_;
  const ExecOptions& opts_;
  void* stackBase_;
  CallContext call_;
  const Tree* tree_ = nullptr;
  // The node being worked on, used by prefix. Evaluating a nested part moves it, so methods that
  // may fail later set it again.
  const Node* node_ = nullptr;
  std::vector<Var> vars_;
  // Index in vars_ of the running template's "$"; entries below it belong to callers.
  std::size_t base_ = 0;
  int depth_ = 0;
  uint64_t steps_ = 0;
};

}  // namespace

// Appends to out and does not undo it on failure, so a caller that wants all or nothing must
// discard the text itself, as Engine::Render does. Only ExecFailure is caught here; other
// exceptions pass through.
core::Status execute(const Template& t, const Val& data, std::string& out,
                     const ExecOptions& opts) {
  try {
    State s(t, out, opts);
    s.run(data);
  } catch (ExecFailure& f) {
    return std::move(f.Err);
  }
  return core::ok();
}

}  // namespace vessin::tmpl
