/*
 * Encrypts and decrypts files by running the age program through the given runner, or the default
 * one when it is null. Both operations first check that the identity file can be read, then build
 * the arguments and leave running and error wording to runAge. Decrypted text comes back through
 * the captured standard output, while encryption lets age write the target file itself.
 */
#include "secret/age.hpp"

#include <fmt/format.h>

#include "core/fsys.hpp"

namespace vessin::secret {

namespace {

// age's reason: the first line of its error output without the tool's own
// "age: error: " lead; the runner's message when there is none.
std::string ageReason(const run::ProcessResult& res, const core::Error& err) {
  // "age: error: bad key\nmore" becomes "bad key"; without a line feed the whole text is taken.
  std::string text = res.Stderr.substr(0, res.Stderr.find('\n'));
  const std::string lead = "age: error: ";
  if (text.starts_with(lead)) text.erase(0, lead.size());
  return text.empty() ? err.message() : text;
}

core::Status identityReadable(const std::string& verb, const std::string& path,
                              const std::string& identity) {
  if (identity.empty()) {
    return core::errorf("{} {}: no age_identity in the user configuration", verb, path);
  }
  // The content is dropped; reading it early tells an unreadable identity apart from a failure of
  // age itself.
  if (auto text = core::fsys::readFile(identity); !text) {
    return core::wrapf(text.error(), "{} {}: age identity {}", verb, path, identity);
  }
  return core::ok();
}

core::Status runAge(const core::Context& ctx, run::Runner* runner, const std::string& verb,
                    const std::string& path, const std::string& identity,
                    std::vector<std::string> args, std::string* out) {
  run::Options o;
  o.Name = "age";
  o.Args = std::move(args);
  auto [res, st] = run::orDefault(runner).Run(ctx, o);
  if (!st) {
    // A code of 0 or -1 here means age never started or gave no exit status, so its error output
    // explains nothing and the runner's error is passed on as the cause. The same holds after a
    // cancellation.
    if (ctx.err() || res.Code <= 0) return core::wrapf(st.error(), "{} {}", verb, path);
    return core::errorf("{} {} with identity {}: {}", verb, path, identity,
                        ageReason(res, st.error()));
  }
  if (out != nullptr) *out = std::move(res.Stdout);
  return core::ok();
}

}  // namespace

core::Result<std::string> AgeDecrypt(const core::Context& ctx, run::Runner* runner,
                                     const std::string& identity, const std::string& path) {
  VESSIN_TRY(identityReadable("decrypt", path, identity));
  std::string plain;
  VESSIN_TRY(runAge(ctx, runner, "decrypt", path, identity,
                    {"--decrypt", "--identity", identity, path}, &plain));
  return plain;
}

core::Status AgeEncrypt(const core::Context& ctx, run::Runner* runner, const std::string& identity,
                        const std::string& from, const std::string& to) {
  VESSIN_TRY(identityReadable("encrypt", from, identity));
  return runAge(ctx, runner, "encrypt", from, identity,
                {"--encrypt", "--identity", identity, "--output", to, from}, nullptr);
}

}  // namespace vessin::secret
