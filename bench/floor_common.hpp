// Helpers shared by the floor programs: the smallest single-threaded code that
// does one job of the engine, used as the yardstick for the engine's figures.
// They stop at the first failure with a message on standard error.
#pragma once

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace floors {

// Supplies whole-file reading and writing, manifest parsing, parent directory creation and SHA-256
// hashing to the floor programs. A program typically walks the pairs from manifest, calls
// Parents::make for a destination and then writes or links it. System call failures end in die,
// which prints the text for the current errno, so it has to run before another call changes that
// value. Both hash functions return the same lowercase hex form, so their results can be compared
// directly.
[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "floor: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// Takes the size from fstat and loops because read may return less than asked. A file that shrinks
// meanwhile hits end of file early and ends in die; bytes appended after fstat are not read. An
// empty file skips the loop.
inline std::string readAll(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open " + path);
  struct stat st {};
  if (fstat(fd, &st) != 0) die("stat " + path);
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("read " + path);
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  return out;
}

// The mode counts only when the file is created, and the umask still applies; an existing file is
// truncated and keeps its mode.
inline void writeAll(const std::string& path, const std::string& bytes, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) die("open " + path);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("write " + path);
    done += static_cast<std::size_t>(n);
  }
  // close can report a write error that was delayed until now, so its result is checked as well.
  if (close(fd) != 0) die("close " + path);
}

// The manifest's pairs: absolute source, destination joined to home.
inline std::vector<std::pair<std::string, std::string>> manifest(const std::string& path,
                                                                 const std::string& home) {
  std::string text = readAll(path);
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t tab = text.find('\t', start);
    std::size_t end = text.find('\n', tab);
    // With home /h, the line "/r/f<tab>.config/x" has its tab at 4 and its newline at 14, giving
    // "/r/f" and "/h/.config/x"; the next line starts at 15. Each line needs its tab and closing
    // newline.
    out.emplace_back(text.substr(start, tab - start),
                     home + "/" + text.substr(tab + 1, end - tab - 1));
    start = end + 1;
  }
  return out;
}

// Creates the parent directory of path once per directory (mkdir -p).
class Parents {
 public:
  void make(const std::string& path) {
    std::string dir = path.substr(0, path.rfind('/'));
    if (made_.count(dir) != 0) return;
    // Starts at 1 to step over the leading slash. For /h/a/b the directory is /h/a: the first
    // round makes /h, the second finds no further slash and makes /h/a.
    for (std::size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
      std::string cur = dir.substr(0, pos);
      // A directory that already exists is fine. errno is looked at only after mkdir has failed,
      // since success does not reset it.
      if (made_.count(cur) == 0 && mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
        die("mkdir " + cur);
      }
      made_.insert(cur);
      if (pos == std::string::npos) break;
    }
  }

 private:
  std::unordered_set<std::string> made_;
};

inline std::string hex(const unsigned char* d, unsigned int n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (unsigned int i = 0; i < n; i++) {
    // High half first: byte 0x3c becomes '3' and then 'c'.
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 15];
  }
  return out;
}

inline std::string sha256(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  return hex(d, n);
}

// SHA-256 of a file streamed through one reused buffer; "" when it is absent.
inline std::string sha256File(const std::string& path) {
  // Shared by all calls, so this function must not run in two threads at once.
  static std::vector<char> buf(64 * 1024);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // An empty string never equals a 64-digit hash, so a missing destination compares as
    // different.
    if (errno == ENOENT) return "";
    die("open " + path);
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("read " + path);
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(n));
  }
  close(fd);
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, d, &n);
  EVP_MD_CTX_free(ctx);
  return hex(d, n);
}

}  // namespace floors
