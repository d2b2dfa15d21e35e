#pragma once

namespace vessin::cli {

// The exit statuses of the process when a command asks for others than the
// usual 0 for success and 1 for failure (diff: 1 for differences, 2 for
// errors). Set by the command on the main thread; read once at the end.
struct ExitCodes {
  int Success = 0;
  int Failure = 1;
};
ExitCodes& exitCodes();

}  // namespace vessin::cli
