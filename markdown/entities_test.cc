#include "markdown/entities.h"

#include <gtest/gtest.h>

namespace mk {
namespace {

TEST(Entities, TableIsTheStandardListInByteOrder) {
    auto table = entityTable();
    ASSERT_EQ(table.size(), 2231u);
    size_t two = 0;
    for (size_t i = 0; i < table.size(); ++i) {
        const Entity& e = table[i];
        EXPECT_TRUE(e.name.starts_with("&")) << e.name;
        if (i > 0) {
            EXPECT_LT(table[i - 1].name, e.name) << i;
        }
        two += e.hasSecond;
        EXPECT_EQ(e.hasSecond, e.second != 0) << e.name;
    }
    EXPECT_EQ(two, 93u);
    // A legacy name without ";" sits right before the same name with it.
    EXPECT_EQ(table[2].name, "&AMP");
    EXPECT_EQ(table[3].name, "&AMP;");
    EXPECT_EQ(table[3].characters, "&");
}

TEST(Entities, TwoCodePointNamesAreNeverChosen) {
    // U+2242 U+0338 is "&NotEqualTilde;"; U+2242 alone has names of its own.
    const Entity* e = entityForCodepoint(0x2242);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->hasSecond);
    for (const Entity& t : entityTable()) {
        if (!t.hasSecond) continue;
        const Entity* chosen = entityForCodepoint(t.first);
        if (chosen) {
            EXPECT_FALSE(chosen->hasSecond) << t.name;
        }
    }
}

}  // namespace
}  // namespace mk
