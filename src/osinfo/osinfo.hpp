#pragma once

#include <string>
#include <string_view>

// Detection of the host's operating system.
namespace vessin::osinfo {

// Host families.
inline constexpr std::string_view kDarwin = "darwin";
inline constexpr std::string_view kDebian = "debian";
inline constexpr std::string_view kUbuntu = "ubuntu";
inline constexpr std::string_view kFedora = "fedora";
inline constexpr std::string_view kArch = "arch";
inline constexpr std::string_view kUnknown = "unknown";

// The host: family (one of the names above), release version and codename
// (either may be empty) and the architecture the program was built for
// (amd64, arm64, ...).
struct OS {
  std::string Family{kUnknown};
  std::string Version;
  std::string Codename;
  std::string Arch;
};

// The architecture the program was built for, in the usual short names.
std::string BuildArch();

// Detects the host; never fails (what cannot be read keeps the defaults).
// On Linux the release file read is `osReleasePath`.
OS Detect(const std::string& osReleasePath = "/etc/os-release");

}  // namespace vessin::osinfo
