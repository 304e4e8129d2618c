// Pictures kept as blocks of quantised DCT coefficients, such as a JPEG photo. The keyed mode hides
// in the coefficients themselves, so that the picture stays in its own lossy format; it sees only
// planes of blocks, never the format that stores them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace quarvel {

// One colour component as its blocks of quantised DCT coefficients: 64 a block in natural (row by
// row, not zigzag) order, blocks row by row.
struct TCoefficientPlane {
  int WidthInBlocks = 0;
  int HeightInBlocks = 0;
  std::vector<std::int16_t> Coefficients;
};

// A picture as its coefficient planes: changed in place by a keyed hide and written back, with
// nothing else of the picture changed, by the format that read it. A change must keep every
// coefficient within what the format can store (for JPEG: DC -1024 to 1023, AC -1023 to 1023).
class TCoefficients {
public:
  virtual ~TCoefficients() = default;
  virtual std::uint32_t Width() const = 0;
  virtual std::uint32_t Height() const = 0;
  virtual std::vector<TCoefficientPlane>& Planes() = 0;
  virtual const std::vector<TCoefficientPlane>& Planes() const = 0;
  // The picture with the coefficients as they are now, as its file's bytes.
  virtual std::vector<std::uint8_t> Save() const = 0;

protected:
  TCoefficients() = default;
  TCoefficients(const TCoefficients&) = default;
  TCoefficients& operator=(const TCoefficients&) = default;
};

// Takes a picture's coefficients a row of blocks at a time: the plane's index, the row's values
// (64 a block, natural order) and their count.
using TBlockRowSink = std::function<void(std::size_t plane, const std::int16_t* values, std::size_t count)>;

} // namespace quarvel
