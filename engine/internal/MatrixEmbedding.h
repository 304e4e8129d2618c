// Matrix embedding with binary Hamming codes, the building block of hiding with few changes: a
// block of n = 2^k - 1 carrying low bits holds k hidden bits as its syndrome, the XOR of the
// (1-based) positions of its bits that are 1, and changing at most one of the n bits gives the
// syndrome any value. A small file in a large picture takes long blocks and changes few samples
// per hidden bit (on average 1 - 2^-k changes for k bits); a full load takes k = 1, which is
// plain replacement of the low bit. The bits are given one a byte (0 or 1) in the order the
// samples are visited.
#pragma once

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

// The next k bits of the message from bit `from` on, first bit highest; bits beyond the
// message are 0.
inline unsigned MessageChunk(const std::uint8_t* message, std::uint64_t messageBits, std::uint64_t from, unsigned k) {
  unsigned chunk = 0;
  for (unsigned j = 0; j < k; ++j) {
    const std::uint64_t i = from + j;
    chunk = chunk << 1 | (i < messageBits ? (message[i / 8] >> (7 - i % 8)) & 1u : 0u);
  }
  return chunk;
}

// Hides `messageBits` bits of `message` (most significant bit of each byte first) in cover bits
// [0, CoverBitsFor(messageBits, k)) that are read and changed where they lie: lowBit(i) is cover
// bit i, change(i) flips it. At most one bit a block changes. Returns how many did.
template <class LowBit, class Change>
std::uint64_t EmbedAt(const std::uint8_t* message, std::uint64_t messageBits, unsigned k, const LowBit& lowBit,
                      const Change& change) {
  const std::uint64_t n = BlockBits(k);
  std::uint64_t changes = 0;
  for (std::uint64_t from = 0, block = 0; from < messageBits; from += k, block += n) {
    unsigned syndrome = 0;
    for (std::uint64_t i = 0; i < n; ++i)
      if (lowBit(block + i) != 0)
        syndrome ^= static_cast<unsigned>(i + 1);
    // The one bit whose position is the difference between what the block says and what it
    // should say.
    const unsigned difference = syndrome ^ MessageChunk(message, messageBits, from, k);
    if (difference != 0) {
      change(block + difference - 1);
      ++changes;
    }
  }
  return changes;
}

// Reads them back into `message`, which holds (messageBits + 7) / 8 bytes; bits beyond
// messageBits in its last byte are 0.
template <class LowBit>
void ExtractAt(std::uint8_t* message, std::uint64_t messageBits, unsigned k, const LowBit& lowBit) {
  const std::uint64_t n = BlockBits(k);
  for (std::uint64_t i = 0; i < (messageBits + 7) / 8; ++i)
    message[i] = 0;
  for (std::uint64_t from = 0, block = 0; from < messageBits; from += k, block += n) {
    unsigned syndrome = 0;
    for (std::uint64_t i = 0; i < n; ++i)
      if (lowBit(block + i) != 0)
        syndrome ^= static_cast<unsigned>(i + 1);
    for (unsigned j = 0; j < k && from + j < messageBits; ++j)
      if ((syndrome >> (k - 1 - j)) & 1u)
        message[(from + j) / 8] |= static_cast<std::uint8_t>(0x80u >> ((from + j) % 8));
  }
}

// The same over bits given one a byte (0 or 1), in the order the samples are visited.
std::uint64_t EmbedBits(std::uint8_t* bits, const std::uint8_t* message, std::uint64_t messageBits, unsigned k);
void ExtractBits(const std::uint8_t* bits, std::uint8_t* message, std::uint64_t messageBits, unsigned k);

} // namespace quarvel::stealth
