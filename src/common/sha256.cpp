/*
 * Hashes with a per-thread OpenSSL digest context reused across calls and spells the 32-byte
 * result as 64 lowercase hex digits.
 */
#include "common/sha256.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace zorv {

namespace {
struct CtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

EVP_MD_CTX* thread_ctx() {
    // One context per thread, reused: hashing runs without the GIL.
    thread_local std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx(EVP_MD_CTX_new());
    // Checked on every call, since a failed creation leaves the thread's pointer null.
    if (!ctx) throw std::bad_alloc();
    return ctx.get();
}
}  // namespace

std::string sha256_hex(const void* data, size_t n) {
    static const EVP_MD* md = EVP_sha256();
    unsigned char raw[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_MD_CTX* ctx = thread_ctx();
    // DigestInit_ex resets the reused context, so no state carries over between calls.
    if (EVP_DigestInit_ex(ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx, data, n) != 1 ||
        EVP_DigestFinal_ex(ctx, raw, &len) != 1 || len != 32)
        throw std::runtime_error("SHA-256 failed");
    static const char hex[] = "0123456789abcdef";
    std::string out(kDigestHexLen, '0');
    for (unsigned i = 0; i < 32; ++i) {
        // High nibble first: byte 0xab becomes "ab".
        out[2 * i] = hex[raw[i] >> 4];
        out[2 * i + 1] = hex[raw[i] & 15];
    }
    return out;
}

bool is_digest_hex(const std::string& s) {
    // Uppercase digits fail, so only the form sha256_hex produces passes.
    if (s.size() != kDigestHexLen) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace zorv
