// Hashing, the main per-file cost of re-apply and status: SHA-256 of bytes
// in memory and of files through the streaming reader, at the typical
// config-file size and at the large end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "state/hash.hpp"

namespace {

void BM_HashBytes(benchmark::State& state) {
  std::string bytes(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state)
    benchmark::DoNotOptimize(vessin::state::HashBytes(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(bytes.size()) * state.iterations());
}
BENCHMARK(BM_HashBytes)->Arg(200)->Arg(4096)->Arg(64 * 1024);

void BM_HashFile(benchmark::State& state) {
  char path[] = "/tmp/vessin-bench-hash.XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) std::abort();
  close(fd);
  std::size_t size = static_cast<std::size_t>(state.range(0));
  std::ofstream(path) << std::string(size, 'y');
  for (auto _ : state) {
    auto h = vessin::state::HashFile(path);
    if (!h) state.SkipWithError("HashFile failed");
    benchmark::DoNotOptimize(h);
  }
  unlink(path);
  state.SetBytesProcessed(static_cast<int64_t>(size) * state.iterations());
}
BENCHMARK(BM_HashFile)->Arg(200)->Arg(4096)->Arg(64 * 1024);

}  // namespace
