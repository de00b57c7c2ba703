// markdown_testing.h: helpers for the renderer's tests: the public example
// files, an HTML tokenizer, and the normalisation under which reference HTML
// and ours are compared (white space around block tags, attribute order and
// character references do not count).
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory_resource>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "markdown/entities.h"
#include "markdown/markdown.h"
#include "support/json.h"
#include "support/utf8.h"
#include "support/writer.h"

namespace mk::mdtest {

// MK_SOURCE_DIR has to be defined by the build as a string, so the tests find their data whatever
// directory they run from.
inline std::string testdataPath(std::string_view name) {
    return std::string(MK_SOURCE_DIR) + "/markdown/testdata/" + std::string(name);
}

// Binary mode keeps the bytes as stored, with no line-end translation. A file that cannot be
// opened gives an empty string rather than an error, and loadSpecText then returns an empty list,
// so a caller that loops over the examples should check that there are some.
inline std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Example {
    std::string file;       // "spec.json", "gfm/spec.txt", "gfm/extensions.txt"
    // loadSpecText counts this itself, while loadSpecJson takes it from the "example" member and
    // leaves 0 when that is absent.
    int number = 0;         // 1-based, in file order
    std::string extension;  // the word after "example" ("table", "tagfilter", ...), if any
    std::string section;
    std::string markdown;
    std::string html;
};

// The examples of a spec text file: fenced blocks opened by 32 backticks and
// "example", markdown and HTML parted by a line ".", with "→" standing for a
// tab.
inline std::vector<Example> loadSpecText(const std::string& file) {
    std::string text = readWhole(testdataPath(file));
    std::vector<Example> out;
    // Examples may contain shorter fences of their own. Those lines differ from this one and so
    // are kept as content.
    const std::string fence(32, '`');
    std::istringstream in(text);
    std::string line;
    int state = 0;  // 0 outside, 1 markdown, 2 html
    Example cur;
    std::string section;
    auto untab = [](std::string s) {
        std::string r;
        for (size_t i = 0; i < s.size(); ++i) {
            // The arrow is three bytes in UTF-8. The loop steps over two of them here and its own
            // ++i takes the third. Near the end of the string compare() sees fewer than three
            // bytes and reports a difference, so it does not read past the end.
            if (s.compare(i, 3, "\xE2\x86\x92") == 0) {
                r.push_back('\t');
                i += 2;
            } else {
                r.push_back(s[i]);
            }
        }
        return r;
    };
    while (std::getline(in, line)) {
        if (state == 0) {
            // Headings are looked for outside examples only, so a "# foo" inside an example leaves
            // the section alone. For "## Tabs" k is 2, line[2] is the space and the section
            // becomes "Tabs".
            if (line.starts_with("#")) {
                size_t k = line.find_first_not_of('#');
                if (k != std::string::npos && line[k] == ' ') section = line.substr(k + 1);
            }
            if (line.starts_with(fence + " example")) {
                cur = Example{};
                cur.file = file;
                cur.section = section;
                // " example" is 8 characters, so this starts at offset 40. A line ending in "
                // example table" leaves " table", and the loop below trims it to "table"; a plain
                // example leaves an empty extension.
                std::string rest = line.substr(fence.size() + 8);
                while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
                cur.extension = rest;
                state = 1;
            }
        } else if (state == 1) {
            // Only the first line that is exactly "." parts the two halves; once in state 2,
            // another such line is part of the HTML.
            if (line == ".") state = 2;
            else cur.markdown += line + "\n";
        } else {
            // An example is stored when its closing fence is met, so one that the end of the file
            // cuts short is dropped.
            if (line == fence) {
                cur.markdown = untab(cur.markdown);
                cur.html = untab(cur.html);
                // Taken before the push: the first example sees an empty list and gets number 1.
                cur.number = static_cast<int>(out.size()) + 1;
                out.push_back(cur);
                state = 0;
            } else {
                // getline removed the line feed. Putting it back gives each line of the example
                // its own ending, the last one included.
                cur.html += line + "\n";
            }
        }
    }
    return out;
}

// The examples of spec.json (an array of objects with markdown, html,
// example and section). Read from the parsed document's own layout: an
// array is its tag 5, a u32 count and that many u32 handles.
inline std::vector<Example> loadSpecJson(const std::string& file) {
    std::string text = readWhole(testdataPath(file));
    std::vector<Example> out;
    auto doc = json::parse(text);
    if (!doc) return out;
    // The json accessors below take bare handles and no document argument. This object is the one
    // place where the parsed document is named for them, so it stays in scope for the whole loop.
    json::CurrentDocument current(*doc);
    std::string_view bytes = doc->bytes();
    // Reads four bytes, least significant first, by going from the highest offset down: 02 01 00
    // 00 gives 0x0102, which is 258. The cast to unsigned char keeps bytes of 0x80 and above from
    // being sign-extended. There is no range check, so at + 3 must lie within the document.
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
        return v;
    };
    // The tag has to be checked before the count is read, since the four bytes after another kind
    // of tag would not be an array length.
    if (json::tagOf(doc->root) != JsonTag::Array) return out;
    uint32_t count = u32(doc->root + 1);
    for (uint32_t i = 0; i < count; ++i) {
        // The handles begin after the tag byte and the four count bytes, hence 5; item 2 is read
        // at root + 13.
        JsonValue item = u32(doc->root + 5 + 4 * i);
        auto obj = json::asObject(item);
        if (!obj) continue;
        Example e;
        e.file = file;
        e.markdown = std::string(json::objectGetString(*obj, "markdown").value_or(""));
        e.html = std::string(json::objectGetString(*obj, "html").value_or(""));
        e.section = std::string(json::objectGetString(*obj, "section").value_or(""));
        // std::stoi throws when the text does not begin with a number, so a malformed example
        // number stops the test instead of passing as 0.
        if (auto n = json::objectGet(*obj, "example")) e.number = std::stoi(std::string(json::scalarText(*n)));
        out.push_back(e);
    }
    return out;
}

// Each call has its own arena, released on return, and the result is a string that owns its bytes.
// A failure comes back as text starting with "ERROR ", so a comparison with the expected HTML
// fails and shows the error's name.
inline std::string render(std::string_view markdown, const RenderOptions& options = {}) {
    std::pmr::monotonic_buffer_resource mem;
    StringWriter out;
    Status s = renderMarkdown(mem, markdown, out, options);
    if (!s) return "ERROR " + std::string(errorName(s.error()));
    return out.out;
}

// --- HTML tokens ---------------------------------------------------------------

struct HtmlAttribute {
    std::string name;   // lower case
    std::string value;  // character references decoded
    // Tells a bare attribute from one with an empty value: "disabled" and "disabled=\"\"" both
    // have an empty value, but normalizeHtml writes them differently.
    bool hasValue = false;
};

// tokenizeHtml fills these members by position, so a new member belongs at the end, or each of
// those initialisers has to change.
struct HtmlToken {
    enum Kind { Text, StartTag, EndTag, Comment, Declaration, ProcessingInstruction, Cdata } kind = Text;
    std::string name;  // tags: lower case
    std::string text;  // Text: raw; Comment: the inside; others: the whole token
    std::vector<HtmlAttribute> attributes;
    // Set for a tag closed by "/>". normalizeHtml then treats the tag as already ended when it
    // trims the text that follows.
    bool selfClosing = false;
};

// Changes ASCII letters only and ignores the locale, so the bytes of UTF-8 sequences pass through
// untouched.
inline std::string lower(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

// The white space of HTML. Unlike std::isspace it leaves out the vertical tab and does not depend
// on the locale.
inline bool htmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Decodes the character references of a text the way a browser reads an
// attribute value: named ones ending in ";" and numeric ones.
inline std::string decodeReferences(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out.push_back(s[i]);
            continue;
        }
        size_t semi = s.find(';', i);
        // Without a semicolon within 40 bytes the ampersand is plain text. Here, as in the other
        // cases that fail, just the "&" is copied and the scan goes on at the next character, so a
        // real reference further on is still found: "a & b &amp; c" becomes "a & b & c".
        if (semi == std::string_view::npos || semi - i > 40) {
            out.push_back('&');
            continue;
        }
        std::string_view ref = s.substr(i, semi - i + 1);
        if (ref.size() > 3 && ref[1] == '#') {
            bool hex = ref[2] == 'x' || ref[2] == 'X';
            // Cuts off "&#" or "&#x" in front and ";" behind. "&#x41;" has 6 characters, so
            // substr(3, 2) gives "41", read in base 16 as the letter A; "&#35;" gives substr(2,
            // 2), "35", which is "#".
            std::string digits(ref.substr(hex ? 3 : 2, ref.size() - (hex ? 4 : 3)));
            char* end = nullptr;
            unsigned long v = digits.empty() ? 0 : std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
            // Zero, surrogates and values above 0x10FFFF are not characters that can be encoded,
            // and *end shows whether all the digits were used. When a test fails the reference
            // stays as written, so "&#0;" comes out unchanged. A number too large for strtoul
            // yields its maximum, which fails the upper bound where that type has 64 bits and
            // where it has 32.
            if (!digits.empty() && end && *end == '\0' && v > 0 && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
                appendUtf8(out, static_cast<char32_t>(v));
                i = semi;
                continue;
            }
            out.push_back('&');
            continue;
        }
        bool found = false;
        // ref still has its "&" and ";", so it matches table names that are stored with both.
        for (const Entity& e : entityTable()) {
            if (e.name == ref) {
                out.append(e.characters);
                found = true;
                break;
            }
        }
        if (found) i = semi;
        else out.push_back('&');
    }
    return out;
}

// Splits HTML into tokens the way an HTML reader meets them: tags with their
// attributes, comments, declarations, processing instructions, CDATA and
// text; the contents of script and style elements are text.
inline std::vector<HtmlToken> tokenizeHtml(std::string_view h) {
    std::vector<HtmlToken> out;
    size_t i = 0;
    size_t n = h.size();
    auto addText = [&](std::string_view t) {
        if (t.empty()) return;
        // Adjoining pieces of text become one token: "a < b" arrives as "a ", "<" and " b" but is
        // stored once. normalizeHtml relies on this, because it collapses white space within one
        // token at a time.
        if (!out.empty() && out.back().kind == HtmlToken::Text) out.back().text.append(t);
        else out.push_back(HtmlToken{HtmlToken::Text, "", std::string(t), {}, false});
    };
    auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    while (i < n) {
        if (h[i] != '<') {
            size_t j = h.find('<', i);
            if (j == std::string_view::npos) j = n;
            addText(h.substr(i, j - i));
            i = j;
            continue;
        }
        // Must be tested before the general "<!" case, which would end the section at the first
        // ">" inside it. The same holds for comments below. If the end mark is missing, either
        // token takes the rest of the input.
        if (h.substr(i).starts_with("<![CDATA[")) {
            size_t e = h.find("]]>", i);
            e = e == std::string_view::npos ? n : e + 3;
            out.push_back(HtmlToken{HtmlToken::Cdata, "", std::string(h.substr(i, e - i)), {}, false});
            i = e;
            continue;
        }
        if (h.substr(i).starts_with("<!--")) {
            size_t e = h.find("-->", i + 4);
            // Leaves out both delimiters: for "<!--ab-->" at offset 0, e is 6, the inside is
            // substr(4, 2), "ab", and the scan goes on at 9.
            std::string_view inside = h.substr(i + 4, (e == std::string_view::npos ? n : e) - i - 4);
            out.push_back(HtmlToken{HtmlToken::Comment, "", std::string(inside), {}, false});
            i = e == std::string_view::npos ? n : e + 3;
            continue;
        }
        size_t gt = h.find('>', i);
        if (i + 1 < n && (h[i + 1] == '!' || h[i + 1] == '?')) {
            size_t e = gt == std::string_view::npos ? n : gt + 1;
            out.push_back(HtmlToken{h[i + 1] == '!' ? HtmlToken::Declaration : HtmlToken::ProcessingInstruction, "",
                                    std::string(h.substr(i, e - i)), {}, false});
            i = e;
            continue;
        }
        bool closing = i + 1 < n && h[i + 1] == '/';
        size_t p = i + (closing ? 2 : 1);
        // A "<" that no letter follows, as in "a < b" or "</3", is text. Stepping on by one
        // character lets the rest be scanned normally.
        if (p >= n || !isAlpha(h[p])) {
            addText("<");
            ++i;
            continue;
        }
        size_t nameEnd = p;
        while (nameEnd < n && !htmlSpace(h[nameEnd]) && h[nameEnd] != '>' && h[nameEnd] != '/') ++nameEnd;
        HtmlToken tag{closing ? HtmlToken::EndTag : HtmlToken::StartTag, lower(h.substr(p, nameEnd - p)), "", {}, false};
        size_t k = nameEnd;
        // Each pass skips separators, then either ends the tag or reads one attribute. A "/"
        // counts as a separator unless ">" comes right after it. At the end of the input the
        // unfinished tag is still stored, with the text it has.
        for (;;) {
            while (k < n && (htmlSpace(h[k]) || (h[k] == '/' && !(k + 1 < n && h[k + 1] == '>')))) ++k;
            if (k >= n) break;
            if (h[k] == '>') {
                ++k;
                break;
            }
            if (h[k] == '/' && k + 1 < n && h[k + 1] == '>') {
                tag.selfClosing = true;
                k += 2;
                break;
            }
            size_t a = k;
            while (k < n && !htmlSpace(h[k]) && h[k] != '>' && h[k] != '=' && !(h[k] == '/' && k + 1 < n && h[k + 1] == '>'))
                ++k;
            // Each pass has to move k forward or the loop would not end. The scan above takes
            // nothing when it stands on "=", so that character is taken as the name.
            if (k == a) ++k;  // a lone "=": skip it
            HtmlAttribute attr{lower(h.substr(a, k - a)), "", false};
            // m looks ahead past white space for "=" while k stays at the end of the name. In "a
            // b" no "=" is found, so k has not moved too far and "b" is read as the next
            // attribute; in "a = b" k jumps past the value.
            size_t m = k;
            while (m < n && htmlSpace(h[m])) ++m;
            if (m < n && h[m] == '=') {
                ++m;
                while (m < n && htmlSpace(h[m])) ++m;
                attr.hasValue = true;
                if (m < n && (h[m] == '"' || h[m] == '\'')) {
                    size_t e = h.find(h[m], m + 1);
                    // An unclosed quote makes the value run to the end of the input, and k = n
                    // then ends the tag.
                    if (e == std::string_view::npos) e = n;
                    attr.value = decodeReferences(h.substr(m + 1, e - m - 1));
                    k = e < n ? e + 1 : n;
                } else {
                    // An unquoted value ends at white space or ">" but not at "/", so "<a
                    // href=x/>" has the value "x/" and is not self-closing.
                    size_t e = m;
                    while (e < n && !htmlSpace(h[e]) && h[e] != '>') ++e;
                    attr.value = decodeReferences(h.substr(m, e - m));
                    k = e;
                }
            }
            if (!closing && !attr.name.empty()) tag.attributes.push_back(attr);
        }
        tag.text = std::string(h.substr(i, k - i));
        out.push_back(tag);
        i = k;
        // Markup inside these elements must not become tokens. The text up to the matching end
        // tag, in either case of letters, is added whole; the end tag itself is left for the next
        // round of the main loop, and without one the rest of the input is text.
        if (!closing && (tag.name == "script" || tag.name == "style")) {
            std::string endTag = "</" + tag.name;
            size_t e = i;
            for (; e < n; ++e) {
                if (h[e] == '<' && lower(h.substr(e, endTag.size())) == endTag) break;
            }
            addText(h.substr(i, e - i));
            i = e;
        }
    }
    return out;
}

// --- Normalisation ----------------------------------------------------------------

inline bool isBlockTag(std::string_view t) {
    // Names are compared as they stand, so callers pass lower case, as the tokenizer delivers.
    // "br" is not listed because normalizeHtml gives it a rule of its own.
    static const char* const kBlock[] = {
        "article", "header",   "aside",    "hgroup",   "blockquote", "hr",     "iframe",   "body",   "li",
        "map",     "button",   "object",   "canvas",   "ol",         "caption", "output",  "col",    "p",
        "colgroup", "pre",     "dd",       "progress", "dir",        "section", "dl",      "table",  "td",
        "dt",      "tbody",    "embed",    "textarea", "fieldset",   "tfoot",  "figcaption", "th",  "figure",
        "thead",   "footer",   "tr",       "form",     "ul",         "h1",     "h2",       "h3",     "h4",
        "h5",      "h6",       "video",    "script",   "style"};
    for (const char* b : kBlock)
        if (t == b) return true;
    return false;
}

// normalizeHtml also calls this on its whole output so far, to drop white space already written in
// front of a block tag.
inline void rstripSpace(std::string& s) {
    while (!s.empty() && htmlSpace(s.back())) s.pop_back();
}

// Text is decoded before it gets here, so each spelling of a character ends the same way: a plain
// quotation mark, "&quot;" and "&#34;" all become "&quot;". The apostrophe is escaped in attribute
// values only.
inline std::string escapeText(std::string_view s, bool attribute) {
    std::string r;
    for (char c : s) {
        switch (c) {
            case '&': r += "&amp;"; break;
            case '<': r += "&lt;"; break;
            case '>': r += "&gt;"; break;
            case '"': r += "&quot;"; break;
            case '\'':
                if (attribute) r += "&#x27;";
                else r.push_back(c);
                break;
            default: r.push_back(c);
        }
    }
    return r;
}

// The comparison form of a page: white space is collapsed outside <pre>,
// dropped next to block-level tags and after <br>; attributes are sorted;
// character references in text and attributes are decoded (and < > & "
// written as references again).
inline std::string normalizeHtml(std::string_view html) {
    enum Last { StartTag, EndTag, Data, Other };
    std::string out;
    // Paired with the empty lastTag, which is neither a block tag nor "br", so text at the very
    // start of the page is collapsed but not trimmed.
    Last last = StartTag;
    std::string lastTag;
    bool inPre = false;
    for (const HtmlToken& t : tokenizeHtml(html)) {
        switch (t.kind) {
            case HtmlToken::Text: {
                // Decoding comes first, so white space written as a reference, such as "&#10;", is
                // collapsed and trimmed like the plain character.
                std::string data = decodeReferences(t.text);
                bool afterTag = last == StartTag || last == EndTag;
                bool afterBlock = afterTag && isBlockTag(lastTag);
                // Drops just the line feeds that lead the text, so "<br />\nfoo" and "<br>foo"
                // compare equal; text made of line feeds alone becomes empty.
                if (afterTag && lastTag == "br") data.erase(0, data.find_first_not_of('\n') == std::string::npos ? data.size() : data.find_first_not_of('\n'));
                if (!inPre) {
                    std::string collapsed;
                    bool space = false;
                    for (char c : data) {
                        if (htmlSpace(c)) {
                            if (!space) collapsed.push_back(' ');
                            space = true;
                        } else {
                            collapsed.push_back(c);
                            space = false;
                        }
                    }
                    data = collapsed;
                }
                // Collapsing has left a plain space as the only white space, so looking for ' ' is
                // enough. In "<p>a</p>\n<p>b</p>" the line feed becomes one space and is removed
                // here. After an end tag the text lies between blocks, so its tail is trimmed too.
                if (afterBlock && !inPre) {
                    size_t b = data.find_first_not_of(' ');
                    data.erase(0, b == std::string::npos ? data.size() : b);
                    if (last == EndTag) rstripSpace(data);
                }
                out += escapeText(data, false);
                last = Data;
                break;
            }
            case HtmlToken::StartTag: {
                // A flag and not a depth: the first "</pre>" clears it.
                if (t.name == "pre") inPre = true;
                if (isBlockTag(t.name)) rstripSpace(out);
                out += "<" + t.name;
                std::vector<HtmlAttribute> attrs = t.attributes;
                std::sort(attrs.begin(), attrs.end(), [](const HtmlAttribute& a, const HtmlAttribute& b) {
                    // Falling back to the value puts attributes of the same name in a fixed order
                    // as well.
                    return a.name != b.name ? a.name < b.name : a.value < b.value;
                });
                for (const HtmlAttribute& a : attrs) {
                    out += " " + a.name;
                    if (a.hasValue) out += "=\"" + escapeText(a.value, true) + "\"";
                }
                out += ">";
                lastTag = t.name;
                // The slash is not written out, so "<br />" and "<br>" print alike; it shows only
                // here, as a tag that has already ended.
                last = t.selfClosing ? EndTag : StartTag;
                break;
            }
            case HtmlToken::EndTag:
                // The else matters: trimming before "</pre>" would remove the last line feed of
                // the preformatted text, which counts in the comparison.
                if (t.name == "pre") inPre = false;
                else if (isBlockTag(t.name)) rstripSpace(out);
                out += "</" + t.name + ">";
                lastTag = t.name;
                last = EndTag;
                break;
            case HtmlToken::Comment:
                out += "<!--" + t.text + "-->";
                // Neither a tag nor text, so text after a comment keeps its leading space even if
                // a block tag stood before the comment.
                last = Other;
                break;
            default:
                out += t.text;
                last = Other;
                break;
        }
    }
    return out;
}

// --- Generated documents ----------------------------------------------------------

// Random Markdown made of the constructs the renderer knows, nested and
// mixed, with occasional stray bytes. Deterministic for a seed.
class DocumentGenerator {
  public:
    explicit DocumentGenerator(uint32_t seed) : rng_(seed) {}

    // Extra inline pieces mixed into the text (the safety test adds hostile
    // ones).
    std::vector<std::string> extraInlines;
    // Extra URLs for links, images and definitions.
    std::vector<std::string> extraUrls;
    // Whether the text may come to hold bare web addresses (extended
    // autolinks): in words, as link destinations (which stay in the text when
    // a link fails) and in broken angle-bracket autolinks.
    bool bareUrls = true;
    // Whether code fences may be made of tildes.
    bool tildeFences = true;
    // Whether the stray edits may add or remove line feeds (and so join a
    // block to the next one).
    bool lineEdits = true;

    // Each block ends with a line feed of its own, so the one or two added here leave one or two
    // blank lines between blocks. One document in four then gets stray edits.
    std::string document() {
        std::string doc;
        int blocks = 1 + pick(8);
        for (int i = 0; i < blocks; ++i) {
            doc += block(0);
            doc += pick(3) == 0 ? "\n" : "\n\n";
        }
        if (pick(4) == 0) doc = mutate(doc);
        return doc;
    }

  private:
    // Gives 0 to n - 1; n must be above zero. The plain remainder is used because the results of
    // std::uniform_int_distribution differ between standard libraries, while those of std::mt19937
    // are fixed. one() needs a vector that is not empty for the same reason.
    int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
    template <class T>
    const T& one(const std::vector<T>& v) { return v[static_cast<size_t>(pick(static_cast<int>(v.size())))]; }

    std::string word() {
        static const std::vector<std::string> kWords = {
            "alpha", "beta", "gamma", "delta", "foo", "bar", "x", "a1", "under_score", "hyphen-ated",
            "me@example.com", "a.b+c@sub.example.co", "end.", "(paren)", "\"quoted\"", "it's", "1.", "2)",
            "#", "-", "+", "*", "_", "~", "|", "`", "\\", "!", "[", "]", "<", ">", "&", ";", "=", ":"};
        static const std::vector<std::string> kAddresses = {
            "www.example.com", "http://example.com/a?b=1&c=2", "https://example.org/(x)", "ftp://files.example.net",
            "www.a_b.example.com", "http://x", "https://e/path"};
        // With bareUrls off, pick() is not called here, so the same seed leads to a different
        // document under different options.
        if (bareUrls && pick(8) == 0) return one(kAddresses);
        return one(kWords);
    }

    std::string url() {
        static const std::vector<std::string> kUrls = {
            "/url", "http://example.com", "a b", "<a b>", "/path(with)parens", "\\(x\\)", "#frag",
            "mailto:x@example.com", "https://example.com/?q=a&b=c", "foo%20bar", "<>", "/u'q", "/ü",
            "javascript:alert(1)", "JAVASCRIPT:x", "vbscript:x", "file:///etc/passwd"};
        // Extra URLs are returned without the bareUrls filter below, so a caller that turns
        // bareUrls off has to choose them to suit.
        if (!extraUrls.empty() && pick(3) == 0) return one(extraUrls);
        // Draws again until the URL is allowed. This ends because the list holds entries such as
        // "/url" that pass with bareUrls off; at least one of these must remain.
        for (;;) {
            const std::string& u = one(kUrls);
            if (bareUrls || (u.find("://") == std::string::npos && !u.starts_with("mailto:"))) return u;
        }
    }

    std::string title() {
        // Each title brings its own leading space and delimiters, so it can be put straight after
        // a URL; the empty one means no title.
        static const std::vector<std::string> kTitles = {"", " \"title\"", " 'single'", " (paren)", " \"a \\\" b\""};
        return one(kTitles);
    }

    std::string label() {
        // Used for references and for definitions alike, so some references find their target.
        // Markdown matches labels without regard to case or the amount of white space, which "Foo
        // Bar" and "a  b" exercise.
        static const std::vector<std::string> kLabels = {"foo", "Foo Bar", "bar", "x", "a  b", "*em*"};
        return one(kLabels);
    }

    std::string inlineText(int depth) {
        std::string out;
        int n = 1 + pick(8);
        for (int i = 0; i < n; ++i) {
            if (i) out += pick(6) == 0 ? "" : " ";
            // Below depth 2 only the four word cases can be drawn, which is what ends the
            // recursion.
            int k = pick(depth > 2 ? 4 : 24);
            switch (k) {
                case 0: case 1: case 2: case 3: out += word(); break;
                case 4: out += "*" + inlineText(depth + 1) + "*"; break;
                case 5: out += "**" + inlineText(depth + 1) + "**"; break;
                case 6: out += "_" + inlineText(depth + 1) + "_"; break;
                case 7: out += "~~" + inlineText(depth + 1) + "~~"; break;
                // A run of two backticks does not close a span opened by one, so the longer form
                // stays a single code span when the word has no backtick.
                case 8: out += "`" + word() + (pick(2) ? " `` " : "") + "`"; break;
                case 9: out += "[" + inlineText(depth + 1) + "](" + url() + title() + ")"; break;
                case 10: out += "[" + label() + "]" + (pick(2) ? "[]" : ""); break;
                case 11: out += "![" + inlineText(depth + 1) + "](" + url() + title() + ")"; break;
                case 12: out += "<http://example.com/" + (bareUrls ? word() : std::string("path")) + ">"; break;
                // A word such as "<" breaks the autolink and leaves a bare address in the text, so
                // the fixed "path" is used when bareUrls is off.
                case 13: out += one(std::vector<std::string>{"&amp;", "&copy;", "&#35;", "&#x41;", "&nosuch;", "&#0;"}); break;
                case 14: out += "\\" + word(); break;
                case 15: out += one(std::vector<std::string>{"<b>", "</b>", "<span class=\"x\">", "<!-- c -->", "<?pi?>"}); break;
                case 16: out += word() + "  \n" + word(); break;
                case 17: out += word() + "\n" + word(); break;
                case 18: out += "***" + word() + "***"; break;
                case 19: out += "~" + word() + "~"; break;
                case 20: out += "[" + word(); break;
                case 21: out += word() + "*"; break;
                default:
                    // Reached for 22 and 23, so 2 draws in 24 take an extra piece where nesting
                    // still allows it.
                    if (!extraInlines.empty()) out += one(extraInlines);
                    else out += word();
                    break;
            }
        }
        return out;
    }

    std::string indentLines(const std::string& text, const std::string& first, const std::string& rest) {
        std::string out;
        bool start = true;
        bool firstLine = true;
        for (char c : text) {
            // The prefix is written when a line's first character arrives, so nothing follows the
            // final line feed. With "- " and two spaces, "a\nb\n" becomes "- a\n  b\n". Blank
            // lines get the prefix too.
            if (start) {
                out += firstLine ? first : rest;
                firstLine = false;
                start = false;
            }
            out.push_back(c);
            if (c == '\n') start = true;
        }
        return out;
    }

    std::string block(int depth) {
        // Past depth 2 only paragraphs are drawn, so nested lists and quotes come to an end.
        int k = pick(depth > 2 ? 3 : 14);
        switch (k) {
            case 0: case 1: case 2: return inlineText(0) + "\n";
            case 3: return std::string(static_cast<size_t>(1 + pick(6)), '#') + " " + inlineText(1) + (pick(3) ? "" : " ##") + "\n";
            case 4: return inlineText(1) + "\n" + (pick(2) ? "===" : "---") + "\n";
            case 5: {
                // one() returns a reference into the temporary vector, so the marker must be
                // copied; a reference kept here would dangle.
                std::string marker = one(std::vector<std::string>{"- ", "* ", "+ ", "1. ", "3) ", "10. "});
                std::string out;
                int items = 1 + pick(4);
                for (int i = 0; i < items; ++i) {
                    std::string body = block(depth + 1);
                    if (pick(3) == 0) body += "\n" + block(depth + 1);
                    // As wide as the marker, four spaces for "10. ", so the later lines stay
                    // inside the item.
                    std::string pad(marker.size(), ' ');
                    out += indentLines(body, marker, pad);
                    if (pick(3) == 0) out += "\n";
                }
                return out;
            }
            // One quote in four has the mark on its first line alone, which tests lazy
            // continuation lines.
            case 6: return indentLines(block(depth + 1) + (pick(2) ? "\n" + block(depth + 1) : ""), "> ", pick(4) ? "> " : "");
            case 7: {
                // One fence in five is left unclosed; its code block then runs to the end of the
                // document or of the enclosing container.
                std::string fence = tildeFences && pick(2) ? "~~~" : "```";
                return fence + one(std::vector<std::string>{"", "c", " python x", "a&amp;b"}) + "\n" + inlineText(0) + "\n" +
                       (pick(5) ? fence + "\n" : "");
            }
            case 8: return "    " + inlineText(0) + "\n    code\t<tab>\n";
            case 9: {
                int cols = 1 + pick(4);
                std::string head = "|";
                std::string delim = "|";
                for (int c = 0; c < cols; ++c) {
                    // Header and delimiter gain one cell per pass, because a table is recognised
                    // only if their cell counts agree. Two columns may give "| foo | bar |" over
                    // "| --- |:--|".
                    head += " " + word() + " |";
                    delim += one(std::vector<std::string>{" --- |", ":--|", " --: |", ":-:|"});
                }
                std::string out = head + "\n" + delim + "\n";
                int rows = pick(4);
                for (int r = 0; r < rows; ++r) {
                    // From one cell to one more than the header has, so rows come out short, exact
                    // and too long.
                    int cells = 1 + pick(cols + 1);
                    for (int c = 0; c < cells; ++c) out += "| " + inlineText(2) + " ";
                    out += pick(2) ? "|\n" : "\n";
                }
                return out;
            }
            case 10: return one(std::vector<std::string>{"***", "---", "_ _ _", "- - -"}) + "\n";
            case 11:
                return one(std::vector<std::string>{"<div>\n" + inlineText(0) + "\n</div>", "<!-- comment\n" + word() + " -->",
                                                    "<script>alert(1)</script>", "<custom-tag a=\"1\">", "<?xml x?>",
                                                    "<![CDATA[ x ]]>", "<!DOCTYPE html>"}) + "\n";
            case 12: return "[" + label() + "]: " + url() + title() + "\n";
            default: return inlineText(0) + "\n" + inlineText(0) + "\n";
        }
    }

    // A few stray edits; they keep the text valid UTF-8 (ill-formed bytes
    // are tested on their own).
    std::string mutate(const std::string& original) {
        std::string doc = original;
        static const std::string kBytes = " \t\n*_~`[]()<>!#|-=:>\\&;\"'";
        int edits = 1 + pick(4);
        // Erasing can empty the text, and pick(0) would divide by zero, hence the second
        // condition.
        for (int i = 0; i < edits && !doc.empty(); ++i) {
            size_t at = static_cast<size_t>(pick(static_cast<int>(doc.size())));
            switch (pick(3)) {
                case 0:
                    if (lineEdits || doc[at] != '\n') doc.erase(at, 1);
                    break;
                case 1: {
                    char c = kBytes[static_cast<size_t>(pick(static_cast<int>(kBytes.size())))];
                    if (lineEdits || c != '\n') doc.insert(at, 1, c);
                    break;
                }
                default: {
                    // Repeats 0 to 11 bytes in front of themselves; a length of 0 changes nothing.
                    std::string piece = doc.substr(at, static_cast<size_t>(pick(12)));
                    if (lineEdits || piece.find('\n') == std::string::npos) doc.insert(at, piece);
                    break;
                }
            }
        }
        // An edit may split a character of several bytes, such as the "ü" in a URL. All the edits
        // are then given up together.
        return isValidUtf8(doc) ? doc : original;
    }

    // Each draw advances this state, so repeated calls of document() on one generator go on
    // through the sequence and do not start it again.
    std::mt19937 rng_;
};

}  // namespace mk::mdtest
