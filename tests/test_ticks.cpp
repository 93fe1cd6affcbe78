// Tick-count arithmetic across the wrap of the 32-bit counter.
#include <gtest/gtest.h>

#include "engine/ticks.h"

namespace {

TEST(Ticks, ComparedByTheirDifferenceAcrossTheWrap)
{
    struct Case {
        uint32_t a, b;
        bool aBeforeB;
    } cases[] = {
        {10, 20, true},
        {20, 10, false},
        {0xFFFFFFF0u, 0x00000010u, true},    // just before the wrap comes before just after it
        {0x00000010u, 0xFFFFFFF0u, false},
        {0x7FFFFFF0u, 0x80000010u, true},
        {5, 5, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zem::tickBefore(c.a, c.b), c.aBeforeB) << std::hex << c.a << " " << c.b;
}

TEST(Ticks, MomentsWrapAndAreNeverZero)
{
    EXPECT_EQ(zem::tickAfter(0xFFFFFFF0u, 0x20), 0x10u);
    EXPECT_EQ(zem::tickAfter(0xFFFFFFF0u, 0x10), 1u) << "0 means no moment";
    EXPECT_TRUE(zem::tickBefore(0xFFFFFFF5u, zem::tickAfter(0xFFFFFFF0u, 25000)))
        << "a deadline past the wrap still lies ahead";
}

} // namespace
