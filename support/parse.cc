/*
 * Turns digit text into bounded unsigned integers and maps whole files for reading. The public
 * parsers differ in the base and the maximum they hand to parseRule, which works in 64 bits; since
 * no value above that maximum comes back, the casts to narrower types lose nothing. The two-byte
 * parsers test the length first, so a wrong length is InvalidCharacter whatever the bytes are. No
 * state is kept between calls.
 */
#include "support/parse.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <limits>

namespace mk {

namespace {

// 0-35 for a digit of any base, or -1 for a byte that is no digit.
int digitValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return -1;
}

// The shared rule, for a width whose maximum is `max`.
Result<uint64_t> parseRule(std::string_view text, uint64_t base, uint64_t max) {
    if (text.empty()) return Error::InvalidCharacter;
    uint64_t sum = 0;
    uint64_t weight = 1;
    // Once the weight of a position passes `max`, any non-zero digit there
    // overflows; zeros still pass, which is what makes leading zeros free.
    bool weightTooBig = false;
    for (size_t i = text.size(); i-- > 0;) {
        int d = digitValue(static_cast<unsigned char>(text[i]));
        // Must come before the base test: -1 cast to unsigned would look like a huge digit and
        // give Overflow instead.
        if (d < 0) return Error::InvalidCharacter;
        if (static_cast<uint64_t>(d) >= base) return Error::Overflow;
        if (d != 0) {
            if (weightTooBig) return Error::Overflow;
            uint64_t term;
            // The builtin catches a wrap of 64 bits, the comparison a narrower width: for a
            // maximum of 65535, the 7 of "70000" makes 7 * 10000 and fails here.
            if (__builtin_mul_overflow(static_cast<uint64_t>(d), weight, &term) || term > max)
                return Error::Overflow;
            if (__builtin_add_overflow(sum, term, &sum) || sum > max) return Error::Overflow;
        }
        if (!weightTooBig) {
            uint64_t next;
            // Too large a weight is no error yet, as the text may end here or go on in zeros. For
            // a maximum of 99 the weight goes 1, 10, and 100 sets the flag.
            if (__builtin_mul_overflow(weight, base, &next) || next > max) weightTooBig = true;
            else weight = next;
        }
    }
    return sum;
}

}  // namespace

Result<uint32_t> parseDigitsRadix(std::string_view text, uint8_t base) {
    MK_ASSERT(base >= 2 && base <= 36);
    return static_cast<uint32_t>(TRY(parseRule(text, base, std::numeric_limits<uint32_t>::max())));
}

Result<uint16_t> parseDigitsU16(std::string_view text) {
    return static_cast<uint16_t>(TRY(parseRule(text, 10, std::numeric_limits<uint16_t>::max())));
}

Result<uint64_t> parseDigitsUsize(std::string_view text) {
    return parseRule(text, 10, std::numeric_limits<uint64_t>::max());
}

Result<uint64_t> parseDigitsU64(std::string_view text) {
    return parseRule(text, 10, std::numeric_limits<uint64_t>::max());
}

Result<uint8_t> parseTwoDigits(std::string_view two) {
    if (two.size() != 2) return Error::InvalidCharacter;
    return static_cast<uint8_t>(TRY(parseRule(two, 10, 99)));
}

Result<uint8_t> parseHexByte(std::string_view two) {
    if (two.size() != 2) return Error::InvalidCharacter;
    return static_cast<uint8_t>(TRY(parseRule(two, 16, 255)));
}

Result<Mapping> mapFileReadOnly(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return lastErrno();
    // mmap refuses a length of zero, so an empty file must return before it.
    if (st.st_size == 0) return Mapping{};
    void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return lastErrno();
    return Mapping(p, static_cast<size_t>(st.st_size));
}

}  // namespace mk
