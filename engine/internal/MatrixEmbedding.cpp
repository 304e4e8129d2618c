#include "MatrixEmbedding.h"

#include <algorithm>
#include <cstring>

namespace quarvel::stealth {

namespace {

unsigned MessageBit(const std::uint8_t* message, std::uint64_t i) { return (message[i / 8] >> (7 - i % 8)) & 1u; }

// The next k bits of the message from bit `from` on, first bit highest; bits beyond the
// message are 0.
unsigned MessageChunk(const std::uint8_t* message, std::uint64_t messageBits, std::uint64_t from, unsigned k) {
  unsigned chunk = 0;
  for (unsigned j = 0; j < k; ++j)
    chunk = chunk << 1 | (from + j < messageBits ? MessageBit(message, from + j) : 0u);
  return chunk;
}

} // namespace

unsigned CodeForLoad(std::uint64_t messageBits, std::uint64_t coverBits) {
  for (unsigned k = kMaxCodeBits; k >= 1; --k)
    if (CoverBitsFor(messageBits, k) <= coverBits)
      return k;
  return 0;
}

unsigned BlockSyndrome(const std::uint8_t* bits, unsigned k) {
  unsigned syndrome = 0;
  const std::uint64_t n = BlockBits(k);
  for (std::uint64_t i = 0; i < n; ++i)
    if (bits[i] != 0)
      syndrome ^= static_cast<unsigned>(i + 1);
  return syndrome;
}

std::uint64_t EmbedBits(std::uint8_t* bits, const std::uint8_t* message, std::uint64_t messageBits, unsigned k) {
  const std::uint64_t n = BlockBits(k);
  std::uint64_t changes = 0;
  for (std::uint64_t from = 0; from < messageBits; from += k, bits += n) {
    // The one bit whose position is the difference between what the block says and what it
    // should say.
    const unsigned difference = BlockSyndrome(bits, k) ^ MessageChunk(message, messageBits, from, k);
    if (difference != 0) {
      bits[difference - 1] ^= 1u;
      ++changes;
    }
  }
  return changes;
}

void ExtractBits(const std::uint8_t* bits, std::uint8_t* message, std::uint64_t messageBits, unsigned k) {
  const std::uint64_t n = BlockBits(k);
  std::memset(message, 0, static_cast<std::size_t>((messageBits + 7) / 8));
  for (std::uint64_t from = 0; from < messageBits; from += k, bits += n) {
    const unsigned syndrome = BlockSyndrome(bits, k);
    for (unsigned j = 0; j < k && from + j < messageBits; ++j)
      if ((syndrome >> (k - 1 - j)) & 1u)
        message[(from + j) / 8] |= static_cast<std::uint8_t>(0x80u >> ((from + j) % 8));
  }
}

} // namespace quarvel::stealth
