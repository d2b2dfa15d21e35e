#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/context.hpp"
#include "core/result.hpp"
#include "tmpl/parse.hpp"
#include "tmpl/val.hpp"

namespace vessin::tmpl {

// Bounds on one execution, so that a hostile template fails instead of
// exhausting memory, the stack or time.
struct ExecLimits {
  std::size_t MaxOutput = std::size_t(64) << 20;  // bytes of output, and of any text value
  int MaxTemplateDepth = 1000;                    // nested {{template}} calls
  std::size_t MaxStack = std::size_t(2) << 20;    // stack bytes the execution may use
  uint64_t MaxSteps = 50'000'000;                 // evaluated nodes
};

struct ExecOptions {
  const void* User = nullptr;          // handed to the functions (CallContext::user)
  const core::Context* Ctx = nullptr;  // checked now and then; may be null
  ExecLimits Limits;
};

// Runs the main tree of t with data as dot and $, appending to out. Fails
// with "template: NAME:LINE:COL: executing \"TREE\" at <ACTION>: reason";
// errors of functions stay reachable as causes. On failure out holds the text
// written so far.
core::Status execute(const Template& t, const Val& data, std::string& out, const ExecOptions& opts);

}  // namespace vessin::tmpl
