// The template compiler's diagnostics: faults in a page source stop the
// build and name the source line, whether the compiler itself sees them or
// the C++ compiler does (a field the context struct does not have).
#include <gtest/gtest.h>

#include <string>

#include "testlib/testlib.h"

namespace mk::test {
namespace {

// The whole set of fields a page source may name in these tests: `title`, `items` with a `name`
// each, and `tags`. The missing-field test depends on `size` and `subtitle` not being here.
const char* kContext = R"(#pragma once
#include <string>
#include <vector>
namespace t {
struct Item { std::string name; };
struct PageContext {
    std::string title;
    std::vector<Item> items;
    std::vector<std::string> tags;
};
}
)";

// Frames, when given, are read from the same directory.
CommandResult compileSource(const TempDir& dir, const std::string& source, const char* release = "1",
                            const std::string& frame = "") {
    // The sources go into the caller's directory under fixed names, so each compile needs a
    // directory of its own to be free of files from an earlier case. Files such as piece.vimo must
    // be written there before the call.
    writeFile(dir.sub("page.vimo"), source);
    writeFile(dir.sub("page_context.h"), kContext);
    // An empty text means no frame: the file is then not created.
    if (!frame.empty()) writeFile(dir.sub("frame.vimo"), frame);
    // The result lands in the same directory as page.cc, after `--name`. The exit status is left
    // for the caller to check, as many cases expect a failure.
    return runCommand({MK_VIMOC_BIN, "--source", dir.sub("page.vimo"), "--name", "page", "--context-header",
                       "page_context.h", "--context-type", "t::PageContext", "--out-dir", dir.path(), "--helpers",
                       std::string(MK_SOURCE_DIR) + "/templates/lib/helpers.list", "--release", release,
                       "--frames-dir", dir.path()},
                      "", {}, false);
}

TEST(Vimoc, LanguageFaultsNameTheirPlace) {
    struct Case {
        const char* source;
        const char* message;  // "line:col: error: ..."
    } cases[] = {
        {"html(\n  p(\"open\"\n", "2:4: error: child list of <p> is not closed"},
        {"p(\"never closed)", "1:3: error: unterminated text literal"},
        {"div(\n{#if title}\np(\"x\")\n)", "2:1: error: block \"{#if\" is not closed by \"/if/\""},
        {"div({#if title} p(\"x\") /each/)", "1:24: error: \"/each/\" closes a block opened as \"{#if\""},
        {"div({#each items} p(\"x\") <else> /each/)", "1:26: error: <else> belongs to an if block only"},
        {"div({##no_such_helper title})", "1:5: error: unknown helper \"no_such_helper\""},
        {"div({this.name})", "1:6: error: \"this\" is used outside {#each}"},
        {"div({#each items}{that.name}/each/)", "1:19: error: \"that\" is used outside {#each} over two lists"},
        {"div({#each items}{^this.name}/each/)",
         "1:19: error: \"^this\" is used outside a loop nested in another loop"},
        {"div(hr(\"x\"))", "1:5: error: <hr> is a void element and has no children"},
        {"div[class=({#if title}\"a\"/if/)]", "1:12: error: blocks are not allowed inside attribute values"},
        {"div[class]", "1:10: error: expected \"=\" after the attribute name \"class\""},
        {"div p", "1:5: error: a source holds exactly one root element and nothing else"},
        {"div({release})", "1:6: error: \"release\" is only tested"},
        {"div({#ifequal title})", "1:5: error: {#ifequal} takes two operands"},
        {"div({#writer x} p /writer/ {#writer x} p /writer/)",
         "1:28: error: a writer named \"x\" exists already"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        CommandResult r = compileSource(dir, c.source);
        EXPECT_EQ(r.status, 1) << c.source;
        // The file name is put in front of the message, so the test pins file, line, column and
        // text together.
        EXPECT_NE(r.err.find("page.vimo:" + std::string(c.message)), std::string::npos)
            << c.source << "\n" << r.err;
    }
}

// A line is a comment when "//" is the first thing on it after blanks. Within a text literal the
// same characters are content, even at the start of a line.
TEST(Vimoc, CommentLinesAndBlanksWriteNothing) {
    TempDir dir;
    CommandResult r = compileSource(dir,
                                    "div(\n"
                                    "  // {##no_such_helper title} is switched off\n"
                                    "     // and so is this\n"
                                    "  span(\"a // b\")   {title}\n"
                                    "  pre(\"one\n"
                                    "  // inside a literal, text\")\n"
                                    ")\n");
    // Success already shows that the commented line was skipped, because an unknown helper would
    // have stopped the compile with status 1.
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string cc = readFile(dir.sub("page.cc"));
    EXPECT_EQ(cc.find("no_such_helper"), std::string::npos);
    EXPECT_NE(cc.find("<div><span>a // b</span>"), std::string::npos) << cc;
    // The generated source holds the line break as a backslash and an "n" inside a C++ literal,
    // hence the doubled backslash here. The two blanks that follow belong to the literal and are
    // kept.
    EXPECT_NE(cc.find("<pre>one\\n  // inside a literal, text</pre></div>"), std::string::npos) << cc;
}

// `release` is settled when the writers are built: only one branch is left.
TEST(Vimoc, ReleaseIsFixedAtBuildTime) {
    // Both forms are covered: with "1" the first block gives "shipped" and the second nothing;
    // with "0" they give "debug" and "dev".
    const char* source = "div({#if release}p(\"shipped\")<else>p(\"debug\")/if/ {#ifnot release}p(\"dev\")/ifnot/)";
    for (const char* release : {"1", "0"}) {
        TempDir dir;
        CommandResult r = compileSource(dir, source, release);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string cc = readFile(dir.sub("page.cc"));
        // The markup is searched for as one run, so the chosen branches must also be joined with
        // the tags around them.
        const std::string expected = *release == '1' ? "<div><p>shipped</p></div>" : "<div><p>debug</p><p>dev</p></div>";
        EXPECT_NE(cc.find(expected), std::string::npos) << cc;
        // No test may be left for run time.
        EXPECT_EQ(cc.find("if ("), std::string::npos) << cc;
    }
}

// True when `err` has a line that starts at `place` (after the directory)
// and says that `field` is no member.
bool hasErrorLine(const std::string& err, const std::string& place, const std::string& field) {
    // One place can occur several times in the compiler's output, so the search goes on from the
    // next character until a line also has the right message.
    for (size_t at = err.find(place); at != std::string::npos; at = err.find(place, at + 1)) {
        // For a last line without a newline `find` gives `npos`, and `substr` then simply takes
        // the rest of the text.
        std::string line = err.substr(at, err.find('\n', at) - at);
        // Both GCC and Clang use the words "no member named" for this error, so the check works
        // with either.
        if (line.find("no member named") != std::string::npos && line.find(field) != std::string::npos) return true;
    }
    return false;
}

// The C++ compiler checks the fields; #line makes it report them at the
// line of the source.
TEST(Vimoc, AMissingFieldFailsTheBuildAtTheSourceLine) {
    TempDir dir;
    CommandResult r = compileSource(dir,
                                    "ul(\n"
                                    "  {#each items}\n"
                                    "  li({this.name})\n"
                                    "  li({this.size})\n"
                                    "  /each/\n"
                                    "  p({subtitle})\n"
                                    ")\n");
    // The template compiler does not know the fields of the struct, so it accepts the source and
    // writes page.cc.
    ASSERT_EQ(r.status, 0) << r.err;
    // `-fsyntax-only` checks names and types without producing an object file. The two include
    // paths are for the project's own headers and for page_context.h in the test's directory.
    CommandResult cxx = runCommand({MK_CXX_COMPILER, "-std=gnu++20", "-fsyntax-only", "-I", MK_SOURCE_DIR, "-I",
                                    dir.path(), dir.sub("page.cc")},
                                   "", {}, false);
    EXPECT_NE(cxx.status, 0);
    EXPECT_TRUE(hasErrorLine(cxx.err, "page.vimo:4:", "size")) << cxx.err;
    EXPECT_TRUE(hasErrorLine(cxx.err, "page.vimo:6:", "subtitle")) << cxx.err;
    // The good lines compile.
    EXPECT_EQ(cxx.err.find("page.vimo:3:"), std::string::npos) << cxx.err;
}

TEST(Vimoc, AGoodSourceCompiles) {
    TempDir dir;
    // Covers both kinds of list: `{this.name}` reads a member of a struct, and `{this}` alone
    // writes an element that is itself a string.
    CommandResult r = compileSource(dir, "ul({#each items}li({this.name})/each/ {#each tags}li({this})/each/)");
    ASSERT_EQ(r.status, 0) << r.err;
    // With `-Werror` a mere warning in the generated code fails the test too.
    CommandResult cxx = runCommand({MK_CXX_COMPILER, "-std=gnu++20", "-fsyntax-only", "-Wall", "-Wextra", "-Werror",
                                    "-I", MK_SOURCE_DIR, "-I", dir.path(), dir.sub("page.cc")},
                                   "", {}, false);
    EXPECT_EQ(cxx.status, 0) << cxx.err;
}

// Frames: a page inside a frame shared by several pages.
TEST(VimocFrames, RowsAreChosenWhenTheWritersAreBuilt) {
    TempDir dir;
    // The page asks for row "b". Of the frame's blocks, the one for "a" in the tag is dropped, the
    // one for "b" or "c" is kept, and the text takes its `<else>` branch.
    CommandResult r = compileSource(dir, "{#frame \"frame.vimo\" \"b\"} p(\"own\") /frame/", "1",
                                       "div[{#row \"a\"} id=\"is-a\" /row/ {#row \"b\" \"c\"} id=\"is-b-or-c\" /row/](\n"
                                       "  {#row \"a\"} \"for a\" <else> \"not a\" /row/\n"
                                       "  section({#content})\n"
                                       ")\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string cc = readFile(dir.sub("page.cc"));
    // Quotes of attributes stand escaped within the C++ literal. Frame and page content form one
    // run of markup, with no seam where the content was put in.
    EXPECT_NE(cc.find("<div id=\\\"is-b-or-c\\\">not a<section><p>own</p></section></div>"), std::string::npos)
        << cc;
    // The rows not chosen must be absent from the source altogether, not just skipped when the
    // page is written.
    EXPECT_EQ(cc.find("is-a"), std::string::npos);
    EXPECT_EQ(cc.find("for a"), std::string::npos);
}

// Pieces: markup shared by frames and pages, spliced in where they are
// called, in the row of the frame that calls them.
TEST(VimocFrames, PiecesAreSplicedInTheCallersRow) {
    TempDir dir;
    // The piece starts with a comment line, has two items side by side and no root element of its
    // own, and picks one item by row.
    writeFile(dir.sub("piece.vimo"), "// shared\nli(\"one\") {#row \"b\"} li(\"for b\") <else> li(\"not b\") /row/\n");
    CommandResult r = compileSource(dir, "{#frame \"frame.vimo\" \"b\"} p(\"own\") /frame/", "1",
                                    "div(ul({#piece \"piece.vimo\"}) {#content} ol({#piece \"piece.vimo\"}))");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string cc = readFile(dir.sub("page.cc"));
    // The piece is called on both sides of the content, and both copies must follow the frame's
    // row "b".
    EXPECT_NE(cc.find("<div><ul><li>one</li><li>for b</li></ul><p>own</p><ol><li>one</li><li>for b</li></ol></div>"),
              std::string::npos)
        << cc;
    EXPECT_EQ(cc.find("not b"), std::string::npos);

    // Called from a page's own content, a piece is read in the page's row.
    TempDir inPage;
    writeFile(inPage.sub("piece.vimo"), "{#row \"a\"} li(\"for a\") /row/ {#row \"b\"} li({title}) /row/");
    r = compileSource(inPage, "{#frame \"frame.vimo\" \"b\"} ul({#piece \"piece.vimo\"}) /frame/", "1",
                      "div[{#row \"a\" \"b\"} id=\"f\" /row/]({#content})");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string inPageCc = readFile(inPage.sub("page.cc"));
    // The search ends at `<li>` because the title is known only at run time; the next check looks
    // for the expression that reads it.
    EXPECT_NE(inPageCc.find("<div id=\\\"f\\\"><ul><li>"), std::string::npos) << inPageCc;
    EXPECT_NE(inPageCc.find("ctx.title"), std::string::npos) << inPageCc;
    EXPECT_EQ(inPageCc.find("for a"), std::string::npos) << inPageCc;

    // A page may call one too, outside any frame.
    TempDir plain;
    writeFile(plain.sub("piece.vimo"), "li(\"one\") li(\"two\")");
    // There is no frame here, hence no row. The piece's two items simply become children of the
    // list, ahead of the page's own third item.
    r = compileSource(plain, "ul({#piece \"piece.vimo\"} li(\"three\"))");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(readFile(plain.sub("page.cc")).find("<ul><li>one</li><li>two</li><li>three</li></ul>"), std::string::npos);
}

TEST(VimocFrames, PieceFaultsNameTheirFileAndPlace) {
    struct Case {
        const char* page;
        const char* piece;
        const char* message;
        // Most cases need no frame; the empty default then makes `compileSource` leave frame.vimo
        // out.
        const char* frame = "";
    } cases[] = {
        {"div({#piece \"missing.vimo\"})", "p", "page.vimo:1:13: error: cannot read the piece"},
        {"div({#piece})", "p", "page.vimo:1:5: error: {#piece} takes the piece's file, as a text"},
        {"div({#piece \"piece.vimo\"})", "p\n  {#piece \"piece.vimo\"}",
         "piece.vimo:2:3: error: a piece cannot call another piece"},
        {"div({#piece \"piece.vimo\"})", "p\n)", "piece.vimo:2:1: error: unexpected \")\" at the top level of a piece"},
        {"div({#piece \"piece.vimo\"})", "p({#row \"a\"} p /row/)", "piece.vimo:1:3: error: {#row} belongs in a frame source"},
        {"div({#piece \"piece.vimo\"})", "p(\n  {##no_such_helper title})",
         "piece.vimo:2:3: error: unknown helper \"no_such_helper\""},
        // Called from a page, the piece is the only place its rows are
        // chosen: one that names no row of the page is a misspelling.
        {"{#frame \"frame.vimo\" \"a\"} {#piece \"piece.vimo\"} /frame/", "{#row \"b\"} p /row/",
         "page.vimo:1:35: error: the piece piece.vimo has no row \"a\"",
         "div[{#row \"a\"} id=\"x\" /row/]({#content})"},
        {"{#frame \"frame.vimo\" \"a\"} p /frame/", "p {#content}",
         "piece.vimo:1:3: error: {#content} belongs in a frame source", "div({#piece \"piece.vimo\"} {#content})"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // piece.vimo is written even for the case that asks for "missing.vimo", so that case fails
        // by the name it asks for and not because the directory holds no piece.
        writeFile(dir.sub("piece.vimo"), c.piece);
        CommandResult r = compileSource(dir, c.page, "1", c.frame);
        EXPECT_EQ(r.status, 1) << c.page << " / " << c.piece;
        // The message carries its own file name, since a fault in the call is reported in
        // page.vimo and one in the shared markup in piece.vimo.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.page << " / " << c.piece << "\n" << r.err;
    }
}

TEST(VimocFrames, FaultsNameTheirFileAndPlace) {
    // Faults inside the frame's text are reported in frame.vimo; a missing file or an unknown row
    // is reported in page.vimo at the operand that names it, such as column 22 for the row. A
    // frame with no {#content} and one with two give the same message, at the frame's start.
    struct Case {
        const char* page;
        const char* frame;
        const char* message;  // the file, line, column and error
    } cases[] = {
        {"div({#row \"a\"} p /row/)", "div({#content})", "page.vimo:1:5: error: {#row} belongs in a frame source"},
        {"div({#content})", "div({#content})", "page.vimo:1:5: error: {#content} belongs in a frame source"},
        {"{#frame \"frame.vimo\" \"a\"} p /frame/", "div(p)", "frame.vimo:1:1: error: a frame holds exactly one {#content}"},
        {"{#frame \"frame.vimo\" \"a\"} p /frame/", "div({#content} {#content})",
         "frame.vimo:1:1: error: a frame holds exactly one {#content}"},
        {"{#frame \"frame.vimo\" \"a\"} p /frame/", "div(\n  {##no_such_helper title} {#content})",
         "frame.vimo:2:3: error: unknown helper \"no_such_helper\""},
        {"{#frame \"frame.vimo\" \"a\"} p /frame/", "div({#row} p /row/ {#content})",
         "frame.vimo:1:5: error: {#row} names at least one row"},
        {"{#frame \"missing.vimo\" \"a\"} p /frame/", "div({#content})", "page.vimo:1:9: error: cannot read the frame"},
        {"{#frame \"frame.vimo\"} p /frame/", "div({#content})",
         "page.vimo:1:1: error: {#frame} takes the frame's file and the row, as two texts"},
        {"{#frame \"frame.vimo\" \"a\"} p", "div({#content})",
         "page.vimo:1:1: error: block \"{#frame\" is not closed by \"/frame/\""},
        // A row no {#row} of the frame names: a misspelt page name, or a
        // page the frame was never told about.
        {"{#frame \"frame.vimo\" \"tree\"} p /frame/",
         "div[{#row \"trees\"} id=\"page-tree\" /row/]({#row \"blob\"} p /row/ {#content})",
         "page.vimo:1:22: error: the frame frame.vimo has no row \"tree\""},
    };
    // A fresh directory for each case keeps a frame.vimo of an earlier one from being read.
    for (const Case& c : cases) {
        TempDir dir;
        CommandResult r = compileSource(dir, c.page, "1", c.frame);
        EXPECT_EQ(r.status, 1) << c.page << " / " << c.frame;
        // The message only has to occur somewhere in the error output, so further diagnostics do
        // not fail the case.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.page << " / " << c.frame << "\n" << r.err;
    }
}

}  // namespace
}  // namespace mk::test
