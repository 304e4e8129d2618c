#include "MatrixEmbedding.h"

namespace quarvel::stealth {

namespace {

// The next k bits of the message from bit `from` on, first bit highest; bits beyond the
// message are 0.
unsigned MessageChunk(const std::uint8_t* message, std::uint64_t messageBits, std::uint64_t from, unsigned k) {
  unsigned chunk = 0;
  for (unsigned j = 0; j < k; ++j) {
    const std::uint64_t i = from + j;
    chunk = chunk << 1 | (i < messageBits ? (message[i / 8] >> (7 - i % 8)) & 1u : 0u);
  }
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
    syndrome ^= static_cast<unsigned>(i + 1) * static_cast<unsigned>(bits[i] != 0);
  return syndrome;
}

std::uint64_t EmbedBits(std::uint8_t* bits, const std::uint8_t* message, std::uint64_t messageBits, unsigned k) {
  std::uint64_t changes = 0;
  if (k == 1) {
    // Blocks of one bit: each is its message bit. Without branches, since whether a bit changes
    // is a coin toss that no predictor guesses.
    for (std::uint64_t i = 0; i < messageBits; i += 8) {
      const unsigned byte = message[i / 8];
      for (std::uint64_t j = 0; j < 8 && i + j < messageBits; ++j) {
        const auto bit = static_cast<std::uint8_t>((byte >> (7 - j)) & 1u);
        changes += static_cast<std::uint8_t>(bits[i + j] != 0) ^ bit;
        bits[i + j] = bit;
      }
    }
    return changes;
  }
  const std::uint64_t n = BlockBits(k);
  for (std::uint64_t from = 0, block = 0; from < messageBits; from += k, block += n) {
    // The one bit whose position is the difference between what the block says and what it
    // should say.
    const unsigned difference = BlockSyndrome(bits + block, k) ^ MessageChunk(message, messageBits, from, k);
    if (difference != 0) {
      bits[block + difference - 1] ^= 1u;
      ++changes;
    }
  }
  return changes;
}

void ExtractBits(const std::uint8_t* bits, std::uint8_t* message, std::uint64_t messageBits, unsigned k) {
  if (k == 1) {
    for (std::uint64_t i = 0; i < messageBits; i += 8) {
      unsigned byte = 0;
      for (std::uint64_t j = 0; j < 8; ++j)
        byte |= static_cast<unsigned>(i + j < messageBits && bits[i + j] != 0) << (7 - j);
      message[i / 8] = static_cast<std::uint8_t>(byte);
    }
    return;
  }
  const std::uint64_t n = BlockBits(k);
  for (std::uint64_t i = 0; i < (messageBits + 7) / 8; ++i)
    message[i] = 0;
  for (std::uint64_t from = 0, block = 0; from < messageBits; from += k, block += n) {
    const unsigned syndrome = BlockSyndrome(bits + block, k);
    for (unsigned j = 0; j < k && from + j < messageBits; ++j)
      message[(from + j) / 8] |= static_cast<std::uint8_t>(((syndrome >> (k - 1 - j)) & 1u) << (7 - (from + j) % 8));
  }
}

} // namespace quarvel::stealth
