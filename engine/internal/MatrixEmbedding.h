// Matrix embedding with binary Hamming codes, the building block of hiding with few changes: a
// block of n = 2^k - 1 carrying low bits holds k hidden bits as its syndrome, the XOR of the
// (1-based) positions of its bits that are 1, and changing at most one of the n bits gives the
// syndrome any value. A small file in a large picture takes long blocks and changes few samples
// per hidden bit (on average 1 - 2^-k changes for k bits); a full load takes k = 1, which is
// plain replacement of the low bit. The bits are given one a byte (0 or 1) in the order the
// samples are visited.
#pragma once

#include "EmbeddingCode.h"

#include <cstdint>

namespace quarvel::stealth {

// The longest blocks used: 2^16 - 1 samples for 16 bits. Longer ones save almost nothing.
inline constexpr unsigned kMaxCodeBits = 16;

constexpr std::uint64_t BlockBits(unsigned k) { return (std::uint64_t{1} << k) - 1; }

// The carrying bits that `messageBits` hidden bits take with blocks of k bits (the last block
// holds the rest of the message, padded).
constexpr std::uint64_t CoverBitsFor(std::uint64_t messageBits, unsigned k) {
  return (messageBits + k - 1) / k * BlockBits(k);
}

// The code for a load: the largest k (at most kMaxCodeBits) whose blocks carry `messageBits`
// within `coverBits`; 0 when not even one bit a sample fits.
unsigned CodeForLoad(std::uint64_t messageBits, std::uint64_t coverBits);

// The syndrome of the n = 2^k - 1 bits at `bits`.
unsigned BlockSyndrome(const std::uint8_t* bits, unsigned k);

// Hides `messageBits` bits of `message` (most significant bit of each byte first) in the bits
// [0, CoverBitsFor(messageBits, k)), given one a byte (0 or 1) in the order the samples are
// visited; the last block holds the rest of the message, padded with 0. At most one bit a block
// changes; returns how many did.
std::uint64_t EmbedBits(std::uint8_t* bits, const std::uint8_t* message, std::uint64_t messageBits, unsigned k);
// Reads them back into `message`, which holds (messageBits + 7) / 8 bytes; bits beyond
// messageBits in its last byte are 0.
void ExtractBits(const std::uint8_t* bits, std::uint8_t* message, std::uint64_t messageBits, unsigned k);

// The keyed mode's code: the parameter is k, a segment is a block.
class THammingCode final : public TEmbeddingCode {
public:
  unsigned ParameterFor(std::uint64_t messageBits, std::uint64_t coverValues) const override {
    return CodeForLoad(messageBits, coverValues);
  }
  std::uint64_t CoverValuesFor(std::uint64_t messageBits, unsigned k) const override {
    return CoverBitsFor(messageBits, k);
  }
  TCodeSegment Segment(unsigned k) const override { return {BlockBits(k), k}; }
  // The directions and costs do not matter to it: every change in a block is forced.
  void Embed(const TCodeValues& values, const std::uint8_t* message, std::uint64_t messageBits,
             unsigned k) const override {
    EmbedBits(values.Bits, message, messageBits, k);
  }
  void Extract(const std::uint8_t* bits, std::uint8_t* message, std::uint64_t messageBits, unsigned k) const override {
    ExtractBits(bits, message, messageBits, k);
  }
};

} // namespace quarvel::stealth
