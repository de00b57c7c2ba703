// A tag's head as the lists read it, over headers that run far past where
// git's own end: the head costs a bounded prefix of the object, however long
// the header, and what stands within that prefix is read as a whole read
// reads it.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <memory_resource>
#include <string>
#include <vector>

#include "repo/tag_head.h"
#include "repo/test/git_store.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::trimmed;

TEST(TagHead, AHeaderPastTheBoundCostsABoundedPrefix) {
    test::TempDir dir;
    auto g = test::FixtureRepo::init(dir.sub("w"));
    g.write("a", "a\n");
    g.commit("root");
    const std::string commit = trimmed(g.git({"rev-parse", "HEAD"}));
    const std::string pad(size_t(4) << 20, 'p');
    const std::string start = "object " + commit + "\ntype commit\ntag t\n";
    const std::string tagger = "tagger T <t@example.org> 1700000000 +0000\n";
    struct Case {
        std::string name;
        std::string bytes;
        bool timed;  // the tagger's time stands within the bound
    };
    const std::vector<Case> cases = {
        {"tagger-then-long-header", start + tagger + "x-pad " + pad + "\n\nmessage\n", true},
        {"long-header-then-tagger", start + "x-pad " + pad + "\n" + tagger + "\nmessage\n", false},
        {"long-name", "object " + commit + "\ntype commit\ntag " + pad + "\n" + tagger + "\nmessage\n", false},
        {"no-end", start + tagger + "x-pad " + pad, true},
    };
    std::vector<std::string> args = {"hash-object", "-t", "tag", "-w", "--literally"};
    for (const Case& c : cases) {
        test::writeFile(dir.sub(c.name), c.bytes);
        args.push_back(dir.sub(c.name));
    }
    std::vector<std::string> ids;
    const std::string listed = g.git(args);
    for (size_t at = 0; at + 40 <= listed.size(); at += 41) ids.push_back(listed.substr(at, 40));
    ASSERT_EQ(ids.size(), cases.size());
    FileDesc fd(::open((g.path() + "/.git").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        test::CountingResource mem;
        git::GitRepo repo(&mem, fd.get());
        Result<std::optional<git::TagHead>> head = git::readTagHead(repo, *git::ObjId::fromHex(ids[i]));
        ASSERT_TRUE(head.ok()) << errorName(head.error());
        ASSERT_TRUE(head->has_value());
        EXPECT_EQ((*head)->type, git::ObjectType::tag);
        EXPECT_EQ((*head)->object.text(), commit);
        EXPECT_EQ((*head)->objectType, git::ObjectType::commit);
        EXPECT_EQ((*head)->at.has_value(), cases[i].timed);
        if (cases[i].timed) {
            EXPECT_EQ(toUnixMillisSigned(*(*head)->at), 1700000000000);
        }
        // Some copies of the prefix, never the object's megabytes.
        EXPECT_LT(mem.peak, 8 * git::kTagHeadMostBytes) << mem.peak << " bytes at the peak";
    }
}

}  // namespace
}  // namespace mk
