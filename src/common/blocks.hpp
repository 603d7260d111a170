// The block rule shared by the vault and the dedup accounting: a tensor's bytes
// are cut at offsets 0, block_size, 2*block_size, ...; the last block may be
// short, 0 bytes give no block, and a block never spans two tensors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zorv {

// Calls fn(offset, length) for every block of an n-byte buffer, in offset order.
// block_size must be at least 1.
template <class F>
void for_each_block(size_t n, uint64_t block_size, F&& fn) {
    for (size_t off = 0; off < n;) {
        size_t len = (n - off < block_size) ? n - off : static_cast<size_t>(block_size);
        fn(off, len);
        off += len;
    }
}

inline size_t block_count(size_t n, uint64_t block_size) {
    return n == 0 ? 0 : static_cast<size_t>((n - 1) / block_size + 1);
}

// Hex SHA-256 digests of every block of [data, data + n), in offset order.
// Touches no Python object: call it with the GIL released.
std::vector<std::string> block_digests(const uint8_t* data, size_t n, uint64_t block_size);

}  // namespace zorv
