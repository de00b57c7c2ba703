/*
 * Computes a seeded 64-bit hash of a byte string in one pass, with no state kept between calls.
 * The input's length picks the path: up to 16 bytes are packed directly into two words, while
 * longer input is folded into the seed in 48-byte and 16-byte steps until 1 to 16 bytes remain.
 * Both paths leave two words, which a last pair of multiplications blends with the seed and the
 * length.
 */
#include "support/wyhash.h"

#include <cstring>

namespace mk {

namespace {

constexpr uint64_t kSecret[4] = {0xa0761d6478bd642full, 0xe7037ed1a0b428dbull,
                                 0x8ebc6af09c88c6e3ull, 0x589965cc75374cc3ull};

inline void mum(uint64_t& a, uint64_t& b) {
    __uint128_t r = static_cast<__uint128_t>(a) * b;
    a = static_cast<uint64_t>(r);
    b = static_cast<uint64_t>(r >> 64);
}

inline uint64_t mix(uint64_t a, uint64_t b) {
    mum(a, b);
    return a ^ b;
}

// Little-endian reads; the hash is defined on byte order, not host order.
inline uint64_t r8(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
inline uint64_t r4(const uint8_t* p) {
    return static_cast<uint64_t>(p[0]) | static_cast<uint64_t>(p[1]) << 8 |
           static_cast<uint64_t>(p[2]) << 16 | static_cast<uint64_t>(p[3]) << 24;
}
// Covers 1 to 3 bytes without a branch: k = 1 reads byte 0 three times, k = 2 reads bytes 0, 1, 1,
// and k = 3 reads 0, 1, 2. k = 0 would read before the buffer.
inline uint64_t r3(const uint8_t* p, size_t k) {
    return (static_cast<uint64_t>(p[0]) << 16) | (static_cast<uint64_t>(p[k >> 1]) << 8) | p[k - 1];
}

}  // namespace

uint64_t wyhash(std::string_view data, uint64_t seed) {
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
    size_t len = data.size();
    seed ^= mix(seed ^ kSecret[0], kSecret[1]);
    uint64_t a, b;
    if (len <= 16) {
        if (len >= 4) {
            // The offset (len >> 3) << 2 is 0 for 4 to 7 bytes, 4 for 8 to 15 and 8 for 16, so the
            // four reads overlap but miss no byte. With 16 bytes they start at 0, 8, 12 and 4.
            a = (r4(p) << 32) | r4(p + ((len >> 3) << 2));
            b = (r4(p + len - 4) << 32) | r4(p + len - 4 - ((len >> 3) << 2));
        } else if (len > 0) {
            a = r3(p, len);
            b = 0;
        } else {
            a = b = 0;
        }
    } else {
        size_t i = len;
        if (i > 48) {
            uint64_t see1 = seed, see2 = seed;
            do {
                seed = mix(r8(p) ^ kSecret[1], r8(p + 8) ^ seed);
                see1 = mix(r8(p + 16) ^ kSecret[2], r8(p + 24) ^ see1);
                see2 = mix(r8(p + 32) ^ kSecret[3], r8(p + 40) ^ see2);
                p += 48;
                i -= 48;
            } while (i > 48);
            seed ^= see1 ^ see2;
        }
        while (i > 16) {
            seed = mix(r8(p) ^ kSecret[1], r8(p + 8) ^ seed);
            i -= 16;
            p += 16;
        }
        // Reads the last 16 bytes of the input, reaching back into bytes already mixed when i is
        // below 16. For 17 bytes, one step leaves i = 1 and this reads bytes 1 to 16. The loops
        // stop at "> 16" and "> 48", so i is at least 1 here.
        a = r8(p + i - 16);
        b = r8(p + i - 8);
    }
    a ^= kSecret[1];
    b ^= seed;
    mum(a, b);
    return mix(a ^ kSecret[0] ^ len, b ^ kSecret[1]);
}

}  // namespace mk
