// The blob and blame pages from outside over files that once cost the
// server memory by the line and by the byte. Past the bound on the files
// shown, both pages answer a short page that links the plain file, whose
// bytes the server streams; within a bound raised far, the blob page shows
// them whole while its peak memory hardly moves. Either way it goes on
// answering.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <fstream>
#include <string>

#include "pages/blob_data.h"
#include "pages/file_page.h"
#include "pages/test/owned_server.h"
#include "pages/test/peak_memory.h"
#include "templates/testdata/nu_check.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::count;

using test::pageWithGrowth;

std::string repeat(const std::string& piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// What a page may add to the server's peak memory. A page that held a list
// of its lines (24 bytes each, in blocks that double) or the whole of a
// file past the in-memory bound goes far beyond it with the files below.
constexpr long kPeakGrowthKiB = 24 * 1024;

// The blob page's own machinery (no list of lines, a large file through a
// mapped private copy) under a bound raised past every file here: it is
// what a file within the bound goes through, and what an operator who
// raises the bound relies on. The pages of such files pass what the
// server holds for an answer, which is raised with it.
const std::map<std::string, std::string> kRaisedBound = {{"MK_SHOWN_FILE_BOUND", "1073741824,4294967295"},
                                                         {"MK_HELD_ANSWER_BOUND", "1073741824"}};

class BlobMemoryE2E : public test::OwnedServerSuite<BlobMemoryE2E> {
  protected:
    static void SetUpTestSuite() {
        const test::FixtureRepo& w = makeWork();
        // A million empty lines in a file small enough to be read whole.
        w.write("newlines.txt", std::string(size_t(1) << 20, '\n'));
        // Lines of text past the bound of what is read into memory.
        std::string big;
        for (int i = 0; big.size() <= kBlobInMemory + (size_t(1) << 20); ++i)
            big += "line " + std::to_string(i) + " <&> of the big file\n";
        big += "the last line, unended";
        bigSize_ = big.size();
        w.write("big.txt", big);
        w.commit("large files");
        serve({{"open", w.path() + "/.git"}}, {.env = kRaisedBound});
    }
    static inline size_t bigSize_ = 0;

    // The page at `path`, with the server's peak memory growth over it.
    test::HttpReply pageWithGrowth(const std::string& path, long& growthKiB) {
        return test::pageWithGrowth(server_->server().pid(), port(), path, growthKiB);
    }
};

TEST_F(BlobMemoryE2E, AMillionLinesTakeNoListOfThem) {
    long growth = 0;
    const test::HttpReply r = pageWithGrowth("/open/tree/main/newlines.txt", growth);
    ASSERT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(r.header("x-page"), "blob");
    EXPECT_NE(r.body.find("<span>1048576 lines</span>"), std::string::npos);
    EXPECT_EQ(count(r.body, "<tr id=\"L"), 1048576u);
    EXPECT_NE(r.body.find("<tr id=\"L1048576\"><td><a href=\"#L1048576\">1048576</a></td><td></td></tr></tbody>"),
              std::string::npos);
    EXPECT_LT(growth, kPeakGrowthKiB);
    EXPECT_EQ(test::httpGet(port(), "/robots.txt").status, 200);
}

TEST_F(BlobMemoryE2E, AFilePastTheMemoryBoundIsShownWhole) {
    const std::string lines = test::trimmed(
        test::runCommand({"sh", "-c", "git -C '" + work_->path() + "' show main:big.txt | wc -l"}).out);
    const size_t want = std::stoul(lines) + 1;  // the last line has no "\n"
    long growth = 0;
    const test::HttpReply r = pageWithGrowth("/open/tree/main/big.txt", growth);
    ASSERT_EQ(r.status, 200) << r.head;
    EXPECT_NE(r.body.find("<span>" + std::to_string(want) + " lines</span>"), std::string::npos);
    EXPECT_EQ(count(r.body, "<tr id=\"L"), want);
    EXPECT_NE(r.body.find("<td>line 0 &LT;&AMP;&GT; of the big file</td>"), std::string::npos);
    EXPECT_NE(r.body.find("<tr id=\"L" + std::to_string(want) + "\"><td><a href=\"#L" + std::to_string(want) +
                          "\">" + std::to_string(want) + "</a></td><td>the last line, unended</td></tr></tbody>"),
              std::string::npos);
    EXPECT_NE(r.body.find("<span title=\"" + std::to_string(bigSize_) + "\">"), std::string::npos);
    EXPECT_LT(growth, kPeakGrowthKiB);
    // The plain file is the same bytes.
    const test::HttpReply plain = test::httpGet(port(), "/open/plain/main/big.txt");
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body.size(), bigSize_);
    EXPECT_EQ(test::httpGet(port(), "/robots.txt").status, 200);
}

// A file past the whole-object bound whose earlier version git stores as a
// delta of the later one: rebuilt through files, never whole in memory.
class BlobDeltaMemoryE2E : public test::OwnedServerSuite<BlobDeltaMemoryE2E> {
  protected:
    static void SetUpTestSuite() {
        // Made once per build: two commits of 80 MiB and a repack.
        test::FixtureValues v;
        if (!makeCachedWork("BlobDeltaMemoryE2E", v, [](const test::FixtureRepo& w, test::FixtureValues& out) {
                // 80 MiB in long lines, so that the page is not much larger
                // than the file.
                std::string big;
                big.reserve(size_t(81) << 20);
                for (int i = 0; big.size() < (size_t(80) << 20); ++i)
                    big += "line " + std::to_string(i) + " " + std::string(1000, static_cast<char>('a' + i % 26)) + "\n";
                w.write("delta.txt", big);
                w.commit("a large file");
                w.write("delta.txt", big + "one more line\n");
                w.commit("the large file grows");
                w.git({"repack", "-adf", "-q"});
                out.set("earlier", test::trimmed(w.git({"rev-parse", "HEAD~1"})));
                // The test reads the history alone: 80 MiB less for each
                // process to copy.
                std::filesystem::remove(w.path() + "/delta.txt");
            }))
            return;
        earlier_ = v.get("earlier");
        serve({{"open", work_->path() + "/.git"}}, {.env = kRaisedBound});
    }
    static inline std::string earlier_;
};

TEST_F(BlobDeltaMemoryE2E, ALargeDeltaIsServedFromFiles) {
    const std::string id = test::trimmed(work_->git({"rev-parse", earlier_ + ":delta.txt"}));
    const std::string base = test::trimmed(test::runCommand({"sh", "-c", "echo " + id + " | git -C '" + work_->path() +
                                                                             "' cat-file --batch-check='%(deltabase)'"})
                                               .out);
    ASSERT_NE(base, std::string(40, '0')) << "git stored the earlier version whole";
    const std::string want = test::runCommand({"git", "-C", work_->path(), "cat-file", "blob", id}).out;
    ASSERT_GT(want.size(), git::kMaxWholeObject);

    long growth = 0;
    const test::HttpReply plain = pageWithGrowth(server_->server().pid(), port(), "/open/plain/" + earlier_ + "/delta.txt", growth);
    ASSERT_EQ(plain.status, 200) << plain.head;
    EXPECT_TRUE(plain.body == want) << "the plain file differs from git's, " << plain.body.size() << " bytes";
    EXPECT_LT(growth, kPeakGrowthKiB);

    const test::HttpReply page = pageWithGrowth(server_->server().pid(), port(), "/open/tree/" + earlier_ + "/delta.txt", growth);
    ASSERT_EQ(page.status, 200) << page.head;
    const size_t lines = static_cast<size_t>(std::count(want.begin(), want.end(), '\n'));
    EXPECT_NE(page.body.find("<span>" + std::to_string(lines) + " lines</span>"), std::string::npos);
    EXPECT_EQ(count(page.body, "<tr id=\"L"), lines);
    const size_t lastStart = want.rfind('\n', want.size() - 2) + 1;
    EXPECT_NE(page.body.find("<td>" + want.substr(lastStart, want.size() - 1 - lastStart) + "</td></tr></tbody>"),
              std::string::npos);
    EXPECT_LT(growth, kPeakGrowthKiB);
    EXPECT_EQ(test::httpGet(port(), "/robots.txt").status, 200);
}

// The bound on the files shown, set small: 4096 bytes and 100 lines.
constexpr uint64_t kBytes = 4096;
constexpr uint64_t kLines = 100;

// The file pages past the bound: past its bytes, its lines, or what the
// file's rows write (kFileRowBytes a line and its text escaped, within
// filePageBytes: 16,896 bytes here). Every file has an earlier version that the
// served copy has lost, so that a git blame of any of them fails: a short
// page answered 200 shows that git never ran.
class FileTooLargeE2E : public test::OwnedServerSuite<FileTooLargeE2E> {
  protected:
    static void SetUpTestSuite() {
        const test::FixtureRepo& w = makeWork();
        for (const auto& c : cases()) w.write(c.path, "an earlier version of " + c.path + "\n");
        w.commit("earlier versions");
        earlier_ = test::trimmed(w.git({"rev-parse", "HEAD"}));
        for (const auto& c : cases()) w.write(c.path, c.content);
        w.commit("files about the bound");
        serve({{"open", w.path() + "/.git"}, {"damaged", w.path() + "/.git"}},
              {.env = {{"MK_SHOWN_FILE_BOUND", std::to_string(kBytes) + "," + std::to_string(kLines)}}});
        if (port() == 0) return;
        for (const auto& c : cases()) {
            const std::string blob = test::trimmed(w.git({"rev-parse", earlier_ + ":" + c.path}));
            std::filesystem::remove(server_->gitDir("damaged") + "/objects/" + blob.substr(0, 2) + "/" + blob.substr(2));
        }
    }

    struct Case {
        std::string path;
        std::string content;
        bool shown;
        uint64_t lines;  // as the page counts them
    };
    static const std::vector<Case>& cases() {
        static const std::vector<Case> all = [] {
            std::string lines100, lines101;
            for (uint64_t i = 1; i <= kLines; ++i) lines100 += "line " + std::to_string(i) + "\n";
            lines101 = lines100 + "one line too many, unended";
            // The bytes about the bound in long lines; the last line ends
            // without "\n".
            const std::string bytesAt = std::string(kBytes - 1, 'a') + "\n";
            const std::string bytesOver = std::string(kBytes, 'b') + "\n";
            // Within the bytes, lines of "<&" that write 4.5 times their
            // size: 20 of them write 20 KB, as a plain file past the bytes
            // would, 10 of them half that.
            std::string escapedOver, escapedWithin;
            for (int i = 0; i < 20; ++i) (i < 10 ? escapedWithin : escapedOver) += repeat("<&", 100) + "\n";
            escapedOver = escapedWithin + escapedOver;
            return std::vector<Case>{
                {"lines-at.txt", lines100, true, kLines},
                {"lines-over.txt", lines101, false, kLines + 1},
                {"bytes-at.txt", bytesAt, true, 1},
                {"bytes-over.txt", bytesOver, false, 1},
                {"empty.txt", "", true, 0},
                {"escaped-within.txt", escapedWithin, true, 10},
                {"escaped-over.txt", escapedOver, false, 20},
                // What a push of some 16 KB brings: 16 MiB of empty lines.
                {"newlines.txt", std::string(size_t(16) << 20, '\n'), false, size_t(16) << 20},
                {"names/a <&> b.txt", std::string(kLines + 1, '\n'), false, kLines + 1},
            };
        }();
        return all;
    }

    static inline std::string earlier_;
};

// The short page: 200 in the page's frame, its file navigation, the notice
// and the plain file's link, and nothing of the file.
void expectShortPage(const test::HttpReply& r, const std::string& page, const std::string& path) {
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(r.header("x-page"), page);
    EXPECT_NE(r.body.find("<body id=\"page-" + page + "\""), std::string::npos);
    EXPECT_NE(r.body.find("This file is too large to show. <a class=\"usa-link\" href=\"/open/plain/main/" +
                          test::escaped(test::percentEncodePath(path)) + "\">View it plain</a>."),
              std::string::npos)
        << r.body;
    EXPECT_EQ(r.body.find("<table"), std::string::npos);
    EXPECT_EQ(r.body.find("<tr id=\"L"), std::string::npos);
    EXPECT_LT(r.body.size(), size_t(64) << 10);
}

TEST_F(FileTooLargeE2E, PagesPastTheBoundLinkThePlainFile) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.path);
        const std::string at = test::percentEncodePath(c.path);
        const test::HttpReply blob = test::httpGet(port(), "/open/tree/main/" + at);
        const test::HttpReply blame = test::httpGet(port(), "/open/blame/main/" + at);
        if (c.shown) {
            ASSERT_EQ(blob.status, 200) << blob.head;
            EXPECT_NE(blob.body.find("<span>" + std::to_string(c.lines) + " lines</span>"), std::string::npos);
            EXPECT_EQ(count(blob.body, "<tr id=\"L"), c.lines);
            EXPECT_EQ(blob.body.find("too large"), std::string::npos);
            ASSERT_EQ(blame.status, 200) << blame.head;
            EXPECT_EQ(count(blame.body, " id=\"L"), c.lines);
            EXPECT_EQ(blame.body.find("too large"), std::string::npos);
        } else {
            expectShortPage(blob, "blob", c.path);
            // The file's size stands in the navigation (its lines are not
            // counted past the bytes).
            EXPECT_NE(blob.body.find("<span title=\"" + std::to_string(c.content.size()) + "\">"), std::string::npos);
            EXPECT_EQ(blob.body.find(" lines</span>"), std::string::npos);
            expectShortPage(blame, "blame", c.path);
        }
        // The plain file is the file, whatever its size.
        const test::HttpReply plain = test::httpGet(port(), "/open/plain/main/" + at);
        EXPECT_EQ(plain.status, 200);
        EXPECT_TRUE(plain.body == c.content) << plain.body.size();
    }
    EXPECT_EQ(test::httpGet(port(), "/robots.txt").status, 200);
}

// git blame of every file in the damaged copy fails; past the bound it never
// runs, so the short page is answered all the same.
TEST_F(FileTooLargeE2E, NoBlameRunsPastTheBound) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.path);
        const test::HttpReply r = test::httpGet(port(), "/damaged/blame/main/" + test::percentEncodePath(c.path));
        if (c.shown) {
            // An empty file has no line for git to look for in the lost
            // version.
            if (c.lines > 0) {
                EXPECT_EQ(r.status, 500) << r.head;
            }
        } else {
            EXPECT_EQ(r.status, 200) << r.head;
            EXPECT_NE(r.body.find("This file is too large to show."), std::string::npos);
        }
    }
}

// The attack: one request for each page of 16 MiB of empty lines costs the
// server no memory of the file's size (half of it is the line drawn), and
// the plain file, streamed, none either.
TEST_F(FileTooLargeE2E, TheServersMemoryDoesNotGrowWithTheFile) {
    const pid_t pid = server_->server().pid();
    for (const std::string page : {"tree", "blame", "plain"}) {
        SCOPED_TRACE(page);
        long growth = 0;
        const test::HttpReply r = pageWithGrowth(pid, port(), "/open/" + page + "/main/newlines.txt", growth);
        ASSERT_EQ(r.status, 200) << r.head;
        EXPECT_EQ(r.body.size() == (size_t(16) << 20), page == "plain") << r.body.size();
        EXPECT_LT(growth, 8 * 1024);
    }
    EXPECT_EQ(test::httpGet(port(), "/robots.txt").status, 200);
}

TEST_F(FileTooLargeE2E, ShortPagesPassTheHtmlChecker) {
    const std::string out = std::string(MK_BINARY_DIR) + "/file_too_large_e2e_pages";
    std::filesystem::create_directories(out);
    std::vector<std::string> pages;
    ASSERT_NO_FATAL_FAILURE(test::savePages(
        port(), {"/open/tree/main/lines-over.txt", "/open/blame/main/" + test::percentEncodePath("names/a <&> b.txt")},
        out, pages));
    const test::NuResult nu = test::nuCheck(pages);
    ASSERT_TRUE(nu.ran) << "the Nu HTML checker (npm vnu-jar, java) did not run";
    EXPECT_EQ(nu.avoidable, "");
}

// The bound in force without the setting is the stated one: a million empty
// lines (1 MiB, far within its bytes) are past its lines.
class FileBoundDefaultE2E : public test::OwnedServerSuite<FileBoundDefaultE2E> {
  protected:
    static void SetUpTestSuite() {
        const test::FixtureRepo& w = makeWork();
        w.write("newlines.txt", std::string(size_t(1) << 20, '\n'));
        w.write("at-bound.txt", std::string(kShownFileBound.lines, '\n'));
        w.commit("files");
        serve({{"open", w.path() + "/.git"}});
    }
};

// Measured before any other page of the file, so that no earlier request
// has left its memory to the allocator for these to use again.
TEST_F(FileBoundDefaultE2E, AMillionLinesPastItTakeNoMemoryByTheLine) {
    if (!test::kPeakMemoryMeasured) GTEST_SKIP() << test::kPeakMemoryNotMeasured;
    for (const std::string page : {"tree", "blame"}) {
        SCOPED_TRACE(page);
        long growth = 0;
        const test::HttpReply r = pageWithGrowth(server_->server().pid(), port(), "/open/" + page + "/main/newlines.txt", growth);
        EXPECT_EQ(r.status, 200) << r.head;
        EXPECT_LT(growth, 8 * 1024);
    }
}

TEST_F(FileBoundDefaultE2E, AMillionLinesArePastIt) {
    static_assert(kShownFileBound.lines < (uint64_t(1) << 20));
    for (const std::string page : {"tree", "blame"}) {
        SCOPED_TRACE(page);
        const test::HttpReply r = test::httpGet(port(), "/open/" + page + "/main/newlines.txt");
        expectShortPage(r, page == "tree" ? "blob" : "blame", "newlines.txt");
        const test::HttpReply at = test::httpGet(port(), "/open/" + page + "/main/at-bound.txt");
        EXPECT_EQ(at.status, 200);
        EXPECT_EQ(count(at.body, " id=\"L"), kShownFileBound.lines);
    }
}

}  // namespace
}  // namespace mk
