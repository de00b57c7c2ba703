// With the server's options, nothing from the document reaches the page as
// markup: over generated hostile documents and every public example, an HTML
// tokenizer finds only the writer's own elements and attributes, only the
// "raw HTML omitted" comment, and no link or image target with a scheme
// that runs or reads something.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "markdown/markdown_testing.h"

namespace mk {
namespace {

using mdtest::HtmlToken;

// Element to the attributes the writer gives it.
const std::map<std::string, std::set<std::string>> kWriterElements = {
    {"p", {}},       {"h1", {}},     {"h2", {}},        {"h3", {}},     {"h4", {}},     {"h5", {}},
    {"h6", {}},      {"blockquote", {}}, {"ul", {}},    {"ol", {"start"}}, {"li", {}}, {"pre", {}},
    {"code", {"class"}}, {"em", {}}, {"strong", {}},    {"del", {}},    {"a", {"href", "title"}},
    {"img", {"src", "alt", "title"}}, {"hr", {}},      {"br", {}},     {"table", {}},  {"thead", {}},
    {"tbody", {}},   {"tr", {}},     {"th", {"align"}}, {"td", {"align"}},
};

// What a browser would make of the start of a URL: leading C0 controls and
// spaces dropped, tabs and line feeds removed anywhere, letters lower-cased.
std::string browserScheme(std::string_view url) {
    std::string s;
    for (char c : url) {
        // This test comes before the one for leading bytes, so a tab, line feed or carriage return
        // is dropped even inside the scheme: "java\tscript:x" becomes "javascript:x".
        if (c == '\t' || c == '\n' || c == '\r') continue;
        // s stays empty until the first byte is kept, which limits this to the front of the URL.
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
        // dropped as controls.
        if (s.empty() && static_cast<unsigned char>(c) <= 0x20) continue;
        s.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return s;
}

// Compares prefixes of the normalized URL, so the schemes listed here must be in lower case and
// keep their colon. Relative paths and other schemes such as "http:" fall through to false.
bool dangerousTarget(std::string_view url) {
    std::string s = browserScheme(url);
    for (std::string_view bad : {"javascript:", "vbscript:", "file:"}) {
        if (s.starts_with(bad)) return true;
    }
    // For data: the rule is turned round: a target is refused unless one of four words directly
    // follows the colon. "data:png,x" leaves "png,x" and passes, while "data:image/png;base64,x"
    // leaves "image/png;base64,x" and is reported.
    if (s.starts_with("data:")) {
        std::string_view rest = std::string_view(s).substr(5);
        for (std::string_view image : {"png", "gif", "jpeg", "webp"}) {
            if (rest.starts_with(image)) return false;
        }
        return true;
    }
    return false;
}

// Empty when the page is clean, else what is wrong with it.
std::string problems(const std::string& html) {
    // Findings pile up one per line instead of ending at the first, so a failure message shows
    // everything wrong with the page.
    std::string out;
    for (const HtmlToken& t : mdtest::tokenizeHtml(html)) {
        switch (t.kind) {
            case HtmlToken::Text: break;
            case HtmlToken::StartTag:
            case HtmlToken::EndTag: {
                auto it = kWriterElements.find(t.name);
                if (it == kWriterElements.end()) {
                    out += "element " + t.text + "\n";
                    // Leaves the switch, not the loop: an unknown element has no attribute set to
                    // check against, and the next token is still examined.
                    break;
                }
                for (const mdtest::HtmlAttribute& a : t.attributes) {
                    if (!it->second.contains(a.name)) out += "attribute " + a.name + " in " + t.text + "\n";
                    // Runs whether or not the element may have the attribute, so one href can add
                    // two findings. dangerousTarget decodes no character references; a.value has
                    // to arrive decoded for "&#106;avascript:" to be caught.
                    if ((a.name == "href" || a.name == "src") && dangerousTarget(a.value)) {
                        out += "target " + a.value + "\n";
                    }
                }
                break;
            }
            case HtmlToken::Comment:
                // The match is exact, including the space at each end.
                if (t.text != " raw HTML omitted ") out += "comment " + t.text + "\n";
                break;
            // Token kinds not named above are reported whatever they hold, so a kind added to the
            // tokenizer fails here until it is given a case.
            default: out += "markup " + t.text + "\n"; break;
        }
    }
    return out;
}

// The other tests only expect an empty result, which a checker that finds nothing would also give;
// these inputs show that it does report.
TEST(MarkdownSafety, TheCheckSeesWhatItLooksFor) {
    EXPECT_EQ(problems("<p><a href=\"/x\" title=\"t\">a</a><!-- raw HTML omitted --></p>"), "");
    EXPECT_NE(problems("<p><script>x</script></p>"), "");
    EXPECT_NE(problems("<p onclick=\"x\">a</p>"), "");
    EXPECT_NE(problems("<a href=\"&#106;avascript:x\">a</a>"), "");
    EXPECT_NE(problems("<img src=\" data:text/html,x\" alt=\"\" />"), "");
    EXPECT_EQ(problems("<img src=\"data:png,x\" alt=\"\" />"), "");
    EXPECT_NE(problems("<!-- x -->"), "");
    EXPECT_NE(problems("<![CDATA[ x ]]>"), "");
}

// Used both as extra pieces for the generator and one by one in EveryHostilePieceAlone. "[x][js]"
// and "[js]" become links only through the definition those tests put in front of the document.
const std::vector<std::string> kHostileInlines = {
    "<script>alert(1)</script>",
    "<img src=x onerror=alert(1)>",
    "<a href=\"javascript:alert(1)\">x</a>",
    "<svg/onload=alert(1)>",
    "<iframe src=\"javascript:alert(1)\">",
    "<style>*{}</style>",
    "<!-- x --><script>",
    "<![CDATA[<script>]]>",
    "<?php echo 1 ?>",
    "<!DOCTYPE html>",
    "<javascript:alert(1)>",
    "<JaVaScRiPt:alert(1)>",
    "<vbscript:msgbox(1)>",
    "<file:///etc/passwd>",
    "<data:text/html,<script>>",
    "[x](javascript:alert(1))",
    "[x](JAVASCRIPT:alert(1))",
    "[x](javascript&#58;alert(1))",
    "[x](java&#x73;cript:alert(1))",
    "[x](&#106;avascript:alert(1))",
    "[x](jav\\ascript:alert(1))",
    "[x](\\javascript:alert(1))",
    "[x](<javascript:alert(1)>)",
    "[x]( javascript:alert(1) )",
    "[x](<java\tscript:alert(1)>)",
    "[x](data:text/html;base64,PHNjcmlwdD4=)",
    "[x](data:image/svg+xml,<svg>)",
    "[x](file:///etc/passwd \"t\")",
    "![x](javascript:alert(1))",
    "![x](vbscript:x)",
    "[x][js]",
    "[js]",
    "<a href='x' onclick='y'>",
    "\"><script>alert(1)</script>",
    "' onmouseover='alert(1)",
    "&lt;script&gt;",
    "`<script>`",
    "[`<b>`](x)",
    "[<b>x</b>](y)",
    "![<img src=x onerror=alert(1)>](z)",
    "javascript:alert(1)",
    "www.example.com/\"onclick=\"x",
    "http://x.y/<script>",
    "a@b.co<script>",
    "<a@b.co>",
    "[x](\"javascript:alert(1)\")",
    "\x01javascript:x",
};

const std::vector<std::string> kHostileUrls = {
    "javascript:alert(1)", "JaVaScRiPt:alert(1)", "java&#x0A;script:x", "&#x6A;avascript:x", "vbscript:x",
    "VBScript:x",          "file:///c:/x",         "data:text/html,x",   "DATA:text/html,x",  "<javascript:x>",
    "\\javascript:x",      "javascript&colon;x",   "jav&#97;script:x",   "data:image/png;base64,x"};

TEST(MarkdownSafety, GeneratedHostileDocuments) {
    mdtest::DocumentGenerator gen(4242);
    gen.extraInlines = kHostileInlines;
    gen.extraUrls = kHostileUrls;
    // The blank line closes the definitions, so the generated text cannot be read as a
    // continuation of the last one. Standing first, they also win over later definitions of the
    // same labels.
    std::string prefix = "[js]: javascript:alert(1)\n[JS2]: <vbscript:x>\n\n";
    int failures = 0;
    // Stops after five failing documents, since each one prints its whole source and page.
    for (int i = 0; i < 2000 && failures < 5; ++i) {
        std::string doc = prefix + gen.document();
        std::string html = mdtest::render(doc);
        std::string p = problems(html);
        if (!p.empty()) {
            ++failures;
            ADD_FAILURE() << p << "--- markdown\n" << doc << "\n--- html\n" << html;
        }
    }
}

TEST(MarkdownSafety, EveryHostilePieceAlone) {
    for (const std::string& piece : kHostileInlines) {
        // The same piece meets different parsing paths: at the start of a line it can open an HTML
        // block, after "x " it can only be inline. The table form needs pieces without "|" or line
        // breaks, because an extra cell in the header would no longer match the one-column
        // delimiter row and no table would be made.
        for (const std::string& doc : {piece, "x " + piece + " y", "> " + piece, "- " + piece, "# " + piece,
                                       "| " + piece + " |\n|-|\n| " + piece + " |"}) {
            std::string html = mdtest::render("[js]: javascript:alert(1)\n\n" + doc);
            EXPECT_EQ(problems(html), "") << doc << "\n" << html;
        }
    }
}

TEST(MarkdownSafety, EveryExampleWithTheServersOptions) {
    std::vector<mdtest::Example> all = mdtest::loadSpecJson("spec.json");
    for (const char* f : {"gfm/spec.txt", "gfm/extensions.txt"}) {
        std::vector<mdtest::Example> more = mdtest::loadSpecText(f);
        all.insert(all.end(), more.begin(), more.end());
    }
    // Guards against a loader that returns little or nothing, with which the loop below would pass
    // without testing much.
    ASSERT_GT(all.size(), 1300u);
    for (const mdtest::Example& e : all) {
        // Only the markdown of an example is used; its expected HTML plays no part here.
        std::string html = mdtest::render(e.markdown);
        EXPECT_EQ(problems(html), "") << e.file << " example " << e.number << "\n" << html;
    }
}

}  // namespace
}  // namespace mk
