/*
 * Runs child programs in a throw-away directory and environment and collects what they write. The
 * start and run calls of Sandbox all end in spawn, which forks, connects three pipes and hands the
 * output ends to a Process. From then on a reader thread fills the Collected buffers, and wait and
 * waitForOutput examine them under its mutex. The child is reaped by wait, which the destructor
 * calls if no result is stored yet.
 */
#include "e2e/harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace vessin::e2e {

namespace fs = std::filesystem;

const char* vessinBinary() {
  return VESSIN_BINARY;
}
const char* sourceDir() {
  return VESSIN_SOURCE_DIR;
}

// Mu guards the texts and Eof. Cv is notified after each append and once more when reading has
// ended, so waiters recheck their condition.
struct Process::Collected {
  std::mutex Mu;
  std::condition_variable Cv;
  std::string Out, Err;
  bool Eof = false;
};

Process::Process(pid_t pid, int outFd, int errFd)
    : pid_(pid), collected_(std::make_shared<Collected>()) {
  // The thread closes both descriptors itself. It holds its own reference to the buffers instead
  // of `this`, because wait may detach it and it can then outlive the Process.
  reader_ = std::thread([c = collected_, outFd, errFd] {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int open = 2;
    char buf[65536];
    while (open > 0) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; i++) {
        // A closed slot has fd -1, which poll ignores. Hangups lead to a read as well, so data
        // left in the pipe is drained before read returns 0 and the slot is closed.
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          open--;
          continue;
        }
        std::lock_guard lock(c->Mu);
        (i == 0 ? c->Out : c->Err).append(buf, static_cast<size_t>(n));
        c->Cv.notify_all();
      }
    }
    std::lock_guard lock(c->Mu);
    c->Eof = true;
    c->Cv.notify_all();
  });
}

Process::~Process() {
  if (!result_) {
    kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
  if (reader_.joinable()) reader_.join();
}

void Process::signal(int sig) const {
  kill(pid_, sig);
}

RunResult Process::wait(std::chrono::seconds timeout) {
  // Once reaped, the pid cannot be waited for again, so later calls get the stored copy whatever
  // timeout they pass.
  if (result_) return *result_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int wstatus = 0;
  for (;;) {
    // WNOHANG lets the deadline be checked between tries, which a blocking waitpid would not
    // allow. After the SIGKILL below, blocking is fine, and the status normally becomes 128 + 9 =
    // 137.
    pid_t r = waitpid(pid_, &wstatus, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Grandchildren may keep the pipes open; give them a moment, then stop reading.
  {
    std::unique_lock lock(collected_->Mu);
    collected_->Cv.wait_for(lock, std::chrono::seconds(10), [&] { return collected_->Eof; });
  }
  if (reader_.joinable()) {
    if (collected_->Eof) {
      reader_.join();
    } else {
      // Destroying a joinable std::thread would end the program, and joining could block for as
      // long as a grandchild holds a pipe.
      reader_.detach();
    }
  }
  RunResult res;
  res.Status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  std::lock_guard lock(collected_->Mu);
  res.Out = collected_->Out;
  res.Err = collected_->Err;
  result_ = res;
  return res;
}

// Searches everything collected so far, so text that came before the call or was split over two
// reads is found. End of output also stops the waiting; the second search then gives false if the
// text never came, even before the timeout.
bool Process::waitForOutput(const std::string& text, std::chrono::milliseconds timeout,
                            bool onStdout) {
  std::unique_lock lock(collected_->Mu);
  return collected_->Cv.wait_for(lock, timeout, [&] {
    const std::string& s = onStdout ? collected_->Out : collected_->Err;
    return s.find(text) != std::string::npos || collected_->Eof;
  }) && (onStdout ? collected_->Out : collected_->Err).find(text) != std::string::npos;
}

Sandbox::Sandbox() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vessin-e2e-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = buf.data();
  for (const char* d : {"home", "bin", "config", "state"})
    fs::create_directories(root_ + "/" + d);
  env_["HOME"] = home();
  env_["XDG_CONFIG_HOME"] = configHome();
  env_["XDG_STATE_HOME"] = stateHome();
  env_["PATH"] = bin() + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  env_["LANG"] = "C.UTF-8";
  env_["TMPDIR"] = tmp && *tmp ? tmp : "/tmp";
  env_["GIT_CONFIG_NOSYSTEM"] = "1";
  env_["GIT_AUTHOR_NAME"] = "vessin test";
  env_["GIT_AUTHOR_EMAIL"] = "test@example.invalid";
  env_["GIT_COMMITTER_NAME"] = "vessin test";
  env_["GIT_COMMITTER_EMAIL"] = "test@example.invalid";
  // A sanitizer build of vessin reads its options (report paths, exit codes)
  // from these; the children must see the ones the test run was given.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env_[name] = v;
  }
}

Sandbox::~Sandbox() {
  std::error_code ec;
  // Make everything writable first so that read-only test directories go too.
  for (auto it = fs::recursive_directory_iterator(root_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator enters a directory only on the next increment, so the permission is added in
    // time. Symlinks are left out because fs::permissions follows them, possibly out of the
    // sandbox.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(root_, ec);
}

void Sandbox::setEnv(const std::string& name, std::optional<std::string> value) {
  if (value) {
    env_[name] = *value;
  } else {
    env_.erase(name);
  }
}

std::vector<std::string> Sandbox::environment() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : env_)
    out.push_back(k + "=" + v);
  return out;
}

std::string Sandbox::abs(const std::string& relOrAbs) const {
  return !relOrAbs.empty() && relOrAbs[0] == '/' ? relOrAbs : root_ + "/" + relOrAbs;
}

std::string Sandbox::writeFile(const std::string& rel, const std::string& content, int mode) {
  std::string p = abs(rel);
  fs::create_directories(fs::path(p).parent_path());
  {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
  }
  chmod(p.c_str(), static_cast<mode_t>(mode));
  return p;
}

std::string Sandbox::readFile(const std::string& relOrAbs) const {
  std::ifstream f(abs(relOrAbs), std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened gives an empty string, just like an empty file.
  ss << f.rdbuf();
  return ss.str();
}

bool Sandbox::exists(const std::string& relOrAbs) const {
  struct stat st {};
  return lstat(abs(relOrAbs).c_str(), &st) == 0;
}

void Sandbox::addFake(const std::string& name, const std::string& script) {
  const_cast<Sandbox*>(this)->writeFile("bin/" + name, script, 0755);
}

std::unique_ptr<Process> Sandbox::spawn(const std::vector<std::string>& argv,
                                        const std::string& input, const std::string& cwd,
                                        int* openInput) const {
  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec keeps these descriptors out of other children; a stray copy of a write end would
  // hold back end of file.
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 ||
      pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Strings and pointer arrays are built before fork, because allocating in the child of a
  // threaded process can deadlock. The pointers refer into envStrings and args, which must stay
  // unchanged until exec.
  std::vector<std::string> envStrings = environment();
  std::vector<char*> envp;
  envp.reserve(envStrings.size());
  for (auto& s : envStrings)
    envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  cargs.reserve(args.size());
  for (auto& a : args)
    cargs.push_back(a.data());
  cargs.push_back(nullptr);
  std::string path = env_.at("PATH");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    // An ignored signal stays ignored across exec, and the feeder thread below ignores SIGPIPE for
    // the whole process.
    signal(SIGPIPE, SIG_DFL);
    // execvpe searches the PATH of the calling process, not the one in envp, so the sandbox
    // environment is installed first.
    environ = envp.data();
    execvpe(cargs[0], cargs.data(), envp.data());
    _exit(127);
  }
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  if (openInput != nullptr) {
    *openInput = inPipe[1];
    return std::make_unique<Process>(pid, outPipe[0], errPipe[0]);
  }
  // Feed standard input from a thread so that a large input cannot deadlock.
  std::thread([fd = inPipe[1], input] {
    // If the child ends without reading everything, write fails and the loop stops, instead of
    // SIGPIPE ending the test run. Closing fd then gives the child its end of input.
    signal(SIGPIPE, SIG_IGN);
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = write(fd, input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(fd);
  }).detach();
  return std::make_unique<Process>(pid, outPipe[0], errPipe[0]);
}

std::unique_ptr<Process> Sandbox::start(const std::vector<std::string>& args,
                                        const std::string& input) const {
  std::vector<std::string> argv{vessinBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return spawn(argv, input, home());
}

Sandbox::Interrupted Sandbox::interruptAtPrompt(const std::vector<std::string>& args,
                                                const std::string& prompt, bool onStdout) const {
  std::vector<std::string> argv{vessinBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  int input = -1;
  // The write end stays open until the child has ended, so it never reads end of file at the
  // prompt. SIGINT is sent even when the prompt did not appear in time.
  std::unique_ptr<Process> p = spawn(argv, "", home(), &input);
  Interrupted out;
  out.Prompted = p->waitForOutput(prompt, std::chrono::seconds(20), onStdout);
  p->signal(SIGINT);
  out.Result = p->wait(std::chrono::seconds(30));
  close(input);
  return out;
}

RunResult Sandbox::run(const std::vector<std::string>& args, const std::string& input) const {
  return start(args, input)->wait();
}

std::unique_ptr<Process> Sandbox::startProgram(const std::vector<std::string>& argv,
                                               const std::string& input) const {
  return spawn(argv, input, home());
}

RunResult Sandbox::runProgram(const std::vector<std::string>& argv, const std::string& input,
                              const std::string& cwd) const {
  return spawn(argv, input, cwd.empty() ? home() : cwd)->wait();
}

}  // namespace vessin::e2e
