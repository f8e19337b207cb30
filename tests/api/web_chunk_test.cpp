// The response block of the web post, fed directly as libcurl would feed it.
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/WebServicePost.h"

namespace {

TEST(WebResponseChunk, StartsAsOneByteBlockWithNothingInIt)
{
    MemoryChunk chunk;
    ASSERT_NE(chunk.memory, nullptr);
    EXPECT_EQ(chunk.size, 0u);
    EXPECT_EQ(chunk.memory[0], '\0');
}

TEST(WebResponseChunk, AppendsPiecesInOrderWithZeroByteAfter)
{
    struct Piece {
        std::string bytes;
        size_t itemSize;
    };
    const std::vector<Piece> pieces = {
        {"<answer>", 1},
        {"", 1},
        {std::string("a\0b", 3), 1},
        {"twelve-bytes", 3}, // 3 items of 4 bytes
        {std::string(70000, 'z'), 1},
        {"</answer>", 1},
    };
    MemoryChunk chunk;
    std::string expected;
    for (const Piece& piece : pieces) {
        std::string bytes = piece.bytes;
        const size_t items = piece.bytes.size() / piece.itemSize;
        EXPECT_EQ(WriteMemoryCallback(bytes.data(), piece.itemSize, items, &chunk), piece.bytes.size());
        expected += piece.bytes;
        ASSERT_EQ(chunk.size, expected.size());
        EXPECT_EQ(std::string(chunk.memory, chunk.size), expected);
        EXPECT_EQ(chunk.memory[chunk.size], '\0');
    }
}

TEST(WebResponseChunk, RefusesPieceThatWouldOverflowItsSize)
{
    MemoryChunk chunk;
    char* const block = chunk.memory;
    const uint32_t nearlyFull = std::numeric_limits<uint32_t>::max() - 4;
    chunk.size = nearlyFull; // only the count is faked; the callback must stop before touching memory
    char piece[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(WriteMemoryCallback(piece, 1, sizeof piece, &chunk), 0u);
    EXPECT_EQ(chunk.memory, block);
    EXPECT_EQ(chunk.size, nearlyFull);
    chunk.size = 0;
}

} // namespace
