/*
 * Copies a picture's carrying values into one flat array and writes such an array back. For each
 * cover, Gather and Scatter visit the same places in the same order, so an array index means the
 * same value in both. Bitmaps give their colour samples pixel by pixel; photos pass a running
 * count of non-zero AC coefficients through WalkIndex, into an array sized by the count taken at
 * construction.
 */
#include "KeyedCover.h"

namespace quarvel::stealth {

TCoverShape TSampleCover::ShapeOf(const TBitmapLayout& layout) {
  // Widened before multiplying, so that the product is formed in 64 bits.
  return {3 * static_cast<std::uint64_t>(layout.Width) * static_cast<std::uint64_t>(layout.Height),
          static_cast<std::uint32_t>(layout.Width), static_cast<std::uint32_t>(layout.Height), TCoverKind::Samples};
}

TSampleCover::TValues TSampleCover::Gather() const { return GatherSamples(TPictureBytes(FPicture)); }

// A sample is a colour's 8 bits wherever its bit field puts them in the pixel's word: in a
// 32-bit picture with masks such as 0x0FF00000, they straddle two bytes.
TBytes GatherSamples(const TPictureBytes& picture) {
  const TBitmapLayout& layout = picture.Layout();
  auto samples = Allocated<TBytes>(static_cast<std::size_t>(TSampleCover::ShapeOf(layout).Values));
  const std::size_t rowBytes = static_cast<std::size_t>(layout.Width) * static_cast<std::size_t>(layout.BytesPerPixel);
  TBytes buffer = picture.InMemory() ? TBytes() : Allocated<TBytes>(rowBytes);
  // Rows in the order the file keeps them, so that a picture decoded as it is read can be read.
  for (int fileRow = 0; fileRow < layout.Height; ++fileRow) {
    const int y = layout.TopDown ? fileRow : layout.Height - 1 - fileRow;
    const std::uint8_t* row = picture.Fetch(layout.RowOffset(static_cast<std::uint64_t>(y)), rowBytes, buffer.data());
    // Placed by the shown row y, not by fileRow, so bottom-up and top-down files give the same
    // sample order.
    std::uint8_t* out = samples.data() + 3 * static_cast<std::size_t>(y) * static_cast<std::size_t>(layout.Width);
    for (int x = 0; x < layout.Width; ++x, row += layout.BytesPerPixel, out += 3) {
      const std::uint32_t word = layout.Word(row);
      for (std::size_t c = 0; c < 3; ++c)
        out[c] = layout.Sample(word, c);
    }
  }
  return samples;
}

void TSampleCover::Scatter(const TValues& values, TBitmap& picture) const {
  const TBitmapLayout& layout = picture.Layout();
  std::uint8_t* data = picture.MutableFileData();
  const std::uint8_t* in = values.data();
  for (int y = 0; y < layout.Height; ++y) {
    std::uint8_t* row = data + layout.RowOffset(static_cast<std::uint64_t>(y));
    for (int x = 0; x < layout.Width; ++x, row += layout.BytesPerPixel, in += 3) {
      // Starts from the pixel's present word, since only the three colours are replaced in it
      // before it is written back.
      std::uint32_t word = layout.Word(row);
      for (std::size_t c = 0; c < 3; ++c)
        word = layout.WithSample(word, c, in[c]);
      layout.PutWord(row, word);
    }
  }
}

TCoefficientCover::TCoefficientCover(const TCoefficients& photo)
    : FPhoto(photo), FValues(CarryingCoefficients(photo)) {}

TCoverShape TCoefficientCover::Shape() const {
  return {FValues, FPhoto.Width(), FPhoto.Height(), TCoverKind::Coefficients};
}

// Tile t holds every tiles-th coefficient from number t on; the coefficients after the whole
// tiles keep their places.
std::uint64_t TCoefficientCover::WalkIndex(std::uint64_t n) const {
  // With 5000 values there are 4 tiles and spread is 4096: n = 5 goes to 5 % 4 * 1024 + 5 / 4 =
  // 1025, and n = 4096 stays. Below 1024 values spread is 0, so the division by tiles is never
  // reached.
  const std::uint64_t tiles = FValues / kTileSamples, spread = tiles * kTileSamples;
  return n < spread ? n % tiles * kTileSamples + n / tiles : n;
}

TCoefficientCover::TValues TCoefficientCover::Gather() const {
  auto values = Allocated<TValues>(static_cast<std::size_t>(FValues));
  std::uint64_t n = 0;
  ForEachCarrying(FPhoto, [&](std::int16_t value, const TCoefficientPlace&) { values[WalkIndex(n++)] = value; });
  return values;
}

void TCoefficientCover::Scatter(const TValues& values, TCoefficients& photo) const {
  std::uint64_t n = 0;
  // The walk skips zeros, so the photo must have the same non-zero places as at Gather; one more
  // or fewer would shift n for all that follow.
  ForEachCarrying(photo, [&](std::int16_t& value, const TCoefficientPlace&) { value = values[WalkIndex(n++)]; });
}

// The count must be a multiple of 64, as the inner loop reads whole blocks.
std::uint64_t CarryingCoefficients(const std::int16_t* blocks, std::size_t count) {
  std::uint64_t carrying = 0;
  for (std::size_t block = 0; block < count; block += 64)
    for (std::size_t u = 1; u < 64; ++u)
      carrying += blocks[block + u] != 0 ? 1u : 0u;
  return carrying;
}

// Must count just what ForEachCarrying visits, because Gather sizes its array by it.
std::uint64_t CarryingCoefficients(const TCoefficients& photo) {
  std::uint64_t count = 0;
  for (const TCoefficientPlane& plane : photo.Planes())
    count += CarryingCoefficients(plane.Coefficients.data(), plane.Coefficients.size());
  return count;
}

} // namespace quarvel::stealth
