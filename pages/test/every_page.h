// every_page.h: the pages a whole repository's one answer is checked on.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include "testlib/testlib.h"

namespace mk::test {

// The history everyPageOf reads, written into `w`: "a.txt" and "dir/b.txt"
// in a first commit, "a.txt" changed in a second. Its HEAD.
inline std::string writeEveryPageHistory(const FixtureRepo& w) {
    w.write("a.txt", "first\n");
    w.write("dir/b.txt", "in a folder\n");
    w.commit("first");
    w.write("a.txt", "first\nsecond\n");
    return w.commit("second");
}

// Every page a visitor reads repository `repo` by, at its HEAD `head`, for
// the history writeEveryPageHistory writes: what one answer for a whole
// repository is checked on.
inline std::vector<std::string> everyPageOf(const std::string& repo, const std::string& head) {
    const std::string at = "/" + repo;
    return {at + "/",
            at + "/heads/",
            at + "/tags/",
            at + "/log/",
            at + "/tree/-/",
            at + "/tree/-/a.txt",
            at + "/plain/-/a.txt",
            at + "/miller/-/",
            at + "/blame/-/a.txt",
            at + "/history/-/a.txt",
            at + "/commit/" + head,
            at + "/commit/" + head + ".json",
            at + "/commit/" + head + ".diff",
            at + "/commit/" + head + ".patch",
            at + "/commit/" + head + ".tar.gz"};
}

// everyPageOf, and the ref listing a git client reads the repository by.
inline std::vector<std::string> everyPageAndRefsOf(const std::string& repo, const std::string& head) {
    std::vector<std::string> pages = everyPageOf(repo, head);
    pages.push_back("/" + repo + ".git/info/refs?service=git-upload-pack");
    return pages;
}

// A page as two views of the same folder make it: the footer says when
// and how fast the page was made, and an age cell's key is counted to the
// millisecond of the request.
inline std::string comparablePage(const std::string& page) {
    static const std::regex age(R"re( data-int="-?[0-9]+")re");
    return std::regex_replace(page.substr(0, page.find("<footer")), age, " data-int=\"@\"");
}

}  // namespace mk::test
