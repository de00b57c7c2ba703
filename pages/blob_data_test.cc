// The blob page's data from repositories made by the real git: the bytes
// and lines of every file as git gives them, held in memory or in a mapped
// file past the bound; and a walk over the lines that never reads what it
// has let go.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pages/blob_data.h"
#include "pages/file_page.h"
#include "repo/test/git_store.h"
#include "server/response.h"
#include "templates/lib/escape.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::trimmed;

// The lines as the page's rule makes them, split by hand.
std::vector<std::string> splitLines(const std::string& content) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        out.push_back(content.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::vector<std::string> walked(const Blob3Lines& lines) {
    std::vector<std::string> out;
    uint32_t number = 0;
    for (const Blob3Line& l : lines) {
        EXPECT_EQ(l.number, ++number);
        out.emplace_back(l.content);
    }
    return out;
}

TEST(BlobData, EveryFileReadsAsGitGivesItInMemoryOrMapped) {
    test::TempDir dir;
    auto g = test::FixtureRepo::init(dir.sub("w"));
    std::string text;
    for (int i = 0; text.size() < 100000; ++i) text += "line " + std::to_string(i) + "\r\n";
    const std::vector<std::pair<std::string, std::string>> files = {
        {"empty", ""},
        {"one", "one"},
        {"newlines", std::string(9000, '\n')},
        {"text", text},
        {"unended", text + "last, unended"},
        {"binary", std::string("\xff\xfe\0\n\x80", 5) + std::string(70000, '\0')},
    };
    for (const auto& [name, content] : files) g.write(name, content);
    g.commit("files");
    // A version of `text` stored as a delta of the other.
    g.write("text", text + "more\n");
    g.commit("more");
    g.git({"repack", "-adf", "-q"});

    std::vector<std::pair<std::string, std::string>> blobs;  // id, content
    for (const auto& [name, content] : files) blobs.emplace_back(trimmed(g.git({"rev-parse", "HEAD~1:" + name})), content);
    blobs.emplace_back(trimmed(g.git({"rev-parse", "HEAD:text"})), text + "more\n");

    // The page's own bound, none at all, and one in between.
    for (uint64_t bound : {kBlobInMemory, uint64_t(0), uint64_t(8192)}) {
        for (const auto& [id, content] : blobs) {
            test::Store s(g);
            auto data = gatherBlobPage(s.repo, *git::ObjId::fromHex(id), bound);
            ASSERT_TRUE(data.ok()) << id << ": " << errorName(data.error());
            EXPECT_EQ(data->content, content) << id << " " << bound;
            EXPECT_EQ(!data->mapping.empty(), content.size() > bound) << id << " " << bound;
            const std::vector<std::string> want = splitLines(content);
            EXPECT_EQ(data->lines.size(), want.size()) << id << " " << bound;
            EXPECT_EQ(walked(data->lines), want) << id << " " << bound;
        }
    }

    test::Store s(g);
    auto tree = gatherBlobPage(s.repo, *git::ObjId::fromHex(trimmed(g.git({"rev-parse", "HEAD^{tree}"}))));
    ASSERT_FALSE(tree.ok());
    EXPECT_EQ(errorName(tree.error()), "WrongGitObjectType");
}

// Past a whole-object bound (set small here), a file whose delta chain
// holds a larger object is rebuilt through files: a large delta, and a
// small file stored as a delta of a large one, which the whole read
// refuses.
TEST(BlobData, DeltasOfLargeFilesReadThroughFiles) {
    constexpr uint64_t kBound = 64 * 1024;
    test::TempDir dir;
    auto g = test::FixtureRepo::init(dir.sub("w"));
    std::string big;
    for (int i = 0; big.size() <= 3 * kBound; ++i) big += "line " + std::to_string(i * 7919 % 100003) + "\n";
    g.write("big.txt", big);
    // Named so that git meets it after big.txt and makes it a delta of that.
    g.write("head.txt", big.substr(0, kBound / 4));
    g.commit("files");
    g.write("big.txt", big + "more\n");
    g.commit("more");
    g.git({"repack", "-adf", "-q"});
    const std::vector<std::string> ids = {trimmed(g.git({"rev-parse", "HEAD~1:big.txt"})),
                                          trimmed(g.git({"rev-parse", "HEAD:big.txt"})),
                                          trimmed(g.git({"rev-parse", "HEAD:head.txt"}))};
    const std::string listed = test::runCommand({"sh", "-c", "printf '%s\\n' " + ids[0] + " " + ids[2] + " | git -C '" +
                                                                 g.path() + "' cat-file --batch-check='%(deltabase)'"})
                                   .out;
    ASSERT_EQ(listed.find(std::string(40, '0')), std::string::npos) << "not both deltas: " << listed;
    for (const std::string& id : ids) {
        const std::string want = test::runCommand({"git", "-C", g.path(), "cat-file", "blob", id}).out;
        test::Store s(g);
        s.repo.setWholeObjectLimit(kBound);
        auto data = gatherBlobPage(s.repo, *git::ObjId::fromHex(id));
        ASSERT_TRUE(data.ok()) << id << ": " << errorName(data.error());
        EXPECT_TRUE(data->content == want) << id;
        EXPECT_EQ(walked(data->lines), splitLines(want)) << id;
    }
}

// What the walk has told it passed, and whether a line came from there.
size_t passedEnd = 0;
void notePassed(std::string_view passed) {
    EXPECT_GE(passed.size(), passedEnd) << "the passed part never shrinks";
    passedEnd = passed.size();
}

TEST(BlobLines, WhatIsPassedIsNeverReadAgain) {
    // Short lines, then one line longer than a release step, then more.
    std::string content;
    for (int i = 0; content.size() < 3 * Blob3Lines::kReleaseStep; ++i)
        content += std::to_string(i) + std::string(90, ' ') + "\n";
    content += std::string(Blob3Lines::kReleaseStep + 5, 'x') + "\n";
    for (int i = 0; i < 1000; ++i) content += "tail\n";
    const std::vector<std::string> want = splitLines(content);

    passedEnd = 0;
    const uint32_t count = blobLineCount(content, notePassed);
    EXPECT_EQ(count, want.size());
    EXPECT_GE(passedEnd, content.size() - Blob3Lines::kReleaseStep) << "counting passes the content as it goes";

    passedEnd = 0;
    const Blob3Lines lines(content, count, notePassed);
    size_t seen = 0;
    for (const Blob3Line& l : lines) {
        ASSERT_GE(static_cast<size_t>(l.content.data() - content.data()), passedEnd) << l.number;
        ASSERT_LT(seen, want.size());
        EXPECT_EQ(l.content, want[seen]) << l.number;
        ++seen;
    }
    EXPECT_EQ(seen, want.size());
    EXPECT_GE(passedEnd, 3 * Blob3Lines::kReleaseStep) << "the walk let the front go";
}

// A count below what the content holds ends the walk there: the numbers
// are 32-bit, and the page stops at the count it wrote.
TEST(BlobLines, TheWalkEndsAtItsCount) {
    const Blob3Lines lines("a\nb\nc\n", 2);
    EXPECT_EQ(walked(lines), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(walked(Blob3Lines()).empty());
}

// What a file's rows cost is counted while the file passes a piece at a
// time (git gives a large blob so): however the pieces cut it, the count is
// that of each line's text escaped, whole. A character cut by the end of a
// piece is the case that goes wrong: read alone, each of its bytes would
// count as a replacement character.
TEST(FileRowsCost, TheSameHoweverTheFileIsCut) {
    const std::vector<std::string> files = {
        "",
        "plain\n",
        "<&\"quoted\"\n\tand a tab, unended",
        "\n\n\n",
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 and a no-break\xC2\xA0" "space\n<\r\n",
        // Bytes that read as no character: a lead without its continuation,
        // stray continuations, an overlong form, a four-byte lead cut by a
        // line feed, and one cut by the end of the file.
        "\xE2\x82" "a\x80\x80\xE0\x80\x80\n\xF0\x9F\n\xE2\x82\xAC\x80\xF0\x9F\x98",
    };
    for (const std::string& file : files) {
        SCOPED_TRACE(testing::PrintToString(file));
        uint64_t want = 0;
        for (const std::string& line : splitLines(file)) want += kFileRowBytes + vimo::escapedSize(line);
        for (size_t piece = 1; piece <= file.size() + 1; ++piece) {
            FileRowsCost cost;
            for (size_t at = 0; at < file.size(); at += piece) ASSERT_TRUE(cost.write(std::string_view(file).substr(at, piece)));
            EXPECT_EQ(cost.bytes(), want) << "in pieces of " << piece;
            EXPECT_EQ(cost.lines(), blobLineCount(file)) << "in pieces of " << piece;
        }
    }
}

}  // namespace
}  // namespace mk
