/*
 * Feeds hand-built bytes to the zlib, loose-object, pack-index, pack-entry and delta readers and
 * checks the values or error names that come back. Small builders produce compressed streams,
 * delta pieces and whole indexes in memory, so no repository is needed. Tables hold the cases, and
 * what a nullptr column stands for differs from table to table. Inputs with NUL bytes carry an
 * explicit length, because a plain literal would end at the first NUL. The readers take views, so
 * the strings behind them must outlive the results that point into them.
 */
#include "repo/object_format.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "support/parse.h"

namespace mk::git {
namespace {

// compressBound gives the worst-case size for the buffer; compress then lowers len to the bytes
// really written, and the resize drops the unused tail so that no stray zeros follow the stream.
std::pmr::string deflated(std::string_view raw) {
    uLongf len = compressBound(raw.size());
    std::string out(len, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
    out.resize(len);
    return std::pmr::string(out);
}

// Only a view: a temporary passed here lives to the end of the full expression, which is enough
// for a call that reads at once but not for a result that keeps pointing into the bytes.
std::span<const uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(ObjectFormat, NamesAndIds) {
    uint8_t raw[20];
    for (int i = 0; i < 20; ++i) raw[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(objIdToHex(std::span<const uint8_t, 20>(raw)), "000102030405060708090a0b0c0d0e0f10111213");
    EXPECT_TRUE(isObjIdHex("000102030405060708090a0b0c0d0e0f10111213"));
    EXPECT_FALSE(isObjIdHex("000102030405060708090A0B0C0D0E0F10111213"));
    // Twenty digits, half a name: the right characters do not make up for the wrong length.
    EXPECT_FALSE(isObjIdHex("00010203040506070809"));
    // Exactly 40 characters (24 of dots and slashes, 10 of path, 6 zeros), so the length check
    // alone would let it through and only the check on the characters refuses it.
    EXPECT_FALSE(isObjIdHex("../../../../../../../../etc/passwd000000"));
}

TEST(ObjectFormat, LooseObjects) {
    // The declared size must match the content both ways: with three bytes present, 4 and 2 are
    // both refused. The plus sign keeps the number parser's own error, while a fault in the type,
    // the space or the NUL is InvalidGitObject.
    struct {
        std::string raw;
        const char* error;  // nullptr: parses
        std::string content;
    } cases[] = {
        {std::string("blob 0\0", 7), nullptr, ""},
        {std::string("commit 3\0abc", 12), nullptr, "abc"},
        {std::string("blob +3\0abc", 11), "InvalidCharacter", ""},
        {std::string("blob 4\0abc", 10), "InvalidGitObject", ""},
        {std::string("blob 2\0abc", 10), "InvalidGitObject", ""},
        {std::string("blub 3\0abc", 10), "InvalidGitObject", ""},
        {std::string("blob3\0abc", 9), "InvalidGitObject", ""},
        {"blob 3 abc", "InvalidGitObject", ""},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, since parseLooseObject strips the header from the string it
        // is given.
        std::pmr::string data(c.raw);
        auto type = parseLooseObject(data);
        if (c.error == nullptr) {
            ASSERT_TRUE(type.ok()) << c.raw;
            EXPECT_EQ(std::string_view(data), c.content);
        } else {
            ASSERT_FALSE(type.ok()) << c.raw;
            EXPECT_EQ(errorName(type.error()), c.error) << c.raw;
        }
    }
}

TEST(ObjectFormat, Inflation) {
    std::pmr::string z = deflated("hello, world");
    std::pmr::string out;
    ASSERT_TRUE(zlibInflate(bytesOf(z + "trailing"), out, 100).ok());
    EXPECT_EQ(std::string_view(out), "hello, world");

    std::pmr::string cut;
    // A zlib stream ends in a 4-byte checksum, so cutting 3 bytes leaves the deflated text
    // complete and only the checksum short. It must still fail: output that looks whole is not
    // proof that the stream ended.
    auto truncated = zlibInflate(bytesOf(z.substr(0, z.size() - 3)), cut, 100);
    ASSERT_FALSE(truncated.ok());
    EXPECT_EQ(errorName(truncated.error()), "Z_BUF_ERROR");

    std::pmr::string junk;
    auto bad = zlibInflate(bytesOf("not zlib at all"), junk, 100);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(errorName(bad.error()), "Z_DATA_ERROR");

    // A stream inflating past its allowance stops early, before the memory
    // is spent.
    std::pmr::string big;
    // The megabyte of one letter compresses to a small input, so the limit of 1000 has to be
    // enforced on the output as it grows, not guessed from the input's length.
    auto bomb = zlibInflate(bytesOf(deflated(std::string(1 << 20, 'x'))), big, 1000);
    ASSERT_FALSE(bomb.ok());
    EXPECT_EQ(errorName(bomb.error()), "InvalidGitObject");
    EXPECT_LE(big.size(), 1000u);
}

// Inflated straight to a writer: the header skipped wherever the pieces
// fall, and only a stream of exactly the declared length accepted.
TEST(ObjectFormat, InflationToAWriter) {
    // The rows come to 388890 bytes, which makes the header 12 bytes long with its NUL and puts
    // the skip of 100000 well inside the content.
    std::string large;
    for (int i = 0; i < 40000; ++i) large += "row " + std::to_string(i) + "\n";  // several pieces
    // The NUL is added as a one-character string because appending the literal "\0" would append
    // nothing.
    const std::string header = "blob " + std::to_string(large.size()) + std::string(1, '\0');
    const std::pmr::string z = deflated(header + large);
    // Skip and size together must equal the inflated length, here 388902. Moving the size by one
    // in either direction is an error, though the stream itself is sound.
    struct {
        const char* name;
        std::pmr::string input;
        size_t skip;
        uint64_t size;
        const char* error;  // nullptr: the content comes out whole
        std::string content;
    } cases[] = {
        {"header skipped", z, header.size(), large.size(), nullptr, large},
        {"nothing skipped", z, 0, header.size() + large.size(), nullptr, header + large},
        {"skip past the first piece", z, 100000, header.size() + large.size() - 100000, nullptr,
         (header + large).substr(100000)},
        {"empty content", deflated(std::string("blob 0\0", 7)), 7, 0, nullptr, ""},
        {"declared too short", z, header.size(), large.size() - 1, "InvalidGitObject", ""},
        {"declared too long", z, header.size(), large.size() + 1, "InvalidGitObject", ""},
        {"stream cut", z.substr(0, z.size() / 2), header.size(), large.size(), "Z_BUF_ERROR", ""},
        {"no zlib", std::pmr::string("not zlib at all"), 0, 10, "Z_DATA_ERROR", ""},
    };
    for (const auto& c : cases) {
        StringWriter out;
        Status got = zlibInflateTo(bytesOf(c.input), c.skip, c.size, out);
        if (c.error == nullptr) {
            ASSERT_TRUE(got.ok()) << c.name << ": " << errorName(got.error());
            EXPECT_EQ(out.out, c.content) << c.name;
        } else {
            ASSERT_FALSE(got.ok()) << c.name;
            EXPECT_EQ(errorName(got.error()), c.error) << c.name;
            // Never more than was declared reaches the writer.
            EXPECT_LE(out.out.size(), c.size) << c.name;
        }
    }
}

// The delta run over a delta that arrives in pieces of `piece` bytes (0:
// all at once), with finish(); the result, or the error's name.
std::string appliedInPieces(std::string_view base, std::string_view delta, size_t piece) {
    StringWriter out;
    DeltaApplier apply(base, out);
    for (size_t at = 0; at < delta.size();) {
        // With piece 0 the first pass takes the whole delta and ends the loop; otherwise the last
        // piece is cut to what is left.
        const size_t n = piece == 0 ? delta.size() : std::min(piece, delta.size() - at);
        if (auto r = apply.write(delta.substr(at, n)); !r) return "error " + std::string(errorName(r.error()));
        at += n;
    }
    // Needed after the last write: a delta that stops inside a size or a copy, or that builds too
    // little, looks to write() like one with more still to come. Only finish() can tell that it
    // was the end.
    if (auto r = apply.finish(); !r) return "error " + std::string(errorName(r.error()));
    return out.out;
}

TEST(ObjectFormat, DeltaInstructions) {
    const std::string base = "0123456789";
    // Inserts of 100 bytes and copies, building 300: two bytes of size.
    std::string longDelta("\x0a\xac\x02", 3);
    std::string longResult;
    // Each round adds 100 bytes: an insert of 99, then the copy 91 09 01, whose opcode announces
    // one offset byte and one size byte, so it takes one byte at offset 9, the "9". Three rounds
    // give 300, declared above as ac 02: 0x2c + (2 << 7) = 44 + 256.
    for (int i = 0; i < 3; ++i) {
        const std::string text(99, static_cast<char>('a' + i));
        longDelta += static_cast<char>(99) + text + std::string("\x91\x09\x01", 3);
        longResult += text + "9";
    }
    // Each delta begins with the base size 0x0a and the result size. In 90 05 no offset byte is
    // announced, so the copy starts at 0; 91 08 05 would end at 13, past the 10 bytes of the base.
    // Literals are split before "ab" because a and b are hex digits and would be taken into the
    // escape.
    struct {
        const char* name;
        std::string delta;
        const char* result;  // nullptr: error
    } cases[] = {
        {"copy with size byte", std::string("\x0a\x05\x90\x05", 4), "01234"},
        {"copy offset and size", std::string("\x0a\x03\x91\x07\x03", 5), "789"},
        {"insert", std::string("\x0a\x03\x03xyz", 6), "xyz"},
        {"zero op is skipped", std::string("\x0a\x02\x00\x02" "ab", 6), "ab"},
        {"two-byte sizes, pieces of every kind", longDelta, longResult.c_str()},
        {"nothing built", std::string("\x0a\x00", 2), ""},
        {"copy past the base", std::string("\x0a\x05\x91\x08\x05", 5), nullptr},
        {"insert past the end", std::string("\x0a\x05\x05" "ab", 5), nullptr},
        {"copy cut short", std::string("\x0a\x05\x91\x08", 4), nullptr},
        {"more than declared", std::string("\x0a\x02\x03xyz", 6), nullptr},
        {"fewer than declared", std::string("\x0a\x04\x03xyz", 6), nullptr},
        {"size header cut short", std::string("\x8a", 1), nullptr},
        {"no result size", std::string("\x0a", 1), nullptr},
        {"size of eleven bytes", std::string(10, '\x80') + std::string("\x01\x00", 2), nullptr},
    };
    for (const auto& c : cases) {
        std::pmr::string out;
        auto r = applyDeltaInstructions(base, c.delta, out);
        if (c.result == nullptr) {
            EXPECT_FALSE(r.ok()) << c.name;
        } else {
            ASSERT_TRUE(r.ok()) << c.name;
            EXPECT_EQ(std::string_view(out), c.result) << c.name;
        }
        // Streamed, whole or cut anywhere, the same; a fault is a damaged pack.
        for (size_t piece : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(7)})
            EXPECT_EQ(appliedInPieces(base, c.delta, piece), c.result ? c.result : "error InvalidGitPack")
                << c.name << ", pieces of " << piece;
    }
    // 0x80 alone copies 65536 bytes.
    std::string big(70000, 'b');
    std::pmr::string out;
    // Both sizes are 80 80 04, which is 4 << 14 = 65536, and the last 80 is a copy with no
    // argument bytes: offset 0, size 0 read as 65536. The base is really 70000 bytes long; its
    // declared size is skipped, so the difference does not matter.
    ASSERT_TRUE(applyDeltaInstructions(big, std::string("\x80\x80\x04\x80\x80\x04\x80", 7), out).ok());
    EXPECT_EQ(out.size(), 65536u);
}

// A streamed run lets its caller release the base after every step of
// copies, and not before.
std::string_view releasedBase;
int releases = 0;
// The release hook is a plain function pointer and cannot carry state, so it records its calls in
// globals, and a test using it must reset the counter first.
void noteRelease(std::string_view base) {
    releasedBase = base;
    ++releases;
}

TEST(ObjectFormat, StreamedDeltaReleasesItsBaseAsItCopies) {
    const std::string base(70000, 'r');
    // A step is 8 MiB, or 128 copies of 65536 bytes, so this makes 257 copies and a result of
    // 16842752 bytes.
    const uint64_t copies = DeltaApplier::kReleaseStep / 65536 * 2 + 1;  // two steps and some
    const uint64_t size = copies * 65536;
    std::string delta;
    for (uint64_t v = 10000; v >= 0x80; v >>= 7) delta += static_cast<char>(0x80 | (v & 0x7f));
    delta += static_cast<char>(10000 >> 14);
    // Seven bits at a time, lowest first, with the high bit set while more follow: 16842752
    // becomes 80 80 84 08.
    for (uint64_t v = size; v != 0; v >>= 7) delta += static_cast<char>((v >= 0x80 ? 0x80 : 0) | (v & 0x7f));
    for (uint64_t i = 0; i < copies; ++i) delta += '\x80';  // 65536 bytes from offset 0
    StringWriter out;
    releases = 0;
    DeltaApplier apply(base, out, noteRelease);
    ASSERT_TRUE(apply.write(delta).ok());
    ASSERT_TRUE(apply.finish().ok());
    EXPECT_EQ(apply.resultSize(), size);
    EXPECT_EQ(out.out.size(), size);
    EXPECT_EQ(out.out.find_first_not_of('r'), std::string::npos);
    // The steps are completed by copies 128 and 256; the 257th starts a third step that is never
    // filled, so no further call is due.
    EXPECT_EQ(releases, 2);
    // Compares addresses, not contents: a caller that lets mapped pages go needs the very range it
    // passed in, not a copy of it.
    EXPECT_EQ(releasedBase.data(), base.data());
    EXPECT_EQ(releasedBase.size(), base.size());
}

TEST(ObjectFormat, PackHeadersAndDistances) {
    // Version 3 has an error of its own because it is reserved; any other version but 2, a wrong
    // magic or a header cut short is a damaged pack.
    struct {
        std::string bytes;
        const char* error;
    } headers[] = {
        {std::string("PACK\0\0\0\x02", 8), nullptr},
        {std::string("PACK\0\0\0\x03", 8), "ReservedPackVersion"},
        {std::string("PACK\0\0\0\x04", 8), "InvalidGitPack"},
        {std::string("KCAP\0\0\0\x02", 8), "InvalidGitPack"},
        {"PACK", "InvalidGitPack"},
    };
    for (const auto& h : headers) {
        auto r = checkPackHeader(bytesOf(h.bytes));
        if (h.error == nullptr) {
            EXPECT_TRUE(r.ok());
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(errorName(r.error()), h.error);
        }
    }
    std::string d = "\x91";
    d.push_back('\0');
    size_t at = 0;
    auto distance = readOfsDeltaDistance(bytesOf(d), at);
    ASSERT_TRUE(distance.ok());
    // This encoding adds one at each continuation, unlike the sizes: 0x91 gives 17 with more to
    // follow, then (17 + 1) << 7 plus 0 is 2304. Plain 7-bit groups would give 2176.
    EXPECT_EQ(*distance, 2304u);
    EXPECT_EQ(at, 2u);
    at = 0;
    // The byte promises another that is not there, which must be an error and not a distance of
    // 17.
    EXPECT_FALSE(readOfsDeltaDistance(bytesOf("\x91"), at).ok());

    // A size needing more than 64 bits.
    std::string pack = std::string("PACK\0\0\0\x02\0\0\0\x01", 12) + std::string(10, '\xff') + "\x01";
    EXPECT_FALSE(readPackEntryHeader(bytesOf(pack), 12).ok());
    // Offset 4 lies within the 12-byte pack header, and pack.size() is just past the last byte; an
    // entry can start at neither.
    EXPECT_FALSE(readPackEntryHeader(bytesOf(pack), 4).ok());
    EXPECT_FALSE(readPackEntryHeader(bytesOf(pack), pack.size()).ok());
}

// Built from four separate chars, so zero bytes are kept; each cast keeps the low 8 bits of its
// shift.
std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A version-2 index of names made of one repeated byte, ascending, with
// their 32-bit offset words and `large` 64-bit offsets; the fan-out as git
// writes it unless `fanout` says otherwise.
std::string makeIdx(const std::vector<std::pair<uint8_t, uint32_t>>& entries, const std::vector<uint64_t>& large = {},
                    const std::vector<uint32_t>& fanout = {}) {
    std::string idx = "\xff\x74\x4f\x63" + be32(2);
    // Entry i counts the names whose first byte is at most i. For names 11, aa and ab, entries 0
    // to 0x10 are 0, 0x11 to 0xa9 are 1, 0xaa is 2 and the rest are 3. A fan-out passed in must
    // have all 256 entries, as it is indexed without a check.
    for (int i = 0; i < 256; ++i) {
        uint32_t n = 0;
        for (auto& e : entries) n += e.first <= i;
        idx += be32(fanout.empty() ? n : fanout[i]);
    }
    // Names are written in the order given, not sorted, so the caller must list them ascending for
    // a search to work.
    for (auto& e : entries) idx += std::string(20, static_cast<char>(e.first));
    for (size_t i = 0; i < entries.size(); ++i) idx += be32(0);
    // Words go out untouched: a caller sets bit 31 itself to refer to a slot in the 64-bit table.
    for (auto& e : entries) idx += be32(e.second);
    for (uint64_t v : large) idx += be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v));
    idx += std::string(40, '\x5a');  // the trailer: never read as an offset
    return idx;
}

// Folds the three outcomes of find into one string: the error's name, "none" for an absent object,
// or the decimal offset. The first star opens the Result, the second the optional.
std::string lookup(const PackIndexTable& t, uint8_t b) {
    uint8_t raw[20];
    std::memset(raw, b, sizeof raw);
    auto got = t.find(raw);
    if (!got) return std::string(errorName(got.error()));
    return *got ? std::to_string(**got) : "none";
}

TEST(ObjectFormat, PackIndexShapeCheckedOnce) {
    // 0x80000000 has bit 31 set and index 0, so it leads to the first 64-bit slot, whose
    // 5000000000 does not fit in 32 bits. The index is 1164 bytes: 1032 before the names, 3 x 28
    // for the entries, 8 for the slot and 40 of trailer.
    const std::string good = makeIdx({{0x11, 12}, {0xaa, 40}, {0xab, 0x80000000u}}, {5000000000ull});
    std::vector<uint32_t> dip(256, 3);
    // Only this entry dips; the last one is still 3, so the object count and the length agree and
    // the order of the fan-out is the sole fault.
    dip[0x20] = 1;  // falls back below its predecessor
    // With a count of 2, the third name's 28 bytes are left over where the 64-bit table would be,
    // and 28 is not a multiple of 8.
    std::vector<uint32_t> shortCount(256, 2);  // names three, counts two
    struct {
        const char* name;
        std::string idx;
        const char* error;  // nullptr: accepted
    } shapes[] = {
        {"as git writes it", good, nullptr},
        {"no objects", makeIdx({}), nullptr},
        {"bad magic", "\xff\x74\x4f\x64" + good.substr(4), "UnexpectedIdxVersion"},
        {"version 3", std::string(good).replace(4, 4, be32(3)), "UnexpectedIdxVersion"},
        {"cut in the fan-out", good.substr(0, 1000), "UnexpectedIdxVersion"},
        {"fan-out falls back", makeIdx({{0x11, 12}, {0xaa, 40}, {0xab, 50}}, {}, dip), "UnexpectedIdxVersion"},
        {"no trailer", good.substr(0, good.size() - 40), "UnexpectedIdxVersion"},
        {"half a 64-bit offset", good.substr(0, good.size() - 44) + std::string(40, '\0'), "UnexpectedIdxVersion"},
        {"count below the names", makeIdx({{0x11, 12}, {0xaa, 40}, {0xab, 50}}, {}, shortCount), "UnexpectedIdxVersion"},
    };
    for (const auto& c : shapes) {
        auto t = PackIndexTable::check(bytesOf(c.idx));
        if (c.error == nullptr) {
            EXPECT_TRUE(t.ok()) << c.name;
        } else {
            ASSERT_FALSE(t.ok()) << c.name;
            EXPECT_EQ(errorName(t.error()), c.error) << c.name;
        }
    }

    // The table keeps a pointer into the bytes it checked, so the index string has to stay alive
    // and unchanged for as long as lookups run.
    auto t = PackIndexTable::check(bytesOf(good));
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->count(), 3u);
    EXPECT_EQ(lookup(*t, 0x11), "12");
    EXPECT_EQ(lookup(*t, 0xaa), "40");
    EXPECT_EQ(lookup(*t, 0xab), "5000000000");  // from the 64-bit table
    // These three bytes have no names, so their fan-out bounds coincide and the range is empty: 0
    // to 0 for 00, 1 to 1 for a0, 3 to 3 for ff. Byte 00 has no entry before it, so its lower
    // bound is 0.
    EXPECT_EQ(lookup(*t, 0x00), "none");
    EXPECT_EQ(lookup(*t, 0xa0), "none");
    EXPECT_EQ(lookup(*t, 0xff), "none");

    // A 64-bit slot past the table: the trailer's 40 bytes would have
    // given it five more, but they are no offsets.
    const std::string past = makeIdx({{0xaa, 0x80000001u}}, {7});
    auto pastTable = PackIndexTable::check(bytesOf(past));
    // The shape is accepted although the offset word names slot 1 of a one-slot table: offsets are
    // judged only when looked up, so the error comes from find.
    ASSERT_TRUE(pastTable.ok());
    EXPECT_EQ(lookup(*pastTable, 0xaa), "UnexpectedIdxVersion");

    // The search runs between the fan-out bounds of the first byte: a name
    // the fan-out files under another byte is not found.
    std::vector<uint32_t> elsewhere(256, 1);
    // Files the single name under byte 0x20. The fan-out still never falls and ends in 1, so check
    // accepts it, but for 0xaa both bounds are 1 and nothing is searched.
    for (int i = 0; i < 0x20; ++i) elsewhere[i] = 0;
    const std::string misfiled = makeIdx({{0xaa, 40}}, {}, elsewhere);
    auto misfiledTable = PackIndexTable::check(bytesOf(misfiled));
    ASSERT_TRUE(misfiledTable.ok());
    EXPECT_EQ(lookup(*misfiledTable, 0xaa), "none");
}

TEST(ObjectFormat, LooseHeadersFromTheStartOfTheStream) {
    std::string big(100000, 'x');
    std::pmr::string bigFile = deflated(std::string("blob 100000\0", 12) + big);
    // In "blob 3 7" the 3 is the content's size and the 7 the header's length with its NUL. Input
    // that runs out early is Z_BUF_ERROR, as more bytes might complete it; a stream that ends
    // properly without a NUL is InvalidGitObject, as nothing more can come. The size over the cap
    // is 2^31 + 1.
    struct {
        const char* name;
        std::pmr::string compressed;
        const char* want;  // "type size length", or the error
    } cases[] = {
        {"blob", deflated(std::string("blob 3\0abc", 10)), "blob 3 7"},
        {"empty tree", deflated(std::string("tree 0\0", 7)), "tree 0 7"},
        {"first bytes of a large stream", bigFile.substr(0, 40), "blob 100000 12"},
        {"cut in the header", deflated(std::string("commit 3\0abc", 12)).substr(0, 5), "Z_BUF_ERROR"},
        {"nothing", "", "Z_BUF_ERROR"},
        {"not zlib", "not zlib at all", "Z_DATA_ERROR"},
        {"no NUL within 64 bytes", deflated(std::string(100, 'b')), "InvalidGitObject"},
        {"ends without a NUL", deflated("blob 3"), "InvalidGitObject"},
        {"unknown type", deflated(std::string("blub 3\0abc", 10)), "InvalidGitObject"},
        {"size over the cap", deflated(std::string("blob 2147483649\0", 16)), "InvalidGitObject"},
        {"plus sign in size", deflated(std::string("blob +3\0abc", 11)), "InvalidCharacter"},
    };
    for (const auto& c : cases) {
        auto h = readLooseHeader(bytesOf(c.compressed));
        const std::string got = !h ? std::string(errorName(h.error()))
                                   : std::string(objectTypeName(h->type)) + " " + std::to_string(h->size) + " " +
                                         std::to_string(h->length);
        EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST(ObjectFormat, DeltaSizes) {
    // In 80 01 90 03 the first size is 0 + (1 << 7) = 128 and the second 16 + (3 << 7) = 400.
    struct {
        const char* name;
        std::string delta;
        const char* want;  // "base result", or "error"
    } cases[] = {
        {"one byte each", std::string("\x0a\x05", 2), "10 5"},
        {"several bytes, least significant first", std::string("\x80\x01\x90\x03", 4), "128 400"},
        {"instructions follow", std::string("\x0a\x03\x03xyz", 6), "10 3"},
        {"result size cut short", std::string("\x0a\x85", 2), "error"},
        {"nothing", "", "error"},
        {"more than 64 bits", std::string(10, '\xff') + "\x01\x05", "error"},
    };
    for (const auto& c : cases) {
        size_t at = 0;
        auto base = readDeltaSize(c.delta, at);
        // Starts again from the delta's first byte and passes over the base size itself, so it
        // does not depend on where the call above left `at`.
        auto result = deltaResultSize(c.delta);
        const std::string got = base && result ? std::to_string(*base) + " " + std::to_string(*result) : "error";
        EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST(ObjectFormat, PackEntriesAndTheirBases) {
    std::string pack = std::string("PACK\0\0\0\x02\0\0\0\x03", 12);
    const size_t blob = pack.size();
    // 0x32 holds type 3 in bits 4-6 and size 2 in the low four bits; the high bit is clear, so the
    // header is this one byte.
    pack += std::string(1, '\x32') + std::string(deflated("hi"));  // blob, size 2
    const size_t ofs = pack.size();
    // The distance is written as a single byte, which holds only while the blob entry is shorter
    // than 128 bytes. "zlib" is filler: reading an entry stops where its stream would start, so it
    // is never inflated.
    pack += std::string(1, '\x63') + std::string(1, static_cast<char>(ofs - blob)) + "zlib";  // ofs_delta, size 3
    const size_t ref = pack.size();
    pack += std::string(1, '\x74') + std::string(20, '\xcd') + "zlib";  // ref_delta, size 4

    auto b = readPackEntry(bytesOf(pack), blob);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->type, PackEntryType::blob);
    EXPECT_EQ(b->size, 2u);
    EXPECT_EQ(b->streamOffset, blob + 1);
    // The two enums number their types differently, blob being 3 in a pack and 0 in ObjectType, so
    // a cast would not do.
    EXPECT_EQ(packEntryObjectType(b->type), ObjectType::blob);

    auto o = readPackEntry(bytesOf(pack), ofs);
    ASSERT_TRUE(o.ok());
    EXPECT_TRUE(isDelta(o->type));
    EXPECT_EQ(o->baseOffset, blob);
    EXPECT_EQ(o->streamOffset, ofs + 2);

    auto r = readPackEntry(bytesOf(pack), ref);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->type, PackEntryType::ref_delta);
    // Stops here on null, because the span below reads 20 bytes through the pointer.
    ASSERT_NE(r->baseName, nullptr);
    std::string cd;
    for (int i = 0; i < 20; ++i) cd += "cd";
    EXPECT_EQ(objIdToHex(std::span<const uint8_t, 20>(r->baseName, 20)), cd);
    EXPECT_EQ(r->streamOffset, ref + 21);

    // A size past the largest object read is refused before anything is
    // inflated; so is a pack that is not one.
    std::string huge = std::string("PACK\0\0\0\x02\0\0\0\x01", 12) + std::string("\xb0\x80\x80\x80\x7f", 5) + "z";
    // The size bits are all zero until the last byte, 0x7f shifted by 4 + 3 x 7 = 25, giving
    // 4261412864. That fits easily in 64 bits but exceeds kMaxObjectSize, 2147483648.
    EXPECT_EQ(errorName(readPackEntry(bytesOf(huge), 12).error()), "InvalidGitPack");
    EXPECT_EQ(errorName(readPackEntry(bytesOf("PACK"), 12).error()), "InvalidGitPack");
}

}  // namespace
}  // namespace mk::git
