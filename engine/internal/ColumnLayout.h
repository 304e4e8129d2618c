// The carrier layout every carrier has had so far, as the walks and kernels share it: which pixel
// comes next, and which of its samples carries which bit of the carrier stream.
//
//   order    pixel p of the walk lies in column p / height, row p % height: columns from the
//            left, each from the top row down;
//   packing  carrier byte k takes pixels 3k, 3k+1, 3k+2: bits 7..5 in the low bits of red,
//            green, blue of the first, 4..2 of the second, 1..0 in red and green of the third,
//            whose blue is left alone ("3-3-2").
//
// Read in walk order, the low bits therefore form one stream of bits, most significant first,
// in which each third pixel adds only two bits: pixel p starts at stream bit 8 * (p / 3) +
// 3 * (p % 3). The portable walk uses these functions pixel by pixel; the x86-64 kernels do the
// same arithmetic on many pixels at once and are checked against it.
#pragma once

#include <cstdint>

namespace quarvel::column {

inline constexpr std::uint64_t kPixelsPerByte = 3;

// The walk pixels that carrier bytes [0, bytes) take.
constexpr std::uint64_t PixelsOf(std::uint64_t bytes) { return kPixelsPerByte * bytes; }
// The complete carrier bytes in the first `pixels` pixels of the walk.
constexpr std::uint64_t BytesIn(std::uint64_t pixels) { return pixels / kPixelsPerByte; }
// The stream bit where pixel p's bits start.
constexpr std::uint64_t StreamBit(std::uint64_t p) { return 3 * p - p / 3; }

// The bits of carrier byte `byte` that the pixel at position j (0, 1, 2) of its three carries,
// red, green, blue as bits 2, 1, 0 (the third pixel's bit 0 is not used).
constexpr unsigned PixelBits(unsigned byte, unsigned j) { return j == 0 ? byte >> 5 : j == 1 ? byte >> 2 : byte << 1; }
// Where the red, green and blue bits (2, 1, 0) read from the pixel at position j go in its byte.
constexpr unsigned ByteBits(unsigned bits, unsigned j) { return j == 0 ? bits << 5 : j == 1 ? bits << 2 : bits >> 1; }
// Whether the pixel at position j carries a bit in its blue.
constexpr bool CarriesBlue(unsigned j) { return j != 2; }

// A reading walk tells its progress a column at a time, as it leaves the column: before pixel p
// of a picture of `width` columns of `height` pixels, it has left the columns that end before it.
constexpr std::uint64_t ColumnsBefore(std::uint64_t width, std::uint64_t height, std::uint64_t p) {
  return height == 0 ? 0 : p / height < width ? p / height : width;
}

static_assert(StreamBit(3) == 8 && StreamBit(4) == 11 && StreamBit(5) == 14);
static_assert(ByteBits(PixelBits(0xA5, 0) & 7, 0) == (0xA5 & 0xE0));

} // namespace quarvel::column
