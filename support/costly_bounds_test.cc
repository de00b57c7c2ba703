// The bounds on costly work as options: what each value reads as, which
// are refused and with what fault, the places a pool of workers gets, and
// the start-up line that tells them.
#include "support/costly_bounds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fd.h"
#include "support/options.h"

namespace mk {
namespace {

// Values go in as plain text, so a malformed one gets as far as readCostlyBounds and is refused
// there.
OptionMap optionsWith(const std::vector<std::pair<const char*, const char*>>& given) {
    OptionMap o;
    registerServerOptions(o);
    for (const auto& [name, value] : given) o.set(name, value);
    return o;
}

// With no option given, readNumber hands back its fallback, which comes from defaults(). The
// places and share expected here therefore hold only while MK_COSTLY_PLACES and MK_COSTLY_SHARE
// are unset: started with MK_COSTLY_SHARE=3, the process would read a share of 3.
TEST(CostlyBounds, TheDefaultsWithoutOptions) {
    const Result<CostlyBounds> read = readCostlyBounds(optionsWith({}));
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->places, 0u);
    EXPECT_EQ(read->share, 2u);
    EXPECT_EQ(read->pageWait, std::chrono::seconds(60));
    EXPECT_EQ(read->transferWait, std::chrono::seconds(300));
    EXPECT_EQ(read->clientWaiting, 256u);
    EXPECT_EQ(read->waitingBytes, size_t(64) << 20);
}

// Each row sets one option, mostly at a limit or one past it. Two kinds of refusal are told apart:
// digits that parse but lie outside the range give ERANGE, as 4097 does against 4096, while text
// that does not parse keeps the parser's own error. In these rows a leading '-' or space comes
// back as InvalidCharacter, and a letter or too many digits as Overflow.
TEST(CostlyBounds, EachOptionReadOrRefusedWithItsFault) {
    struct Case {
        const char* option;
        const char* value;
        uint64_t read;       // when accepted
        const char* error;  // nullptr: accepted
        const char* fault;
    } cases[] = {
        {"costly-places", "0", 0, nullptr, ""},
        {"costly-places", "3", 3, nullptr, ""},
        {"costly-places", "4096", 4096, nullptr, ""},
        {"costly-places", "4097", 0, "ERANGE", "\"4097\" is not a count from 0 to 4096"},
        {"costly-places", "-1", 0, "InvalidCharacter", "\"-1\" is not a count from 0 to 4096"},
        {"costly-places", "half", 0, "Overflow", "\"half\" is not a count from 0 to 4096"},
        {"costly-share", "1", 1, nullptr, ""},
        {"costly-share", "0", 0, "ERANGE", "\"0\" is not a count from 1 to 4096"},
        {"costly-share", " 2", 0, "InvalidCharacter", "\" 2\" is not a count from 1 to 4096"},
        {"costly-page-wait", "0", 0, nullptr, ""},
        {"costly-page-wait", "86400", 86400, nullptr, ""},
        {"costly-page-wait", "86401", 0, "ERANGE", "\"86401\" is not a number of seconds from 0 to 86400"},
        {"costly-page-wait", "60s", 0, "Overflow", "\"60s\" is not a number of seconds from 0 to 86400"},
        {"costly-transfer-wait", "600", 600, nullptr, ""},
        {"costly-transfer-wait", "99999999999999999999", 0, "Overflow",
         "\"99999999999999999999\" is not a number of seconds from 0 to 86400"},
        {"costly-client-waiting", "0", 0, nullptr, ""},
        {"costly-client-waiting", "65536", 65536, nullptr, ""},
        {"costly-client-waiting", "65537", 0, "ERANGE", "\"65537\" is not a count from 0 to 65536"},
        {"costly-waiting-bytes", "1048576", 1048576, nullptr, ""},
        {"costly-waiting-bytes", "1048575", 0, "ERANGE",
         "\"1048575\" is not a number of bytes from 1048576 to 68719476736"},
        {"costly-waiting-bytes", "64M", 0, "Overflow",
         "\"64M\" is not a number of bytes from 1048576 to 68719476736"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.value);
        // Fresh for each row, since readNumber writes them only when it refuses a value; kept
        // across rows, they could show an earlier row's fault.
        std::string option, fault;
        const Result<CostlyBounds> read = readCostlyBounds(optionsWith({{c.option, c.value}}), &option, &fault);
        if (c.error != nullptr) {
            ASSERT_FALSE(read.ok());
            EXPECT_EQ(errorName(read.error()), c.error);
            EXPECT_EQ(option, c.option);
            EXPECT_EQ(fault, c.fault);
            continue;
        }
        ASSERT_TRUE(read.ok()) << fault;
        const std::string name = c.option;
        // Picks the field the row's option fills. The last branch takes whatever name is left, so
        // a row for a new option needs a branch of its own or it is compared with clientWaiting.
        const uint64_t got = name == "costly-places"          ? read->places
                             : name == "costly-share"         ? read->share
                             : name == "costly-page-wait"     ? static_cast<uint64_t>(read->pageWait.count())
                             : name == "costly-transfer-wait" ? static_cast<uint64_t>(read->transferWait.count())
                             : name == "costly-waiting-bytes" ? read->waitingBytes
                                                              : read->clientWaiting;
        EXPECT_EQ(got, c.read);
    }
}

// The options' variables are read as every option's are, and the first
// bad one of several is the one told.
TEST(CostlyBounds, FromTheEnvironmentAndTheFirstFaultTold) {
    OptionMap o;
    registerServerOptions(o);
    // The list ends with a null pointer, which marks where the variables stop. These are the
    // options' own variables, without the "MK_" prefix of the suite's.
    const char* env[] = {"COSTLY_SHARE=5", "COSTLY_TRANSFER_WAIT=30", nullptr};
    ASSERT_TRUE(o.environmentPass(env).ok());
    // Called without `option` and `fault`, which may be null: readNumber checks each before
    // writing to it.
    const Result<CostlyBounds> read = readCostlyBounds(o);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->share, 5u);
    EXPECT_EQ(read->transferWait, std::chrono::seconds(30));

    // Both values are bad. The share is read before the page wait and TRY returns at the first
    // error, so the order of the reads in readCostlyBounds decides which option is named.
    std::string option, fault;
    EXPECT_FALSE(readCostlyBounds(optionsWith({{"costly-share", "x"}, {"costly-page-wait", "y"}}), &option, &fault)
                     .ok());
    EXPECT_EQ(option, "costly-share");
}

TEST(CostlyBounds, ThePlacesAndThreadsOfAPoolOfWorkers) {
    // A copy, not a reference: costlyBounds() refers to the one object that setCostlyBounds
    // overwrites, so a reference would put back the changed values. The bounds are shared by the
    // whole process, and the restore also runs when a failed assertion leaves the test early.
    const CostlyBounds before = costlyBounds();
    const ScopeExit restore([before] { setCostlyBounds(before); });
    struct Case {
        size_t given;
        size_t workers;
        size_t places;
        size_t threads;
    } cases[] = {
        // Half the workers and two at least, never more than the workers;
        // a thread a place beside the workers unless there is one worker.
        {0, 0, 0, 0}, {0, 1, 1, 0}, {0, 2, 2, 2}, {0, 3, 2, 2}, {0, 4, 2, 2}, {0, 8, 4, 4}, {0, 9, 4, 4},
        // A count given, within the same walls.
        {3, 8, 3, 3}, {8, 8, 8, 8}, {100, 8, 8, 8}, {5, 1, 1, 0}, {5, 2, 2, 2}, {1, 2, 1, 1}, {1, 64, 1, 1},
        {3, 0, 0, 0},
    };
    // Worked from the rows: 9 workers give 9 / 2 = 4 places; 3 workers give 1, raised to 2; 1
    // worker gives 2 after the raise, clamped to 1, and no added thread. With 0 workers the count
    // is 0 before any clamp, even when 3 places are given, because a clamp from 1 to 0 has no
    // meaning.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.given << " given, " << c.workers << " workers");
        CostlyBounds b;
        b.places = c.given;
        setCostlyBounds(b);
        EXPECT_EQ(costlyPlacesFor(c.workers), c.places);
        EXPECT_EQ(costlyThreadsFor(c.workers), c.threads);
    }
}

TEST(CostlyBounds, TheStartUpLineNamesWorkersPlacesShareAndWaits) {
    const CostlyBounds before = costlyBounds();
    const ScopeExit restore([before] { setCostlyBounds(before); });
    // Set outright rather than left as found, so that the expected line does not depend on the
    // suite's variables in the environment.
    setCostlyBounds(CostlyBounds{});
    // 8 workers give 8 / 2 = 4 places and as many threads. 67108864 bytes divide evenly by
    // 1048576, so the line says 64 MiB. Nothing is "asked for", since places is 0.
    EXPECT_EQ(costlyBoundsLine(8),
              "costly work: 4 places, with 4 threads added to the pool's 8 workers, a repository's and a client's share 2; a page "
              "waits for a place at most 60 s, a git transfer's first step 300 s, and at most 256 requests of one client "
              "wait, holding at most 64 MiB in all");
    // Values chosen to reach the other wordings: 9 places cut to 1 add the "asked for" note, one
    // worker has no added threads, counts of 1 take the singular, and 1500000 is no whole number
    // of MiB, so it is told in bytes.
    setCostlyBounds(CostlyBounds{.places = 9, .share = 1, .pageWait = std::chrono::seconds(0),
                                 .transferWait = std::chrono::seconds(1), .clientWaiting = 1,
                                 .waitingBytes = 1500000});
    EXPECT_EQ(costlyBoundsLine(1),
              "costly work: 1 place on the one worker (9 asked for), a repository's and a client's share 1; a page "
              "waits for a place at most 0 s, a git transfer's first step 1 s, and at most 1 request of one client wait, "
              "holding at most 1500000 bytes in all");
}

}  // namespace
}  // namespace mk
