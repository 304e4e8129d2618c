#include "CarrierWalk.h"

#include "CarrierWalkKernels.h"
#include "ColumnLayout.h"
#include "FileStream.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace quarvel {

namespace {

using walk::TByteChannels;
using walk::TByteWindow;

enum class TKernel { Portable, Tiles, Run };

struct TPlan {
  TKernel Kernel = TKernel::Portable;
  std::uint64_t MaxBandColumns = 0;
  TByteChannels Channels{};
  // Where a run starts and how it steps: its first pixel is the part's Row0.
  struct {
    std::uint64_t First = 0;
    std::ptrdiff_t Stride = 0;
    std::uint32_t Unit = 0;
  } Run;
  template <class Byte> walk::TPixelRunOf<Byte> RunOver(const TPixelsOf<Byte>& px) const {
    return {px.Row0, Run.First, Run.Stride, Run.Unit};
  }
};

TPlan PlanWalk(const TCarrierPixels& px, const TWalkSettings& settings) {
  TPlan plan;
  plan.MaxBandColumns = walk::kMaxBandColumns;
  const bool byteAligned = px.Red.Mask == 1 && px.Green.Mask == 1 && px.Blue.Mask == 1;
  if (settings.Kernels == TWalkKernels::Portable || !byteAligned || !walk::X86KernelsUsable() || px.Width == 0 ||
      px.Height == 0)
    return plan;
  plan.Channels = {px.Red.Offset, px.Green.Offset, px.Blue.Offset};
  // A picture one pixel high is walked along its row; one pixel wide, down its column, whose
  // rows lie next to each other (one pixel plus padding makes 4 bytes).
  if (px.Height == 1) {
    plan.Kernel = TKernel::Run;
    plan.Run = {px.FirstColumn, static_cast<std::ptrdiff_t>(px.BytesPerPixel), px.BytesPerPixel};
  } else if (px.Width == 1 && (px.Step == 4 || px.Step == -4)) {
    plan.Kernel = TKernel::Run;
    plan.Run = {px.FirstRow, px.Step, 4};
  } else if (px.Width * px.BytesPerPixel >= 32 && px.FirstColumn == 0 && px.EndColumn == px.Width) {
    plan.Kernel = TKernel::Tiles;
    // The tile kernel handles a band in blocks of rows whose masks stay in the cache; a band of
    // about 640 bytes per row keeps the blocks tall, so that the work per column and block pays.
    plan.MaxBandColumns = walk::kMaxTileBandBytes / px.BytesPerPixel;
  }
  return plan;
}

// Cuts [first, end) into pieces: bands of whole columns, about kPiecePixels pixels each, and
// slices of kPiecePixels of a column that is taller than that. piece(bx, bx1, from, to) gets
// the band's columns [bx, bx1) and the pixels [from, to) of it. Only the columns that `px`
// holds are cut, and a slice keeps to its rows; a band leaves that to the kernels.
template <class Piece>
void ForEachPiece(const TCarrierPixels& px, std::uint64_t first, std::uint64_t end, std::uint64_t maxBandColumns,
                  std::uint64_t piecePixels, Piece&& piece) {
  const std::uint64_t h = px.Height;
  first = std::max(first, px.FirstColumn * h);
  end = std::min(end, px.EndColumn * h);
  if (first >= end)
    return;
  const std::uint64_t lastColumn = (end - 1) / h;
  piecePixels = std::clamp<std::uint64_t>(piecePixels, 1, kPiecePixels);
  // A band of a picture one pixel high is one stretch of its row; memory is read in order
  // anyway, so it need not be short.
  const std::uint64_t band = h == 1 ? piecePixels : std::clamp<std::uint64_t>(piecePixels / h, 1, maxBandColumns);
  for (std::uint64_t bx = first / h; bx <= lastColumn; bx += band) {
    const std::uint64_t bx1 = std::min(bx + band, lastColumn + 1);
    std::uint64_t from = std::max(first, bx * h);
    std::uint64_t to = std::min(end, bx1 * h);
    if (bx1 - bx > 1) {
      piece(bx, bx1, from, to);
      continue;
    }
    from = std::max(from, bx * h + px.FirstRow);
    to = std::min(to, bx * h + px.EndRow);
    for (std::uint64_t s = from; s < to; s += piecePixels)
      piece(bx, bx1, s, std::min(s + piecePixels, to));
  }
}

void PutBit(std::uint8_t* pixel, TChannelBit channel, unsigned bit) {
  pixel[channel.Offset] = static_cast<std::uint8_t>((pixel[channel.Offset] & ~channel.Mask) | (bit ? channel.Mask : 0));
}

// Writes the bits of carrier byte `byte` that go into the pixel at position j (0, 1, 2) of its three.
void PutCarrierBits(const TWritablePixels& px, std::uint8_t* pixel, unsigned byte, unsigned j) {
  const unsigned bits = column::PixelBits(byte, j);
  PutBit(pixel, px.Red, bits & 4);
  PutBit(pixel, px.Green, bits & 2);
  if (column::CarriesBlue(j))
    PutBit(pixel, px.Blue, bits & 1);
}

// The low bits of red, green and blue of one pixel as bits 2, 1 and 0.
unsigned LowBits(const TCarrierPixels& px, const std::uint8_t* pixel) {
  return ((pixel[px.Red.Offset] & px.Red.Mask) ? 4u : 0u) | ((pixel[px.Green.Offset] & px.Green.Mask) ? 2u : 0u) |
         ((pixel[px.Blue.Offset] & px.Blue.Mask) ? 1u : 0u);
}

// The usual layout, in every 24-bit picture and most 32-bit ones: blue, green, red in bytes 0, 1,
// 2, their low bits in bit 0. Known at compile time, it spares the portable kernel the lookups.
bool UsualLayout(const TCarrierPixels& px) {
  return px.Red.Offset == 2 && px.Green.Offset == 1 && px.Blue.Offset == 0 && px.Red.Mask == 1 && px.Green.Mask == 1 &&
         px.Blue.Mask == 1;
}

void PutCarrierBitsUsual(std::uint8_t* pixel, unsigned byte, unsigned j) {
  const unsigned bits = column::PixelBits(byte, j);
  pixel[2] = static_cast<std::uint8_t>((pixel[2] & 0xFE) | ((bits >> 2) & 1));
  pixel[1] = static_cast<std::uint8_t>((pixel[1] & 0xFE) | ((bits >> 1) & 1));
  if (column::CarriesBlue(j))
    pixel[0] = static_cast<std::uint8_t>((pixel[0] & 0xFE) | (bits & 1));
}

unsigned LowBitsUsual(const std::uint8_t* pixel) {
  return ((pixel[2] & 1u) << 2) | ((pixel[1] & 1u) << 1) | (pixel[0] & 1u);
}

void OrCarrierBits(TByteWindow& out, std::uint64_t k, unsigned bits, unsigned j) {
  out.Bytes[k - out.Base] |= static_cast<std::uint8_t>(column::ByteBits(bits, j));
}

// The portable kernel: visits the pixels [from, to) of the band [bx, bx1) one at a time, row by
// row through the band, and hands visit(pixel, k, j) each pixel's first byte, its carrier byte
// and its position in it. Within a row the carrier byte is tracked from column to column.
template <class Byte, class Visit>
void VisitPiece(const TPixelsOf<Byte>& px, std::uint64_t bx, std::uint64_t bx1, std::uint64_t from, std::uint64_t to,
                Visit&& visit) {
  const std::uint64_t h = px.Height;
  if (bx1 - bx == 1) {
    // A slice of one column: straight down.
    Byte* pixel = PixelAddress(px, bx, from - bx * h);
    std::uint64_t k = from / 3;
    auto j = static_cast<unsigned>(from % 3);
    for (std::uint64_t p = from; p < to; ++p, pixel += px.Step) {
      visit(pixel, k, j);
      if (++j == 3) {
        j = 0;
        ++k;
      }
    }
    return;
  }
  const std::uint64_t dk = h / 3;
  const auto dj = static_cast<unsigned>(h % 3);
  for (std::uint64_t y = px.FirstRow; y < px.EndRow; ++y) {
    // Columns of this band whose pixel in row y lies in [from, to).
    std::uint64_t xa = bx;
    if (from > y)
      xa = std::max(xa, (from - y + h - 1) / h);
    const std::uint64_t xb = to > y ? std::min(bx1, (to - 1 - y) / h + 1) : bx;
    if (xa >= xb)
      continue;
    Byte* pixel = PixelAddress(px, xa, y);
    const std::uint64_t p = xa * h + y;
    std::uint64_t k = p / 3;
    auto j = static_cast<unsigned>(p % 3);
    for (std::uint64_t x = xa; x < xb; ++x, pixel += px.BytesPerPixel) {
      visit(pixel, k, j);
      k += dk;
      j += dj;
      if (j >= 3) {
        j -= 3;
        ++k;
      }
    }
  }
}

void WritePart(const TWritablePixels& px, const TPlan& plan, const std::uint8_t* stream, std::uint64_t first,
               std::uint64_t end, std::uint64_t piecePixels) {
  // Parts are whole rows or stretches of them that no other thread writes: a tile may touch the
  // whole row.
  const std::size_t rowLimit = px.Width * px.BytesPerPixel;
  const bool usual = UsualLayout(px);
  std::optional<walk::TTileScratch> scratch;
  if (plan.Kernel == TKernel::Tiles)
    scratch.emplace();
  ForEachPiece(px, first, end, plan.MaxBandColumns, piecePixels,
               [&](std::uint64_t bx, std::uint64_t bx1, std::uint64_t from, std::uint64_t to) {
                 if (plan.Kernel == TKernel::Tiles) {
                   walk::X86WriteTiles(px, plan.Channels, stream, bx, bx1, from, to, rowLimit, *scratch);
                 } else {
                   if (plan.Kernel == TKernel::Run)
                     from = walk::X86WriteRun(plan.RunOver(px), plan.Channels, stream, from, to);
                   if (usual)
                     VisitPiece(px, bx, bx1, from, to, [&](std::uint8_t* pixel, std::uint64_t k, unsigned j) {
                       PutCarrierBitsUsual(pixel, stream[k], j);
                     });
                   else
                     VisitPiece(px, bx, bx1, from, to, [&](std::uint8_t* pixel, std::uint64_t k, unsigned j) {
                       PutCarrierBits(px, pixel, stream[k], j);
                     });
                 }
               });
}

// Reads the pieces of one walk, with the kernel its layout allows.
struct TPartReader {
  const TCarrierPixels& Px;
  const TPlan Plan;
  const bool Usual;
  std::optional<walk::TTileScratch> Scratch;

  TPartReader(const TCarrierPixels& px, const TWalkSettings& settings)
      : Px(px), Plan(PlanWalk(px, settings)), Usual(UsualLayout(px)) {
    if (Plan.Kernel == TKernel::Tiles)
      Scratch.emplace();
  }

  void Piece(std::uint64_t bx, std::uint64_t bx1, std::uint64_t from, std::uint64_t to, TByteWindow& out) {
    if (Plan.Kernel == TKernel::Tiles) {
      walk::X86ReadTiles(Px, Plan.Channels, bx, bx1, from, to, out, *Scratch);
      return;
    }
    if (Plan.Kernel == TKernel::Run)
      from = walk::X86ReadRun(Plan.RunOver(Px), Plan.Channels, from, to, out);
    if (Usual)
      VisitPiece(Px, bx, bx1, from, to, [&](const std::uint8_t* pixel, std::uint64_t k, unsigned j) {
        OrCarrierBits(out, k, LowBitsUsual(pixel), j);
      });
    else
      VisitPiece(Px, bx, bx1, from, to, [&](const std::uint8_t* pixel, std::uint64_t k, unsigned j) {
        OrCarrierBits(out, k, LowBits(Px, pixel), j);
      });
  }
};

} // namespace

TCarrierPixels CarrierPixelsOf(const TBitmapLayout& layout) {
  TCarrierPixels px;
  const auto stride = static_cast<std::ptrdiff_t>(layout.Stride);
  px.Step = layout.TopDown ? stride : -stride;
  px.BytesPerPixel = static_cast<std::uint32_t>(layout.BytesPerPixel);
  px.Width = static_cast<std::uint64_t>(layout.Width);
  px.Height = static_cast<std::uint64_t>(layout.Height);
  px.Red = layout.LowBit(chRed);
  px.Green = layout.LowBit(chGreen);
  px.Blue = layout.LowBit(chBlue);
  px.EndColumn = px.Width;
  px.EndRow = px.Height;
  return px;
}

void WriteCarrierPart(const TWritablePixels& px, const std::uint8_t* stream, std::uint64_t first, std::uint64_t end,
                      const TWalkSettings& settings) {
  WritePart(px, PlanWalk(px, settings), stream, first, end, settings.PiecePixels);
}

void ReadCarrierPart(const TCarrierPixels& px, std::uint64_t first, std::uint64_t end, std::uint8_t* bytes,
                     std::uint64_t base, const TWalkSettings& settings) {
  TPartReader reader(px, settings);
  TByteWindow out{bytes, base};
  ForEachPiece(px, first, end, reader.Plan.MaxBandColumns, settings.PiecePixels,
               [&](std::uint64_t bx, std::uint64_t bx1, std::uint64_t from, std::uint64_t to) {
                 reader.Piece(bx, bx1, from, to, out);
               });
}

bool FastWalkKernelsAvailable() { return walk::X86KernelsUsable(); }

} // namespace quarvel
