// The response block of the web post, fed directly as libcurl would feed it.
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/WebServicePost.h"

namespace {

// Feeds pieces to WriteMemoryCallback by hand and checks the MemoryChunk after each one, with no
// server or transfer involved. Every test makes its own chunk, but within a test the pieces build
// on each other, so their order matters. The checks rest on one layout: size counts the stored
// bytes, a zero byte follows them, and capacity counts that byte too. A return short of the
// piece's byte count is how a write callback makes libcurl abort the transfer.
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
        // The return must be the product in bytes, not the item count: 12 for the piece sent as
        // size 3 and count 4.
        EXPECT_EQ(WriteMemoryCallback(bytes.data(), piece.itemSize, items, &chunk), piece.bytes.size());
        expected += piece.bytes;
        ASSERT_EQ(chunk.size, expected.size());
        EXPECT_EQ(std::string(chunk.memory, chunk.size), expected);
        EXPECT_EQ(chunk.memory[chunk.size], '\0');
    }
}

TEST(WebResponseChunk, GrowsBlockToTwiceItsSizeOrToThePiece)
{
    struct Piece {
        size_t bytes;
        uint32_t capacityAfter;
    };
    // The block starts at one byte, the zero byte.
    const Piece pieces[] = {
        {1, 2},
        {1, 4},
        {1, 4},
        {1, 8},
        {11, 16},
        {1, 32},
        {100, 117},
        {0, 117},
        {1, 234},
    };
    MemoryChunk chunk;
    ASSERT_EQ(chunk.capacity, 1u);
    std::string expected;
    for (const Piece& piece : pieces) {
        SCOPED_TRACE("after " + std::to_string(expected.size()) + " bytes, a piece of " + std::to_string(piece.bytes));
        std::string bytes(piece.bytes, static_cast<char>('a' + expected.size() % 26));
        ASSERT_EQ(WriteMemoryCallback(bytes.data(), 1, bytes.size(), &chunk), bytes.size());
        expected += bytes;
        // Growth happens only when size + piece + 1 exceeds the capacity. At 15 bytes in 16, one
        // more needs 17 and doubling gives 32; at 16 bytes, 100 more need 117, which beats the
        // doubled 64.
        EXPECT_EQ(chunk.capacity, piece.capacityAfter);
        ASSERT_EQ(std::string(chunk.memory, chunk.size), expected);
        EXPECT_EQ(chunk.memory[chunk.size], '\0');
    }
}

TEST(WebResponseChunk, TakesPiecesUpToTheCapAndNoFurther)
{
    const uint32_t cap = PEXLOR_RELEASE_MAX_ANSWER_BYTES;
    struct Piece {
        size_t bytes;
        bool taken;
        uint32_t sizeAfter;
        uint32_t capacityAfter; // never beyond the cap and its zero byte
    };
    const Piece pieces[] = {
        {cap - 1, true, cap - 1, cap},
        {1, true, cap, cap + 1},
        {1, false, cap, cap + 1},
        {0, true, cap, cap + 1},
    };
    MemoryChunk chunk;
    std::string bytes(cap - 1, 'x'); // each piece is its first bytes
    for (const Piece& piece : pieces) {
        SCOPED_TRACE("after " + std::to_string(chunk.size) + " bytes, a piece of " + std::to_string(piece.bytes));
        // An empty piece returns 0 even when taken, so the size and capacity checks below matter
        // as well.
        EXPECT_EQ(WriteMemoryCallback(bytes.data(), 1, piece.bytes, &chunk), piece.taken ? piece.bytes : 0u);
        EXPECT_EQ(chunk.size, piece.sizeAfter);
        // Plain doubling from cap would give twice the cap; the block must stop at cap + 1.
        EXPECT_EQ(chunk.capacity, piece.capacityAfter);
        EXPECT_EQ(chunk.memory[chunk.size], '\0');
    }
}

TEST(WebResponseChunk, RefusesPieceThatWouldOverflowItsSize)
{
    MemoryChunk chunk;
    char* const block = chunk.memory;
    // Four more bytes just fit in 32 bits, but the zero byte after them would wrap the sum to 0.
    const uint32_t nearlyFull = std::numeric_limits<uint32_t>::max() - 4;
    chunk.size = nearlyFull; // only the count is faked; the callback must stop before touching memory
    char piece[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(WriteMemoryCallback(piece, 1, sizeof piece, &chunk), 0u);
    EXPECT_EQ(chunk.memory, block);
    EXPECT_EQ(chunk.size, nearlyFull);
    chunk.size = 0;
}

} // namespace
