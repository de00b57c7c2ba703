/*
 * Checks the digest functions against published vectors and against one another. Table-driven
 * tests compare hex text, so a mismatch prints readably; hexLower from the encode module is
 * therefore part of what they rely on. Other tests cut one text at several places to show that
 * Digester agrees with digest(), and hand md5() a writer that fails to show that the error comes
 * back unchanged.
 */
#include "support/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/encode.h"

namespace mk {
namespace {

// Turns each pair of hex digits into one byte, so "0102" gives the bytes 1 and 2. The bound i + 1
// < size leaves out a last digit that has no partner.
std::string fromHex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// A million bytes is exactly 15625 blocks of 64, so for SHA-1 and SHA-256 the padding fills a
// block of its own.
const std::string kMillionA(1000000, 'a');
// 56 bytes long. With the padding byte and the 8-byte length that makes 65, one more than a
// 64-byte block, so the padding spills into a second block.
constexpr std::string_view k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

// RFC 1321 appendix A.5.
TEST(Digest, Md5Rfc1321Suite) {
    struct Case {
        std::string_view input, want;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // The lengths run from 0 to 80 bytes, so messages of one block and of two are both covered.
    for (const auto& c : cases) {
        auto d = md5Digest(c.input);
        // ASSERT and not EXPECT: the next line dereferences `d`, which must not happen on a failed
        // result.
        ASSERT_TRUE(d.ok());
        EXPECT_EQ(hexLower(*d), c.want) << c.input;
    }
}

// FIPS 180 examples: "abc", the 448-bit message and one million "a".
TEST(Digest, ShaFipsVectors) {
    struct Case {
        DigestKind kind;
        std::string_view input, want;
    } cases[] = {
        {DigestKind::Sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {DigestKind::Sha1, k448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {DigestKind::Sha1, kMillionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {DigestKind::Sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {DigestKind::Sha256, k448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {DigestKind::Sha256, kMillionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {DigestKind::Sha224, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {DigestKind::Sha384, "abc",
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {DigestKind::Sha512, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
         "454d4423643ce80e2a9ac94fa54ca49f"},
    };
    for (const auto& c : cases) {
        auto d = digest(c.kind, c.input);
        ASSERT_TRUE(d.ok());
        // view() cuts the 64-byte buffer to `size`, so a wrong size would also spoil the hex
        // comparison below; this check tells the two apart.
        EXPECT_EQ(d->size, digestSize(c.kind));
        // At most 16 bytes of the input are printed, so a mismatch on kMillionA does not flood the
        // log.
        EXPECT_EQ(hexLower(d->view()), c.want) << c.input.substr(0, 16);
    }
    // The typed shortcuts agree with the general entry.
    EXPECT_EQ(hexLower(*sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(hexLower(*sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Compares only the first 8 of the 64 bytes; the whole value is checked in the table above.
    EXPECT_EQ(hexLower(*sha512("abc")).substr(0, 16), "ddaf35a193617aba");
}

// Pieces give the digest of their concatenation, wherever the text is cut.
TEST(Digest, DigesterOverPieces) {
    // 56 + 2 + 56 = 114 bytes. The explicit length 2 keeps the zero byte, at which a plain literal
    // would end, and 0xFF shows that bytes above ASCII are taken as they are.
    const std::string text = std::string(k448) + std::string("\x00\xff", 2) + std::string(k448);
    for (DigestKind kind : {DigestKind::Md5, DigestKind::Sha1, DigestKind::Sha256, DigestKind::Sha512}) {
        const std::string whole = hexLower(digest(kind, text)->view());
        // Cuts at 0 and at 114 leave one piece empty. 55 and 56 lie on either side of the point
        // where padding needs another 64-byte block, and 64 is the block size of all the kinds
        // here but Sha512.
        for (size_t cut : {size_t{0}, size_t{1}, size_t{55}, size_t{56}, size_t{64}, text.size()}) {
            auto d = Digester::start(kind);
            ASSERT_TRUE(d.ok());
            d->update(std::string_view(text).substr(0, cut));
            // An empty piece between the two must leave the running digest as it was.
            d->update("");
            d->update(std::string_view(text).substr(cut));
            auto out = d->finish();
            ASSERT_TRUE(out.ok());
            EXPECT_EQ(hexLower(out->view()), whole) << cut;
        }
    }
    // A moved-from Digester hands its state over whole.
    auto a = Digester::start(DigestKind::Sha1);
    ASSERT_TRUE(a.ok());
    a->update("a");
    // The context moves with "a" already in it, so adding "bc" must give the digest of "abc", the
    // first SHA-1 vector above.
    Digester b = std::move(*a);
    b.update("bc");
    EXPECT_EQ(hexLower(b.finish()->view()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// RFC 4231 test cases 1 to 7 (case 5 compares the first 128 bits, as the
// RFC truncates it).
TEST(Digest, HmacSha256Rfc4231) {
    // Longer than SHA-256's 64-byte block, which makes HMAC hash the key before using it.
    const std::string key131(131, '\xaa');
    struct Case {
        // Owning strings, because many rows build their key or data as a temporary that a
        // string_view would outlive.
        std::string key, data;
        std::string_view want;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {fromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
        {key131, "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {key131,
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
         "be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> key(c.key.begin(), c.key.end());
        auto mac = hmacSha256(key, c.data);
        ASSERT_TRUE(mac.ok());
        // The length of `want` sets how much is compared: 32 digits in the truncated case, all 64
        // in the others.
        EXPECT_EQ(hexLower(*mac).substr(0, c.want.size()), c.want) << c.data;
    }
    // An empty key is a key like any other.
    auto empty = hmacSha256({}, "");
    // The empty braces make a span whose data() is null, the case in which hmacSha256 passes a
    // pointer of its own.
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(hexLower(*empty), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Digest, ConstantTimeEqual) {
    // Different lengths are tried in both orders. The last row gives its lengths explicitly, since
    // otherwise both texts would end at the zero byte and be equal.
    struct Case {
        std::string_view a, b;
        bool want;
    } cases[] = {
        {"", "", true},
        {"abc", "abc", true},
        {"abc", "abd", false},
        {"abc", "Abc", false},
        {"abc", "ab", false},
        {"ab", "abc", false},
        {"", "a", false},
        {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(constantTimeEqual(c.a, c.b), c.want) << c.a << " / " << c.b;
}

TEST(Digest, Md5TemplateFunction) {
    struct Case {
        std::string_view input, want;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    };
    for (const auto& c : cases) {
        StringWriter w;
        ASSERT_TRUE(md5(w, c.input).ok());
        EXPECT_EQ(w.out, c.want);
    }
    // No trimming and no case folding: each spelling has its own digest.
    std::vector<std::string> seen;
    for (std::string_view mail : {"dev@example.org", "Dev@example.org", " dev@example.org", "dev@example.org\n"}) {
        StringWriter w;
        ASSERT_TRUE(md5(w, mail).ok());
        EXPECT_EQ(w.out.size(), 32u);
        // Each digest is compared with all the earlier ones, so four spellings make six pairs.
        for (const auto& s : seen) EXPECT_NE(s, w.out) << mail;
        seen.push_back(w.out);
    }

    // Refuses every write, so the digest itself succeeds and the error can only be the writer's.
    struct Refusing final : Writer {
        Status write(std::string_view) override { return Error::E_ECONNRESET; }
    } refusing;
    Status s = md5(refusing, "abc");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), Error::E_ECONNRESET);
}

}  // namespace
}  // namespace mk
