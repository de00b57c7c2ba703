// Bounds read from the environment: the value when it reads and is in
// range, else the built-in one, with one warning that says what the
// variable takes and what holds instead (and none when it is unset).
#include "support/env_bound.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace mk {
namespace {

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
        testing::internal::CaptureStderr();
        const uint64_t got = envNumber(kName, 10, 1, 86400, "SECONDS (1 to 86400)", "a run stops at 10 s");
        const std::string err = testing::internal::GetCapturedStderr();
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
