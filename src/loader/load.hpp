#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/fsys.hpp"
#include "core/result.hpp"
#include "domain/application.hpp"
#include "domain/codec.hpp"
#include "domain/machine.hpp"
#include "domain/profile.hpp"
#include "loader/repo.hpp"

// Turning names into validated documents: strict decoding, the check that a
// document's own name agrees with its location, and the dependency closure.
namespace vessin::loader {

// The most bytes a repository document may have. Real ones are a few KiB,
// and decoding takes memory many times a file's size.
inline constexpr std::int64_t kMaxDocumentBytes = std::int64_t{8} << 20;

// The file's text ("read %s: …"); a file that is not a regular file ("read
// %s: not a regular file") or is larger than kMaxDocumentBytes ("read %s:
// file too large (%d bytes; at most %d MiB)") is refused before reading.
core::Result<std::string> readDocument(const std::string& path);

// Reads the file with readDocument and strictly decodes its first YAML
// document into the record ("decode %s: …" around the decoder's
// line-numbered text).
template <class T>
core::Status decodeFile(const std::string& path, T& out) {
  auto text = readDocument(path);
  if (!text) return text.error();
  core::Status st = domain::Decode(*text, out);
  if (!st) return core::wrapf(st.error(), "decode {}", path);
  return core::ok();
}

// The application's manifest, named after its directory and validated.
core::Result<domain::Application> LoadApplication(const Repo& repo, std::string_view name);

// The machine document alone (its profile not resolved), named after its
// file and validated.
core::Result<domain::Machine> LoadMachineRaw(const Repo& repo, std::string_view name);

// The enabled applications reachable from the profile's list through
// depends_on, sorted by name. A failure deep in a chain reads "a -> b -> …";
// dependency cycles are not reported here.
core::Result<std::vector<domain::Application>> ResolveTransitive(const Repo& repo,
                                                                 const domain::Profile& profile);

// Fails with the message for a document whose non-empty own name differs
// from yamlBasename(path); an empty name is set to it.
core::Status checkFileName(std::string& docName, const std::string& path);

}  // namespace vessin::loader
