// Tests of content-hash links.
#include "public/href.h"

#include <gtest/gtest.h>

#include "public/assets.h"
#include "public/static_routes.h"
#include "testlib/failing_writer.h"

namespace mk {
namespace {

// Runs the link writer against the real asset table and an in-memory writer, then passes each link
// to the route code to see that both sides agree on the hash. The failure tests tell a bad path,
// which is logged, from a writer's own error, which must come back unchanged.
TEST(Href, WritesPathAndHash) {
    StringWriter w;
    ASSERT_TRUE(vimo__href(w, "/-/theme.css"));
    EXPECT_EQ(w.out, "/-/theme.css?h=59e4bde28e630904");

    // Every link a page head writes, and the link answers as immutable.
    for (const char* p : {"/-/gov.css/uswds.css", "/-/gov.css/system-tokens.css", "/-/gov.css/theme-tokens.css",
                          "/-/style3.css", "/-/theme.css", "/-/script.js", "/-/count.goatcounter.js",
                          "/-/bars.svg"}) {
        StringWriter link;
        ASSERT_TRUE(vimo__href(link, p)) << p;
        EXPECT_EQ(link.out, std::string(p) + "?h=" + std::string(findAssetByRoute(p)->hash));
        // The query keeps its leading '?', the form in which answerBuiltinPath receives it here.
        std::string query = link.out.substr(link.out.find('?'));
        auto answer = answerBuiltinPath(p, query, true);
        ASSERT_TRUE(answer.has_value());
        EXPECT_TRUE(answer->immutable) << link.out;
    }

    // A package file is found too, though its route refuses the query.
    StringWriter pkg;
    ASSERT_TRUE(vimo__href(pkg, "/-/npm/lucide-static@0.577.0/icons/x.svg"));
    EXPECT_TRUE(pkg.out.starts_with("/-/npm/lucide-static@0.577.0/icons/x.svg?h="));
    EXPECT_EQ(pkg.out.size(), std::string_view("/-/npm/lucide-static@0.577.0/icons/x.svg?h=").size() + 16);
}

// The first four paths fail the prefix check and the last four fail the lookup. "/-" is just long
// enough to pass the first, so it is logged as missing.
TEST(Href, MissingFilesFailThePage) {
    struct Case {
        const char* path;
        const char* log;
    } cases[] = {
        {"/style3.css", "error: vimo__href: missing /-: /style3.css\n"},
        {"/", "error: vimo__href: missing /-: /\n"},
        {"", "error: vimo__href: missing /-: \n"},
        {"-/style3.css", "error: vimo__href: missing /-: -/style3.css\n"},
        {"/-", "error: vimo__href: missing: /-\n"},
        {"/-/nope.css", "error: vimo__href: missing: /-/nope.css\n"},
        {"/-/Style3.css", "error: vimo__href: missing: /-/Style3.css\n"},
        {"/-/npm/", "error: vimo__href: missing: /-/npm/\n"},
    };
    for (const Case& c : cases) {
        StringWriter w;
        testing::internal::CaptureStderr();
        Status s = vimo__href(w, c.path);
        // Ends the capture before any assertion can leave the test, so the next case can start its
        // own.
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(s) << c.path;
        EXPECT_EQ(s.error(), Error::vimo__href);
        EXPECT_EQ(errorName(s.error()), "vimo__href");
        EXPECT_EQ(w.out, "") << c.path;
        EXPECT_EQ(err, c.log);
    }
}

TEST(Href, WriterErrorsPassThrough) {
    // The path names a real file, so the only possible error is the writer's.
    test::FailingWriter w(0, Error::E_EPIPE);
    Status s = vimo__href(w, "/-/style3.css");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), Error::E_EPIPE);
}

}  // namespace
}  // namespace mk
