// The blob page from outside over files that once cost the server memory
// by the line and by the byte: a running server shows them whole, its peak
// memory hardly moves, and it goes on answering.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>

#include "pages/blob_data.h"
#include "pages/test/owned_server.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::count;

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"), or -1.
long statusKiB(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Sets the process's peak resident size back to its present one, so that
// the peak read later is that of what came after.
bool resetPeak(pid_t pid) {
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/clear_refs").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, "5", 1) == 1;
    ::close(fd);
    return ok;
}

// The page at `path` of the server `pid` on `port`, with the server's peak
// memory growth over it.
test::HttpReply pageWithGrowth(pid_t pid, uint16_t port, const std::string& path, long& growthKiB) {
    EXPECT_TRUE(resetPeak(pid)) << "cannot reset the peak of the server's memory";
    const long before = statusKiB(pid, "VmRSS");
    // Tens of megabytes of page: the bound on the whole exchange only
    // ends a server that never finishes, far above what a busy machine
    // under a sanitizer needs.
    test::HttpReply r = test::parseHttpReply(test::rawExchange(
        port, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", std::chrono::minutes(5)));
    growthKiB = statusKiB(pid, "VmHWM") - before;
    EXPECT_GT(before, 0);
    return r;
}

// What a page may add to the server's peak memory. A page that held a list
// of its lines (24 bytes each, in blocks that double) or the whole of a
// file past the in-memory bound goes far beyond it with the files below.
constexpr long kPeakGrowthKiB = 24 * 1024;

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
        serve({{"open", w.path() + "/.git"}});
    }
    static inline size_t bigSize_ = 0;

    // The page at `path`, with the server's peak memory growth over it.
    test::HttpReply pageWithGrowth(const std::string& path, long& growthKiB) {
        return mk::pageWithGrowth(server_->server().pid(), port(), path, growthKiB);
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
        const test::FixtureRepo& w = makeWork();
        // 80 MiB in long lines, so that the page is not much larger than
        // the file.
        std::string big;
        big.reserve(size_t(81) << 20);
        for (int i = 0; big.size() < (size_t(80) << 20); ++i)
            big += "line " + std::to_string(i) + " " + std::string(1000, static_cast<char>('a' + i % 26)) + "\n";
        w.write("delta.txt", big);
        w.commit("a large file");
        w.write("delta.txt", big + "one more line\n");
        w.commit("the large file grows");
        w.git({"repack", "-adf", "-q"});
        earlier_ = test::trimmed(w.git({"rev-parse", "HEAD~1"}));
        serve({{"open", w.path() + "/.git"}});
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

}  // namespace
}  // namespace mk
