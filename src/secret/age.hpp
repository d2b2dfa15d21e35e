#pragma once

#include <string>

#include "core/context.hpp"
#include "core/result.hpp"
#include "run/runner.hpp"

// Files kept encrypted in the repository, read and written with the age tool
// and the user's identity file.
namespace vessin::secret {

// The plaintext of the encrypted file at path. Fails naming the file:
// "decrypt %s: no age_identity in the user configuration",
// "decrypt %s: age identity %s: %w" when the identity cannot be read, and
// "decrypt %s with identity %s: %s" with age's own reason (a wrong key).
core::Result<std::string> AgeDecrypt(const core::Context& ctx, run::Runner* runner,
                                     const std::string& identity, const std::string& path);

// Encrypts the file at from into to, for the recipient of the identity, so
// that the same identity decrypts it. Fails with "encrypt %s: ...".
core::Status AgeEncrypt(const core::Context& ctx, run::Runner* runner, const std::string& identity,
                        const std::string& from, const std::string& to);

}  // namespace vessin::secret
