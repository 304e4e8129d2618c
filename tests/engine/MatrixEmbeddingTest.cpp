#include "MatrixEmbedding.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quarvel::test {
namespace {

using namespace stealth;

std::vector<std::uint8_t> RandomBits(std::size_t count, std::uint32_t seed) {
  std::vector<std::uint8_t> bits = RandomBytes(count, seed);
  for (std::uint8_t& bit : bits)
    bit &= 1u;
  return bits;
}

// A block of three bits, worked by hand: positions 1 and 3 are set, so the syndrome is 1 ^ 3 =
// 2; to say 1 instead, the bit at position 2 ^ 1 = 3 changes.
TEST(MatrixEmbeddingTest, ChangesTheOneBitAtTheDifferenceOfSyndromes) {
  std::vector<std::uint8_t> bits{1, 0, 1};
  EXPECT_EQ(BlockSyndrome(bits.data(), 2), 2u);
  const std::uint8_t message[] = {0x40}; // the bits 0, 1
  EXPECT_EQ(EmbedBits(bits.data(), message, 2, 2), 1u);
  EXPECT_EQ(bits, (std::vector<std::uint8_t>{1, 0, 0}));
  EXPECT_EQ(BlockSyndrome(bits.data(), 2), 1u);
  // A block that already says the message stays as it is.
  EXPECT_EQ(EmbedBits(bits.data(), message, 2, 2), 0u);
}

// Every code and message length, also those that leave the last block part-filled: the message
// comes back, no block changes more than one bit, the count is true, and bits behind the blocks
// stay as they were.
TEST(MatrixEmbeddingTest, HiddenBitsComeBackWithAtMostOneChangeABlock) {
  for (unsigned k = 1; k <= 10; ++k) {
    for (const std::uint64_t messageBits :
         {std::uint64_t{1}, std::uint64_t{7}, std::uint64_t{64}, std::uint64_t{1001}}) {
      SCOPED_TRACE("k " + std::to_string(k) + ", " + std::to_string(messageBits) + " bits");
      const std::vector<std::uint8_t> message = RandomBytes(static_cast<std::size_t>((messageBits + 7) / 8), k);
      const std::uint64_t cover = CoverBitsFor(messageBits, k);
      const std::vector<std::uint8_t> before = RandomBits(static_cast<std::size_t>(cover) + 100, 7 * k);
      std::vector<std::uint8_t> bits = before;
      const std::uint64_t changes = EmbedBits(bits.data(), message.data(), messageBits, k);

      std::vector<std::uint8_t> back(message.size());
      ExtractBits(bits.data(), back.data(), messageBits, k);
      std::vector<std::uint8_t> expected = message;
      if (messageBits % 8 != 0)
        expected.back() &= static_cast<std::uint8_t>(0xFF00u >> (messageBits % 8));
      EXPECT_EQ(back, expected);

      std::uint64_t changed = 0;
      for (std::uint64_t block = 0; block < cover / BlockBits(k); ++block) {
        unsigned inBlock = 0;
        for (std::uint64_t i = block * BlockBits(k); i < (block + 1) * BlockBits(k); ++i)
          inBlock += bits[i] != before[i];
        EXPECT_LE(inBlock, 1u) << "block " << block;
        changed += inBlock;
      }
      EXPECT_EQ(changes, changed);
      EXPECT_TRUE(std::equal(bits.begin() + static_cast<std::ptrdiff_t>(cover), bits.end(),
                             before.begin() + static_cast<std::ptrdiff_t>(cover)));
    }
  }
}

// The keyed framing cuts a walk between segments, every 8 of them, and hands the code one piece
// at a time: pieces give the bits one call over the whole walk gives, and read back the message.
TEST(MatrixEmbeddingTest, SegmentsCarryOnTheirOwn) {
  const THammingCode hamming;
  const TEmbeddingCode& code = hamming;
  for (const unsigned k : {1u, 2u, 5u, 9u}) {
    for (const std::uint64_t messageBits : {std::uint64_t{8}, std::uint64_t{1000}, std::uint64_t{40000}}) {
      SCOPED_TRACE("k " + std::to_string(k) + ", " + std::to_string(messageBits) + " bits");
      const std::vector<std::uint8_t> message = RandomBytes(static_cast<std::size_t>((messageBits + 7) / 8), k + 1);
      const std::uint64_t count = code.CoverValuesFor(messageBits, k);
      const TCodeSegment segment = code.Segment(k);
      ASSERT_EQ(count % segment.Values, 0u);
      const std::vector<std::uint8_t> cover = RandomBits(static_cast<std::size_t>(count), 3 * k);
      std::vector<std::uint8_t> whole = cover, pieces = cover, directions(cover.size(), 1);
      code.Embed({whole.data(), directions.data(), nullptr, count}, message.data(), messageBits, k);

      const std::uint64_t pieceValues = 8 * segment.Values, pieceBits = 8 * segment.Bits;
      std::vector<std::uint8_t> back(message.size());
      for (std::uint64_t first = 0, bit = 0; first < count; first += pieceValues, bit += pieceBits) {
        const std::uint64_t values = std::min(pieceValues, count - first);
        const std::uint64_t bits = std::min(pieceBits, messageBits - bit);
        code.Embed({pieces.data() + first, directions.data() + first, nullptr, values}, message.data() + bit / 8, bits,
                   k);
        code.Extract(pieces.data() + first, back.data() + bit / 8, bits, k);
      }
      EXPECT_EQ(pieces, whole);
      EXPECT_EQ(back, message);
    }
  }
}

TEST(MatrixEmbeddingTest, TheCodeIsTheLongestThatFits) {
  struct TCase {
    std::uint64_t MessageBits, CoverBits;
    unsigned Code;
  };
  const TCase cases[] = {
      {800, 800, 1},           // a full load: one bit a sample
      {800, 799, 0},           // more than a bit a sample: nothing fits
      {800, 1199, 1},          // 400 blocks of 3 need 1200
      {800, 1200, 2},          //
      {3, 7, 3},               // one block of 7 for 3 bits
      {1, 65535, 16},          // the longest blocks
      {1, 1u << 30, 16},       // and no longer
      {0, 0, kMaxCodeBits},    // nothing to hide fits anywhere
      {2400, 2400 * 7 / 3, 3}, // 800 blocks of 7
  };
  for (const TCase& c : cases)
    EXPECT_EQ(CodeForLoad(c.MessageBits, c.CoverBits), c.Code) << c.MessageBits << " in " << c.CoverBits;
}

} // namespace
} // namespace quarvel::test
