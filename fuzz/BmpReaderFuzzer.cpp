// Arbitrary bytes as a BMP file. The reader refuses them with EInvalidGraphic, or it keeps them
// whole as a picture whose pixels all lie inside those bytes: a few pixels are read and written
// back changed in their low bits, and exactly those bits of the file change, nothing else.
#include "Bitmap.h"
#include "Errors.h"
#include "FuzzSupport.h"

#include <bit>
#include <cstring>
#include <vector>

using namespace quarvel;
using quarvel::fuzz::Check;

namespace {

// Which bits of the file differ between two pictures of the same size: their positions.
std::vector<std::size_t> ChangedBits(const TBitmap& a, const std::vector<std::uint8_t>& before) {
  std::vector<std::size_t> bits;
  for (std::size_t i = 0; i < before.size(); ++i) {
    const unsigned diff = static_cast<unsigned>(a.FileData()[i] ^ before[i]);
    for (unsigned b = 0; b < 8; ++b) {
      if (diff & (1u << b))
        bits.push_back(8 * i + b);
    }
  }
  return bits;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TBitmap bitmap;
  try {
    bitmap.LoadFromMemory(data, size);
  } catch (const EInvalidGraphic&) {
    Check(bitmap.Empty() && bitmap.FileSize() == 0, "a refused file changed the picture");
    return 0;
  } catch (const std::exception& error) {
    quarvel::fuzz::Broken(std::string("LoadFromMemory raised something else than EInvalidGraphic: ") + error.what());
  }

  Check(bitmap.FileSize() == size && std::memcmp(bitmap.FileData(), data, size) == 0,
        "the loaded picture does not hold the file's bytes");
  const int w = bitmap.Width(), h = bitmap.Height(), bpp = bitmap.BytesPerPixel();
  Check(w > 0 && h > 0 && (bpp == 3 || bpp == 4), "a loaded picture without pixels");
  Check(BitmapBitCount(data, size) == 8 * bpp, "the picture check reads another bit count than the reader");
  const auto rowBytes = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(bpp);
  Check(rowBytes * static_cast<std::uint64_t>(h) <= size, "the pixels claim more bytes than the file has");
  const std::ptrdiff_t step = bitmap.LineStep();
  Check(static_cast<std::uint64_t>(step < 0 ? -step : step) >= rowBytes, "rows overlap");

  const std::vector<std::uint8_t> original(data, data + size);
  const int xs[] = {0, w - 1, w / 2, w - 1, 0};
  const int ys[] = {0, h - 1, h / 2, 0, h - 1};
  for (int i = 0; i < 5; ++i) {
    TBitmap copy = bitmap;
    const std::uint32_t colour = copy.GetPixel(xs[i], ys[i]);
    Check(colour <= 0xFFFFFF, "a colour value with a top byte");
    const std::uint32_t changed = colour ^ 0x010101;
    copy.SetPixel(xs[i], ys[i], changed);
    Check(copy.GetPixel(xs[i], ys[i]) == changed, "a written pixel reads back differently");
    Check(copy.FileSize() == size, "writing a pixel changed the file size");
    Check(bitmap.GetPixel(xs[i], ys[i]) == colour, "writing a copy changed the original");
    // The three low bits, one per channel, lie inside this pixel's bytes.
    const auto bits = ChangedBits(copy, original);
    Check(bits.size() == 3, "writing the low bits of a pixel changed " + std::to_string(bits.size()) + " bits");
    const auto pixelAt = static_cast<std::size_t>(copy.ScanLine(ys[i]) - copy.FileData()) +
                         static_cast<std::size_t>(xs[i]) * static_cast<std::size_t>(bpp);
    for (const std::size_t bit : bits)
      Check(bit / 8 >= pixelAt && bit / 8 < pixelAt + static_cast<std::size_t>(bpp), "a write outside the pixel");
  }
  try {
    bitmap.GetPixel(w, 0);
    quarvel::fuzz::Broken("a pixel right of the picture was read");
  } catch (const ERangeError&) {
  }
  return 0;
}
