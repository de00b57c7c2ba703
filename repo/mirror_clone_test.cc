// Whether a mirror's directory holds a ref, which tells a clone stopped
// midway from a mirror: repositories made by the real git in each shape
// their refs can take.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "repo/mirrors.h"
#include "support/fd.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::FixtureRepo;
using test::TempDir;

// Each shape is built in a new bare repository, which is then opened as a directory; the answer of
// holdsAnyRef on that descriptor and git's own for-each-ref must both match the case.
TEST(MirrorClone, HoldsAnyRef) {
    TempDir dir;
    FixtureRepo src = FixtureRepo::init(dir.sub("src"));
    src.write("a.txt", "a\n");
    src.commit("a");

    struct Case {
        const char* shape;
        // Turns a newly made, refless repository into the shape; those that fetch or need a commit
        // id capture `src` by reference.
        std::function<void(const FixtureRepo& bare)> make;
        bool holds;
    };
    // The false cases include files that are there yet name no ref: a lock holding a full commit
    // id still counts as none.
    const Case cases[] = {
        {"none: a new repository", [](const FixtureRepo&) {}, false},
        {"packed-refs with its header alone",
         [](const FixtureRepo& bare) {
             // The file is not empty, so its size alone would wrongly suggest a ref.
             test::writeFile(bare.path() + "/packed-refs", "# pack-refs with: peeled fully-peeled sorted \n");
         },
         false},
        {"a ref being written, a lock alone",
         [&](const FixtureRepo& bare) { test::writeFile(bare.path() + "/refs/heads/main.lock", src.head() + "\n"); },
         false},
        {"a loose branch", [&](const FixtureRepo& bare) { bare.git({"fetch", "-q", src.path(), "main:refs/heads/main"}); },
         true},
        {"a loose ref outside branches and tags, folders deep",
         [&](const FixtureRepo& bare) { bare.git({"fetch", "-q", src.path(), "main:refs/pull/1/head"}); }, true},
        {"a packed tag",
         [&](const FixtureRepo& bare) {
             // The fetch writes the tag loose; pack-refs then moves it into packed-refs and prunes
             // the loose file.
             bare.git({"fetch", "-q", src.path(), "main:refs/tags/v1"});
             bare.git({"pack-refs", "--all"});
             // Were the loose file still there, the case would pass without packed-refs being
             // read.
             EXPECT_NE(::access((bare.path() + "/refs/tags/v1").c_str(), F_OK), 0) << "the tag is still loose";
         },
         true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape);
        // A directory for each case, bare1 to bare6, keeps one shape's refs out of the next.
        FixtureRepo bare = FixtureRepo::init(dir.sub("bare" + std::to_string(++n)), true);
        c.make(bare);
        FileDesc fd(::open(bare.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        Result<bool> holds = holdsAnyRef(fd.get());
        // A failure to read is told apart from "no ref", and stops the test before the result is
        // dereferenced.
        ASSERT_TRUE(holds) << errorName(holds.error());
        EXPECT_EQ(*holds, c.holds);
        // What git itself lists agrees.
        EXPECT_EQ(!bare.git({"for-each-ref"}).empty(), c.holds);
    }
}

}  // namespace
}  // namespace mk
