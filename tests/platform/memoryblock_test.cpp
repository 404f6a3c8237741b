/*
 * Checks that a new block of a given size starts with zero bytes, keeps its content when shrunk,
 * reads 0 past the end, and zero-fills when grown.
 */
#include <gtest/gtest.h>

#include "platform/memoryblock.h"

TEST(MemoryBlock, NewBlockHoldsZeroBytesAndCutsToLength) {
    platform::MemoryBlock b(40);
    ASSERT_EQ(b.size(), 40u);
    for (std::size_t i = 0; i < b.size(); ++i)
        EXPECT_EQ(b[i], 0) << i;
    b[3] = 0x0A;
    b.resize(8);
    EXPECT_EQ(b.size(), 8u);
    EXPECT_EQ(b[3], 0x0A);
    EXPECT_EQ(b.byteAt(8), 0) << "reads past the end give 0";
    b.resize(10);
    EXPECT_EQ(b[9], 0) << "grown bytes are zero";
}
