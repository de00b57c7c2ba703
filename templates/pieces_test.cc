/*
 * Collects the shared HTML piece writers into one table of names and function pointers, then runs
 * them into a string or into a writer that fails after a set number of bytes. The names drive the
 * checks: a prefix gives the kind of piece, and the rest gives the element or attribute whose
 * bytes are expected. An entry added to one of the lists is therefore checked without a new test,
 * but the fixed totals must change with it. A few pieces are also compared with literal bytes.
 */
#include "templates/lib/pieces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testlib/failing_writer.h"

namespace mk::vimo {
namespace {

struct Piece {
    std::string name;
    Status (*write)(Writer&);
};

// Each list macro calls the macro it is given once per entry; `#` makes the name and `##` the
// function, so `div` in the close-tag list becomes {"closeTag_div", &closeTag_div}.
std::vector<Piece> allPieces() {
    std::vector<Piece> v;
#define MK_CLOSE_TAG(el) v.push_back({"closeTag_" #el, &closeTag_##el});
#define MK_CLOSE_EMPTY(el) v.push_back({"closeEmpty_" #el, &closeEmpty_##el});
#define MK_ATTR_OPEN(word, attr) v.push_back({"attrOpen_" #word, &attrOpen_##word});
// The list's own bytes are dropped here, so the tests take their expectation from the name and not
// from the text under test.
#define MK_STATIC_ATTR(word, bytes) v.push_back({"attr_" #word, &attr_##word});
    MK_VIMO_CLOSE_TAGS(MK_CLOSE_TAG)
    MK_VIMO_CLOSE_EMPTY(MK_CLOSE_EMPTY)
    MK_VIMO_ATTR_OPEN(MK_ATTR_OPEN)
    MK_VIMO_STATIC_ATTRS(MK_STATIC_ATTR)
#undef MK_CLOSE_TAG
#undef MK_CLOSE_EMPTY
#undef MK_ATTR_OPEN
#undef MK_STATIC_ATTR
    v.push_back({"emptyElement_td", &emptyElement_td});
    v.push_back({"voidTag_hr", &voidTag_hr});
    return v;
}

std::string bytesOf(const Piece& p) {
    StringWriter w;
    // A failed expectation does not stop the test, so the bytes written so far are still returned.
    EXPECT_TRUE(p.write(w).ok());
    return w.out;
}

// "dataRepoMirror" -> "data-repo-mirror".
std::string kebab(std::string_view camel) {
    std::string out;
    for (char c : camel) {
        if (c >= 'A' && c <= 'Z') {
            out += '-';
            out += static_cast<char>(c - 'A' + 'a');
        } else {
            out += c;
        }
    }
    return out;
}

TEST(Pieces, KindsAndCounts) {
    int closeTags = 0, closeEmpty = 0, attrOpen = 0, attrs = 0;
    for (const Piece& p : allPieces()) {
        const std::string b = bytesOf(p);
        const std::string_view n = p.name;
        if (n.starts_with("closeTag_")) {
            ++closeTags;
            // The prefix "closeTag_" is 9 characters, so `closeTag_div` must write `</div>`.
            EXPECT_EQ(b, "</" + std::string(n.substr(9)) + ">");
        } else if (n.starts_with("closeEmpty_")) {
            ++closeEmpty;
            EXPECT_EQ(b, "></" + std::string(n.substr(11)) + ">");
        } else if (n.starts_with("attrOpen_")) {
            ++attrOpen;
            EXPECT_EQ(b, " " + kebab(n.substr(9)) + "=\"");
        } else if (n.starts_with("attr_")) {
            ++attrs;
            // The name says which attribute: " " + attribute + "=" + a quote.
            const std::string attr = kebab(n.substr(5, n.find('_', 5) - 5));
            // For `attr_httpEquiv_xUaCompatible` the second underscore is at 14, so 9 characters
            // from 5 give `httpEquiv`, then `http-equiv`. Single quotes are accepted because a
            // value such as the htmx JSON holds double quotes.
            EXPECT_TRUE(b.starts_with(" " + attr + "=\"") || b.starts_with(" " + attr + "='")) << n << ": " << b;
            // The opening quote follows the space, the attribute and the equals sign: for `
            // defer=""` that is index 5 + 2 = 7.
            EXPECT_EQ(b.back(), b[attr.size() + 2]) << n << ": value not closed by its quote";
        }
    }
    EXPECT_EQ(closeTags, 32);
    EXPECT_EQ(closeEmpty, 4);
    EXPECT_EQ(attrOpen, 15);
    EXPECT_EQ(attrs, 121);
    // 32 + 4 + 15 + 121 = 172, and the two pieces pushed by hand match no prefix above. A further
    // piece with an unknown prefix would show up here.
    EXPECT_EQ(allPieces().size(), 174u);
}

TEST(Pieces, Bytes) {
    auto bytes = [](Status (*f)(Writer&)) {
        StringWriter w;
        EXPECT_TRUE(f(w).ok());
        return w.out;
    };
    EXPECT_EQ(bytes(attr_defer_empty), " defer=\"\"");
    EXPECT_EQ(bytes(attr_crossorigin_empty), " crossorigin=\"\"");
    EXPECT_EQ(bytes(attr_content_htmxConfig), " content='{\"includeIndicatorStyles\":false}'");
    EXPECT_EQ(bytes(attr_class_gridRowGap), " class=\"grid-row grid-gap\"");
    EXPECT_EQ(bytes(attr_httpEquiv_xUaCompatible), " http-equiv=\"X-UA-Compatible\"");
    EXPECT_EQ(bytes(attr_hxTarget_filesearchResults), " hx-target=\"#filesearch-results\"");
    EXPECT_EQ(bytes(attr_src_htmxPreloadJs), " src=\"/-/npm/htmx-ext-preload@2.1.2/dist/preload.js\"");
    EXPECT_EQ(bytes(attrOpen_dataRepoMirror), " data-repo-mirror=\"");
    EXPECT_EQ(bytes(emptyElement_td), "<td></td>");
    EXPECT_EQ(bytes(voidTag_hr), "<hr>");
    EXPECT_EQ(bytes(closeEmpty_script), "></script>");
}

TEST(Pieces, AFailedWriteIsReturned) {
    for (const Piece& p : allPieces()) {
        const std::string all = bytesOf(p);
        // Stops one short of the full length, since a writer with room for the whole piece would
        // not fail.
        for (size_t n = 0; n < all.size(); ++n) {
            test::FailingWriter w(n);
            Status s = p.write(w);
            ASSERT_FALSE(s.ok()) << p.name << " " << n;
            EXPECT_EQ(s.error(), Error::E_ENOSPC);
            EXPECT_EQ(w.out, all.substr(0, n));
        }
    }
}

}  // namespace
}  // namespace mk::vimo
