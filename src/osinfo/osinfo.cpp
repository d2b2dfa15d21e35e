/*
 * Describes the host from two sources: the preprocessor fixes the architecture and the platform
 * branch at compile time, and on Linux a release file supplies the rest. Detect has readRelease
 * fill a map from that file, then familyOf reduces its ID and ID_LIKE to one family name.
 */
#include "osinfo/osinfo.hpp"

#include <fstream>
#include <map>

namespace vessin::osinfo {

std::string BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

// Strips double quotes from both ends and keeps inner ones; text of nothing but quotes becomes
// empty.
static std::string unquote(const std::string& v) {
  size_t b = v.find_first_not_of('"');
  if (b == std::string::npos) return {};
  size_t e = v.find_last_not_of('"');
  return v.substr(b, e - b + 1);
}

// KEY=value lines; a later key replaces an earlier one.
[[maybe_unused]] static bool readRelease(const std::string& path,
                                         std::map<std::string, std::string>& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    out[line.substr(0, eq)] = unquote(line.substr(eq + 1));
  }
  return true;
}

[[maybe_unused]] static std::string familyOf(const std::string& id, const std::string& idLike) {
  // An exact ID wins over ID_LIKE, so ubuntu with ID_LIKE=debian stays ubuntu.
  for (std::string_view f : {kArch, kDebian, kFedora, kUbuntu})
    if (id == f) return std::string(f);
  // Searches for a substring because ID_LIKE may list several names: "ubuntu debian" gives debian.
  if (idLike.find("debian") != std::string::npos) return std::string(kDebian);
  if (idLike.find("arch") != std::string::npos) return std::string(kArch);
  return std::string(kUnknown);
}

OS Detect([[maybe_unused]] const std::string& osReleasePath) {
  OS os;
  os.Arch = BuildArch();
#if defined(__APPLE__)
  os.Family = std::string(kDarwin);
#elif defined(__linux__)
  std::map<std::string, std::string> kv;
  // An unreadable file still returns the architecture, with the family left at unknown.
  if (!readRelease(osReleasePath, kv)) return os;
  os.Version = kv["VERSION_ID"];
  os.Codename = kv["VERSION_CODENAME"];
  os.Family = familyOf(kv["ID"], kv["ID_LIKE"]);
#endif
  return os;
}

}  // namespace vessin::osinfo
