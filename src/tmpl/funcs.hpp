#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "tmpl/val.hpp"

namespace vessin::tmpl {

// How an argument is checked before a call: any value, or text only.
enum class Param : uint8_t { Any, String };

// Thrown by a function implementation; execution reports it as
// "error calling NAME: <err>" with err kept as the cause.
struct CallError {
  core::Error Err;
};

// What a function implementation may use: the caller's own pointer (the
// engine for the program's functions) and the size limit for any text it makes.
struct CallContext {
  const void* User = nullptr;
  std::size_t MaxText = 0;
};

using FuncImpl = Val (*)(const CallContext& ctx, std::vector<Val>& args);

// One callable function: its parameters (the last one repeats when variadic)
// and its implementation. and/or evaluate their arguments lazily.
struct FuncDef {
  std::string_view Name;
  uint8_t NumIn = 0;
  Param In[2] = {Param::Any, Param::Any};
  bool Variadic = false;
  FuncImpl Impl = nullptr;
  enum class Lazy : uint8_t { None, And, Or } Lazy = Lazy::None;
};

// The language's built-in function by name, or null.
const FuncDef* findBuiltin(std::string_view name);

// The truth of a value as if/with/and/or/not see it: false for no value, nil,
// false, zero numbers and empty text, lists and maps; true otherwise.
bool truth(const Val& v);

}  // namespace vessin::tmpl
