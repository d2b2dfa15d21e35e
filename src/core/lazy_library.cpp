/*
 * Loads a library with dlopen at the first symbol lookup and resolves names in it with dlsym.
 */
#include "core/lazy_library.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace vessin::core {

namespace {

[[noreturn]] void installationFault(const char* soname, const char* what) {
  // std::_Exit need not flush stdio buffers, so output already printed is pushed out first.
  std::fflush(stdout);
  std::fprintf(stderr, "vessin: cannot use %s, which this command needs: %s\n", soname, what);
  std::_Exit(1);
}

}  // namespace

void* LazyLibrary::symbol(const char* name) {
  std::call_once(opened_, [this] {
    handle_ = dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) installationFault(soname_, dlerror());
  });
  void* address = dlsym(handle_, name);
  if (address == nullptr) installationFault(soname_, dlerror());
  return address;
}

}  // namespace vessin::core
