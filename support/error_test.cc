// Where an error was made: the line that turned an Error into a Result,
// kept as TRY or `return r.error();` passes it up and named by
// catchOutOfMemory for its caller; and the answered() mark of a response
// already written.
#include <gtest/gtest.h>

#include <memory_resource>
#include <regex>
#include <string>

#include "support/error.h"
#include "support/memory.h"

namespace mk {
namespace {

// Each maker's error line is recorded next to it; the rest pass errors up.
Status madeInAStatus() { return Error::FileNotFound; }
constexpr uint32_t kStatusLine = __LINE__ - 1;
Result<int> madeInAResult() { return Error::InvalidURL; }
constexpr uint32_t kResultLine = __LINE__ - 1;
Error bareError() { return Error::StreamTooLong; }
Result<std::string> madeFromABareError() { return bareError(); }
constexpr uint32_t kBareLine = __LINE__ - 1;

Status triedOnce() {
    TRY(madeInAStatus());
    return {};
}
Result<std::string> triedTwice() {
    TRY(triedOnce());
    return std::string("never");
}
Result<int> triedAcrossTypes() {
    const int n = TRY(madeInAResult());
    return n + 1;
}
Status triedFromABareError() {
    TRY(madeFromABareError());
    return {};
}
// Handing on `.error()` passes the error with its origin, as TRY does.
Status handedOnByName() {
    Status s = madeInAStatus();
    if (!s) return s.error();
    return {};
}
Result<std::string> handedOnIntoAnotherType() {
    Result<int> n = madeInAResult();
    if (!n) return n.error();
    return std::string("never");
}
Status heldInAStatusThenHandedOn() {
    Status held;
    Result<int> n = madeInAResult();
    if (!n) held = n.error();
    if (!held) return held.error();
    return {};
}
// Kept as a bare Error on the way, it is made anew where it is returned.
Status keptAsABareError() {
    Status s = madeInAStatus();
    if (s) return {};
    const Error e = s.error();
    return e;
}
constexpr uint32_t kBareKeptLine = __LINE__ - 2;

bool isThisFile(const char* file) {
    return std::regex_search(file, std::regex("(^|/)support/error_test\\.cc$"));
}

TEST(ErrorOrigin, IsTheLineThatMadeTheErrorAndTryKeepsIt) {
    struct Case {
        const char* what;
        Failure failure;
        Error error;
        uint32_t line;
    } cases[] = {
        {"made", madeInAStatus().failure(), Error::FileNotFound, kStatusLine},
        {"through one TRY", triedOnce().failure(), Error::FileNotFound, kStatusLine},
        {"through two, into another type", triedTwice().failure(), Error::FileNotFound, kStatusLine},
        {"a value's TRY", triedAcrossTypes().failure(), Error::InvalidURL, kResultLine},
        {"a bare Error takes the line that wraps it", triedFromABareError().failure(), Error::StreamTooLong,
         kBareLine},
        {"handed on by name", handedOnByName().failure(), Error::FileNotFound, kStatusLine},
        {"handed on by name into another type", handedOnIntoAnotherType().failure(), Error::InvalidURL,
         kResultLine},
        {"held in a Status, then handed on", heldInAStatusThenHandedOn().failure(), Error::InvalidURL, kResultLine},
        {"kept as a bare Error", keptAsABareError().failure(), Error::FileNotFound, kBareKeptLine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.failure.error, c.error);
        EXPECT_EQ(c.failure.origin.line(), c.line);
        EXPECT_TRUE(isThisFile(c.failure.origin.file())) << c.failure.origin.file();
    }
    // A copy, a move and an assignment keep the origin too.
    Status first = triedOnce();
    Status copied = first;
    Status moved = std::move(first);
    Status assigned;
    assigned = copied;
    for (const Status* s : {&copied, &moved, &assigned}) EXPECT_EQ(s->failure().origin.line(), kStatusLine);
}

TEST(ErrorOrigin, AnswersAreMarkedAndNothingElseIs) {
    EXPECT_TRUE(isAnswered(Status(answered())));
    EXPECT_TRUE(isAnswered(Result<int>(Error::HttpNoOp)));
    EXPECT_FALSE(isAnswered(Status()));
    EXPECT_FALSE(isAnswered(Result<int>(3)));
    EXPECT_FALSE(isAnswered(Status(Error::OutOfMemory)));
    EXPECT_FALSE(isAnswered(Error::E_ECONNRESET));
}

// A resource with no memory at all: every allocation throws as an
// exhausted std::pmr resource does.
class NoMemory final : public std::pmr::memory_resource {
    void* do_allocate(size_t, size_t) override { throw std::bad_alloc(); }
    void do_deallocate(void*, size_t, size_t) override {}
    bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
};

TEST(CatchOutOfMemory, EndsTheUnwindingAsOutOfMemoryAtTheCallersLine) {
    NoMemory none;
    std::pmr::string text(&none);
    const Status exhausted = catchOutOfMemory([&] { text.append(100, 'x'); });
    const uint32_t exhaustedLine = __LINE__ - 1;
    ASSERT_FALSE(exhausted.ok());
    EXPECT_EQ(exhausted.error(), Error::OutOfMemory);
    EXPECT_EQ(exhausted.failure().origin.line(), exhaustedLine);
    EXPECT_TRUE(isThisFile(exhausted.failure().origin.file()));

    // A size no memory could hold: the container refuses before it asks.
    std::pmr::string any;
    const Status tooLong = catchOutOfMemory([&] { any.reserve(any.max_size() + 1); });
    ASSERT_FALSE(tooLong.ok());
    EXPECT_EQ(tooLong.error(), Error::OutOfMemory);

    // The body's own errors come back as they were made, with their lines.
    const Result<int> failed = catchOutOfMemory([]() -> Result<int> { return Error::InvalidURL; });
    const uint32_t failedLine = __LINE__ - 1;
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), Error::InvalidURL);
    EXPECT_EQ(failed.failure().origin.line(), failedLine);
}

TEST(CatchOutOfMemory, PassesValuesThrough) {
    const Result<int> plain = catchOutOfMemory([] { return 7; });
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(*plain, 7);
    const Result<std::string> wrapped = catchOutOfMemory([]() -> Result<std::string> { return std::string("kept"); });
    ASSERT_TRUE(wrapped.ok());
    EXPECT_EQ(*wrapped, "kept");
    int ran = 0;
    EXPECT_TRUE(catchOutOfMemory([&] { ++ran; }).ok());
    EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace mk
