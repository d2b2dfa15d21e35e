#include "run/runner.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "core/format.hpp"
#include "core/path.hpp"
#include "run/prefix_writer.hpp"
#include "run/process.hpp"

namespace vessin::run {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// One output stream of a run: everything goes to the capture buffer; when
// streaming, it is also echoed until the echo first fails.
struct StreamCopy {
  std::string* Buf;
  std::unique_ptr<PrefixWriter> Echo;
  std::optional<core::Error> Err;

  void write(std::string_view chunk) {
    Buf->append(chunk);
    if (!Echo || Err) return;
    if (auto [n, st] = Echo->Write(chunk); !st) Err = st.error();
  }
};

}  // namespace

core::Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* pathEnv = std::getenv("PATH");
  std::string_view dirs = pathEnv != nullptr ? pathEnv : "";
  while (!name.empty()) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // A relative directory would make the program depend on the current one.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = core::path::join({std::string(dir), name});
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return core::Error(fmt::format("exec: {}: executable file not found in $PATH", core::quote(name)),
                     core::ErrorKind::NotExist);
}

std::pair<ProcessResult, core::Status> OS::Run(const core::Context& ctx, const Options& opts) {
  ProcessResult res;
  if (auto e = ctx.err()) return {res, core::wrap(*e, opts.Name)};
  auto path = LookPath(opts.Name);
  if (!path) return {res, core::wrap(path.error(), opts.Name)};

  ChildSpec child;
  child.Path = *path;
  child.Argv.push_back(opts.Name);
  child.Argv.insert(child.Argv.end(), opts.Args.begin(), opts.Args.end());
  if (!opts.Env.empty()) child.Env = extendEnv(opts.Env);
  child.StdinTerminal = opts.Stdin == StdinInherit;
  if (opts.Stdin == StdinData) child.StdinData = &opts.Input;
  // Without a terminal there is no job control to keep, so the child gets a
  // group of its own and a cancellation kills its descendants too. With one,
  // the child must stay in our foreground group to be able to prompt.
  child.OwnGroup = !hasControllingTerminal();

  StreamCopy out{&res.Stdout, nullptr, std::nullopt};
  StreamCopy err{&res.Stderr, nullptr, std::nullopt};
  if (opts.Stream) {
    const std::string& label = opts.StreamPrefix.empty() ? opts.Name : opts.StreamPrefix;
    // A child that reads the terminal may be waiting on a prompt with no line
    // feed yet.
    bool partial = opts.Stdin == StdinInherit;
    out.Echo = std::make_unique<PrefixWriter>(log::fdWriter(echoOut_),
                                              streamPrefix(label, echoOut_, true), partial);
    err.Echo = std::make_unique<PrefixWriter>(log::fdWriter(echoErr_),
                                              streamPrefix(label, echoErr_), partial);
  }
  auto exit = runChild(ctx, child, [&](int stream, std::string_view chunk) {
    (stream == 1 ? out : err).write(chunk);
  });
  if (err.Echo) (void)err.Echo->Close();
  if (out.Echo) (void)out.Echo->Close();

  if (!exit) return {res, core::wrap(exit.error(), opts.Name)};
  if (!exit->Exited || exit->Code != 0) {
    res.Code = exit->Exited ? exit->Code : -1;
    return {res, exitError(ctx, opts.Name, res.Code, res.Stderr, exit->Killed)};
  }
  for (const auto* copy : {&out, &err}) {
    if (copy->Err) return {res, core::wrap(*copy->Err, opts.Name)};
  }
  return {res, core::ok()};
}

namespace {

OS& processRunner() {
  static OS os;
  return os;
}

}  // namespace

void EchoStreamsToStderr() {
  processRunner() = OS(STDERR_FILENO, STDERR_FILENO);
}

Runner& defaultRunner() {
  return processRunner();
}

}  // namespace vessin::run
