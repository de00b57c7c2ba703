// front_list.h: what an operator sees of a repository at fault: the lines
// the log tells, and how the front page lists it.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "pages/test/owned_server.h"
#include "testlib/testlib.h"

namespace mk::test {

// The lines of `log` an operator is told, all but the debug level's.
inline size_t toldLines(const std::string& log) {
    size_t n = 0;
    for (const std::string& line : lines(log)) n += line.starts_with("debug") ? 0 : 1;
    return n;
}

// How the front page of `port` lists `repo`: "absent", "idle" (with the
// time since its last commit) or "no time".
inline std::string listed(uint16_t port, const std::string& repo) {
    const HttpReply r = httpGet(port, "/");
    EXPECT_EQ(r.status, 200) << r.head;
    for (const std::string& row : tableRows(r.body)) {
        if (row.find(">" + repo + "</a>") == std::string::npos) continue;
        return row.find("data-int=") != std::string::npos ? "idle" : "no time";
    }
    return "absent";
}

}  // namespace mk::test
