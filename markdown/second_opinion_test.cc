// A second opinion: with the server's options, the renderer's output is
// compared byte for byte with Debian's cmark-gfm (0.29.0.gfm.6) run with the
// table, strikethrough and autolink extensions, in its default safe mode, on
// every public example and on generated documents.
//
// Known differences, allowed for below:
// - "</blockquote>" is written without its line feed (the next block's line
//   start supplies it), so a quote that ends the document or an item lacks
//   it; the comparison adds it back;
// - link labels match by simple lower-case mapping where cmark-gfm folds
//   case (spec.json example 540, U+1E9E);
// - of data: URLs, cmark-gfm keeps data:image/png (gif, jpeg, webp) and
//   empties data:png, the renderer the reverse (the goldens test ours).
// And differences by design of the renderer's dialect, which generated
// documents are kept clear of or evened out for:
// - extended autolinks are found after inline parsing, in the text that is
//   left; cmark-gfm finds bare addresses while parsing inlines, so it links
//   none after an unclosed "[" of the same block, lets an address run on
//   over link syntax after it, takes a domain without a period before a
//   path, and links e-mail addresses inside link texts; it also knows
//   "mailto:" and "xmpp:" addresses (extensions example 19). Generated
//   documents hold as few bare addresses as they can, and autolinks are
//   compared as their plain text there;
// - a table's header row is read from the whole paragraph above the
//   delimiter row, not its last line (extensions example 16); generated
//   tables follow a blank line;
// - a row's leading "|" is passed as one byte, so "| " alone is a row of
//   one empty cell, where cmark-gfm ends the table;
// - a run of three or more tildes is a delimiter run like any other: as the
//   nearest opener of a closing run it makes the strikethrough fail
//   ("~~[~~~x~~" stays text); generated documents hold no such runs;
// - a code span of only spaces and line endings loses a space at each end;
//   such spans are evened out;
// - a link title is the first match of its pattern, not the longest:
//   `[](x "\\"")` is no link.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <map>
#include <regex>
#include <thread>
#include <random>

#include "markdown/markdown_testing.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using mdtest::Example;

const char* const kCmark = "/usr/bin/cmark-gfm";

// Examples where cmark-gfm and the renderer differ by one of the rules above.
const std::map<std::pair<std::string, int>, const char*> kListed = {
    {{"spec.json", 540}, "label folding (U+1E9E)"},
    // By design, as in the conformance test: the header row comes from the
    // whole paragraph, and "mailto:"/"xmpp:" are not extended autolinks.
    {{"gfm/extensions.txt", 16}, "table header from the whole paragraph"},
    {{"gfm/extensions.txt", 19}, "no mailto: and xmpp: autolinks"},
};

// A code span holding only spaces and line endings loses one space at each
// end here (a line ending counts as a byte other than a space), where
// cmark-gfm keeps them all; both forms become one space.
std::string withBlankCodeSpansEven(const std::string& html) {
    static const std::regex kBlankCode("<code> *</code>");
    return std::regex_replace(html, kBlankCode, "<code> </code>");
}

// Autolinks (a link whose text is its own address, with "http://" or
// "mailto:" in front or not) become their plain text, on both sides, for
// generated documents: by design the renderer finds extended autolinks in
// other places than cmark-gfm (see above). The examples compare them as
// they are.
std::string withoutAutolinks(const std::string& html) {
    static const std::regex kAnchor("<a href=\"([^\"]*)\">([^<]*)</a>");
    auto alnum = [](std::string_view s) {
        std::string r;
        for (char c : s)
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) r.push_back(c);
        return r;
    };
    std::string out;
    auto begin = std::sregex_iterator(html.begin(), html.end(), kAnchor);
    size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        std::string href;
        std::string raw = m[1].str();
        for (size_t k = 0; k < raw.size(); ++k) {
            if (raw[k] == '%' && k + 2 < raw.size()) {
                href.push_back(static_cast<char>(std::stoi(raw.substr(k + 1, 2), nullptr, 16)));
                k += 2;
            } else {
                href.push_back(raw[k]);
            }
        }
        href = mdtest::decodeReferences(href);
        std::string text = mdtest::decodeReferences(m[2].str());
        for (std::string_view prefix : {"http://", "mailto:"}) {
            if (href.starts_with(prefix) && !text.starts_with(prefix)) href.erase(0, prefix.size());
        }
        if (alnum(href) != alnum(text)) continue;
        out.append(html, last, static_cast<size_t>(m.position(0)) - last);
        out.append(m[2].str());
        last = static_cast<size_t>(m.position(0) + m.length(0));
    }
    out.append(html, last);
    return out;
}

// Our output with the allowed line-feed difference evened out.
std::string withQuoteLineFeeds(std::string html) {
    std::string out;
    const std::string_view close = "</blockquote>";
    size_t i = 0;
    while (i < html.size()) {
        size_t k = html.find(close, i);
        if (k == std::string::npos) {
            out.append(html, i);
            break;
        }
        out.append(html, i, k + close.size() - i);
        i = k + close.size();
        if (i >= html.size() || html[i] != '\n') out.push_back('\n');
    }
    return out;
}

// Runs cmark-gfm on many documents, a few processes at a time, each in its
// own directory.
std::vector<std::string> cmarkAll(const std::vector<std::string>& docs) {
    std::vector<std::string> out(docs.size());
    std::atomic<size_t> next{0};
    auto worker = [&] {
        test::TempDir dir;
        std::string path = dir.sub("in.md");
        for (size_t i = next++; i < docs.size(); i = next++) {
            test::writeFile(path, docs[i]);
            out[i] = test::runCommand({kCmark, "-e", "table", "-e", "strikethrough", "-e", "autolink", path}).out;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back(worker);
    for (auto& t : threads) t.join();
    return out;
}

bool haveCmark() { return ::access(kCmark, X_OK) == 0; }

TEST(MarkdownSecondOpinion, ExamplesMatchCmarkGfm) {
    ASSERT_TRUE(haveCmark()) << kCmark << " is missing: scripts/setup installs it with the test packages";
    std::vector<Example> all = mdtest::loadSpecJson("spec.json");
    for (const char* f : {"gfm/spec.txt", "gfm/extensions.txt"}) {
        std::vector<Example> more = mdtest::loadSpecText(f);
        all.insert(all.end(), more.begin(), more.end());
    }
    std::vector<std::string> docs;
    for (const Example& e : all) docs.push_back(e.markdown);
    std::vector<std::string> theirs = cmarkAll(docs);
    int same = 0;
    int listed = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        const Example& e = all[i];
        std::string ours = withQuoteLineFeeds(mdtest::render(e.markdown));
        bool isListed = kListed.contains({e.file, e.number});
        if (ours == theirs[i]) {
            ++same;
            EXPECT_FALSE(isListed) << e.file << " example " << e.number << " is listed but agrees";
            continue;
        }
        if (isListed) {
            ++listed;
            continue;
        }
        ADD_FAILURE() << e.file << " example " << e.number << " (" << e.section << ")\n--- markdown\n"
                      << e.markdown << "--- cmark-gfm\n" << theirs[i] << "--- ours\n" << ours;
    }
    std::printf("%d examples agree, %d listed differences\n", same, listed);
    EXPECT_EQ(listed, static_cast<int>(kListed.size()));
}

TEST(MarkdownSecondOpinion, GeneratedDocumentsMatchCmarkGfm) {
    ASSERT_TRUE(haveCmark()) << kCmark << " is missing: scripts/setup installs it with the test packages";
    mdtest::DocumentGenerator gen(20240601);
    gen.bareUrls = false;
    gen.tildeFences = false;
    gen.lineEdits = false;
    std::vector<std::string> docs;
    while (docs.size() < 300) {
        std::string doc = gen.document();
        // Runs of three or more tildes differ by design (see above).
        if (doc.find("~~~") == std::string::npos) docs.push_back(doc);
    }
    std::vector<std::string> theirs = cmarkAll(docs);
    int failures = 0;
    for (size_t i = 0; i < docs.size() && failures < 10; ++i) {
        std::string ours = withoutAutolinks(withBlankCodeSpansEven(withQuoteLineFeeds(mdtest::render(docs[i]))));
        std::string reference = withoutAutolinks(withBlankCodeSpansEven(theirs[i]));
        if (ours == reference) continue;
        ++failures;
        ADD_FAILURE() << "document " << i << "\n--- markdown\n" << docs[i] << "\n--- cmark-gfm\n" << reference
                      << "--- ours\n" << ours;
    }
}

}  // namespace
}  // namespace mk
