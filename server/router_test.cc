/*
 * Checks by direct calls, with no server running, how a path is split and decoded segment by
 * segment, and the exact robots text.
 */
#include "server/path.h"

#include <gtest/gtest.h>

#include <memory_resource>
#include <vector>

#include "public/assets.h"

namespace mk {
namespace {

std::vector<std::string> all(PathIterator it) {
    std::vector<std::string> out;
    // Bounded so that an iterator that never ends fails the comparison instead of hanging.
    for (int guard = 0; guard < 100; ++guard) {
        auto s = it.next();
        if (!s) break;
        out.emplace_back(*s);
    }
    return out;
}

TEST(PathIterator, SplitsOnSlashesKeepingEmptySegments) {
    using V = std::vector<std::string>;
    EXPECT_EQ(all(PathIterator{"/"}), (V{"", ""}));
    EXPECT_EQ(all(PathIterator{"/a/b"}), (V{"", "a", "b"}));
    EXPECT_EQ(all(PathIterator{"/a/b/"}), (V{"", "a", "b", ""}));
    EXPECT_EQ(all(PathIterator{"//x"}), (V{"", "", "x"}));
    PathIterator it{"/r/tree/main"};
    // These two calls take "" (before the leading slash) and "r".
    it.next();
    it.next();
    EXPECT_EQ(it.rest(), "tree/main");
    it.next();
    it.next();
    EXPECT_EQ(it.next(), std::nullopt);
    EXPECT_EQ(it.rest(), "");
}

TEST(PathIterator, DecodesEachSegmentOnce) {
    std::pmr::monotonic_buffer_resource mem;
    // "%25" gives "%", leaving "%41", which a second decoding would turn into "A"; "%2F" is
    // decoded after the split, so its slash divides nothing.
    PathIterator it{"/a%2541.txt/b%20c/%2F"};
    it.next();
    EXPECT_EQ(*it.nextDecoded(mem), "a%41.txt");  // once, never twice
    EXPECT_EQ(*it.nextDecoded(mem), "b c");
    EXPECT_EQ(*it.nextDecoded(mem), "/");
    EXPECT_EQ(*it.nextDecoded(mem), std::nullopt);
}

TEST(Router, RobotsText) {
    EXPECT_EQ(robotsText(),
              "User-agent: *\n"
              "Disallow: /*/plain/\n"
              "Disallow: /*/blame/\n"
              "Disallow: /*/history/\n"
              "Disallow: /*/tree/\n"
              "Allow: /*/tree/-/\n");
}

}  // namespace
}  // namespace mk
