// Between the walk's driver (CarrierWalk.cpp) and the x86-64 kernels (CarrierWalkX86.cpp).
// Not part of the engine's interface.
#pragma once

#include "CarrierWalk.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quarvel::walk {

// The most columns one band holds, and the most bytes per row of a band of the tile kernel.
inline constexpr std::uint64_t kMaxBandColumns = 4096;
inline constexpr std::uint64_t kMaxTileBandBytes = 640;
inline constexpr std::uint64_t kMaxTileBandColumns = kMaxTileBandBytes / 3;
// Mask entries of one block of row groups: 32 KiB per kind of mask, which keeps a block's masks
// in the second-level cache. A group of a band takes at most kMaxTileBandBytes + 64 entries
// (its chunks reach past the band), so a block always holds at least three groups.
inline constexpr std::size_t kTileBlockEntries = 16384;
static_assert(kTileBlockEntries >= 3 * (kMaxTileBandBytes + 64));

// Carrier bytes being read: the kernels OR bits into them, so they start out as 0. Bytes[0]
// is carrier byte Base; 8 bytes beyond the last bit written must be inside the buffer.
struct TByteWindow {
  std::uint8_t* Bytes;
  std::uint64_t Base;
};

// Byte offsets of red, green and blue within a pixel, for layouts whose low bits are bit 0
// of their bytes (all 24-bit pictures and 32-bit ones with byte-aligned colour masks).
struct TByteChannels {
  std::uint32_t Red, Green, Blue;
};

// True when this build has the x86-64 kernels and the processor runs them well.
bool X86KernelsUsable();

// The part of a band's rows that one column of it walks, and where the column stands in the
// stream from one block of rows to the next.
struct TTileColumn {
  std::uint64_t RowA, RowB; // its rows within the piece
  std::uint64_t Acc;        // reading: bits not yet stored, the latest lowest
  std::uint64_t Bit;        // the next stream bit: where the column starts; hiding: where it goes on
  std::uint64_t Byte;       // reading: the next byte of the output window to store
  unsigned Count;           // reading: how many bits Acc holds
  unsigned Phase;           // position of the next pixel within its carrier byte
};

// Working memory of the tile kernels, kept from piece to piece of one walk. Nothing in it needs
// to start out as 0: the kernels fill what they read.
struct TTileScratch {
  std::unique_ptr<std::uint16_t[]> Masks{new std::uint16_t[2 * kTileBlockEntries]};
  std::unique_ptr<TTileColumn[]> Columns{new TTileColumn[kMaxTileBandColumns]};
  std::uint64_t Layout = ~std::uint64_t{0}; // the band layout the masks were last cleared for
};

// Tile kernels: the band of columns [bx, bx1) and of it the pixels [from, to) in the rows that
// `pixels` holds, which are whole rows. They need width * bytes per pixel >= 32. Writing, they
// touch no byte of a row at or beyond rowLimit (at least 32), not even to store it back
// unchanged.
void X86WriteTiles(const TWritablePixels& pixels, const TByteChannels& channels, const std::uint8_t* stream,
                   std::uint64_t bx, std::uint64_t bx1, std::uint64_t from, std::uint64_t to, std::size_t rowLimit,
                   TTileScratch& scratch);
void X86ReadTiles(const TCarrierPixels& pixels, const TByteChannels& channels, std::uint64_t bx, std::uint64_t bx1,
                  std::uint64_t from, std::uint64_t to, TByteWindow& out, TTileScratch& scratch);

// A run of pixels at a fixed distance in memory: pixel p of the walk lies at
// Pixel0 + (p - First) * Stride, and each pixel takes |Stride| = Unit bytes (3 or 4; a fourth
// byte may be row padding).
template <class Byte> struct TPixelRunOf {
  Byte* Pixel0;
  std::uint64_t First;
  std::ptrdiff_t Stride;
  std::uint32_t Unit;
};
using TPixelRun = TPixelRunOf<const std::uint8_t>;
using TWritableRun = TPixelRunOf<std::uint8_t>;

// Run kernels: as much of [from, to) as whole groups of 16 pixels cover. They return the first
// pixel they left for the portable kernel.
std::uint64_t X86WriteRun(const TWritableRun& run, const TByteChannels& channels, const std::uint8_t* stream,
                          std::uint64_t from, std::uint64_t to);
std::uint64_t X86ReadRun(const TPixelRun& run, const TByteChannels& channels, std::uint64_t from, std::uint64_t to,
                         TByteWindow& out);

} // namespace quarvel::walk
