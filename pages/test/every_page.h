// every_page.h: the pages a whole repository's one answer is checked on.
#pragma once

#include <string>
#include <vector>

namespace mk::test {

// Every page a visitor reads repository `repo` by, at its HEAD `head`, for
// a history with the files "a.txt" and "dir/b.txt": what one answer for a
// whole repository is checked on.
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

}  // namespace mk::test
