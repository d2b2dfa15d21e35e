#pragma once

namespace vessin::cli {

// The whole program: signal watch, command execution, and the mapping of the
// outcome to an exit status (0 success, 1 failure, 130 cancelled) with one
// "vessin: …" line on standard error for failures.
int Main(int argc, const char* const* argv);

}  // namespace vessin::cli
