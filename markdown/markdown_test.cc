// The renderer's behaviour in edge cases, as byte-exact goldens, and the
// options, tree operations and failure paths around it.
#include "markdown/markdown.h"

#include <gtest/gtest.h>

#include <memory_resource>
#include <string>

#include "markdown/markdown_testing.h"
#include "markdown/parser.h"
#include "markdown/tree.h"

namespace mk {
namespace {

using mdtest::render;

// One case of the table below: `markdown` is rendered and the result compared byte for byte with
// `html`. The two texts are views and not C strings so that an entry can hold a NUL byte, and
// since every entry is built from string literals, the views stay valid for the whole run.
struct Golden {
    // Shown only when a comparison fails. All entries run inside one test, so this text is what
    // tells which of them broke; keep it distinct from the others.
    const char* name;
    // An entry with a NUL needs its length spelled out, as in std::string_view("a\0b", 3). Built
    // from the bare literal, the view would end at the NUL and the case would quietly test "a"
    // alone.
    std::string_view markdown;
    // The complete output, final line feed included. Most blocks end in one, but a quote that
    // closes the document does not: "> a" ends in "</blockquote>", and the line feed after that
    // tag appears only when another block follows, as in "paragraph after a quote".
    std::string_view html;
};

// With the server's options: raw HTML omitted, dangerous URLs emptied.
const Golden kGoldens[] = {
    {"the empty text", "",
     ""},
    {"CRLF line ending", "a\r\nb",
     "<p>a\nb</p>\n"},
    {"CR line ending", "a\rb",
     "<p>a\nb</p>\n"},
    {"LF line ending", "a\nb",
     "<p>a\nb</p>\n"},
    {"NUL becomes U+FFFD", std::string_view("a\0b", 3),
     "<p>a\xEF""\xBF""\xBD""b</p>\n"},
    {"NUL at the end keeps the line", std::string_view("x\0", 2),
     "<p>x\xEF""\xBF""\xBD""</p>\n"},
    {"byte order mark on the first line", "\xEF""\xBB""\xBF""# t",
     "<h1>t</h1>\n"},
    {"byte order mark later is text", "a\n\xEF""\xBB""\xBF""b",
     "<p>a\n\xEF""\xBB""\xBF""b</p>\n"},
    {"last line without line ending", "a\n\nb",
     "<p>a</p>\n<p>b</p>\n"},
    {"aligned table", "a|b\n:--|--:\nc|d",
     "<table>\n<thead>\n<tr>\n<th align=\"left\">a</th>\n<th align=\"right\">b</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td align=\"left\">c</td>\n<td align=\"right\">d</td>\n</tr>\n</tbody>\n</table>\n"},
    {"ordered list start", "3. a\n4. b",
     "<ol start=\"3\">\n<li>a</li>\n<li>b</li>\n</ol>\n"},
    {"ordered list from 1", "1. a",
     "<ol>\n<li>a</li>\n</ol>\n"},
    {"info string's first word is the class", "```diff x\ny\n```",
     "<pre><code class=\"language-diff\">y\n</code></pre>\n"},
    {"no info string", "```\ny\n```",
     "<pre><code>y\n</code></pre>\n"},
    {"fence on the last line", "```",
     "<pre><code></code></pre>\n"},
    {"javascript: is emptied", "[x](javascript:alert(1))",
     "<p><a href=\"\">x</a></p>\n"},
    {"scheme case is ignored", "[x](JavaScript:x)",
     "<p><a href=\"\">x</a></p>\n"},
    {"vbscript:", "[x](VBSCRIPT:x)",
     "<p><a href=\"\">x</a></p>\n"},
    {"file:", "[x](file:///etc/passwd)",
     "<p><a href=\"\">x</a></p>\n"},
    {"data:text/html", "[x](data:text/html,x)",
     "<p><a href=\"\">x</a></p>\n"},
    {"data:png is kept", "[x](data:png,x)",
     "<p><a href=\"data:png,x\">x</a></p>\n"},
    {"data:image/png is emptied", "[x](data:image/png;base64,x)",
     "<p><a href=\"\">x</a></p>\n"},
    {"href escaping", "[x](a&#32;b&amp;c'd&lt;e)",
     "<p><a href=\"a%20b&amp;c&#x27;d%3Ce\">x</a></p>\n"},
    {"title escaping", "[x](u \"say &quot;hi&quot;\")",
     "<p><a href=\"u\" title=\"say &quot;hi&quot;\">x</a></p>\n"},
    {"image alt in plain mode", "![a *b* <i>c</i>](x.png)",
     "<p><img src=\"x.png\" alt=\"a b &lt;i&gt;c&lt;/i&gt;\" /></p>\n"},
    {"image title", "![x](u \"t\")",
     "<p><img src=\"u\" alt=\"x\" title=\"t\" /></p>\n"},
    {"quote ending the document", "> a",
     "<blockquote>\n<p>a</p>\n</blockquote>"},
    {"paragraph after a quote", "> a\n\nb",
     "<blockquote>\n<p>a</p>\n</blockquote>\n<p>b</p>\n"},
    {"raw HTML block omitted", "<div>x</div>",
     "<!-- raw HTML omitted -->\n"},
    {"raw inline HTML omitted", "a <b>",
     "<p>a <!-- raw HTML omitted --></p>\n"},
    {"hard break", "a  \nb",
     "<p>a<br />\nb</p>\n"},
    {"soft break", "a \nb",
     "<p>a\nb</p>\n"},
    {"backslash hard break", "a\\\nb",
     "<p>a<br />\nb</p>\n"},
    {"tight list", "- a\n- b",
     "<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n"},
    {"loose list", "- a\n\n- b",
     "<ul>\n<li>\n<p>a</p>\n</li>\n<li>\n<p>b</p>\n</li>\n</ul>\n"},
    {"blank line makes the list loose", "- a\n- b\n\n- c",
     "<ul>\n<li>\n<p>a</p>\n</li>\n<li>\n<p>b</p>\n</li>\n<li>\n<p>c</p>\n</li>\n</ul>\n"},
    {"#5 is no heading", "#5 bolt",
     "<p>#5 bolt</p>\n"},
    {"seven # is no heading", "####### x",
     "<p>####### x</p>\n"},
    {"closing hashes", "# foo ##",
     "<h1>foo</h1>\n"},
    {"hash glued to text stays", "# foo#",
     "<h1>foo#</h1>\n"},
    {"empty heading of hashes", "### ###",
     "<h3></h3>\n"},
    {"lone hash", "#",
     "<h1></h1>\n"},
    {"spaced thematic break", "- - -",
     "<hr />\n"},
    {"setext level 2", "x\n---",
     "<h2>x</h2>\n"},
    {"stars under a paragraph", "x\n***",
     "<p>x</p>\n<hr />\n"},
    {"2. does not interrupt a paragraph", "x\n2. y",
     "<p>x\n2. y</p>\n"},
    {"1. does", "x\n1. y",
     "<p>x</p>\n<ol>\n<li>y</li>\n</ol>\n"},
    {"empty bullet does not", "x\n+  ",
     "<p>x\n+</p>\n"},
    {"ten digits is no marker", "1234567890. x",
     "<p>1234567890. x</p>\n"},
    {"nine digits is", "123456789. x",
     "<ol start=\"123456789\">\n<li>x</li>\n</ol>\n"},
    {"wide marker gap makes code", "-     code",
     "<ul>\n<li>\n<pre><code>code\n</code></pre>\n</li>\n</ul>\n"},
    {"tilde fence info may hold a backtick", "~~~ a`b\nx\n~~~",
     "<pre><code class=\"language-a`b\">x\n</code></pre>\n"},
    {"backtick fence info may not", "``` a`b\nx\n```",
     "<p>``` a`b\nx</p>\n<pre><code></code></pre>\n"},
    {"longer closing fence", "```\nx\n`````",
     "<pre><code>x\n</code></pre>\n"},
    {"shorter closing fence does not close", "`````\nx\n```",
     "<pre><code>x\n```\n</code></pre>\n"},
    {"lower-case declaration is text", "<!doctype html>",
     "<p>&lt;!doctype html&gt;</p>\n"},
    {"upper-case declaration is HTML", "<!DOCTYPE html>",
     "<!-- raw HTML omitted -->\n"},
    {"type 7 after a blank line", "x\n\n<a href=\"x\">",
     "<p>x</p>\n<!-- raw HTML omitted -->\n"},
    {"type 7 does not interrupt a paragraph", "x\n<a href=\"x\">",
     "<p>x\n<!-- raw HTML omitted --></p>\n"},
    {"type 1 ends at its end tag in any case", "<SCRIPT>\n*x*\n</Script>\n*y*",
     "<!-- raw HTML omitted -->\n<p><em>y</em></p>\n"},
    {"definition then ===", "[foo]: /u\n===",
     "<p>===</p>\n"},
    {"tab after a quote marker", ">\t\tfoo",
     "<blockquote>\n<pre><code>  foo\n</code></pre>\n</blockquote>"},
    {"item continues at its content column", "- a\n\n  b",
     "<ul>\n<li>\n<p>a</p>\n<p>b</p>\n</li>\n</ul>\n"},
    {"one column short ends the item", "- a\n\n b",
     "<ul>\n<li>a</li>\n</ul>\n<p>b</p>\n"},
    {"empty item ends at a blank line", "-\n\n  foo",
     "<ul>\n<li></li>\n</ul>\n<p>foo</p>\n"},
    {"lazy continuation", "> a\nb",
     "<blockquote>\n<p>a\nb</p>\n</blockquote>"},
    {"indented code drops trailing blank lines", "    a\n\n\n",
     "<pre><code>a\n</code></pre>\n"},
    {"definition with title", "[foo]: /url 'title'\n\n[foo]",
     "<p><a href=\"/url\" title=\"title\">foo</a></p>\n"},
    {"labels are normalised", "[Foo Bar]: /u\n\n[foo   bar] [FOO BAR]",
     "<p><a href=\"/u\">foo   bar</a> <a href=\"/u\">FOO BAR</a></p>\n"},
    {"first definition wins", "[a]: /1\n[a]: /2\n\n[a]",
     "<p><a href=\"/1\">a</a></p>\n"},
    {"junk after title", "[foo]: /url 'title' junk\n\n[foo]",
     "<p>[foo]: /url 'title' junk</p>\n<p>[foo]</p>\n"},
    {"title on its own line with junk", "[foo]: /url\n't' ok\n\n[foo]",
     "<p>'t' ok</p>\n<p><a href=\"/url\">foo</a></p>\n"},
    {"destination on the next line", "[foo]:\n/url\n\n[foo]",
     "<p><a href=\"/url\">foo</a></p>\n"},
    {"empty pointed destination", "[foo]: <>\n\n[foo]",
     "<p><a href=\"\">foo</a></p>\n"},
    {"no destination", "[foo]: \n\n[foo]",
     "<p>[foo]:</p>\n<p>[foo]</p>\n"},
    {"blank label", "[ ]: /u\n\n[ ]",
     "<p>[ ]: /u</p>\n<p>[ ]</p>\n"},
    {"destination cleaning", "[x]: /a%20b\n[y]: /a&amp;b\n[z]: /a\\*b\n\n[x] [y] [z]",
     "<p><a href=\"/a%20b\">x</a> <a href=\"/a&amp;b\">y</a> <a href=\"/a*b\">z</a></p>\n"},
    {"text after a definition", "[a]: /u\ntext",
     "<p>text</p>\n"},
    {"table", "a|b\n-|-\nc|d",
     "<table>\n<thead>\n<tr>\n<th>a</th>\n<th>b</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td>c</td>\n<td>d</td>\n</tr>\n</tbody>\n</table>\n"},
    {"table with outer pipes", "| a | b |\n|:--|--:|",
     "<table>\n<thead>\n<tr>\n<th align=\"left\">a</th>\n<th align=\"right\">b</th>\n</tr>\n</thead>\n</table>\n"},
    {"centre alignment", "a|b\n:-:|-",
     "<table>\n<thead>\n<tr>\n<th align=\"center\">a</th>\n<th>b</th>\n</tr>\n</thead>\n</table>\n"},
    {"cell count mismatch", "a|b\n-|-|-\n-|-",
     "<p>a|b\n-|-|-\n-|-</p>\n"},
    {"header from the whole paragraph", "x\na|b\n-|-",
     "<p>x\na|b\n-|-</p>\n"},
    {"one cell against two", "x\n-|-",
     "<p>x\n-|-</p>\n"},
    {"setext before table", "x\n-",
     "<h2>x</h2>\n"},
    {"escaped pipe", "a\\|b|c\n-|-",
     "<table>\n<thead>\n<tr>\n<th>a|b</th>\n<th>c</th>\n</tr>\n</thead>\n</table>\n"},
    {"code span does not protect a pipe", "a|b\n-|-\n`x|y`",
     "<table>\n<thead>\n<tr>\n<th>a</th>\n<th>b</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td>`x</td>\n<td>y`</td>\n</tr>\n</tbody>\n</table>\n"},
    {"short row padded", "a|b|c\n-|-|-\n1",
     "<table>\n<thead>\n<tr>\n<th>a</th>\n<th>b</th>\n<th>c</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td>1</td>\n<td></td>\n<td></td>\n</tr>\n</tbody>\n</table>\n"},
    {"blank line ends the table", "a|b\n-|-\n\ntext",
     "<table>\n<thead>\n<tr>\n<th>a</th>\n<th>b</th>\n</tr>\n</thead>\n</table>\n<p>text</p>\n"},
    {"plain line is a row", "a|b\n-|-\ntext",
     "<table>\n<thead>\n<tr>\n<th>a</th>\n<th>b</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td>text</td>\n<td></td>\n</tr>\n</tbody>\n</table>\n"},
    {"quote ends the table", "a|b\n-|-\n> q",
     "<table>\n<thead>\n<tr>\n<th>a</th>\n<th>b</th>\n</tr>\n</thead>\n</table>\n<blockquote>\n<p>q</p>\n</blockquote>"},
    {"lone pipe is no row", "a|b\n-|-\n|",
     "<table>\n<thead>\n<tr>\n<th>a</th>\n<th>b</th>\n</tr>\n</thead>\n</table>\n<p>|</p>\n"},
    {"indented delimiter row", "    a|b\n    -|-",
     "<pre><code>a|b\n-|-\n</code></pre>\n"},
    {"emphasis", "*a*",
     "<p><em>a</em></p>\n"},
    {"strong", "**a**",
     "<p><strong>a</strong></p>\n"},
    {"both", "***a***",
     "<p><em><strong>a</strong></em></p>\n"},
    {"intraword star", "a*b*c",
     "<p>a<em>b</em>c</p>\n"},
    {"intraword underscore", "a_b_c",
     "<p>a_b_c</p>\n"},
    {"extra closer", "*a**",
     "<p><em>a</em>*</p>\n"},
    {"extra opener", "**a*",
     "<p>*<em>a</em></p>\n"},
    {"rule of three", "*foo**bar**baz*",
     "<p><em>foo<strong>bar</strong>baz</em></p>\n"},
    {"one tilde", "~a~",
     "<p><del>a</del></p>\n"},
    {"two tildes", "~~a~~",
     "<p><del>a</del></p>\n"},
    {"three tildes stay", "x ~~~a~~~",
     "<p>x ~~~a~~~</p>\n"},
    {"mismatched tildes", "~a~~",
     "<p>~a~~</p>\n"},
    {"emphasis after tildes", "x ~~~a~~~ *b*",
     "<p>x ~~~a~~~ <em>b</em></p>\n"},
    {"spaces inside", "x * a *",
     "<p>x * a *</p>\n"},
    {"guillemet is punctuation", "x*\xC2""\xAB""a*",
     "<p>x*\xC2""\xAB""a*</p>\n"},
    {"euro sign is not", "x*\xE2""\x82""\xAC""a*",
     "<p>x<em>\xE2""\x82""\xAC""a</em></p>\n"},
    {"em dash is punctuation", "x*\xE2""\x80""\x94""a*",
     "<p>x*\xE2""\x80""\x94""a*</p>\n"},
    {"inverted question mark is punctuation", "x*\xC2""\xBF""a*",
     "<p>x*\xC2""\xBF""a*</p>\n"},
    {"copyright sign is not", "x*\xC2""\xA9""a*",
     "<p>x<em>\xC2""\xA9""a</em></p>\n"},
    {"ideographic space is white space", "a\xE3""\x80""\x80""*b*",
     "<p>a\xE3""\x80""\x80""<em>b</em></p>\n"},
    {"underscores at the ends", "_a_",
     "<p><em>a</em></p>\n"},
    {"tildes around stars", "~*a*~",
     "<p><del><em>a</em></del></p>\n"},
    {"inline link", "[a](b)",
     "<p><a href=\"b\">a</a></p>\n"},
    {"spaces around the destination", "[a]( b )",
     "<p><a href=\"b\">a</a></p>\n"},
    {"title", "[a](b \"t\")",
     "<p><a href=\"b\" title=\"t\">a</a></p>\n"},
    {"no space before the title", "[a](b\"t\")",
     "<p><a href=\"b%22t%22\">a</a></p>\n"},
    {"reference forms", "[a]: /u\n\n[a] [a][] [A][a] [b]",
     "<p><a href=\"/u\">a</a> <a href=\"/u\">a</a> <a href=\"/u\">A</a> [b]</p>\n"},
    {"image", "![x](y.png)",
     "<p><img src=\"y.png\" alt=\"x\" /></p>\n"},
    {"image without definition", "![x]",
     "<p>![x]</p>\n"},
    {"no link in a link", "[a [b](c) d](e)",
     "<p>[a <a href=\"c\">b</a> d](e)</p>\n"},
    {"link in an image", "![a [b](c)](d)",
     "<p><img src=\"d\" alt=\"a b\" /></p>\n"},
    {"emphasis stays inside link text", "*[a*](b)",
     "<p>*<a href=\"b\">a*</a></p>\n"},
    {"links hold no links, also after a bracket", "[[]()[]]()",
     "<p>[<a href=\"\"></a>[]]()</p>\n"},
    {"code span with backtick", "`` a`b ``",
     "<p><code>a`b</code></p>\n"},
    {"code span trimmed", "` `` `",
     "<p><code>``</code></p>\n"},
    {"only spaces kept", "`  `",
     "<p><code>  </code></p>\n"},
    {"space, line feed, space", "> ` \n `",
     "<blockquote>\n<p><code> </code></p>\n</blockquote>"},
    {"escaped stars", "\\*x\\*",
     "<p>*x*</p>\n"},
    {"backslash before a letter", "\\a",
     "<p>\\a</p>\n"},
    {"references", "&copy; &nosuch; &#35; &#x23; &#0; &#xD800; &#123456789;",
     "<p>\xC2""\xA9"" &amp;nosuch; # # \xEF""\xBF""\xBD"" \xEF""\xBF""\xBD"" &amp;#123456789;</p>\n"},
    {"any scheme autolink", "<made:up>",
     "<p><a href=\"made:up\">made:up</a></p>\n"},
    {"space in an autolink", "x <http://a b>",
     "<p>x &lt;http://a b&gt;</p>\n"},
    {"e-mail autolink with +", "<a+b@c.de>",
     "<p><a href=\"mailto:a+b@c.de\">a+b@c.de</a></p>\n"},
    {"raw inline tag", "x <a href=\"x\">",
     "<p>x <!-- raw HTML omitted --></p>\n"},
    {"upper-case tag", "x <A HREF='x'>",
     "<p>x <!-- raw HTML omitted --></p>\n"},
    {"underscore attribute", "x <a _x=1>",
     "<p>x <!-- raw HTML omitted --></p>\n"},
    {"digit attribute", "x <a 1x=1>",
     "<p>x &lt;a 1x=1&gt;</p>\n"},
    {"double hyphen comment", "x <!-- a -- b -->",
     "<p>x &lt;!-- a -- b --&gt;</p>\n"},
    {"empty comment", "x <!---->",
     "<p>x <!-- raw HTML omitted --></p>\n"},
    {"processing instruction", "x <? a>b ?> y",
     "<p>x <!-- raw HTML omitted --> y</p>\n"},
    {"www with final period", "www.x.y.",
     "<p><a href=\"http://www.x.y\">www.x.y</a>.</p>\n"},
    {"www in parentheses", "(www.x.y)",
     "<p>(<a href=\"http://www.x.y\">www.x.y</a>)</p>\n"},
    {"balanced parenthesis kept", "www.x.y/a_(b)",
     "<p><a href=\"http://www.x.y/a_(b)\">www.x.y/a_(b)</a></p>\n"},
    {"www after a letter", "awww.x.y",
     "<p>awww.x.y</p>\n"},
    {"www after a star", "*www.x.y*",
     "<p><em><a href=\"http://www.x.y\">www.x.y</a></em></p>\n"},
    {"query", "https://x.y?x=1&y=2",
     "<p><a href=\"https://x.y?x=1&amp;y=2\">https://x.y?x=1&amp;y=2</a></p>\n"},
    {"entity-like end", "https://x.y&amp;amp;",
     "<p><a href=\"https://x.y\">https://x.y</a>&amp;amp;</p>\n"},
    {"less-than ends", "https://x.y<z",
     "<p><a href=\"https://x.y\">https://x.y</a>&lt;z</p>\n"},
    {"upper-case scheme", "HTTP://x.y",
     "<p>HTTP://x.y</p>\n"},
    {"upper-case www", "WWW.x.y",
     "<p>WWW.x.y</p>\n"},
    {"ftp", "ftp://x.y",
     "<p><a href=\"ftp://x.y\">ftp://x.y</a></p>\n"},
    {"e-mail", "a.b+c@d.e.f",
     "<p><a href=\"mailto:a.b+c@d.e.f\">a.b+c@d.e.f</a></p>\n"},
    {"e-mail without period", "a@b",
     "<p>a@b</p>\n"},
    {"e-mail ending in a digit", "a@b.c1",
     "<p>a@b.c1</p>\n"},
    {"underscore in e-mail domain", "a@b_c.de",
     "<p><a href=\"mailto:a@b_c.de\">a@b_c.de</a></p>\n"},
    {"e-mail with final period", "a@b.cd.",
     "<p><a href=\"mailto:a@b.cd\">a@b.cd</a>.</p>\n"},
    {"two addresses", "www.a.b www.c.d",
     "<p><a href=\"http://www.a.b\">www.a.b</a> <a href=\"http://www.c.d\">www.c.d</a></p>\n"},
    {"address as link text", "[www.x.y](u)",
     "<p><a href=\"u\">www.x.y</a></p>\n"},
    {"address in code", "`www.x.y`",
     "<p><code>www.x.y</code></p>\n"},
};

// The check is an EXPECT and not an ASSERT, so a mismatch does not stop the loop and one run lists
// every entry that a change affects.
TEST(Markdown, Goldens) {
    for (const Golden& g : kGoldens) {
        EXPECT_EQ(render(g.markdown), g.html) << g.name;
    }
}

// The same writer receives the wrapper's opening, the render and the wrapper's end, which works
// because renderMarkdown adds to what the writer already holds and neither clears nor closes it.
TEST(Markdown, RendersOnlyTheDocument) {
    // The caller writes its own wrapper; nothing comes before the first block
    // or after the last one.
    StringWriter out;
    ASSERT_TRUE(out.write("<div class=\"markdown\">"));
    std::pmr::monotonic_buffer_resource mem;
    // For empty text splitLines calls parseBlocks not even once, so the tree is a bare Document
    // node. writeHtml still enters and leaves that node, and neither step may write a byte.
    ASSERT_TRUE(renderMarkdown(mem, "", out));
    ASSERT_TRUE(out.write("</div>"));
    EXPECT_EQ(out.out, "<div class=\"markdown\"></div>");
}

// The LF form serves as the reference instead of a literal page, so the test keeps its meaning
// when the HTML changes. The block parser sees a line feed at the end of an LF line but none at
// the end of a CR or CRLF line, and this difference must not reach the output.
TEST(Markdown, LineEndingsRenderAlike) {
    // splitLines ends the line at the CR and then skips an LF right behind it. Without that skip
    // each CRLF would yield an extra blank line, and "a" and "b" would land in two paragraphs
    // instead of one.
    EXPECT_EQ(render("a\r\nb\r\n\r\n- c\r\n- d"), render("a\nb\n\n- c\n- d"));
    // In "b\r\r- c" the second CR is not an LF, so it is not skipped: it ends an empty line of its
    // own, the blank line that stands before the list.
    EXPECT_EQ(render("a\rb\r\r- c\r- d"), render("a\nb\n\n- c\n- d"));
}

// The inputs are close to those of the goldens for omitted HTML and emptied URLs, so that the
// option alone accounts for the different output.
TEST(Markdown, UnsafeCopiesRawHtmlAndUrls) {
    RenderOptions unsafe;
    unsafe.unsafe = true;
    EXPECT_EQ(render("<div>x</div>", unsafe), "<div>x</div>\n");
    // Each inline tag is a piece of raw HTML of its own, while the "c" between them is ordinary
    // text. The opening and the closing tag are therefore copied separately, not as one element.
    EXPECT_EQ(render("a <b>c</b>", unsafe), "<p>a <b>c</b></p>\n");
    EXPECT_EQ(render("[x](javascript:alert(1))", unsafe), "<p><a href=\"javascript:alert(1)\">x</a></p>\n");
}

// The filter disarms a tag by writing its "<" as "&lt;" and leaves everything after that as it
// was, so the ">" stays unescaped in all the expected strings. `unsafe` must be on as well,
// because otherwise raw HTML is replaced by the comment and there is nothing left to filter.
TEST(Markdown, TagFilter) {
    RenderOptions o;
    o.unsafe = true;
    o.tagFilter = true;
    // End tags are filtered like start tags, and the text between them, here alert(1), stays in
    // the page as visible text.
    EXPECT_EQ(render("<script>alert(1)</script>\n", o), "&lt;script>alert(1)&lt;/script>\n");
    // Filtering goes tag by tag, not by paragraph: in the same line both title tags are changed
    // and <b> passes through.
    EXPECT_EQ(render("a <title>x</title> <b>", o), "<p>a &lt;title>x&lt;/title> <b></p>\n");
    // A filtered name need not be followed by ">" or a space; a slash and a tab end it too.
    EXPECT_EQ(render("a <textarea/> <xmp\tx=1>", o), "<p>a &lt;textarea/> &lt;xmp\tx=1></p>\n");
    // A longer name that starts like a filtered one is left alone.
    EXPECT_EQ(render("a <styles> <Plaintext >", o), "<p>a <styles> &lt;Plaintext ></p>\n");
}

// The id sits on the anchor link and not on the heading tag, and href is its first attribute. The
// fuzz target relies on both: its list of the writer's tags has a bare "<h1>" and an "<a" that is
// followed by href.
TEST(Markdown, HeaderAnchors) {
    RenderOptions o;
    o.headerAnchors = true;
    o.anchorText = "#";
    // The counter for repeated ids belongs to the document, not to a heading level, so the h2 goes
    // on with "intro-2" after the two h1 headings. The first use of a name gets no number.
    EXPECT_EQ(render("# Intro\n# Intro\n## Intro", o),
              "<h1><a href=\"#intro\" id=\"intro\">#</a>Intro</h1>\n"
              "<h1><a href=\"#intro-1\" id=\"intro-1\">#</a>Intro</h1>\n"
              "<h2><a href=\"#intro-2\" id=\"intro-2\">#</a>Intro</h2>\n");
    // Lower-cased by the simple mapping, punctuation dropped, spaces made
    // hyphens; connector punctuation and marks stay.
    EXPECT_EQ(render("# \u1E9E a_b, `C`-d!", o),
              "<h1><a href=\"#\u00DF-a_b-c-d\" id=\"\u00DF-a_b-c-d\">#</a>\u1E9E a_b, <code>C</code>-d!</h1>\n");
}

TEST(Markdown, OtherOptions) {
    RenderOptions o;
    o.hardBreaks = true;
    o.lazyImages = true;
    // The loading attribute comes before src. The fuzz target runs with lazy images as well and
    // knows the tag by this exact beginning, so a change of the order has to be made in its list
    // too.
    EXPECT_EQ(render("a\nb ![c](d)", o), "<p>a<br />\nb <img loading=\"lazy\" src=\"d\" alt=\"c\" /></p>\n");
}

// --- Tree operations -------------------------------------------------------------

TEST(MarkdownTree, KindNames) {
    EXPECT_EQ(kindName(MarkdownNodeKind::Document), "Document");
    EXPECT_EQ(kindName(MarkdownNodeKind::Strikethrough), "Strikethrough");
    EXPECT_EQ(kindName(MarkdownNodeKind::Image), "Image");
}

// insertAfter moves a node: it takes it out of its old parent before linking it in, so the links
// at both places are checked. The nodes are not freed one by one; their memory goes back when the
// monotonic resource is destroyed.
TEST(MarkdownTree, InsertAfterTheLastChildMakesTheNewLast) {
    std::pmr::monotonic_buffer_resource mem;
    MarkdownNode* a = newNode(&mem, MarkdownNodeKind::Paragraph);
    MarkdownNode* b = newNode(&mem, MarkdownNodeKind::Paragraph);
    MarkdownNode* x = newNode(&mem, MarkdownNodeKind::Text);
    MarkdownNode* y = newNode(&mem, MarkdownNodeKind::Text);
    MarkdownNode* z = newNode(&mem, MarkdownNodeKind::Text);
    appendChild(a, x);
    appendChild(b, y);
    appendChild(b, z);
    insertAfter(x, y);  // y leaves b as its first child
    EXPECT_EQ(a->last, y);
    EXPECT_EQ(x->next, y);
    // The parent has to change along with the sibling links, because the passes that walk the tree
    // without recursion climb back up through it.
    EXPECT_EQ(y->parent, a);
    EXPECT_EQ(b->first, z);
    // With y gone z is the first child of b, and a `prev` still pointing at y would lead from one
    // parent's children into another's.
    EXPECT_EQ(z->prev, nullptr);
    insertAfter(x, z);  // and z as its last
    // Both ends must become null when the last child leaves. An end left behind would make b look
    // as if it still had a child, and the next append would hook onto a node that now belongs to
    // a.
    EXPECT_EQ(b->first, nullptr);
    EXPECT_EQ(b->last, nullptr);
    EXPECT_EQ(x->next, z);
    EXPECT_EQ(z->next, y);
    // z went in between x and y, so this insertion must leave a->last alone; only an insertion
    // behind the last child moves it.
    EXPECT_EQ(a->last, y);
}

// Counts what is still allocated, to see freeNode give everything back.
class CountingResource final : public std::pmr::memory_resource {
  public:
    // Blocks and not bytes, so zero means that each allocation has been matched by a deallocation.
    // The count is unsigned: one deallocation too many would wrap to a huge number and fail the
    // comparison with zero as well.
    size_t live = 0;

  private:
    void* do_allocate(size_t n, size_t a) override {
        ++live;
        return std::pmr::new_delete_resource()->allocate(n, a);
    }
    // Size and alignment are passed on exactly as received, since a memory resource requires the
    // same values at deallocation as at allocation.
    void do_deallocate(void* p, size_t n, size_t a) override {
        --live;
        std::pmr::new_delete_resource()->deallocate(p, n, a);
    }
    // Equal resources may free each other's blocks. Here that would upset both counts, so a
    // resource is equal only to itself, and containers on different resources will not simply hand
    // over their storage.
    bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
};

// The tree combines what freeNode has to handle: nodes of several kinds, nodes that own further
// storage (the alignments, the URL and the title), and a depth at which one call per level would
// exhaust the stack.
TEST(MarkdownTree, FreeNodeReleasesTheWholeSubtreeWithoutRecursion) {
    CountingResource mem;
    MarkdownNode* table = newNode(&mem, MarkdownNodeKind::Table);
    table->alignments().assign(3, TableAlignment::Left);
    MarkdownNode* row = newNode(&mem, MarkdownNodeKind::TableRow);
    appendChild(table, row);
    MarkdownNode* cell = newNode(&mem, MarkdownNodeKind::TableCell);
    appendChild(row, cell);
    MarkdownNode* link = newNode(&mem, MarkdownNodeKind::Link);
    // One hundred characters are too many for a string's inline storage, so the URL and the title
    // each hold an allocation that has to go back together with the node.
    link->url().assign(100, 'u');
    link->title().assign(100, 't');
    appendChild(cell, link);
    // A chain far deeper than any call stack would take.
    MarkdownNode* at = link;
    // Every new node becomes the only child of the one before it, so the tree grows by one level
    // per step and has no siblings on the way down.
    for (int i = 0; i < 200000; ++i) {
        MarkdownNode* e = newNode(&mem, MarkdownNodeKind::Emph);
        appendChild(at, e);
        at = e;
    }
    // The chain and the four nodes above it make at least 200,004 allocations. Seeing them counted
    // here proves that the zero below comes from freeing and not from a resource that was never
    // used.
    EXPECT_GT(mem.live, 200000u);
    freeNode(table);
    EXPECT_EQ(mem.live, 0u);
}

// renderMarkdown puts an arena between its nodes and `mem`, so `live` counts the arena's few large
// blocks and not single nodes. They go back when the arena is destroyed at the end of the render;
// releasing node by node is what the test before this one measures.
TEST(MarkdownTree, RenderGivesBackEverything) {
    CountingResource mem;
    StringWriter out;
    std::string doc = mdtest::readWhole(mdtest::testdataPath("gfm/spec.txt"));
    ASSERT_TRUE(renderMarkdown(mem, doc, out));
    EXPECT_EQ(mem.live, 0u);
    // A loose lower bound that shows the document was really rendered, since a render that did
    // nothing would also leave no memory behind.
    EXPECT_GT(out.out.size(), doc.size() / 2);
}

// --- Failures --------------------------------------------------------------------

class FailingWriter final : public Writer {
  public:
    explicit FailingWriter(size_t allowed) : allowed_(allowed) {}
    Status write(std::string_view bytes) override {
        // A write that would pass the limit is refused as a whole and not counted, so `written`
        // can reach `allowed_` but never exceed it. The caller gets no partial write to deal with.
        if (written + bytes.size() > allowed_) return Error::E_EPIPE;
        written += bytes.size();
        return {};
    }
    size_t written = 0;

  private:
    size_t allowed_;
};

// The limit of 20 lets the render get under way before it fails: "<h1>Title</h1>", a line feed and
// "<p>" make 18 bytes and fit, while the thousand x's that follow cannot.
TEST(MarkdownFailure, WriterErrorIsReturnedAtOnce) {
    std::string doc = "# Title\n\n" + std::string(1000, 'x') + "\n\n- a\n- b\n";
    std::pmr::monotonic_buffer_resource mem;
    FailingWriter out(20);
    Status s = renderMarkdown(mem, doc, out);
    ASSERT_FALSE(s);
    // The writer's own code has to arrive unchanged through every TRY between the write and the
    // caller, and catchOutOfMemory must not turn it into OutOfMemory.
    EXPECT_EQ(s.error(), Error::E_EPIPE);
    EXPECT_LE(out.written, 20u);
}

TEST(MarkdownFailure, LackOfMemoryIsOutOfMemory) {
    std::string doc = mdtest::readWhole(mdtest::testdataPath("gfm/spec.txt"));
    // Every budget from nothing up: each render either completes or ends
    // with OutOfMemory, never anything else and never a crash.
    bool completed = false;
    // The budgets run 0, 4096, 12288, 28672 and so on up to 4096 bytes short of 64 MiB, fifteen at
    // most. The added 4096 is what gets the series away from zero, as doubling alone would stay
    // there for ever. The smallest ones cannot hold even the arena's first block of at least 16
    // KiB, while later ones run out further into the render.
    for (size_t budget = 0; budget <= (size_t(1) << 26) && !completed; budget = budget * 2 + 4096) {
        std::vector<std::byte> buffer(budget);
        // The null resource behind the buffer throws bad_alloc on any request, so a used-up budget
        // is a real failure and not a silent move to the heap. catchOutOfMemory turns that
        // exception into the status checked below. The buffer is declared first and so outlives
        // the resource that points into it.
        std::pmr::monotonic_buffer_resource mem(buffer.data(), buffer.size(), std::pmr::null_memory_resource());
        StringWriter out;
        Status s = renderMarkdown(mem, doc, out);
        if (s) {
            completed = true;
        } else {
            EXPECT_EQ(s.error(), Error::OutOfMemory) << budget;
        }
    }
    // Without this check a renderer that reported OutOfMemory for every budget would pass. It also
    // sets a generous ceiling: the document has to fit in less than 64 MiB.
    EXPECT_TRUE(completed);
}

TEST(MarkdownFailure, IllFormedUtf8BecomesReplacementCharactersAndLogsNothing) {
    testing::internal::CaptureStderr();
    // Bad bytes in a heading, a table, a link label and its definition, next
    // to emphasis and inside a domain.
    std::string html = render(
        "# a\xFF\n\n"
        "|\xC3|b|\n|-|-|\n|\xE2\x82|c|\n\n"
        "[l\xF0\x9F]: /u\n\n[l\xF0\x9F] *\xFE*x www.a\xFF.b \xED\xA0\x80\n");
    // Capturing ends right after the render, so the log holds only what the render itself wrote to
    // stderr.
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "");
    EXPECT_TRUE(isValidUtf8(html)) << html;
    const std::string r = "\xEF\xBF\xBD";
    EXPECT_NE(html.find("<h1>a" + r + "</h1>"), std::string::npos) << html;
    // The lone lead byte is followed by a pipe. Only the bad byte is replaced, and the pipe
    // survives to separate the cells.
    EXPECT_NE(html.find("<th>" + r + "</th>"), std::string::npos) << html;
    // A sequence cut short gives one replacement per byte: after the first, splitLines moves on by
    // a single byte and finds that the second does not start a sequence either.
    EXPECT_NE(html.find("<td>" + r + r + "</td>"), std::string::npos) << html;
    // The definition and the reference read the same replacement, so they
    // still match.
    EXPECT_NE(html.find("<a href=\"/u\">l" + r + r + "</a>"), std::string::npos) << html;
    // An encoded surrogate is three bad bytes.
    EXPECT_NE(html.find(r + r + r + "</p>"), std::string::npos) << html;
}

TEST(MarkdownFailure, DeepNestingNeedsNoStack) {
    // 100,000 quote markers nest only as deep as the cap allows, the rest
    // being text; 50,000 nested emphases make the deep tree: every pass
    // walks it without recursion.
    std::string quotes(100000, '>');
    std::string html = render(quotes + " a");
    std::string want;
    // Only the first kMaxNesting markers open a quote. With the cap of 32 that leaves 99,968
    // markers, which appear as "&gt;" at the start of the innermost paragraph.
    for (size_t i = 0; i < kMaxNesting; ++i) want += "<blockquote>\n";
    want += "<p>";
    for (size_t i = kMaxNesting; i < quotes.size(); ++i) want += "&gt;";
    want += " a</p>\n";
    for (size_t i = 0; i < kMaxNesting; ++i) want += "</blockquote>\n";
    // The loop above puts a line feed after each closing tag, but a page that ends with a quote
    // has none after the last one, so one is added to the output before comparing.
    EXPECT_EQ(html + "\n", want);
    std::string emph;
    // Each star before an "a" can only open and each star after one can only close, so the
    // delimiters pair from the inside out around "b" and every pair adds a level.
    for (int i = 0; i < 50000; ++i) emph += "*a ";
    emph += "b";
    for (int i = 0; i < 50000; ++i) emph += " a*";
    html = render(emph);
    // The opening levels are enough to show that the emphases nest. The main result is that
    // parsing, the post pass, the HTML walk and the release of the tree all came to an end at this
    // depth.
    EXPECT_TRUE(html.starts_with("<p><em>a <em>a <em>a"));
}

}  // namespace
}  // namespace mk
