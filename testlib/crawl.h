// crawl.h: the link crawler (pages/test/link_crawl.mjs) run from a test,
// with its report read into rows.
#pragma once

#include <string>
#include <vector>

namespace mk::test {

// One address the crawler reached: as written in the page (an htmx address
// keeps its "hx:" mark), the status it answered after at most `hops`
// redirects, and the page that linked it.
struct CrawledLink {
    std::string path;
    std::string from;
    int status = 0;
    int hops = 0;
};

// Follows every link from `starts` on the server at `base` (with the
// session `cookie`, or "-" for none), at most `bound` addresses, leaving
// out those matching `skip`. A crawler that failed or stopped at its bound
// fails the calling test and gives what it reached.
std::vector<CrawledLink> crawlLinks(const std::string& base, const std::string& cookie, int bound,
                                    const std::string& skip, const std::vector<std::string>& starts);

}  // namespace mk::test
