// A commit and a tag whose first line is one word of thousands of
// characters, seen in headless Chromium at a phone's widths: every page that
// shows the line keeps it inside the window (wrapped, cut, or scrolling in
// a box of its own), so the page itself never scrolls sideways.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "pages/test/owned_server.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

class LongSubjectPhoneE2E : public test::OwnedServerSuite<LongSubjectPhoneE2E> {
  protected:
    static void SetUpTestSuite() {
        const test::FixtureRepo& w = makeWork();
        w.write("a.txt", "a\n");
        w.commit("root");
        w.write("a.txt", "a\nb\n");
        // One word: nothing a browser may break it at.
        id_ = w.commit(std::string(4000, 'x') + "\n\nand a short body\n");
        w.git({"tag", "-a", "long", "-m", std::string(4000, 'y') + "\n\nand a short body"});
        serve({{"phone", w.path() + "/.git"}});
    }

    static inline std::string id_;
};

TEST_F(LongSubjectPhoneE2E, NoPageScrollsSideways) {
    ASSERT_NE(port(), 0);
    ASSERT_EQ(access("/usr/bin/chromium", X_OK), 0) << "chromium is a test package";
    const std::vector<std::string> paths = {"/phone/commit/" + id_, "/phone/commit/" + id_ + "?diff=split",
                                            "/phone/log/", "/phone/", "/phone/tree/-/", "/phone/tags/",
                                            "/phone/tags/long", "/phone/history/-/a.txt"};
    std::vector<std::string> args = {"node", std::string(MK_SOURCE_DIR) + "/pages/test/page_width_browser.mjs",
                                     "http://127.0.0.1:" + std::to_string(port()), "390,320"};
    args.insert(args.end(), paths.begin(), paths.end());
    // The pages that show a line show it, or its start.
    for (size_t i : {0, 1, 2, 7}) EXPECT_NE(test::get200(port(), paths[i]).find("xxxxxxxxxx"), std::string::npos) << paths[i];
    EXPECT_NE(test::get200(port(), paths[6]).find("yyyyyyyyyy"), std::string::npos);
    const test::CommandResult run = test::runCommand(args, MK_SOURCE_DIR, {}, false);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::vector<std::string> reports = test::lines(run.out);
    ASSERT_EQ(reports.size(), 2 * paths.size()) << run.out;
    const std::regex measured(R"re(^\{"path":"([^"]*)","window":(\d+),"page":(\d+),"past":\[(.*)\]\}$)re");
    for (const std::string& r : reports) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(r, m, measured)) << r;
        SCOPED_TRACE(m[1].str() + " at " + m[2].str());
        EXPECT_LE(std::stoi(m[3]), std::stoi(m[2])) << "the page is wider than the window: " << m[4];
        EXPECT_EQ(m[4], "") << "past the window's edge";
    }
}

}  // namespace
}  // namespace mk
