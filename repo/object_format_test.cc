#include "repo/object_format.h"

#include <dirent.h>
#include <fcntl.h>
#include <zlib.h>

#include <map>

#include <gtest/gtest.h>

#include "support/fd.h"
#include "support/parse.h"
#include "testlib/testlib.h"

namespace mk::git {
namespace {

std::pmr::string deflated(std::string_view raw) {
    uLongf len = compressBound(raw.size());
    std::string out(len, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
    out.resize(len);
    return std::pmr::string(out);
}

std::span<const uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(ObjectFormat, NamesAndIds) {
    uint8_t raw[20];
    for (int i = 0; i < 20; ++i) raw[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(objIdToHex(std::span<const uint8_t, 20>(raw)), "000102030405060708090a0b0c0d0e0f10111213");
    EXPECT_TRUE(isObjIdHex("000102030405060708090a0b0c0d0e0f10111213"));
    EXPECT_FALSE(isObjIdHex("000102030405060708090A0B0C0D0E0F10111213"));
    EXPECT_FALSE(isObjIdHex("00010203040506070809"));
    EXPECT_FALSE(isObjIdHex("../../../../../../../../etc/passwd000000"));
}

TEST(ObjectFormat, LooseObjects) {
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
    auto bomb = zlibInflate(bytesOf(deflated(std::string(1 << 20, 'x'))), big, 1000);
    ASSERT_FALSE(bomb.ok());
    EXPECT_EQ(errorName(bomb.error()), "InvalidGitObject");
    EXPECT_LE(big.size(), 1000u);
}

TEST(ObjectFormat, DeltaInstructions) {
    const std::string base = "0123456789";
    struct {
        const char* name;
        std::string delta;
        const char* result;  // nullptr: error
    } cases[] = {
        {"copy with size byte", std::string("\x0a\x05\x90\x05", 4), "01234"},
        {"copy offset and size", std::string("\x0a\x03\x91\x07\x03", 5), "789"},
        {"insert", std::string("\x0a\x03\x03xyz", 6), "xyz"},
        {"zero op is skipped", std::string("\x0a\x02\x00\x02" "ab", 6), "ab"},
        {"copy past the base", std::string("\x0a\x05\x91\x08\x05", 5), nullptr},
        {"insert past the end", std::string("\x0a\x05\x05" "ab", 5), nullptr},
        {"copy cut short", std::string("\x0a\x05\x91\x08", 4), nullptr},
        {"more than declared", std::string("\x0a\x02\x03xyz", 6), nullptr},
        {"size header cut short", std::string("\x8a", 1), nullptr},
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
    }
    // 0x80 alone copies 65536 bytes.
    std::string big(70000, 'b');
    std::pmr::string out;
    ASSERT_TRUE(applyDeltaInstructions(big, std::string("\x80\x80\x04\x80\x80\x04\x80", 7), out).ok());
    EXPECT_EQ(out.size(), 65536u);
}

TEST(ObjectFormat, PackHeadersAndDistances) {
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
        if (h.error == nullptr) EXPECT_TRUE(r.ok());
        else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(errorName(r.error()), h.error);
        }
    }
    std::string d = "\x91";
    d.push_back('\0');
    size_t at = 0;
    auto distance = readOfsDeltaDistance(bytesOf(d), at);
    ASSERT_TRUE(distance.ok());
    EXPECT_EQ(*distance, 2304u);
    EXPECT_EQ(at, 2u);
    at = 0;
    EXPECT_FALSE(readOfsDeltaDistance(bytesOf("\x91"), at).ok());

    // A size needing more than 64 bits.
    std::string pack = std::string("PACK\0\0\0\x02\0\0\0\x01", 12) + std::string(10, '\xff') + "\x01";
    EXPECT_FALSE(readPackEntryHeader(bytesOf(pack), 12).ok());
    EXPECT_FALSE(readPackEntryHeader(bytesOf(pack), 4).ok());
    EXPECT_FALSE(readPackEntryHeader(bytesOf(pack), pack.size()).ok());
}

// Reads a repository's packs the way the store does, for comparing with git.
class RepoPacks final : public PackEntryReader {
  public:
    explicit RepoPacks(const std::string& gitDir) {
        std::string dir = gitDir + "/objects/pack";
        DIR* d = ::opendir(dir.c_str());
        if (d == nullptr) return;
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (!name.ends_with(".idx")) continue;
            std::string stem = dir + "/" + name.substr(0, name.size() - 4);
            indexes.push_back(map(stem + ".idx"));
            packs.push_back(map(stem + ".pack"));
        }
        ::closedir(d);
    }

    Result<std::optional<Object>> find(std::string_view id, int depth) {
        for (size_t i = 0; i < indexes.size(); ++i) {
            auto off = TRY(findInPackIndex(indexes[i].bytes(), id));
            if (off) return std::optional<Object>(TRY(readPackEntry(i, *off, depth)));
        }
        return std::optional<Object>{};
    }
    std::span<const uint8_t> packBytes(size_t pack) override { return packs[pack].bytes(); }
    Result<std::optional<Object>> refBase(std::string_view id, int depth) override { return find(id, depth); }

    struct Mapped {
        Mapping m;
        std::span<const uint8_t> bytes() const {
            return {reinterpret_cast<const uint8_t*>(m.bytes().data()), m.size()};
        }
    };
    static Mapped map(const std::string& path) {
        FileDesc fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        auto m = mapFileReadOnly(fd.get());
        return Mapped{m.ok() ? std::move(*m) : Mapping{}};
    }
    std::vector<Mapped> indexes, packs;
};

void fillHistory(const test::FixtureRepo& repo) {
    std::string text;
    for (int i = 0; i < 40; ++i) text += "line " + std::to_string(i) + " of a file that changes a little\n";
    for (int c = 0; c < 12; ++c) {
        text.insert(text.size() / 2, "inserted in commit " + std::to_string(c) + "\n");
        repo.write("doc.txt", text);
        repo.write("dir/sub/f" + std::to_string(c % 3) + ".txt", text.substr(c * 10));
        repo.commit("commit " + std::to_string(c));
    }
    repo.git({"tag", "-a", "-m", "annotated", "v1"});
}

TEST(ObjectFormat, EveryPackedObjectEqualsGit) {
    struct {
        const char* name;
        std::vector<std::vector<std::string>> repack;
    } layouts[] = {
        {"offset deltas", {{"repack", "-adf", "-q"}}},
        {"reference deltas", {{"-c", "repack.useDeltaBaseOffset=false", "repack", "-adf", "-q"}}},
        {"64-bit offsets", {{"repack", "-adf", "-q"}}},
    };
    for (const auto& layout : layouts) {
        test::TempDir dir;
        auto repo = test::FixtureRepo::init(dir.sub("r"));
        fillHistory(repo);
        for (const auto& args : layout.repack) repo.git(args);
        if (std::string_view(layout.name) == "64-bit offsets") {
            test::writeIndexesWith64BitOffsets(dir.sub("r/.git/objects/pack"));
        }
        // The layout must really hold delta chains, or the test proves little.
        std::string idx = repo.git({"rev-parse", "--git-path", "objects/pack"});
        idx.pop_back();
        auto listing = test::runCommand({"sh", "-c", "git verify-pack -v " + dir.sub("r/") + idx + "/*.idx"});
        EXPECT_NE(listing.out.find("chain length = 2"), std::string::npos) << listing.out;
        auto objects = test::allObjects(repo);
        ASSERT_GT(objects.size(), 30u);
        RepoPacks packs(dir.sub("r/.git"));
        ASSERT_EQ(packs.indexes.size(), 1u) << layout.name;
        if (std::string_view(layout.name) == "64-bit offsets") {
            auto idx = packs.indexes[0].bytes();
            size_t n = static_cast<size_t>(idx[1028]) << 24 | idx[1029] << 16 | idx[1030] << 8 | idx[1031];
            EXPECT_GT(idx.size() - 1032 - 28 * n, 40u) << "no 64-bit offsets were written";
        }
        for (const auto& [id, expected] : objects) {
            auto got = packs.find(id, 0);
            ASSERT_TRUE(got.ok()) << layout.name << " " << id << ": " << errorName(got.error());
            ASSERT_TRUE(got->has_value()) << layout.name << " " << id;
            EXPECT_EQ(objectTypeName((*got)->type), expected.type) << id;
            EXPECT_EQ(std::string_view((*got)->data), expected.content) << id;
        }
        // Absent ids are not errors.
        auto missing = packs.find("0000000000000000000000000000000000000000", 0);
        ASSERT_TRUE(missing.ok());
        EXPECT_FALSE(missing->has_value());
    }
}

}  // namespace
}  // namespace mk::git
