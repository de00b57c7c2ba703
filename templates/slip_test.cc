// A template path that meets an absent value (a handler's slip) fails the
// writer that met it with AbsentValue and a log line; the server answers
// that request with its 500 page and goes on serving.
#include <gtest/gtest.h>

#include <memory_resource>
#include <string>

#include "server/frame_testing.h"
#include "support/writer.h"
#include "templates/testdata/slip_context.h"
#include "testlib/testlib.h"
#include "vimo/slip.h"

namespace mk {
namespace {

using test::SlipContext;
using test::SlipOwner;
using test::SlipRow;

const SlipOwner kAnn{"ann"};
const SlipOwner kBo{"bo"};

SlipContext whole() {
    SlipContext c;
    c.note = "hi";
    c.rows = {{&kAnn}, {&kBo}};
    c.after = "end";
    return c;
}

struct Written {
    Status status;
    std::string out;
    std::string log;
};

Written write(const SlipContext& c) {
    StringWriter w;
    testing::internal::CaptureStderr();
    Status s = vimo::compile(*std::pmr::new_delete_resource(), w, c);
    return {s, w.out, testing::internal::GetCapturedStderr()};
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(TemplateSlip, AnAbsentValueFailsTheWriterWithOneLogLine) {
    const Written ok = write(whole());
    ASSERT_TRUE(ok.status.ok()) << errorName(ok.status.error());
    EXPECT_EQ(ok.out, "<!DOCTYPE html>\n<div><p>hi</p><ul><li>ann</li><li>bo</li></ul><p>end</p></div>");
    EXPECT_EQ(ok.log, "");

    struct Case {
        const char* name;
        void (*spoil)(SlipContext&);
        const char* place;  // where the first slip is
    };
    const Case cases[] = {
        {"absent optional", [](SlipContext& c) { c.note.reset(); }, "slip.vimo:5"},
        {"null pointer in a loop", [](SlipContext& c) { c.rows[1].owner = nullptr; }, "slip.vimo:9"},
        // Three slips, one line: the first one's place.
        {"several",
         [](SlipContext& c) {
             c.note.reset();
             c.rows = {{nullptr}, {nullptr}, {&kAnn}};
         },
         "slip.vimo:5"},
    };
    for (const Case& k : cases) {
        SlipContext c = whole();
        k.spoil(c);
        const Written w = write(c);
        ASSERT_FALSE(w.status.ok()) << k.name;
        EXPECT_EQ(w.status.error(), Error::AbsentValue) << k.name;
        EXPECT_EQ(count(w.log, "template path reached an absent value at "), 1u) << k.name << "\n" << w.log;
        EXPECT_NE(w.log.find(k.place), std::string::npos) << k.name << "\n" << w.log;
        // The page is written to its end, the absent value as nothing.
        EXPECT_TRUE(w.out.ends_with("<p>end</p></div>")) << k.name << "\n" << w.out;

        // Nothing of the slip is left on the thread for the next page.
        const Written next = write(whole());
        EXPECT_TRUE(next.status.ok()) << k.name;
        EXPECT_EQ(next.out, ok.out) << k.name;
        EXPECT_EQ(next.log, "") << k.name;
    }
}

// A named writer called on its own, as a handler calls the log page's rows,
// fails by itself; inside the page it leaves the verdict to the page.
TEST(TemplateSlip, ANamedWriterCalledAloneFailsItself) {
    const SlipContext c = whole();
    const SlipRow bad{nullptr};
    StringWriter w;
    testing::internal::CaptureStderr();
    Status s = vimo::slip_row(w, c, bad);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), Error::AbsentValue);
    EXPECT_EQ(count(log, "template path reached an absent value at "), 1u) << log;

    StringWriter good;
    ASSERT_TRUE(vimo::slip_row(good, c, c.rows[0]).ok());
    EXPECT_EQ(good.out, "<li>ann</li>");
}

// The writer's handler: the page with every value given, except on
// "/absent-note" and "/absent-owner", where the handler slips.
Status slipHandler(Request& request, ResponseBody& body, std::pmr::memory_resource& mem, Response& response) {
    SlipContext c = whole();
    if (request.path() == "/absent-note") c.note.reset();
    if (request.path() == "/absent-owner") c.rows.push_back(SlipRow{nullptr});
    TRY(response.headers.addHeader("content-type", "text/html"));
    return vimo::compile(mem, body, c);
}

std::string get(uint16_t port, const std::string& path) {
    return test::rawExchange(port, "GET " + path + " HTTP/1.1\r\nhost: x\r\n\r\n");
}

// One worker, so that every request after a slip runs on the thread that
// slipped.
TEST(TemplateSlip, TheServerAnswers500AndServesTheNextRequest) {
    test::FrontServer server(slipHandler, 1, FrameLimits{});
    const uint16_t port = server.port();
    const std::string page = "<!DOCTYPE html>\n<div><p>hi</p><ul><li>ann</li><li>bo</li></ul><p>end</p></div>";
    for (const char* slip : {"/absent-note", "/absent-owner", "/absent-note"}) {
        testing::internal::CaptureStderr();
        const std::string bad = get(port, slip);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(bad.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << slip << "\n" << bad;
        EXPECT_NE(test::bodyOf(bad).find("caught error.AbsentValue:\n"), std::string::npos) << bad;
        // Nothing of the half-written page goes out.
        EXPECT_EQ(bad.find("<li>"), std::string::npos) << bad;
        EXPECT_NE(log.find("template path reached an absent value at "), std::string::npos) << slip << "\n" << log;

        const std::string good = get(port, "/");
        EXPECT_TRUE(good.starts_with("HTTP/1.1 200 OK\r\n")) << slip << "\n" << good;
        EXPECT_EQ(test::bodyOf(good), page) << slip;
    }
}

}  // namespace
}  // namespace mk
