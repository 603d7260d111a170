// SHA-256 through OpenSSL's EVP interface, which uses the CPU's SHA instructions.
#pragma once

#include <cstddef>
#include <string>

namespace zorv {

constexpr size_t kDigestHexLen = 64;

// Lowercase hexadecimal SHA-256 digest of [data, data + n). Safe without the GIL.
std::string sha256_hex(const void* data, size_t n);

// True when `s` is exactly 64 lowercase hexadecimal characters.
bool is_digest_hex(const std::string& s);

}  // namespace zorv
