/*
 * Runs the link crawler under node and turns its printed report into rows. Failed checks are
 * recorded without stopping, so the rows read so far still reach the caller.
 */
#include "testlib/crawl.h"

#include <gtest/gtest.h>

#include <sstream>

#include "testlib/testlib.h"

namespace mk::test {

std::vector<CrawledLink> crawlLinks(const std::string& base, const std::string& cookie, int bound,
                                    const std::string& skip, const std::vector<std::string>& starts) {
    std::vector<std::string> argv = {"node", std::string(MK_SOURCE_DIR) + "/pages/test/link_crawl.mjs", base, cookie,
                                     std::to_string(bound), skip};
    // The starts come last because their number varies.
    argv.insert(argv.end(), starts.begin(), starts.end());
    const CommandResult run = runCommand(argv, MK_SOURCE_DIR, {}, false);
    EXPECT_EQ(run.status, 0) << run.err;
    // The line feeds on both sides match a whole line, not a word inside an address.
    EXPECT_NE(run.out.find("\ndone\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("\nlimit\n"), std::string::npos) << "the crawl reached its bound before the end";
    std::vector<CrawledLink> links;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string kind;
        CrawledLink link;
        // Fields are split at blanks, in this order; rows of another kind are dropped.
        words >> kind >> link.status >> link.hops >> link.path >> link.from;
        if (kind == "link") links.push_back(std::move(link));
    }
    return links;
}

}  // namespace mk::test
