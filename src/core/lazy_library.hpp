#pragma once

#include <mutex>

namespace vessin::core {

// A shared library opened on its first use. Commands that never download,
// clone or unpack would otherwise pay at every start for loading the network
// and archive libraries and the few dozen libraries they pull in.
//
// The modules that use such a library define its functions themselves, each
// forwarding to the real one (see VESSIN_FORWARD), so their code calls the
// library's own interface as usual.
class LazyLibrary {
 public:
  explicit LazyLibrary(const char* soname) : soname_(soname) {}

  // The address of the library's function `name`. A library that cannot be
  // loaded, or that lacks the function, is an installation fault: the process
  // ends with a message naming the library.
  void* symbol(const char* name);

 private:
  const char* soname_;
  std::once_flag opened_;
  void* handle_ = nullptr;
};

}  // namespace vessin::core

// Defines the C function `name` of `lib` as a call to the real one, looked up
// once. `params` is the parameter list as declared, `args` the names in it.
#define VESSIN_FORWARD(lib, ret, name, params, args)                                   \
  extern "C" ret name params {                                                         \
    static const auto real = reinterpret_cast<decltype(&::name)>((lib).symbol(#name)); \
    return real args;                                                                  \
  }
