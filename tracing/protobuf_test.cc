/*
 * Checks the wire encoders against exact bytes, written as hex text so that a mismatch can be read
 * directly. Most cases pass a lambda to encode, which runs it on a fresh list and returns the
 * dump. The attribute cases keep their lists instead, because they look at what several calls
 * leave behind. The last test swaps in an allocator with a fixed budget to see what a list holds
 * after its growth fails.
 */
#include "tracing/protobuf.h"

#include <gtest/gtest.h>

#include "tracing/attributes.h"

namespace mk::otlp {
namespace {

// Puts a space between bytes but none at the end, so n bytes give 3n - 1 characters. The substr
// lengths below depend on that.
std::string hex(const ByteList& b) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < b.size(); ++i) {
        if (i) out += ' ';
        out += digits[b[i] >> 4];
        out += digits[b[i] & 15];
    }
    return out;
}

template <class F>
std::string encode(F&& write) {
    // A new list for each call keeps one case's bytes out of the next.
    ByteList list(std::pmr::new_delete_resource());
    EXPECT_TRUE(write(list).ok());
    return hex(list);
}

TEST(Protobuf, Varints) {
    struct {
        uint64_t value;
        const char* bytes;
    } cases[] = {
        {0, "00"},
        {1, "01"},
        {127, "7F"},
        {128, "80 01"},
        {300, "AC 02"},
        {(1ull << 14) - 1, "FF 7F"},
        {1ull << 14, "80 80 01"},
        {1ull << 56, "80 80 80 80 80 80 80 80 01"},
        {(1ull << 63) - 1, "FF FF FF FF FF FF FF FF 7F"},
    };
    for (const auto& c : cases) EXPECT_EQ(encode([&](ByteList& l) { return writeVarint(l, c.value); }), c.bytes);
    // The length steps up exactly at each bound.
    for (int k = 1; k <= 8; ++k) {
        // For k = 1 this compares 127, one byte, with 128, two bytes. It ends at k = 8 because
        // 2^63 is outside the range writeVarint accepts.
        ByteList below(std::pmr::new_delete_resource()), at(std::pmr::new_delete_resource());
        ASSERT_TRUE(writeVarint(below, (1ull << (7 * k)) - 1).ok());
        ASSERT_TRUE(writeVarint(at, 1ull << (7 * k)).ok());
        EXPECT_EQ(below.size(), static_cast<size_t>(k));
        EXPECT_EQ(at.size(), static_cast<size_t>(k + 1));
    }
}

TEST(Protobuf, Fields) {
    const uint8_t trace[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const uint8_t span[8] = {0xa, 0xb, 0xc, 0xd, 0xe, 0xf, 0x10, 0x11};
    EXPECT_EQ(encode([](ByteList& l) { return writeTag(l, 1, kLengthDelimited); }), "0A");
    // 16 << 3 is 128, the first field number whose tag needs a second byte.
    EXPECT_EQ(encode([](ByteList& l) { return writeTag(l, 16, kVarint); }), "80 01");
    // An empty value still writes its tag and a zero length; the field is not left out.
    EXPECT_EQ(encode([](ByteList& l) { return writeBytesField(l, 3, ""); }), "1A 00");
    EXPECT_EQ(encode([](ByteList& l) { return writeVarintField(l, 6, 2); }), "30 02");
    EXPECT_EQ(encode([](ByteList& l) { return writeVarintField(l, 4, 0); }), "20 00");
    EXPECT_EQ(encode([](ByteList& l) { return writeFixed64Field(l, 7, 1); }), "39 01 00 00 00 00 00 00 00");
    // The single set bit lies in the highest byte, which little-endian order puts last.
    EXPECT_EQ(encode([](ByteList& l) { return writeFixed64Field(l, 7, 1ull << 56); }), "39 00 00 00 00 00 00 00 01");
    EXPECT_EQ(encode([&](ByteList& l) { return writeFixedBytesField(l, 1, trace); }),
              "0A 10 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10");
    EXPECT_EQ(encode([&](ByteList& l) { return writeFixedBytesField(l, 2, span); }), "12 08 0A 0B 0C 0D 0E 0F 10 11");
    // The tag is 9 << 3 | 2 = 4A; 200 splits into 72 with the high bit set, C8, and 1.
    EXPECT_EQ(encode([](ByteList& l) { return writeLengthHeader(l, 9, 200); }), "4A C8 01");
    EXPECT_EQ(encode([](ByteList& l) { return writeLengthHeader(l, 3, 0); }), "1A 00");
}

TEST(Attributes, ValuesAndEntries) {
    EXPECT_EQ(encode([](ByteList& l) { return writeAnyValueString(l, ""); }), "0A 00");
    EXPECT_EQ(encode([](ByteList& l) { return writeAnyValueString(l, "GET"); }), "0A 03 47 45 54");
    // Eight characters are three bytes: the tag and a two-byte length, without the payload.
    EXPECT_EQ(encode([](ByteList& l) { return writeAnyValueString(l, std::string(200, 'x')); }).substr(0, 8), "0A C8 01");
    EXPECT_EQ(encode([](ByteList& l) { return writeIntValue(l, 0); }), "18 00");
    // 8000 is 62 * 128 + 64, so the groups are 64 with the high bit, C0, and 62, 3E.
    EXPECT_EQ(encode([](ByteList& l) { return writeIntValue(l, 8000); }), "18 C0 3E");
    EXPECT_EQ(encode([](ByteList& l) { return writeIntValue(l, 65535); }), "18 FF FF 03");

    auto mr = std::pmr::new_delete_resource();
    ByteList resource(mr);
    AttributeWriter attrs(resource, 1, mr);
    ASSERT_TRUE(attrs.text("os.type", "linux").ok());
    // The entry's length 12 is 18 bytes: 2 + 7 for the key, then 2 + 7 for the value message,
    // itself 2 + 5.
    EXPECT_EQ(hex(resource), "0A 12 0A 07 6F 73 2E 74 79 70 65 12 07 0A 05 6C 69 6E 75 78");

    ByteList spanMsg(mr);
    AttributeWriter spanAttrs(spanMsg, 9, mr);
    ASSERT_TRUE(spanAttrs.text("url.path", "/").ok());
    // The scratch lists are emptied between attributes.
    ASSERT_TRUE(spanAttrs.integer("http.response.status_code", 200).ok());
    // 47 characters cover 16 of the first entry's 17 bytes, all but the final slash.
    EXPECT_EQ(hex(spanMsg).substr(0, 47), "4A 0F 0A 08 75 72 6C 2E 70 61 74 68 12 03 0A 01");
    // 4A 20, then 0A 19 and the 25-byte key, then 12 03 18 C8 01.
    EXPECT_EQ(spanMsg.size(), 17u + 2 + 2 + 25 + 2 + 3);
}

// A resource that gives out a fixed number of bytes, then fails.
class Budget final : public std::pmr::memory_resource {
  public:
    explicit Budget(size_t bytes) : left_(bytes) {}

  private:
    void* do_allocate(size_t n, size_t align) override {
        // Refuses before charging, so a failed request leaves the budget unchanged.
        if (n > left_) throw std::bad_alloc();
        left_ -= n;
        return std::pmr::new_delete_resource()->allocate(n, align);
    }
    // Freed bytes are not credited back; left_ counts everything ever handed out.
    void do_deallocate(void* p, size_t n, size_t align) override {
        std::pmr::new_delete_resource()->deallocate(p, n, align);
    }
    bool do_is_equal(const memory_resource& o) const noexcept override { return this == &o; }
    size_t left_;
};

TEST(Protobuf, FailedGrowthIsOutOfMemoryAndKeepsWhatWasWritten) {
    Budget budget(64);
    ByteList list(&budget);
    // Room for the first field's two bytes and the next one's three-byte header, so the growth
    // that fails is the payload's.
    list.reserve(8);
    ASSERT_TRUE(writeVarintField(list, 1, 5).ok());
    auto r = writeBytesField(list, 2, std::string(1000, 'x'));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(errorName(r.error()), "OutOfMemory");
    // The earlier field, then at most this field's key and length.
    ASSERT_GE(list.size(), 2u);
    EXPECT_EQ(list[0], 0x08);
    EXPECT_EQ(list[1], 0x05);
    // The tag takes one byte and the length 1000 two, E8 07. No part of the payload may appear.
    EXPECT_LE(list.size(), 2u + 1 + 2);
}

}  // namespace
}  // namespace mk::otlp
