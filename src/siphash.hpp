// A keyed hash of short inputs, for names that only the holder of the key
// can make: SipHash-2-4 (Aumasson and Bernstein), 64 bits.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes of a key.
enum { sipkeylen = 16 };

// SipHash-2-4 of the `n` bytes at `p` under the 16 bytes of `key`, the
// words read in little-endian order as the algorithm says, on every host.
std::uint64_t siphash(const unsigned char* key, const void* p, std::size_t n);
