// libcrypto, opened on the first hash (see core/lazy_library.hpp). Most
// commands hash something, but `version`, `--help` and a `status --count`
// whose recorded stamps all hold hash nothing, and a shell prompt runs the
// last one on every line.

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "core/lazy_library.hpp"

namespace {
vessin::core::LazyLibrary libcrypto(VESSIN_SONAME_CRYPTO);
}  // namespace

VESSIN_FORWARD(libcrypto, EVP_MD*, EVP_MD_fetch,
               (OSSL_LIB_CTX * ctx, const char* algorithm, const char* properties),
               (ctx, algorithm, properties))
VESSIN_FORWARD(libcrypto, const EVP_MD*, EVP_sha256, (void), ())
VESSIN_FORWARD(libcrypto, EVP_MD_CTX*, EVP_MD_CTX_new, (void), ())
VESSIN_FORWARD(libcrypto, void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))
VESSIN_FORWARD(libcrypto, int, EVP_DigestInit_ex,
               (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl), (ctx, type, impl))
VESSIN_FORWARD(libcrypto, int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* data, size_t count),
               (ctx, data, count))
VESSIN_FORWARD(libcrypto, int, EVP_DigestFinal_ex,
               (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* size), (ctx, md, size))
VESSIN_FORWARD(libcrypto, int, EVP_Digest,
               (const void* data, size_t count, unsigned char* md, unsigned int* size,
                const EVP_MD* type, ENGINE* impl),
               (data, count, md, size, type, impl))
VESSIN_FORWARD(libcrypto, unsigned char*, SHA256,
               (const unsigned char* data, size_t count, unsigned char* md), (data, count, md))
