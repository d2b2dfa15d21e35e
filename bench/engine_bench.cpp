// Costs of an apply before any file is touched: decoding the application
// documents of a 200-application repository (in memory, and through the
// loader from disk), and building the dependency graph of 2,000 config
// nodes and cutting it into levels.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dag/graph.hpp"
#include "domain/application.hpp"
#include "domain/codec.hpp"
#include "domain/profile.hpp"
#include "engine/graph_build.hpp"
#include "loader/load.hpp"
#include "loader/repo.hpp"

namespace {

using vessin::domain::Application;

// Generates application YAML and times three stages over it: decoding it from memory, resolving it
// from a temporary repository, and turning decoded applications into a graph and its levels. The
// text depends only on the index and the item count, so runs are comparable. It is built before
// each timed loop starts, which keeps its cost out of the figures. A failing call inside a loop
// marks that benchmark as skipped with an error.
constexpr int kApps = 200;

std::string appName(int i) {
  return "app" + std::to_string(1000 + i);
}

// A typical application: packages, variables, a handler, a dependency on
// the previous application and twenty config items of mixed strategies.
std::string appYaml(int i, int items) {
  std::string y = "name: " + appName(i) + "\n";
  // Multiples of four start a new chain: app1001 to app1003 each depend on the one before, app1004
  // on nothing. Links only point backwards, so there is no cycle.
  if (i > 0 && i % 4 != 0) y += "depends_on: [" + appName(i - 1) + "]\n";
  y += "install:\n    apt:\n        packages: [pkg-" + std::to_string(i) + ", libpkg-" +
       std::to_string(i) + "]\n    brew:\n        packages: [pkg-" + std::to_string(i) + "]\n";
  y += "vars:\n    editor: vim\n    theme:\n        name: dark\n        size: 12\n"
       "    paths: [/usr/local/bin, ~/bin]\n";
  y += "configs:\n";
  static const char* const kStrategies[] = {"copy", "template", "symlink", "copy"};
  for (int c = 0; c < items; c++) {
    std::string f = "f" + std::to_string(c) + ".conf";
    // Strategy and suffix both follow c % 4 and must agree: c = 5 gives index 1, a template item
    // with source files/f5.conf.tmpl.
    y += std::string("    - strategy: ") + kStrategies[c % 4] + "\n      src: files/" + f +
         (c % 4 == 1 ? ".tmpl" : "") + "\n      dst: ~/.config/" + appName(i) + "/" + f + "\n";
    // With 20 items this picks c = 0, 5, 10 and 15. The name reload must match the handler
    // appended below.
    if (c % 5 == 0) y += "      mode: \"0600\"\n      notify: [reload]\n";
  }
  y += "handlers:\n    reload:\n        run: echo reloaded\n";
  return y;
}

std::vector<std::string> appDocs(int items) {
  std::vector<std::string> docs;
  for (int i = 0; i < kApps; i++)
    docs.push_back(appYaml(i, items));
  return docs;
}

void BM_DecodeApplications(benchmark::State& state) {
  std::vector<std::string> docs = appDocs(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (const auto& d : docs)
    bytes += d.size();
  for (auto _ : state) {
    for (const auto& d : docs) {
      // A new object per document keeps fields of the previous one from carrying over; its
      // construction and destruction are timed too.
      Application app;
      if (!vessin::domain::Decode(d, app)) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(app);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["docs"] = kApps;
}
// The argument is the number of config items per application, so 1,000 or 4,000 items over the 200
// documents.
BENCHMARK(BM_DecodeApplications)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond);

// A repository on disk: apps/<name>/app.yaml and one profile listing them all.
class RepoDir {
 public:
  explicit RepoDir(int items) {
    char tmpl[] = "/tmp/vessin-bench-repo.XXXXXX";
    // mkdtemp fills in the X characters in place, so tmpl has to be a writable array.
    root_ = mkdtemp(tmpl);
    for (int i = 0; i < kApps; i++)
      write("apps/" + appName(i) + "/app.yaml", appYaml(i, items));
    std::string profile = "applications:\n";
    for (int i = 0; i < kApps; i++)
      profile += "    - " + appName(i) + "\n";
    write("profiles/bench.yaml", profile);
  }
  ~RepoDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }

 private:
  void write(const std::string& rel, const std::string& text) {
    std::filesystem::path p = root_ + "/" + rel;
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before anything loads it.
    std::ofstream(p) << text;
  }
  std::string root_;
};

void BM_LoadRepository(benchmark::State& state) {
  RepoDir dir(20);
  vessin::domain::Profile profile;
  for (int i = 0; i < kApps; i++)
    profile.Applications.push_back(appName(i));
  for (auto _ : state) {
    // Built anew in each iteration, so nothing held in the Repo object carries over to the next
    // one.
    vessin::loader::Repo repo(dir.root());
    auto apps = vessin::loader::ResolveTransitive(repo, profile);
    // The profile already lists every dependency, so following them must add nothing: exactly 200
    // applications come back.
    if (!apps || apps->size() != static_cast<std::size_t>(kApps)) {
      state.SkipWithError("load failed");
      break;
    }
    benchmark::DoNotOptimize(apps);
  }
  state.counters["apps"] = kApps;
}
BENCHMARK(BM_LoadRepository)->Unit(benchmark::kMillisecond);

// 100 applications of 20 config items each (2,000 config nodes), three in
// four depending on the one before, so the graph has many levels.
std::vector<Application> graphApps() {
  std::vector<Application> apps;
  for (int i = 0; i < 100; i++) {
    Application app;
    if (!vessin::domain::Decode(appYaml(i, 20), app)) std::abort();
    // Dropping the packages leaves the graph without install work, which suits the
    // default-constructed managers passed to BuildGraph.
    app.Install = {};
    apps.push_back(std::move(app));
  }
  return apps;
}

void BM_BuildGraphAndLevels(benchmark::State& state) {
  std::vector<Application> apps = graphApps();
  vessin::engine::Managers managers;
  vessin::log::Logger logger;
  vessin::osinfo::OS os;
  std::size_t nodes = 0;
  for (auto _ : state) {
    auto g = vessin::engine::BuildGraph(apps, nullptr, managers, logger, os);
    if (!g) {
      state.SkipWithError("BuildGraph failed");
      break;
    }
    auto levels = g->TopoLevels();
    if (!levels) {
      state.SkipWithError("TopoLevels failed");
      break;
    }
    nodes = g->size();
    benchmark::DoNotOptimize(levels);
  }
  state.counters["nodes"] = static_cast<double>(nodes);
}
BENCHMARK(BM_BuildGraphAndLevels)->Unit(benchmark::kMillisecond);

}  // namespace
