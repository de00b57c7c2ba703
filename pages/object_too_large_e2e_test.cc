// The pages of a folder whose tree object is past what the server reads
// whole (lowered here, so that a few KB of names pass it): each answers a
// short page that says the object is too large to show, with nothing of the
// server's insides, and the log names the repository and the object.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pages/test/owned_server.h"

namespace mk {
namespace {

// What the server reads whole here; the folder's tree writes 60 entries of
// some 210 bytes each, past it, and every other object is far below it.
constexpr size_t kWholeBound = 8 << 10;

std::string longName(int i) { return std::string(180, 'n') + std::to_string(1000 + i) + ".txt"; }

class ObjectTooLargeE2E : public test::OwnedServerSuite<ObjectTooLargeE2E> {
  protected:
    static void SetUpTestSuite() {
        makeWork();
        // "deep": the large tree is the folder "big"; "flat": it is the root.
        for (const std::string name : {"deep", "flat"}) {
            test::FixtureRepo r = test::FixtureRepo::init(dir_->sub(name));
            const std::string folder = name == "deep" ? "big/" : "";
            test::FixtureRepo::Files files = {{"README.md", "# small\n"}};
            for (int i = 0; i < 60; ++i) files.emplace_back(folder + longName(i), "");
            r.writeAll(files);
            commits_.push_back(r.commit("names"));
            trees_.push_back(r.git({"rev-parse", "HEAD:" + folder}));
            while (!trees_.back().empty() && trees_.back().back() == '\n') trees_.back().pop_back();
            repos_.push_back({name, r.path() + "/.git"});
        }
        serve(repos_, {.env = {{"MK_WHOLE_OBJECT_BOUND", std::to_string(kWholeBound)}}});
    }

    static inline std::vector<test::OwnedRepoSpec> repos_;
    static inline std::vector<std::string> commits_;
    static inline std::vector<std::string> trees_;
};

TEST_F(ObjectTooLargeE2E, PagesOfATreePastTheBoundSayItIsTooLarge) {
    ASSERT_NE(port(), 0);
    ASSERT_EQ(trees_.size(), 2u);
    const std::string file = longName(7);
    const std::string refused = "500 Internal Server Error\nobject too large to show\n";
    struct Case {
        std::string path;
        int status;
        std::string headers = "";
    };
    const Case cases[] = {
        // The root tree is small: the folder is listed, and what does not
        // open it is untouched.
        {"/deep/", 200},
        {"/deep/tree/main/", 200},
        {"/deep/tree/main/README.md", 200},
        {"/deep/log/", 200},
        // What opens the folder cannot do without its tree.
        {"/deep/tree/main/big/", 500},
        // The miller's shell lists nothing; its column of the folder does.
        {"/deep/miller/main/big/", 200},
        {"/deep/miller/-/" + trees_[0] + "?name=big&prefix=%2fbig", 500, "hx-request: true\r\n"},
        {"/deep/tree/main/big/" + file, 500},
        {"/deep/blame/main/big/" + file, 500},
        {"/deep/history/main/big/" + file, 500},
        // The root itself past the bound: every page that lists it.
        {"/flat/", 500},
        {"/flat/tree/main/", 500},
        {"/flat/commit/" + commits_[1] + "/", 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const test::HttpReply r = test::httpGet(port(), c.path, c.headers);
        EXPECT_EQ(r.status, c.status) << r.head << r.body.substr(0, 300);
        if (c.status == 500) {
            EXPECT_EQ(r.body, refused);
        }
        EXPECT_EQ(r.body.find("ObjectTooLarge"), std::string::npos);
        EXPECT_EQ(r.body.find("caught"), std::string::npos);
    }
    // The operator hears which object of which repository, as a warning.
    for (size_t i = 0; i < 2; ++i) {
        const std::string line = "the object " + trees_[i] + " of '" + repos_[i].name + "' is past what is read whole";
        EXPECT_TRUE(server_->server().waitForLog(line, std::chrono::seconds(10))) << server_->server().log();
    }
    EXPECT_EQ(server_->server().log().find("caught error.ObjectTooLarge"), std::string::npos);
}

}  // namespace
}  // namespace mk
