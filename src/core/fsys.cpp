/*
 * Wraps POSIX file calls so that failures come back as error values built from errno, most of them
 * naming the operation and path. Descriptors from open() are held in UniqueFd, so an early return
 * closes them. Whole-file reads share readOpen; both file writers go through writeAll and then
 * close explicitly, because a write error may surface only at close. writeAtomic fills a temporary
 * file and renames it only after every earlier step succeeded. removeAll lists each directory with
 * readDir and recurses into the entries.
 */
#include "core/fsys.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "core/path.hpp"

namespace vessin::core::fsys {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Ownership is given up before ::close, so the destructor cannot close the same number again, even
// when ::close reports an error.
Status UniqueFd::close() {
  int fd = release();
  if (fd < 0 || ::close(fd) == 0) return ok();
  return sysError(errno);
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

namespace {

// known: the file's fstat when the caller already has it.
Result<std::string> readOpen(int fd, const std::string& path, const struct stat* known = nullptr) {
  struct stat st {};
  // A regular file with a size is read straight into the result and ends once
  // that many bytes arrived, which saves the extra read that only reports the
  // end (one system call per config file). Files without a size (/proc, pipes)
  // are read until the end is reported.
  std::size_t expect = 0;
  if (known != nullptr) st = *known;
  if ((known != nullptr || fstat(fd, &st) == 0) && S_ISREG(st.st_mode) && st.st_size > 0) {
    expect = static_cast<std::size_t>(st.st_size);
  }
  // The spare byte reveals a file that grew since fstat: the read can then pass expect, the early
  // stop no longer matches, and the loop runs until read() returns 0. A file that shrank also ends
  // on 0.
  std::string out(expect > 0 ? expect + 1 : 65536, '\0');
  std::size_t got = 0;
  for (;;) {
    // With no room left, read() would return 0 and look like the end of the file, so the buffer
    // grows first.
    if (got == out.size()) out.resize(out.size() * 2);
    ssize_t n = read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("read", path, errno);
    }
    got += static_cast<std::size_t>(n);
    if (n == 0 || (expect > 0 && got == expect)) break;
  }
  out.resize(got);
  return out;
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return pathError("open", path, errno);
  return readOpen(file.get(), path);
}

// O_NONBLOCK makes the open itself return at once for a FIFO without a
// writer (or a device that would wait); the type is then judged on what was
// opened, so a file swapped after an earlier lstat cannot stall the read.
Result<std::string> readRegularFile(const std::string& path) {
  UniqueFd file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file) return pathError("open", path, errno);
  struct stat st {};
  if (fstat(file.get(), &st) != 0) return pathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return notRegular("read", path);
  return readOpen(file.get(), path, &st);
}

Error notRegular(std::string_view op, const std::string& path) {
  return Error(std::string(op) + " " + path + ": not a regular file");
}

Result<std::string> realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> buf(::realpath(path.c_str(), nullptr), &std::free);
  if (!buf) return pathError("realpath", path, errno);
  return std::string(buf.get());
}

Result<struct stat> statPath(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return pathError("stat", path, errno);
  return st;
}

Result<struct stat> lstatPath(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return pathError("lstat", path, errno);
  return st;
}

// Any stat failure counts as absent, including a dangling link or a parent directory that may not
// be searched.
bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Creates missing parents first by recursion, which ends at an existing ancestor or when dir()
// yields the path itself, "." or "/".
Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return pathError("mkdir", path, ENOTDIR);
  }
  std::string parent = core::path::dir(path);
  if (parent != path && parent != "." && parent != "/") {
    VESSIN_TRY(mkdirAll(parent, mode));
  }
  if (mkdir(path.c_str(), mode) != 0) {
    // The stat below may overwrite errno, so mkdir's value is kept. EEXIST with a directory in
    // place can mean that another process created it first, which counts as success.
    int err = errno;
    if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
    return pathError("mkdir", path, err);
  }
  return ok();
}

Status removePath(const std::string& path) {
  if (unlink(path.c_str()) == 0) return ok();
  int err = errno;
  // unlink() refuses a directory with EISDIR on Linux and EPERM under POSIX. EPERM can also
  // concern a plain file; rmdir then says ENOTDIR and unlink's error is reported.
  if (err == EISDIR || err == EPERM) {
    if (rmdir(path.c_str()) == 0) return ok();
    if (errno != ENOTDIR) err = errno;
  }
  return pathError("remove", path, err);
}

Status removeAll(const std::string& path) {
  struct stat st {};
  // lstat does not follow a symbolic link, so the link is removed and its target stays. ENOENT
  // here and in the removals below is success, since another process may have removed the entry
  // meanwhile.
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ok();
    return pathError("lstat", path, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    VESSIN_TRY_ASSIGN(auto entries, readDir(path));
    for (const auto& e : entries)
      VESSIN_TRY(removeAll(path + "/" + e.Name));
    if (rmdir(path.c_str()) != 0 && errno != ENOENT) return pathError("remove", path, errno);
    return ok();
  }
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return pathError("remove", path, errno);
  return ok();
}

Result<std::string> readLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return pathError("readlink", path, errno);
    // readlink() cuts a long target without an error, so a completely filled buffer may be
    // truncated and the call is repeated with twice the size.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Status renamePath(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) {
    return wrap(sysError(errno), "rename " + from + " " + to);
  }
  return ok();
}

Status writeFile(const std::string& path, std::string_view data, mode_t mode) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return pathError("open", path, errno);
  if (Status st = writeAll(fd.get(), data); !st) return wrap(st.error(), "write " + path);
  if (Status st = fd.close(); !st) return wrap(st.error(), "close " + path);
  return ok();
}

namespace {

// step is set before each action, so after a failure it names the one that failed.
Status writeTemp(const std::string& tmp, std::string_view bytes, const AtomicWriteOptions& opts,
                 AtomicStep& step) {
  step = AtomicStep::Open;
  UniqueFd fd(
      open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, opts.Mode & 0777));
  if (!fd) return pathError("open", tmp, errno);
  step = AtomicStep::Write;
  if (Status st = writeAll(fd.get(), bytes); !st) return wrap(st.error(), "write " + tmp);
  step = AtomicStep::Sync;
  if (opts.Sync && fsync(fd.get()) != 0) return pathError("fsync", tmp, errno);
  step = AtomicStep::Close;
  if (Status st = fd.close(); !st) return wrap(st.error(), "close " + tmp);
  return ok();
}

}  // namespace

Status writeAtomic(const std::string& path, std::string_view bytes, const AtomicWriteOptions& opts,
                   AtomicStep* failed) {
  // The temporary file lies in the target's directory because rename() cannot cross file systems.
  std::string tmp = path + ".vessin-tmp";
  AtomicStep step = AtomicStep::Open;
  Status st = writeTemp(tmp, bytes, opts, step);
  if (st) {
    step = AtomicStep::Rename;
    st = renamePath(tmp, path);
  }
  if (st) return ok();
  unlink(tmp.c_str());
  if (failed != nullptr) *failed = step;
  return st;
}

Result<std::vector<DirEntry>> readDir(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(path.c_str()), closedir);
  if (!d) return pathError("open", path, errno);
  std::vector<DirEntry> out;
  // readdir() returns null both at the end and on error, and only errno tells them apart, so it is
  // cleared beforehand.
  errno = 0;
  while (struct dirent* e = readdir(d.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{name};
    unsigned char type = e->d_type;
    // Some file systems do not fill in d_type, so lstat is asked instead. If that fails, the entry
    // is still listed with all three flags false, as are FIFOs, sockets and devices.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (lstat((path + "/" + name).c_str(), &st) == 0) {
        type = S_ISDIR(st.st_mode)   ? DT_DIR
               : S_ISLNK(st.st_mode) ? DT_LNK
               : S_ISREG(st.st_mode) ? DT_REG
                                     : DT_UNKNOWN;
      }
    }
    entry.IsDir = type == DT_DIR;
    entry.IsSymlink = type == DT_LNK;
    entry.IsRegular = type == DT_REG;
    out.push_back(std::move(entry));
    // The lstat above may have left an errno that would make the end of the directory look like a
    // failure.
    errno = 0;
  }
  if (errno != 0) return pathError("readdirent", path, errno);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  return out;
}

Result<std::string> absolute(const std::string& path) {
  // An absolute path needs no getcwd(), so it works even when the working directory has been
  // removed.
  if (core::path::isAbs(path)) return core::path::clean(path);
  std::string buf(4096, '\0');
  if (getcwd(buf.data(), buf.size()) == nullptr) return sysError(errno);
  // Cuts off the terminator and the unused rest of the buffer, which would otherwise become part
  // of the joined path.
  buf.resize(buf.find('\0'));
  return core::path::join({buf, path});
}

Result<std::string> homeDir() {
  const char* h = std::getenv("HOME");
  if (h != nullptr && *h != '\0') return std::string(h);
  return Error("$HOME is not defined");
}

}  // namespace vessin::core::fsys
