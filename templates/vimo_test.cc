// The template compiler and its generated writers, checked end to end: the
// test sources under testdata/ are compiled by the build like any page, and
// their output is compared with hand-written goldens.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory_resource>
#include <string>

#include "testlib/failing_writer.h"
#include "testlib/testlib.h"
#include "vimo/constructs.h"
#include "vimo/fragment.h"

namespace mk::test {

// ----- the helpers that the test sources call -----

std::array<char, 25> formatDateTime(const When& t) {
    // "2024-05-01T14:03:07+02:00" is exactly 25 characters, and the array has no room for a
    // terminating zero.
    std::array<char, 25> out;
    // The sign is written on its own, so the magnitude is split here. The zone counts quarter
    // hours: 8 gives +02:00, and -22 gives 22 / 4 = 5 and 2 * 15 = 30, so -05:30.
    const int zone = t.zone < 0 ? -t.zone : t.zone;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u%c%02d:%02d", unsigned(t.year),
                  unsigned(t.month + 1), unsigned(t.day + 1), unsigned(t.hour), unsigned(t.minute),
                  unsigned(t.second), t.zone < 0 ? '-' : '+', zone / 4, (zone % 4) * 15);
    // Copies the text without the zero that `snprintf` adds. This relies on a year of at most four
    // digits, since a longer one would push the end of the zone out of the 25 characters.
    std::copy(buf, buf + 25, out.begin());
    return out;
}

bool isEven(uint64_t n) { return n % 2 == 0; }

// Only `text` is escaped, and the brackets go out as they are. Each write is checked, so a failure
// on "[" or in the text returns before "]" is tried.
Status bracketed(std::pmr::memory_resource& alloc, Writer& w, std::string_view text) {
    std::pmr::string s(&alloc);
    s.push_back('[');
    TRY(w.write(s));
    TRY(vimo::writeEscaped(w, text));
    return w.write("]");
}

// On failure nothing is written, so the output of a failed page ends exactly where this helper was
// called.
Status mayFail(Writer& w, bool fail) {
    if (fail) return Error::ChildFailed;
    return w.write("ok");
}

namespace {

// ----- fixtures -----

ObjId objId(std::string_view hex) {
    // `hex` must not be longer than the id's array: the copy goes by the length of the text.
    ObjId id;
    std::copy(hex.begin(), hex.end(), id.id.begin());
    return id;
}

// `fullContext` stores the address of this object, so it has to outlive the contexts returned by
// value.
const User kAnn{1, "ann"};

// Takes the first branch of every block and fills every list.
ConstructsContext fullContext() {
    ConstructsContext c;
    c.server_title = "Kevra & Co";
    c.startid_str = "feature/a b#1";
    c.startid_title = "feature/a b#1";
    c.repo.name = "r&d";
    c.repo.headid = objId("0123456789abcdef0123456789abcdef01234567");
    c.commitid = objId("0123456789abcdef0123456789abcdef01234567");
    c.user = &kAnn;
    c.is_mirror = false;
    c.visibility = Visibility::unlisted;
    c.diffstyle = DiffStyle::split;
    c.pattern = "x\"y";
    c.found_matches = 250;
    c.overflow_count = 0;
    c.adds = 7;
    c.padded = "\n  lead and trail \n\n";
    c.quoted = "say \"hi\"";
    c.readme = "\n<b>raw</b>";
    c.after_path = "\nnew/path\n";
    c.image_name = "file diff?";
    // Month and day count from 0 and the zone in quarter hours: this is 2024-05-01T14:03:07+02:00.
    c.when = {2024, 4, 0, 14, 3, 7, 8};
    c.epoch = {1970, 0, 0, 0, 0, 0, 0};
    c.sfiles = {{"src/a b.c", {{3, "int <x>;"}, {10, "y"}}}, {"doc/%.md", {{1, "z"}}}};
    c.crumbs = {{"r&d", 2}, {"a", 1}, {"b", 0}};
    c.names = {"one", "two"};
    c.sizes = {1, 22};
    c.pair = {"k", 5};
    c.note = "";  // present, though empty: still true
    return c;
}

// Takes the <else> branches: empty texts and lists, zero, no user.
ConstructsContext bareContext() {
    // Fields left out, such as `user`, `repo.headid` and the lists, keep their defaults, which is
    // how the absent cases are reached.
    ConstructsContext c;
    c.server_title = "S";
    c.startid_str = "-";
    c.startid_title = "HEAD";
    c.repo.name = "r";
    c.is_mirror = true;
    c.visibility = Visibility::off;
    c.diffstyle = DiffStyle::unified;
    c.found_matches = 1;
    c.overflow_count = 3;
    c.adds = 0;
    c.padded = "\n";
    c.when = {1970, 0, 0, 0, 0, 0, 0};
    c.epoch = c.when;
    c.pair = {"", 0};
    return c;
}

// Reads the file as it stands; unlike `pageGolden`, it replaces no placeholders.
std::string golden(const char* name) { return readFile(std::string(MK_SOURCE_DIR) + "/templates/testdata/" + name); }

std::string render(const ConstructsContext& c) {
    StringWriter w;
    Status s = vimo::compile(*std::pmr::new_delete_resource(), w, c);
    EXPECT_TRUE(s.ok()) << errorName(s.error());
    return w.out;
}

TEST(Vimo, EveryConstructMatchesItsGolden) {
    EXPECT_EQ(render(fullContext()), golden("constructs_full.html"));
    EXPECT_EQ(render(bareContext()), golden("constructs_bare.html"));
}

TEST(Vimo, FragmentRootGetsTheDoctypeLineAndNoHtml) {
    FragmentContext c;
    c.rows = {{"a<b", 1}, {"c", 0}};
    c.groups = {{"g", {"x", "y"}}, {"h&", {"z"}}, {"empty", {}}};
    // Two lists of unequal length are walked over their common length.
    c.names = {"n"};
    c.sizes = {7, 8};
    StringWriter w;
    ASSERT_TRUE(vimo::compile(*std::pmr::new_delete_resource(), w, c).ok());
    EXPECT_EQ(w.out, golden("fragment.html"));

    // The writers inside loops take the loop elements they read.
    StringWriter cell, pair;
    // The inner loop's element comes first, then the element of the loop around it: "z" out of the
    // group "h&".
    ASSERT_TRUE(vimo::fragment_cell(cell, c, c.groups[1].items[0], c.groups[1]).ok());
    EXPECT_EQ(cell.out, "<tr><td>h&AMP;/z</td></tr>");
    // The writer takes the elements it is given, so name 0 can be joined with size 1, a pair that
    // the loop itself would not make.
    ASSERT_TRUE(vimo::fragment_pair(pair, c, c.names[0], c.sizes[1]).ok());
    EXPECT_EQ(pair.out, "<tr><td>n</td><td>8</td></tr>");
}

TEST(Vimo, AFailedWriteEndsThePageWhereItStands) {
    for (const ConstructsContext& c : {fullContext(), bareContext()}) {
        const std::string page = render(c);
        // Goes one step further than the page's last byte: with `n` equal to the size the render
        // must succeed, which shows that the page needs no more than its own length.
        for (size_t n = 0; n <= page.size(); ++n) {
            FailingWriter w(n);
            Status s = vimo::compile(*std::pmr::new_delete_resource(), w, c);
            if (n == page.size()) {
                EXPECT_TRUE(s.ok()) << n;
            } else {
                ASSERT_FALSE(s.ok()) << n;
                // The writer's own error has to come out unchanged.
                EXPECT_EQ(s.error(), Error::E_ENOSPC) << n;
            }
            ASSERT_EQ(w.out, page.substr(0, n)) << n;
            ASSERT_EQ(w.writesAfterFailure, 0) << n;
        }
    }
}

TEST(Vimo, AHelperErrorEndsThePageWithThatError) {
    ConstructsContext c = fullContext();
    c.fail_in_helper = true;
    StringWriter w;
    Status s = vimo::compile(*std::pmr::new_delete_resource(), w, c);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), Error::ChildFailed);
    const std::string page = golden("constructs_full.html");
    // 13 is the length of "<footer><div>": the markup before the helper's call is kept, and
    // nothing follows it.
    EXPECT_EQ(w.out, page.substr(0, page.find("<footer><div>") + 13));
}

TEST(Vimo, DateWithoutMemoryIsOutOfMemory) {
    ConstructsContext c = fullContext();
    StringWriter w;
    // This resource throws `std::bad_alloc` on any allocation, and the page has to turn that into
    // an error status.
    Status s = vimo::compile(*std::pmr::null_memory_resource(), w, c);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), Error::OutOfMemory);
    const std::string page = golden("constructs_full.html");
    // 13 is the length of `<span title="`, so the output stops just inside the attribute, before
    // the first character of the date. What comes earlier was written without needing memory from
    // the resource.
    EXPECT_EQ(w.out, page.substr(0, page.find("<span title=\"2024") + 13));
}

TEST(Vimo, NamedWritersAreCallableOnTheirOwn) {
    ConstructsContext c = fullContext();
    StringWriter w;
    // The "%" of the path is encoded as %25 in the link but stays plain in the cell's text.
    ASSERT_TRUE(vimo::constructs_fileResult(w, c, c.sfiles[1]).ok());
    EXPECT_EQ(w.out, "<tr><td>doc/%.md</td><td><a href=\"/r&AMP;d/tree/doc/%25.md#L1\">z</a></td><td></td></tr>");

    StringWriter head;
    ASSERT_TRUE(vimo::constructs_head(head, c).ok());
    EXPECT_TRUE(head.out.starts_with("<head><title>Constructs at feature/a b#1 | r&AMP;d"));
    EXPECT_TRUE(head.out.ends_with("</head>"));
}

}  // namespace
}  // namespace mk::test
