/*
 * Runs the option store's passes over small literal environments and argument lists and checks
 * what the getters then return. Env and Args turn lists of strings into the pointer arrays the
 * passes take, and fresh gives each scenario its own registered map, so no value carries over from
 * one to the next.
 */
#include "support/options.h"

#include <gtest/gtest.h>

namespace mk {
namespace {

struct Env {
    std::vector<std::string> entries;
    // Points into `entries`, which must therefore be complete before the first c_str() and
    // unchanged afterwards.
    std::vector<const char*> ptrs;
    explicit Env(std::initializer_list<std::string> e) : entries(e) {
        for (auto& s : entries) ptrs.push_back(s.c_str());
        // findEnv stops at this null; without it the scan would run past the array.
        ptrs.push_back(nullptr);
    }
    const char* const* get() const { return ptrs.data(); }
};

struct Args {
    std::vector<std::string> items;
    std::vector<const char*> ptrs;
    explicit Args(std::initializer_list<std::string> a) : items(a) {
        // Stands in the place of argv[0], which commandLinePass skips. It goes in before any
        // pointer is taken, since insert moves the strings.
        items.insert(items.begin(), "morvane.kevra");
        for (auto& s : items) ptrs.push_back(s.c_str());
    }
    int argc() const { return static_cast<int>(ptrs.size()); }
    const char* const* argv() const { return ptrs.data(); }
};

OptionMap fresh() {
    OptionMap o;
    registerServerOptions(o);
    return o;
}

TEST(Options, EnvironmentNames) {
    EXPECT_EQ(envName("otel-exporter-otlp-traces-endpoint"), "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT");
    EXPECT_EQ(envName("port"), "PORT");
    EXPECT_EQ(envName("mirrors-disable-pull-poll"), "MIRRORS_DISABLE_PULL_POLL");
}

TEST(Options, CommandLineWinsAndEmptyMeansNotGiven) {
    OptionMap o = fresh();
    Env env({"PORT=9000", "DOMAIN=", "SERVER_TITLE=from env"});
    ASSERT_TRUE(o.environmentPass(env.get()).ok());
    EXPECT_EQ(o.getOption("port"), "9000");
    EXPECT_FALSE(o.getOption("domain").has_value());

    // Four pairs: the second title overwrites the first, and the last pair gives "--port" as the
    // domain's value.
    Args args({"--port", "7000", "--server-title", "A", "--server-title", "B", "--domain", "--port"});
    std::string bad;
    auto r = o.commandLinePass(args.argc(), args.argv(), &bad);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, OptionMap::ArgOutcome::Ok);
    EXPECT_EQ(o.getOption("port"), "7000");
    EXPECT_EQ(o.getOption("server-title"), "B");
    EXPECT_EQ(o.getOption("domain"), "--port");  // a value is taken verbatim

    // An empty value on the command line cancels the environment's.
    OptionMap p = fresh();
    ASSERT_TRUE(p.environmentPass(env.get()).ok());
    Args empty({"--port", ""});
    ASSERT_TRUE(p.commandLinePass(empty.argc(), empty.argv(), &bad).ok());
    EXPECT_FALSE(p.getOption("port").has_value());
}

TEST(Options, MirrorListFromNumberedVariablesThenArguments) {
    {
        OptionMap o = fresh();
        // Reading stops at the missing MIRROR_2, so "c" is not reached, and MIRROR without a
        // number is not looked up.
        Env env({"MIRROR_1=a", "MIRROR_3=c", "MIRROR=x"});
        ASSERT_TRUE(o.environmentPass(env.get()).ok());
        Args args({"--mirror", "b"});
        ASSERT_TRUE(o.commandLinePass(args.argc(), args.argv(), nullptr).ok());
        EXPECT_EQ(o.list("mirror"), (std::vector<std::string>{"a", "b"}));
    }
    {
        OptionMap o = fresh();
        // The order follows the numbers, not the entries, and an empty list value is kept, unlike
        // an empty single one.
        Env env({"MIRROR_2=b", "MIRROR_1="});
        ASSERT_TRUE(o.environmentPass(env.get()).ok());
        EXPECT_EQ(o.list("mirror"), (std::vector<std::string>{"", "b"}));
    }
    {
        OptionMap o = fresh();
        Env env({"MIRROR_2=b"});
        ASSERT_TRUE(o.environmentPass(env.get()).ok());
        EXPECT_TRUE(o.list("mirror").empty());
    }
}

// A name is looked up before its value is sought: "--port=7000" is unrecognized as a whole
// although nothing follows it, while a lone "--port" is known and then lacks its value.
TEST(Options, BadCommandLines) {
    struct {
        std::initializer_list<std::string> args;
        const char* error;        // or nullptr for "unrecognized"
        const char* unrecognized;
    } cases[] = {
        {{"port", "7000"}, "BadFlag", nullptr},
        {{"-"}, "BadFlag", nullptr},
        {{"--port=7000"}, nullptr, "--port=7000"},
        {{"--prot", "1"}, nullptr, "--prot"},
        {{"--"}, nullptr, "--"},
        {{"--PORT", "1"}, nullptr, "--PORT"},
        {{"--port"}, "MissingValue", nullptr},
    };
    for (const auto& c : cases) {
        OptionMap o = fresh();
        Args args(c.args);
        std::string bad;
        auto r = o.commandLinePass(args.argc(), args.argv(), &bad);
        if (c.error != nullptr) {
            // items[0] is the program's name, so items[1] is the first argument of the case.
            ASSERT_FALSE(r.ok()) << args.items[1];
            EXPECT_EQ(errorName(r.error()), c.error);
        } else {
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(*r, OptionMap::ArgOutcome::Unrecognized);
            EXPECT_EQ(bad, c.unrecognized);
        }
    }
}

TEST(Options, BooleanSpellings) {
    for (const char* t : {"true", "1", "01", "001"}) EXPECT_TRUE(optionTextIsTrue(t)) << t;
    for (const char* f : {"", "0", "00", "TRUE", "True", "yes", "2", "10", "11", "false", "on", "+1"})
        EXPECT_FALSE(optionTextIsTrue(f)) << f;

    OptionMap o = fresh();
    Args args({"--ci", "01", "--server-description", "x"});
    ASSERT_TRUE(o.commandLinePass(args.argc(), args.argv(), nullptr).ok());
    EXPECT_TRUE(o.getOptionBool("ci"));
    EXPECT_FALSE(o.getOptionBool("mirrors-disable-clone"));
    // An unregistered name reads as absent and hence false, just like the registered but unset one
    // above.
    EXPECT_FALSE(o.getOptionBool("no-such-option"));
}

}  // namespace
}  // namespace mk
