#include "support/fuzz_support.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/fsys.hpp"
#include "core/path.hpp"

namespace vessin::fuzz {

// In memory where the system offers it: rewriting a file on a disk on every
// input makes the filesystem write it back, which slows runs more than tenfold.
static std::string scratchPath() {
  const char* dir = std::getenv("TMPDIR");
  std::string base = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
  if (::access("/dev/shm", W_OK | X_OK) == 0) base = "/dev/shm";
  return core::path::join({base, "vessin-fuzz-" + std::to_string(::getpid())});
}

const std::string& writeScratch(std::string_view bytes) {
  static const std::string path = [] {
    std::string p = scratchPath();
    // One file per process, removed when the fuzzer exits normally.
    std::atexit([] { ::unlink(scratchPath().c_str()); });
    return p;
  }();
  if (auto st = core::fsys::writeFile(path, bytes, 0600); !st)
    fail("cannot write scratch file", st.error().message());
  return path;
}

void fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "fuzz property broken: %.*s\n%.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace vessin::fuzz
