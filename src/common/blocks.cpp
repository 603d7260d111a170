/*
 * Hashes each block of a buffer into a hex SHA-256 digest, in offset order, with the vector sized
 * up front.
 */
#include "common/blocks.hpp"

#include "common/sha256.hpp"

namespace zorv {

std::vector<std::string> block_digests(const uint8_t* data, size_t n, uint64_t block_size) {
    std::vector<std::string> out;
    out.reserve(block_count(n, block_size));
    for_each_block(n, block_size, [&](size_t off, size_t len) { out.push_back(sha256_hex(data + off, len)); });
    return out;
}

}  // namespace zorv
