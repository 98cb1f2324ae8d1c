#pragma once
// The Base64 SHA-512 of a text, computed independently of the updater's own
// file digest so that tests can state what a manifest should carry.
#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "core/base64.h"

namespace tessaron::test {

inline std::string sha512_base64(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha512(), nullptr);
  return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), n));
}

}  // namespace tessaron::test
