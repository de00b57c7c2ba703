// Bounds read from the environment: the value when it reads and is in
// range, else the built-in one, with one warning that says what the
// variable takes and what holds instead (and none when it is unset).
#include "support/env_bound.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "testlib/testlib.h"

namespace mk {
namespace {

// What the process writes to its standard error while `run` runs.
template <class Run>
std::string stderrOf(Run&& run) {
    test::TempDir dir;
    const std::string file = dir.sub("err");
    std::fflush(stderr);
    const int saved = ::dup(2);
    FILE* out = std::fopen(file.c_str(), "w");
    ::dup2(::fileno(out), 2);
    run();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::fclose(out);
    return test::readFile(file);
}

TEST(EnvBound, ANumberInRangeOrTheBuiltInOneWithAWarning) {
    constexpr const char* kName = "MK_ENV_BOUND_TEST";
    struct Case {
        const char* value;  // nullptr: unset
        uint64_t got;
        bool warned;
    };
    const Case cases[] = {
        {nullptr, 10, false}, {"", 10, false},    {"1", 1, false},     {"86400", 86400, false},
        {"0", 10, true},      {"86401", 10, true}, {"12s", 10, true},  {"-3", 10, true},
        {" 5", 10, true},     {"99999999999999999999", 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value) ::setenv(kName, c.value, 1);
        else ::unsetenv(kName);
        uint64_t got = 0;
        const std::string err =
            stderrOf([&] { got = envNumber(kName, 10, 1, 86400, "SECONDS (1 to 86400)", "a run stops at 10 s"); });
        EXPECT_EQ(got, c.got);
        const std::string warning = "MK_ENV_BOUND_TEST is not SECONDS (1 to 86400): a run stops at 10 s";
        EXPECT_EQ(err.find(warning) != std::string::npos, c.warned) << err;
        if (!c.warned) {
            EXPECT_EQ(err, "");
        }
    }
    ::unsetenv(kName);
}

}  // namespace
}  // namespace mk
