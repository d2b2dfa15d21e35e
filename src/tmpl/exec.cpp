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

struct ExecFailure {
  core::Error err;
};

enum class Flow { Normal, Break, Continue };

struct Var {
  std::string_view name;
  Val value;
};

bool isHexInt(std::string_view s) {
  return s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') &&
         s.find_first_of("pP") == std::string_view::npos;
}

class State {
 public:
  State(const Template& t, std::string& out, const ExecOptions& opts)
      : t_(t), out_(out), opts_(opts), stackBase_(__builtin_frame_address(0)) {
    call_.user = opts.user;
    call_.maxText = opts.limits.maxOutput;
  }

  void run(const Val& data) {
    tree_ = t_.lookup(t_.parseName);
    if (tree_ == nullptr || !tree_->root) {
      fail(fmt::format("{} is an incomplete or empty template", core::quote(t_.parseName)));
    }
    vars_.push_back(Var{"$", data});
    walk(data, *tree_->root);
  }

 private:
  // --- Errors and bounds ---

  [[noreturn]] void fail(std::string msg) const { throw ExecFailure{core::Error(prefix() + msg)}; }

  std::string prefix() const {
    if (node_ == nullptr) return fmt::format("template: {}: ", t_.parseName);
    std::string_view before = t_.text.substr(0, static_cast<std::size_t>(node_->pos));
    std::size_t nl = before.rfind('\n');
    std::size_t col = nl == std::string_view::npos ? before.size() : before.size() - nl - 1;
    int line = 1 + static_cast<int>(std::count(before.begin(), before.end(), '\n'));
    return fmt::format("template: {}:{}:{}: executing {} at <{}>: ", t_.parseName, line, col,
                       core::quote(tree_ != nullptr ? tree_->name : t_.parseName),
                       nodeString(*node_));
  }

  // Counts work and watches the stack and the caller's context.
  [[gnu::noinline]] void step() {
    if (++steps_ > opts_.limits.maxSteps) {
      fail(fmt::format("execution exceeded {} steps", opts_.limits.maxSteps));
    }
    auto* here = static_cast<char*>(__builtin_frame_address(0));
    auto* base = static_cast<char*>(stackBase_);
    std::size_t used =
        base > here ? static_cast<std::size_t>(base - here) : static_cast<std::size_t>(here - base);
    if (used > opts_.limits.maxStack) fail("template nesting too deep");
    if ((steps_ & 1023) == 0 && opts_.ctx != nullptr) {
      if (std::optional<core::Error> e = opts_.ctx->err()) {
        throw ExecFailure{core::wrap(*e, prefix() + "interrupted")};
      }
    }
  }

  void write(std::string_view s) {
    if (out_.size() + s.size() > opts_.limits.maxOutput) {
      fail(fmt::format("output longer than {} bytes", opts_.limits.maxOutput));
    }
    out_ += s;
  }

  // --- Variables ---

  void push(std::string_view name, Val v) { vars_.push_back(Var{name, std::move(v)}); }
  void pop(std::size_t mark) { vars_.resize(mark); }
  void setTopVar(std::size_t n, Val v) { vars_[vars_.size() - n].value = std::move(v); }

  Var* findVar(std::string_view name) {
    for (std::size_t i = vars_.size(); i > base_; i--) {
      if (vars_[i - 1].name == name) return &vars_[i - 1];
    }
    return nullptr;
  }

  Val varValue(std::string_view name) {
    Var* v = findVar(name);
    if (v == nullptr) fail(fmt::format("undefined variable: {}", name));
    return v->value;
  }

  void setVar(std::string_view name, Val value) {
    Var* v = findVar(name);
    if (v == nullptr) fail(fmt::format("undefined variable: {}", name));
    v->value = std::move(value);
  }

  // --- Walking the tree ---

  // Kept small: every nesting level of the template costs one frame of walk
  // plus one of the helper it dispatches to.
  Flow walk(const Val& dot, const Node& node) {
    step();
    node_ = &node;
    switch (node.type) {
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
        write(static_cast<const TextNode&>(node).text);
        return Flow::Normal;
      default:
        fail(fmt::format("unknown node: {}", nodeString(node)));
    }
  }

  [[gnu::noinline]] void walkAction(const Val& dot, const ActionNode& a) {
    Val val = evalPipeline(dot, a.pipe);
    if (a.pipe->decl.empty()) printValue(a, val);
  }

  [[gnu::noinline]] Flow walkList(const Val& dot, const ListNode& l) {
    for (const NodePtr& c : l.nodes) {
      Flow f = walk(dot, *c);
      if (f != Flow::Normal) return f;
    }
    return Flow::Normal;
  }

  [[gnu::noinline]] Flow walkIfOrWith(const Val& dot, const BranchNode& b) {
    std::size_t mark = vars_.size();
    Val val = evalPipeline(dot, b.pipe);
    Flow f = Flow::Normal;
    if (truth(val)) {
      f = walk(b.type == NodeType::With ? val : dot, *b.list);
    } else if (b.elseList) {
      f = walk(dot, *b.elseList);
    }
    pop(mark);
    return f;
  }

  // One pass of a range body; false when the body broke out of the loop.
  bool oneIteration(const BranchNode& r, std::size_t mark, const Val& elem, const Val* index) {
    std::size_t decls = r.pipe->decl.size();
    if (decls > 0) setTopVar(1, elem);
    if (decls > 1 && index != nullptr) setTopVar(2, *index);
    Flow f = walk(elem, *r.list);
    pop(mark);
    return f != Flow::Break;
  }

  [[gnu::noinline]] void walkRange(const Val& dot, const BranchNode& r) {
    node_ = &r;
    std::size_t outer = vars_.size();
    Val val = evalPipeline(dot, r.pipe);
    std::size_t mark = vars_.size();
    bool wantIndex = r.pipe->decl.size() > 1;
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
      case Value::Kind::Null:
        break;
      default: {
        std::string shown;
        appendV(shown, val, kMaxShown);
        fail(fmt::format("range can't iterate over {}", shown));
      }
    }
    if (!ranged && r.elseList) walk(dot, *r.elseList);
    pop(outer);
  }

  [[gnu::noinline]] void walkTemplate(const Val& dot, const TemplateNode& t) {
    node_ = &t;
    const Tree* tmpl = t_.lookup(t.name);
    if (tmpl == nullptr) fail(fmt::format("template {} not defined", core::quote(t.name)));
    if (depth_ >= opts_.limits.maxTemplateDepth) {
      fail(fmt::format("exceeded maximum template depth ({})", opts_.limits.maxTemplateDepth));
    }
    // Variables declared by the pipeline persist in the caller.
    Val newDot = evalPipeline(dot, t.pipe);
    const Tree* savedTree = tree_;
    std::size_t savedBase = base_;
    tree_ = tmpl;
    base_ = vars_.size();
    depth_++;
    push("$", newDot);
    walk(newDot, *tmpl->root);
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
    if (!appendV(s, v, opts_.limits.maxOutput - out_.size())) {
      fail(fmt::format("output longer than {} bytes", opts_.limits.maxOutput));
    }
    write(s);
  }

  // --- Evaluating pipelines ---

  Val evalPipeline(const Val& dot, const PipeNode* pipe) {
    if (pipe == nullptr) return Val();
    step();
    node_ = pipe;
    Val value;
    bool haveFinal = false;
    for (const auto& cmd : pipe->cmds) {
      Val final = std::move(value);
      value = evalCommand(dot, *cmd, haveFinal ? &final : nullptr);
      value.clearIface();
      haveFinal = true;
    }
    for (const auto& v : pipe->decl) {
      if (pipe->isAssign) {
        setVar(v->ident[0], value);
      } else {
        push(v->ident[0], value);
      }
    }
    return value;
  }

  void notAFunction(Args args, const Val* final) {
    if (args.size() > 1 || final != nullptr) {
      fail(fmt::format("can't give argument to non-function {}", nodeString(*args[0])));
    }
  }

  Val evalCommand(const Val& dot, const CommandNode& cmd, const Val* final) {
    step();
    const Node& first = *cmd.args[0];
    Args args(cmd.args);
    switch (first.type) {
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
    switch (first.type) {
      case NodeType::Bool:
        return Val::of(Value(static_cast<const BoolNode&>(first).value));
      case NodeType::Dot:
        return dot;
      case NodeType::Nil:
        fail("nil is not a command");
      case NodeType::Number:
        return idealConstant(static_cast<const NumberNode&>(first));
      case NodeType::String:
        return Val::ref(*static_cast<const StringNode&>(first).value, false);
      default:
        fail(fmt::format("can't evaluate command {}", core::quote(nodeString(first))));
    }
  }

  // A numeric constant with no type to guide it: a float when written like
  // one, else an int.
  Val idealConstant(const NumberNode& n) {
    node_ = &n;
    if (n.isComplex) return Val::complex(n.re, n.im);
    bool rune = !n.text.empty() && n.text[0] == '\'';
    if (n.isFloat && !isHexInt(n.text) && !rune &&
        n.text.find_first_of(".eEpP") != std::string_view::npos) {
      return Val::of(Value(n.f));
    }
    if (n.isInt) return Val::of(Value(n.i));
    if (n.isUint) fail(fmt::format("{} overflows int", n.text));
    return Val();
  }

  Val evalFieldNode(const Val& dot, const FieldNode& field, Args args, const Val* final) {
    node_ = &field;
    return evalFieldChain(dot, dot, field.ident, args, final);
  }

  Val evalChainNode(const Val& dot, const ChainNode& chain, Args args, const Val* final) {
    node_ = &chain;
    if (chain.node->type == NodeType::Nil) {
      fail(fmt::format("indirection through explicit nil in {}", nodeString(chain)));
    }
    Val pipe = evalUntyped(dot, *chain.node);
    return evalFieldChain(dot, pipe, chain.field, args, final);
  }

  Val evalVariableNode(const Val& dot, const VariableNode& v, Args args, const Val* final) {
    node_ = &v;
    Val value = varValue(v.ident[0]);
    if (v.ident.size() == 1) {
      notAFunction(args, final);
      return value;
    }
    return evalFieldChain(dot, value, std::span(v.ident).subspan(1), args, final);
  }

  Val evalFieldChain(const Val& dot, Val receiver, std::span<const std::string_view> ident,
                     Args args, const Val* final) {
    for (std::size_t i = 0; i + 1 < ident.size(); i++) {
      receiver = evalField(dot, ident[i], {}, nullptr, receiver);
    }
    return evalField(dot, ident.back(), args, final, receiver);
  }

  Val evalField(const Val&, std::string_view name, Args args, const Val* final,
                const Val& receiver) {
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
    for (const auto& [k, e] : m.asAnyMap()) {
      if (k.isString() && k.asString() == name) return &e;
    }
    return nullptr;
  }

  // A chain's head: a parenthesized pipeline or a function called without arguments.
  Val evalUntyped(const Val& dot, const Node& n) {
    node_ = &n;
    if (n.type == NodeType::Pipe) return evalPipeline(dot, static_cast<const PipeNode*>(&n));
    if (n.type == NodeType::Identifier) {
      const auto& id = static_cast<const IdentifierNode&>(n);
      return evalFunction(dot, id, id, {}, nullptr);
    }
    fail(fmt::format("can't handle {} as the start of a field chain", nodeString(n)));
  }

  Val evalFunction(const Val& dot, const IdentifierNode& id, const Node& cmd, Args args,
                   const Val* final) {
    node_ = &id;
    if (id.fn == nullptr) fail(fmt::format("{} is not a defined function", core::quote(id.ident)));
    return evalCall(dot, *id.fn, cmd, id.ident, args, final);
  }

  Val evalCall(const Val& dot, const FuncDef& fn, const Node& node, std::string_view name,
               Args args, const Val* final) {
    Args argNodes = args.empty() ? args : args.subspan(1);
    std::size_t numIn = argNodes.size() + (final != nullptr ? 1 : 0);
    std::size_t numFixed = argNodes.size();
    if (fn.variadic) {
      numFixed = fn.numIn - 1u;
      if (numIn < numFixed) {
        fail(fmt::format("wrong number of args for {}: want at least {} got {}", name, fn.numIn - 1,
                         argNodes.size()));
      }
    } else if (numIn != fn.numIn) {
      fail(fmt::format("wrong number of args for {}: want {} got {}", name, fn.numIn, numIn));
    }
    if (fn.lazy != FuncDef::Lazy::None) return evalAndOr(dot, fn, argNodes, final);
    std::vector<Val> argv;
    argv.reserve(numIn);
    std::size_t i = 0;
    for (; i < numFixed && i < argNodes.size(); i++) {
      argv.push_back(evalArg(dot, fn.in[i], *argNodes[i]));
    }
    for (; i < argNodes.size(); i++) {
      argv.push_back(evalArg(dot, fn.in[fn.numIn - 1], *argNodes[i]));
    }
    if (final != nullptr) {
      Param t = fn.in[fn.numIn - 1];
      if (fn.variadic && numIn - 1 < numFixed) t = fn.in[numIn - 1];
      argv.push_back(validateType(*final, t));
    }
    try {
      return fn.impl(call_, argv);
    } catch (CallError& e) {
      node_ = &node;
      throw ExecFailure{core::wrap(e.err, prefix() + fmt::format("error calling {}", name))};
    }
  }

  // and/or stop at the first operand that decides the result and return it.
  Val evalAndOr(const Val& dot, const FuncDef& fn, Args argNodes, const Val* final) {
    bool isOr = fn.lazy == FuncDef::Lazy::Or;
    Val v;
    for (const NodePtr& a : argNodes) {
      v = evalArg(dot, Param::Any, *a);
      if (truth(v) == isOr) return v;
    }
    if (final != nullptr) v = *final;
    return v;
  }

  Val evalArg(const Val& dot, Param param, const Node& n) {
    node_ = &n;
    switch (n.type) {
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
        const auto& id = static_cast<const IdentifierNode&>(n);
        return validateType(evalFunction(dot, id, id, {}, nullptr), param);
      }
      case NodeType::Chain:
        return validateType(evalChainNode(dot, static_cast<const ChainNode&>(n), {}, nullptr),
                            param);
      default:
        break;
    }
    if (param == Param::String) {
      if (n.type == NodeType::String)
        return Val::ref(*static_cast<const StringNode&>(n).value, false);
      fail(fmt::format("expected string; found {}", nodeString(n)));
    }
    switch (n.type) {
      case NodeType::Bool:
        return Val::of(Value(static_cast<const BoolNode&>(n).value));
      case NodeType::Number:
        return idealConstant(static_cast<const NumberNode&>(n));
      case NodeType::String:
        return Val::ref(*static_cast<const StringNode&>(n).value, false);
      default:
        fail(fmt::format("can't handle assignment of {} to empty interface argument",
                         nodeString(n)));
    }
  }

  Val validateType(const Val& v, Param param) {
    if (param == Param::Any) return v;
    if (!v.valid()) fail("invalid value; expected string");
    if (v->isString()) return v.unwrapped();
    fail(fmt::format("wrong type for value; expected string; got {}",
                     v.isNil() ? v.staticTypeName() : v.typeName()));
  }

  const Template& t_;
  std::string& out_;
  const ExecOptions& opts_;
  void* stackBase_;
  CallContext call_;
  const Tree* tree_ = nullptr;
  const Node* node_ = nullptr;
  std::vector<Var> vars_;
  std::size_t base_ = 0;
  int depth_ = 0;
  uint64_t steps_ = 0;
};

}  // namespace

core::Status execute(const Template& t, const Val& data, std::string& out,
                     const ExecOptions& opts) {
  try {
    State s(t, out, opts);
    s.run(data);
  } catch (ExecFailure& f) {
    return std::move(f.err);
  }
  return core::ok();
}

}  // namespace vessin::tmpl
