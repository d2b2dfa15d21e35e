#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "core/result.hpp"

// Thin wrappers over the file-system calls the program uses. Every failure is
// an Error "op path: reason" that keeps errno, so isNotExist() works on it.
namespace vessin::core::fsys {

// The whole file ("open %s: …" or "read %s: …").
Result<std::string> readFile(const std::string& path);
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
  std::string name;
  bool isDir = false;      // lstat says directory
  bool isSymlink = false;  // lstat says symbolic link
  bool isRegular = false;  // lstat says regular file
};
// The entries of a directory without "." and "..", sorted by name in byte
// order ("open %s: …").
Result<std::vector<DirEntry>> readDir(const std::string& path);

// The value of $HOME; "$HOME is not defined" when it is unset or empty.
Result<std::string> homeDir();

}  // namespace vessin::core::fsys
