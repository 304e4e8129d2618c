// The pixel walks of the column layout (ColumnLayout.h): writing carrier bits into the pixels at
// hand and reading them out. CarrierBlocks.h hands the pixels over a block at a time.
//
// Words used here:
//   part    the pixels at hand: the rows [FirstRow, EndRow) of the columns [FirstColumn,
//           EndColumn) (a block of whole rows, or a stretch of one row);
//   piece   at most kPiecePixels consecutive pixels of the walk that a kernel visits in one go:
//   band    a piece of whole columns, visited row by row through the band, or
//   slice   a piece of one tall column;
//   tile    16 rows of a band (the tile kernel's unit; three make a group of 48 rows).
//
// Three kinds of kernels do the work, each producing exactly the same pixels and bytes:
// - the portable one visits pixel by pixel (any layout, any machine);
// - on x86-64 with AVX2 and a fast BMI2, a tile kernel moves the low bits of 16 rows of a band
//   at once between the rows and per-column bit masks, so that every carrier byte costs a few
//   bit deposits instead of eight single-bit operations;
// - and a run kernel handles pictures one pixel wide or high, whose walk runs straight
//   through memory.
#pragma once

#include "Bitmap.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace quarvel {

inline constexpr std::uint64_t kPiecePixels = std::uint64_t{1} << 20;
// A hide in memory of at least this many pixels runs on two threads.
inline constexpr std::uint64_t kParallelPixels = std::uint64_t{1} << 22;
// Blocks of rows (CarrierBlocks.h) hold about this many bytes, and never more than the largest.
inline constexpr std::size_t kFileBlockBytes = std::size_t{8} << 20;
inline constexpr std::size_t kMaxFileBlockBytes = std::size_t{20} << 20;

// How the walks work. The values in use are the defaults; tests hand others to the engine
// (KManage::SetWalkSettings) to compare every kernel with the literal walk and to cut small
// pictures into many pieces and blocks. The fast kernels are taken only where the processor has
// them.
enum class TWalkKernels { Portable, Fastest };
struct TWalkSettings {
  TWalkKernels Kernels = TWalkKernels::Fastest;
  std::uint64_t PiecePixels = kPiecePixels;       // 1 to kPiecePixels
  std::uint64_t ParallelPixels = kParallelPixels; // a hide in memory of this many pixels runs on two threads; 0: all
  std::size_t BlockBytes = kFileBlockBytes;       // blocks of at most this many bytes, but at least 16 pixels
};

// The pixels as the walks see them. Usually the whole picture is there; a walk over a picture
// file that is read in blocks gets only the rows [FirstRow, EndRow) of one block, or of a picture
// one pixel high the columns [FirstColumn, EndColumn) of its row. Row0 points at the pixel
// (FirstColumn, FirstRow), Step leads to the next screen row. A walk that reads takes the bytes
// as they are (TCarrierPixels), one that writes needs them writable (TWritablePixels), which
// reading accepts too.
template <class Byte> struct TPixelsOf {
  Byte* Row0 = nullptr;
  std::ptrdiff_t Step = 0;
  std::uint32_t BytesPerPixel = 3;
  std::uint64_t Width = 0;
  std::uint64_t Height = 0;
  TChannelBit Red{}, Green{}, Blue{};
  std::uint64_t FirstColumn = 0, EndColumn = 0;
  std::uint64_t FirstRow = 0, EndRow = 0;

  // The same pixels, to be read only.
  operator TPixelsOf<const Byte>() const {
    return {Row0, Step, BytesPerPixel, Width, Height, Red, Green, Blue, FirstColumn, EndColumn, FirstRow, EndRow};
  }
  // The same geometry over other bytes.
  template <class Other> TPixelsOf<Other> At(Other* row0) const {
    return {row0, Step, BytesPerPixel, Width, Height, Red, Green, Blue, FirstColumn, EndColumn, FirstRow, EndRow};
  }
};
using TCarrierPixels = TPixelsOf<const std::uint8_t>;
using TWritablePixels = TPixelsOf<std::uint8_t>;

template <class Byte> Byte* PixelAddress(const TPixelsOf<Byte>& px, std::uint64_t x, std::uint64_t y) {
  return px.Row0 + static_cast<std::ptrdiff_t>(y - px.FirstRow) * px.Step +
         static_cast<std::ptrdiff_t>((x - px.FirstColumn) * px.BytesPerPixel);
}

// The pixels of a picture with this layout, all of them, but no place for them yet (Row0).
TCarrierPixels CarrierPixelsOf(const TBitmapLayout& layout);

// Told how far a walk has come: all pixels below the given number have been visited.
using TWalkDone = std::function<void(std::uint64_t pixelsDone)>;

// The walks over a part of the picture (see TCarrierPixels), on the calling thread: they visit
// the pixels of [first, end) that the part holds. Writing takes the low bits from `stream`, the
// carrier bytes from carrier byte 0 on; it must be readable for 24 bytes beyond its last carrier
// byte, since bits are fetched up to 17 bytes at a time. Reading ORs the bits into `bytes`, which
// holds carrier byte `base` in bytes[0] and reaches 8 bytes beyond carrier byte (end + 2) / 3;
// bytes that no part has reached yet must be 0. The parts of one read may come in any order.
void WriteCarrierPart(const TWritablePixels& pixels, const std::uint8_t* stream, std::uint64_t first, std::uint64_t end,
                      const TWalkSettings& settings = {});
void ReadCarrierPart(const TCarrierPixels& pixels, std::uint64_t first, std::uint64_t end, std::uint8_t* bytes,
                     std::uint64_t base, const TWalkSettings& settings = {});

// Whether this processor runs the fast kernels.
bool FastWalkKernelsAvailable();

} // namespace quarvel
