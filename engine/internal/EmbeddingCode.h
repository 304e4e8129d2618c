// An embedding code: how the keyed mode's framing puts message bits into the low bits of cover
// values with few changes, and reads them back. The framing walks the cover, hands a code the
// values' low bits in walk order a stretch at a time, and moves each value whose bit the code
// changed by one; the code never sees the picture, the walk or the key schedule.
//
//   framing ──low bits, directions, costs──> TEmbeddingCode::Embed ──bits to have──> framing moves values
//   framing ──low bits──> TEmbeddingCode::Extract ──message bits──> framing
//
// A code works in segments that are independent of each other: so many cover values carry so many
// message bits, and the framing cuts a walk only between segments (to share it between two threads
// and to tell progress). The Hamming code (MatrixEmbedding.h) is one.
#pragma once

#include <cstdint>

namespace quarvel::stealth {

// The smallest stretch of a code: Values cover values that carry Bits message bits on their own.
struct TCodeSegment {
  std::uint64_t Values = 0;
  std::uint64_t Bits = 0;
};

// A stretch of cover values as a code sees them, a byte each, in walk order.
struct TCodeValues {
  // In: each value's low bit (0 or 1). Out: the low bit the value must have.
  std::uint8_t* Bits = nullptr;
  // The direction a value takes where its bit changes (1 up, 0 down), as the framing drew it; a
  // code that weighs the two directions may choose. The cover's rule has the last word where a
  // value cannot go one way (a sample at 0 goes up).
  std::uint8_t* Directions = nullptr;
  // What changing each value costs, for a code that weighs places; nullptr when every change
  // costs the same.
  const float* Costs = nullptr;
  std::uint64_t Count = 0;
};

class TEmbeddingCode {
public:
  virtual ~TEmbeddingCode() = default;

  // The parameter for a load: the one that carries `messageBits` within `coverValues` with the
  // fewest changes; 0 when none does.
  virtual unsigned ParameterFor(std::uint64_t messageBits, std::uint64_t coverValues) const = 0;
  // The cover values that `messageBits` take with this parameter: whole segments.
  virtual std::uint64_t CoverValuesFor(std::uint64_t messageBits, unsigned parameter) const = 0;
  virtual TCodeSegment Segment(unsigned parameter) const = 0;

  // Hides `messageBits` bits of `message` (most significant bit of each byte first) in `values`,
  // whole segments enough for them; message bits beyond `messageBits` count as 0.
  virtual void Embed(const TCodeValues& values, const std::uint8_t* message, std::uint64_t messageBits,
                     unsigned parameter) const = 0;
  // Reads `messageBits` bits back from the low bits `bits` of as many values as Embed took, into
  // `message`, which holds (messageBits + 7) / 8 bytes (bits beyond messageBits in its last byte
  // are 0).
  virtual void Extract(const std::uint8_t* bits, std::uint8_t* message, std::uint64_t messageBits,
                       unsigned parameter) const = 0;

protected:
  TEmbeddingCode() = default;
  TEmbeddingCode(const TEmbeddingCode&) = default;
  TEmbeddingCode& operator=(const TEmbeddingCode&) = default;
};

} // namespace quarvel::stealth
