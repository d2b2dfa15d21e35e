#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

// Thin wrappers over the file-system calls the program uses. Every failure is
// an Error "op path: reason" that keeps errno, so isNotExist() works on it.
namespace vessin::core::fsys {

// The whole file ("open %s: …" or "read %s: …").
Result<std::string> readFile(const std::string& path);
// The whole file, which must be a regular file (links followed): a FIFO,
// socket or device fails at once with "read %s: not a regular file" instead
// of waiting in the open or the read ("open %s: …", "read %s: …" otherwise).
Result<std::string> readRegularFile(const std::string& path);
// The error "op path: not a regular file".
Error notRegular(std::string_view op, const std::string& path);
// The path with every symbolic link, "." and ".." resolved (realpath(3));
// fails with "realpath %s: …" when a component is missing or a link dangles.
Result<std::string> realPath(const std::string& path);
// Metadata following a final symlink ("stat %s: …").
Result<struct stat> statPath(const std::string& path);
// Metadata of the path itself ("lstat %s: …").
Result<struct stat> lstatPath(const std::string& path);
// True when stat() succeeds (symlinks followed).
bool exists(const std::string& path);
// Creates the directory and its parents with the mode ("mkdir %s: …"); an
// existing directory is success.
Status mkdirAll(const std::string& path, mode_t mode);
// Removes a file, a symlink or an empty directory ("remove %s: …").
Status removePath(const std::string& path);
// Removes a tree; a missing path is success.
Status removeAll(const std::string& path);
// The target text of a symlink ("readlink %s: …").
Result<std::string> readLink(const std::string& path);
// rename(2) ("rename %s %s: …").
Status renamePath(const std::string& from, const std::string& to);
// Writes the file in place (create or truncate) with the mode for new files.
Status writeFile(const std::string& path, std::string_view data, mode_t mode);

struct DirEntry {
  std::string Name;
  bool IsDir = false;      // lstat says directory
  bool IsSymlink = false;  // lstat says symbolic link
  bool IsRegular = false;  // lstat says regular file
};
// The entries of a directory without "." and "..", sorted by name in byte
// order ("open %s: …").
Result<std::vector<DirEntry>> readDir(const std::string& path);

// The value of $HOME; "$HOME is not defined" when it is unset or empty.
Result<std::string> homeDir();

// The path made absolute against the working directory and cleaned. Fails
// with the bare getcwd error (callers add their own context).
Result<std::string> absolute(const std::string& path);

// Owns one file descriptor and closes it when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the current descriptor (if any), ignoring the result, and owns fd.
  void reset(int fd = -1);
  // Closes the descriptor and reports the close error as the bare errno error;
  // closing an empty UniqueFd succeeds.
  Status close();

 private:
  int fd_ = -1;
};

// Writes all of data to fd, retrying interrupted and short writes. Fails with
// the bare errno error (callers add their own context).
Status writeAll(int fd, std::string_view data);

// How writeAtomic replaces a file.
struct AtomicWriteOptions {
  mode_t Mode = 0600;  // permission bits of a newly created temporary file
  bool Sync = false;   // flush the file to stable storage before the rename
};
// The step of writeAtomic that failed.
enum class AtomicStep { Open, Write, Sync, Close, Rename };
// Replaces path with exactly bytes: writes path + ".vessin-tmp" (created with
// opts.mode, truncated, a symlink at that name refused), optionally syncs it,
// and renames it over path, so readers see the old or the new file, never a
// torn one. On failure the temporary file is removed, *failed (when given)
// names the step, and the error is "open %s: …", "write %s: …", "fsync %s: …"
// or "close %s: …" naming the temporary file, or "rename %s %s: …".
Status writeAtomic(const std::string& path, std::string_view bytes,
                   const AtomicWriteOptions& opts = {}, AtomicStep* failed = nullptr);

}  // namespace vessin::core::fsys
