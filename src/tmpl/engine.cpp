/*
 * Runs a template against an engine's variables and supplies the extra functions templates can
 * call. Render and CheckSyntax parse with one function table, so a name that passes the check is
 * also known when rendering. Render hands the engine to the executor as an opaque pointer, and
 * functions that need secrets or system facts read it back from their call context. A function
 * reports failure by throwing, which the executor turns into an error that names the call.
 */
#include "tmpl/engine.hpp"

#include <cstdlib>

#include "core/format.hpp"
#include "tmpl/check.hpp"
#include "tmpl/exec.hpp"
#include "tmpl/funcs.hpp"
#include "tmpl/parse.hpp"

namespace vessin::tmpl {

namespace {

using core::Value;

[[noreturn]] void fail(core::Error e) {
  throw CallError{std::move(e)};
}

// Valid because Render stores its own this pointer in ExecOptions::User; CheckSyntax runs no
// function, so it needs no engine.
const Engine& engineOf(const CallContext& c) {
  return *static_cast<const Engine*>(c.User);
}

Val text(std::string s) {
  return Val::of(Value(std::move(s)));
}

// An absent key and a non-text value both read as empty, so fnResolve's emptiness checks cover
// both cases.
std::string textEntry(const Value& m, std::string_view key) {
  const Value* v = m.find(key);
  return v != nullptr && v->isString() ? v->asString() : std::string();
}

std::string fetchSecret(const Engine& e, const std::string& provider, const std::string& ref,
                        const std::string& account) {
  // Set before any lookup, so a cache hit and a failed fetch both count as using a secret.
  if (e.UsedSecret != nullptr) *e.UsedSecret = true;
  if (e.Cache != nullptr) {
    if (std::optional<std::string> v = e.Cache->Get(provider, ref, account)) return *v;
  }
  const secret::SecretStore* store = nullptr;
  if (e.Secrets != nullptr) {
    auto it = e.Secrets->find(provider);
    if (it != e.Secrets->end()) store = it->second.get();
  }
  if (store == nullptr) {
    fail(core::errorf("resolve: unknown secret provider {}", core::quote(provider)));
  }
  // A failure is thrown before the cache is written, so a later call for the same secret asks the
  // store again.
  core::Result<std::string> v = store->Get(e.Ctx, ref, secret::Options{account});
  if (!v) fail(v.error());
  if (e.Cache != nullptr) e.Cache->Set(provider, ref, account, *v);
  return std::move(*v);
}

// A text as it is, or the secret a {secret: {provider, ref, account}} map names.
Val fnResolve(const CallContext& c, std::vector<Val>& args) {
  const Val& v = args[0];
  if (v->isString()) return v.unwrapped();
  if (!v->isMap()) {
    fail(core::errorf("resolve: expected string or map, got {}", v.typeName()));
  }
  const Value* sec = v->find("secret");
  if (sec == nullptr) {
    std::vector<std::string> keys;
    for (const auto& entry : v->asMap())
      keys.push_back(entry.first);
    fail(core::errorf("resolve: map value must have a \"secret\" key (got keys {})",
                      core::formatList(keys)));
  }
  if (!sec->isMap())
    fail(core::errorf("resolve: \"secret\" must be a map, got {}", sec->typeName()));
  std::string provider = textEntry(*sec, "provider");
  if (provider.empty()) fail(core::Error("resolve: secret.provider is required"));
  std::string ref = textEntry(*sec, "ref");
  if (ref.empty()) fail(core::Error("resolve: secret.ref is required"));
  return text(fetchSecret(engineOf(c), provider, ref, textEntry(*sec, "account")));
}

Val fnEnv(const CallContext&, std::vector<Val>& args) {
  const char* v = std::getenv(args[0]->asString().c_str());
  return text(v != nullptr ? v : "");
}

Val fnOsFamily(const CallContext& c, std::vector<Val>&) {
  return text(engineOf(c).OS.Family);
}

Val fnArch(const CallContext& c, std::vector<Val>&) {
  return text(engineOf(c).OS.Arch);
}

Val fnCodename(const CallContext& c, std::vector<Val>&) {
  return text(engineOf(c).OS.Codename);
}

// value unless it is null or the empty text; zero, false and empty lists or maps are values.
Val fnDefault(const CallContext&, std::vector<Val>& args) {
  // The fallback comes first so that a piped value lands last: {{.v | default "x"}} gives args[0]
  // = "x" and args[1] = .v. An empty .v yields "x", while 0 stays 0.
  const Val& value = args[1];
  bool empty = value.isNil() || (value->isString() && value->asString().empty());
  return (empty ? args[0] : value).asIface();
}

constexpr Param A = Param::Any;
constexpr Param S = Param::String;

// Each row holds the name, parameter count, parameter types, variadic flag and implementation.
// Type slots beyond the count are filler: "env" takes one string and its second slot goes unused.
const FuncDef kProgramFuncs[] = {
    {"resolve", 1, {A, A}, false, fnResolve},   {"env", 1, {S, A}, false, fnEnv},
    {"osFamily", 0, {A, A}, false, fnOsFamily}, {"arch", 0, {A, A}, false, fnArch},
    {"codename", 0, {A, A}, false, fnCodename}, {"default", 2, {A, A}, false, fnDefault},
};

}  // namespace

core::Status CheckSyntax(const std::string& name, std::string_view text) {
  core::Result<std::unique_ptr<Template>> t = parse(name, text, kProgramFuncs);
  if (!t) return core::wrapf(t.error(), "parse {}", name);
  return core::ok();
}

core::Result<std::string> Engine::Render(const std::string& name, std::string_view text,
                                         const core::Value::Map* data) const {
  core::Result<std::unique_ptr<Template>> t = parse(name, text, kProgramFuncs);
  if (!t) return core::wrapf(t.error(), "parse {}", name);
  const Value root(core::Merge({&Vars, data}));
  ExecOptions opts;
  opts.User = this;
  opts.Ctx = &Ctx;
  opts.Limits = Limits;
  // Output is collected locally, so text written before a failure is dropped with it.
  std::string out;
  core::Status st = execute(**t, Val::ref(root, false), out, opts);
  if (!st) return core::wrapf(st.error(), "execute {}", name);
  return out;
}

}  // namespace vessin::tmpl
