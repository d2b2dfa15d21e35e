// Runs one command and prints what it cost, as one line:
//   "<wall ms> <cpu ms> <peak rss KiB> <exit status>"
// CPU time is user plus system time of the command and every descendant it
// waited for; peak RSS is the largest resident set among them.
//
//   measure [--stdout FILE] [--stdin FILE] -- command args...
//
// The command's standard output goes to FILE (default /dev/null), its
// standard error to /dev/null, its standard input comes from FILE (default
// /dev/null): terminal output would otherwise be part of the measurement.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

double msSince(const timespec& start) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) * 1e3 +
         static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e6;
}

double ms(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3;
}

void redirect(const char* path, int flags, int fd) {
  int f = open(path, flags, 0644);
  if (f < 0 || dup2(f, fd) < 0) {
    std::perror(path);
    _exit(127);
  }
  close(f);
}

}  // namespace

int main(int argc, char** argv) {
  const char* out = "/dev/null";
  const char* in = "/dev/null";
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; i += 2) {
    if (i + 1 >= argc) break;
    if (std::strcmp(argv[i], "--stdout") == 0) out = argv[i + 1];
    if (std::strcmp(argv[i], "--stdin") == 0) in = argv[i + 1];
  }
  if (i + 1 >= argc) {
    std::fprintf(stderr, "usage: measure [--stdout FILE] [--stdin FILE] -- command args...\n");
    return 2;
  }
  char** cmd = argv + i + 1;
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = fork();
  if (pid == 0) {
    redirect(in, O_RDONLY, 0);
    redirect(out, O_WRONLY | O_CREAT | O_TRUNC, 1);
    redirect("/dev/null", O_WRONLY, 2);
    execvp(cmd[0], cmd);
    _exit(127);
  }
  if (pid < 0) {
    std::perror("fork");
    return 2;
  }
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) < 0) {
    std::perror("wait4");
    return 2;
  }
  double wall = msSince(start);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%.3f %.3f %ld %d\n", wall, ms(ru.ru_utime) + ms(ru.ru_stime), ru.ru_maxrss, code);
  return 0;
}
