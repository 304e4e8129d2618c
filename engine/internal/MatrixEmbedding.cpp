#include "MatrixEmbedding.h"

#include <algorithm>
#include <cstring>

namespace quarvel::stealth {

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
  return EmbedAt(
      message, messageBits, k, [bits](std::uint64_t i) { return bits[i]; }, [bits](std::uint64_t i) { bits[i] ^= 1u; });
}

void ExtractBits(const std::uint8_t* bits, std::uint8_t* message, std::uint64_t messageBits, unsigned k) {
  ExtractAt(message, messageBits, k, [bits](std::uint64_t i) { return bits[i]; });
}

} // namespace quarvel::stealth
