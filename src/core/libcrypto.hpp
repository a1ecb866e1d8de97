// OpenSSL's libcrypto, opened on first use (see base/lazy_library.hpp): every call of the
// program's (digests, signature checks, constant-time comparison) goes through
// `libcrypto::api()`.
#pragma once

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "base/lazy_library.hpp"

// clang-format off
#define TOVRANE_LIBCRYPTO_FUNCTIONS(F)                                                        \
  F(CRYPTO_memcmp) F(ERR_clear_error) F(ERR_error_string_n) F(ERR_get_error)                  \
  F(EVP_Digest) F(EVP_DigestInit_ex) F(EVP_DigestUpdate) F(EVP_DigestFinal_ex) F(EVP_sha256)  \
  F(EVP_DigestVerifyInit) F(EVP_DigestVerify) F(EVP_MD_CTX_new) F(EVP_MD_CTX_free)            \
  F(EVP_PKEY_new_raw_public_key) F(EVP_PKEY_free)
// clang-format on

namespace libcrypto {

LAZY_LIBRARY("libcrypto.so.3", TOVRANE_LIBCRYPTO_FUNCTIONS)

}  // namespace libcrypto
