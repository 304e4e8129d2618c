// Arbitrary bytes at the picture check, which reads a BMP file's bit count before the picture
// is loaded. It reads only inside the bytes, refuses a file too short for the field, and agrees
// with the reader on every file that the reader takes.
#include "Bitmap.h"
#include "Errors.h"
#include "FuzzSupport.h"

using namespace quarvel;
using quarvel::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int bits = -1;
  try {
    bits = BitmapBitCount(data, size);
  } catch (const EInvalidGraphic&) {
  } catch (const std::exception& error) {
    quarvel::fuzz::Broken(std::string("BitmapBitCount raised something else than EInvalidGraphic: ") + error.what());
  }

  // Where the field lies: offset 24 behind the 12-byte OS/2 header, 28 behind all others.
  int expected = -1;
  if (size >= 18) {
    const bool os2 = data[14] == 12 && data[15] == 0 && data[16] == 0 && data[17] == 0;
    const std::size_t at = os2 ? 24 : 28;
    if (size >= at + 2)
      expected = data[at] | (data[at + 1] << 8);
  }
  Check(bits == expected, "bit count " + std::to_string(bits) + ", the header holds " + std::to_string(expected));

  TBitmap bitmap;
  try {
    bitmap.LoadFromMemory(data, size);
  } catch (const EInvalidGraphic&) {
    return 0;
  }
  Check(bits == 8 * bitmap.BytesPerPixel(),
        "the reader took a file whose bit count the check reads as " + std::to_string(bits));
  return 0;
}
