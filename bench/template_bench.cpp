// Rendering cost of a typical configuration template: about 4 KiB of text
// with a few dozen actions (fields, conditionals, loops, printf, default,
// a cached secret), parsed afresh on every call as Render does.
#include <benchmark/benchmark.h>

#include "tmpl/engine.hpp"
#include "tmpl/exec.hpp"
#include "tmpl/parse.hpp"

namespace {

using vessin::core::Value;

// Times rendering and parsing of the same generated template text, so the two figures can be set
// against each other. templateText repeats this block and pads it with prose, while engine
// supplies the variables and the cached secret that the block refers to. A field or function added
// to the block therefore needs a matching entry in engine's Vars or, for parsing, possibly in the
// function table of BM_Parse4KiB. Template and engine are built before the timed loops.
const char kBlock[] = R"(# {{ .app.name }} configuration, generated for {{ osFamily }}/{{ arch }}
[user]
    name = {{ .git.name }}
    email = {{ .git.email }}
{{- if .git.signingkey }}
    signingkey = {{ .git.signingkey }}
{{- end }}
[core]
    editor = {{ .editor | default "vi" }}
    pager = {{ printf "%s -R" .pager }}
[credential]
    helper = {{ resolve .token }}
{{ range $i, $h := .hosts -}}
Host {{ $h.name }}
    HostName {{ $h.host }}
    Port {{ $h.port | default 22 }}
    User {{ $h.user | default $.default_user }}
    # entry {{ $i }} of {{ len $.hosts }}
{{ end -}}
{{ with .proxy }}proxy = {{ . }}{{ else }}# no proxy configured for this host{{ end }}
# Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod
# tempor incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam.
)";

// Holds no "{{", so padding adds bytes but no actions.
const char kProse[] =
    "# Sed ut perspiciatis unde omnis iste natus error sit voluptatem accusantium\n"
    "# doloremque laudantium, totam rem aperiam, eaque ipsa quae ab illo inventore\n";

// blocks copies of the configuration block, then prose up to 4 KiB.
std::string templateText(int blocks) {
  std::string t;
  for (int i = 0; i < blocks; i++)
    t += kBlock;
  // sizeof counts the closing NUL, hence the - 1. Prose is added only while the result stays
  // within 4096 bytes; blocks that already fill that space get none.
  while (t.size() + sizeof kProse - 1 <= 4096)
    t += kProse;
  return t;
}

Value host(const char* name, int port) {
  Value::Map m{{"name", Value(name)},
               {"host", Value(std::string(name) + ".example.org")},
               {"port", port ? Value(port) : Value()},
               {"user", Value()}};
  return Value(std::move(m));
}

// Counts opening delimiters in the source, so else and end count too, and a range body counts once
// however many hosts it runs over. One block has 23, giving 46 for two blocks and 115 for five.
std::size_t countActions(const std::string& text) {
  std::size_t n = 0;
  for (std::size_t at = text.find("{{"); at != std::string::npos; at = text.find("{{", at + 2))
    n++;
  return n;
}

vessin::tmpl::Engine engine(vessin::tmpl::SecretCache& cache) {
  vessin::tmpl::Engine e;
  e.OS = vessin::osinfo::OS{"debian", "12", "bookworm", "amd64"};
  // The engine keeps a pointer, so the cache must outlive it; BM_Render4KiB declares the cache
  // first for that reason.
  e.Cache = &cache;
  // Provider and reference must stay the same as in the secret map below, or resolve would ask for
  // an entry that was not stored.
  cache.Set("1password", "op://Private/git/token", "", "store");
  Value::Map secret{{"provider", Value("1password")}, {"ref", Value("op://Private/git/token")}};
  e.Vars = Value::Map{
      {"app", Value(Value::Map{{"name", Value("git")}})},
      {"git", Value(Value::Map{{"name", Value("Alice Example")},
                               {"email", Value("alice@example.org")},
                               {"signingkey", Value("ABCDEF0123456789")}})},
      {"editor", Value()},
      {"pager", Value("less")},
      {"token", Value(Value::Map{{"secret", Value(std::move(secret))}})},
      {"hosts", Value(Value::List{host("work", 2222), host("nas", 0), host("pi", 22)})},
      {"default_user", Value("alice")},
      {"proxy", Value("")},
  };
  return e;
}

// state.range(0) copies of the block: 2 make about forty actions, 5 about a hundred.
void BM_Render4KiB(benchmark::State& state) {
  vessin::tmpl::SecretCache cache;
  vessin::tmpl::Engine e = engine(cache);
  std::string text = templateText(static_cast<int>(state.range(0)));
  Value::Map data{{"DagIndex", Value(0)}};
  for (auto _ : state) {
    auto out = e.Render("bench.tmpl", text, &data);
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["template_bytes"] = static_cast<double>(text.size());
  state.counters["actions"] = static_cast<double>(countActions(text));
}
BENCHMARK(BM_Render4KiB)->Arg(2)->Arg(5);

void BM_Parse4KiB(benchmark::State& state) {
  std::string text = templateText(static_cast<int>(state.range(0)));
  // The numbers match the arguments used in the block: default takes 2 because the piped value is
  // added to the written one.
  const vessin::tmpl::FuncDef fns[] = {
      {"resolve", 1},
      {"osFamily", 0},
      {"arch", 0},
      {"default", 2},
  };
  for (auto _ : state) {
    auto t = vessin::tmpl::parse("bench.tmpl", text, fns);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_Parse4KiB)->Arg(2)->Arg(5);

}  // namespace
