#include "state/hash.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <memory>

#include "core/fsys.hpp"

namespace vessin::state {

namespace {

// Fetching the digest once avoids OpenSSL's per-call algorithm lookup, which
// shows up when thousands of files are hashed in one run.
const EVP_MD* sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md != nullptr ? md : EVP_sha256();
}

std::string hexDigest(const unsigned char* digest, unsigned int n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(static_cast<std::size_t>(n) * 2, '0');
  for (unsigned int i = 0; i < n; i++) {
    out[std::size_t{2} * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return out;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// One read buffer per thread: large enough that big files need few system
// calls, reused so that hashing many small files allocates nothing.
constexpr std::size_t kBufSize = std::size_t{256} * 1024;
char* readBuffer() {
  thread_local std::unique_ptr<char[]> buf(new char[kBufSize]);
  return buf.get();
}

// Read-ahead advice only pays for files larger than one buffer; most config
// files fit in one read, and the advice would cost them a system call each.
// expect: the size of a regular file, whose last read then need not wait for
// the end to be reported (one system call per file); 0 reads to the end.
core::Status digestFd(int fd, const std::string& path, EVP_MD_CTX* ctx, std::size_t expect) {
  char* buf = readBuffer();
  bool advised = false;
  std::size_t got = 0;
  while (expect == 0 || got < expect) {
    ssize_t n = read(fd, buf, kBufSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::wrapf(core::pathError("read", path, errno), "hash {}", path);
    }
    if (n == 0) return core::ok();
    got += static_cast<std::size_t>(n);
    EVP_DigestUpdate(ctx, buf, static_cast<std::size_t>(n));
    if (!advised && static_cast<std::size_t>(n) == kBufSize) {
      posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
      advised = true;
    }
  }
  return core::ok();
}

}  // namespace

core::Result<std::string> HashFile(const std::string& path) {
  // Non-blocking, so that a FIFO or device put where a file was recorded is
  // refused at once instead of holding the run (and its lock) in the open.
  core::fsys::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return core::wrapf(core::pathError("open", path, errno), "open {}", path);
  struct stat st {};
  bool known = fstat(fd.get(), &st) == 0;
  if (known && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return core::fsys::notRegular("hash", path);
  }
  std::size_t expect = known && S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx.get(), sha256(), nullptr);
  VESSIN_TRY(digestFd(fd.get(), path, ctx.get(), expect));
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &n);
  return hexDigest(digest.data(), n);
}

std::string HashBytes(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &n, sha256(), nullptr);
  return hexDigest(digest.data(), n);
}

}  // namespace vessin::state
