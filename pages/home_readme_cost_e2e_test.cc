// What a README costs the server to show, in memory and processor time read
// from /proc, against a README of ordinary prose of the same size: a README
// of "<" and "&" in paragraphs, whose HTML is past what the page may write,
// costs about what the prose does before it gets the notice.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "pages/test/owned_server.h"
#include "pages/test/peak_memory.h"

namespace mk {
namespace {

std::string repeat(std::string_view s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// The processor time, in clock ticks, the server's own threads have used.
uint64_t serverTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // After "pid (comm)": state is field 3, utime and stime fields 14 and 15.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    uint64_t ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14) ticks += std::stoull(field);
    return ticks;
}

// 4 MB each: paragraphs of prose, whose HTML fits the page, and paragraphs
// of "<&", whose HTML writes each byte four and a half times over.
constexpr size_t kParagraphs = 4000;
std::string prose() { return repeat(repeat("word ", 200) + "\n\n", kParagraphs); }
std::string escaped() { return repeat(repeat("<&", 500) + "\n\n", kParagraphs); }

class HomeReadmeCostE2E : public test::OwnedServerSuite<HomeReadmeCostE2E> {
  protected:
    static void SetUpTestSuite() {
        makeWork();
        std::vector<test::OwnedRepoSpec> repos;
        const std::pair<std::string, std::string> readmes[] = {{"prose", prose()}, {"escaped", escaped()}};
        for (const auto& [name, text] : readmes) {
            test::FixtureRepo r = test::FixtureRepo::init(dir_->sub(name));
            r.write("README.md", text);
            r.commit("readme");
            repos.push_back({name, r.path() + "/.git"});
        }
        // One worker: the peak read after a request is that request's.
        serve(repos, {.args = {"--nproc", "1"},
                      .env = {{"MK_SHOWN_FILE_BOUND", std::to_string(size_t(8) << 20) + ",50000"}}});
    }

    struct Cost {
        test::HttpReply reply;
        long growthKiB = 0;
        uint64_t ticks = 0;
    };
    // The home page of `repo`, viewed twice: the second view's cost, once
    // the first has paged in what any view uses.
    Cost home(const std::string& repo) {
        const pid_t pid = server_->server().pid();
        long ignored = 0;
        test::pageWithGrowth(pid, port(), "/" + repo + "/", ignored);
        Cost c;
        const uint64_t before = serverTicks(pid);
        c.reply = test::pageWithGrowth(pid, port(), "/" + repo + "/", c.growthKiB);
        c.ticks = serverTicks(pid) - before;
        return c;
    }
};

TEST_F(HomeReadmeCostE2E, AReadmeOfEscapedTextCostsAboutWhatProseDoes) {
    ASSERT_NE(port(), 0);
    const Cost plain = home("prose");
    ASSERT_EQ(plain.reply.status, 200) << plain.reply.head;
    EXPECT_NE(plain.reply.body.find("<div id=\"readme\""), std::string::npos);

    const Cost costly = home("escaped");
    ASSERT_EQ(costly.reply.status, 200) << costly.reply.head;
    EXPECT_NE(costly.reply.body.find("README.md is too large to show."), std::string::npos);
    EXPECT_EQ(costly.reply.body.find("<div id=\"readme\""), std::string::npos);

    // A node for each "<" and "&" made the escaped README cost some 300 MiB
    // and ten times the prose's processor time; wide margins over what a
    // README of text costs hold it to the same order.
    EXPECT_LT(costly.ticks, 4 * plain.ticks + 50) << "prose " << plain.ticks << " ticks";
    if (test::kPeakMemoryMeasured) {
        EXPECT_LT(costly.growthKiB, 3 * plain.growthKiB + 32 * 1024) << "prose " << plain.growthKiB << " KiB";
    }
}

}  // namespace
}  // namespace mk
