// Arbitrary bytes at the PNG reader. Promises: only the reader's own errors come out (a damaged
// picture, a kind that cannot carry, a lack of memory); a picture that loads has rows for every
// pixel and writes back into a file that loads again with the same rows and chunks; read a
// stretch at a time as a walk reads it (part of a row, then from the top again), it gives the
// same rows.
#include "Errors.h"
#include "FuzzSupport.h"
#include "Png.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <unistd.h>

using namespace quarvel;
using quarvel::fuzz::Check;
using quarvel::fuzz::ReadOrRefuse;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TPngPicture picture;
  if (!ReadOrRefuse([&] { picture.LoadFromMemory(data, size); }))
    return 0;
  const TBitmap& pixels = picture.Pixels();
  const TBitmapLayout& layout = pixels.Layout();
  Check(pixels.FileSize() == static_cast<std::size_t>(layout.Width) * static_cast<std::size_t>(layout.Height) *
                                 static_cast<std::size_t>(layout.BytesPerPixel),
        "rows of another size than the picture");
  char name[] = "/tmp/fuzz-png-XXXXXX";
  const int handle = mkstemp(name);
  if (handle < 0)
    return 0;
  close(handle);
  picture.SaveToFile(name);
  TPngPicture again;
  again.LoadFromFile(name);
  std::remove(name);
  if (picture.ColourKeyed()) {
    // Written as RGBA: the same red, green and blue, and alpha 0 exactly at the key's colour,
    // which is one colour for the whole picture.
    const TBitmap& rgba = again.Pixels();
    Check(rgba.Layout().BytesPerPixel == 4 && rgba.FileSize() / 4 == pixels.FileSize() / 3,
          "a colour-keyed picture not written as RGBA");
    const std::uint8_t* in = pixels.FileData();
    const std::uint8_t* out = rgba.FileData();
    const std::size_t count = pixels.FileSize() / 3;
    const auto colourOf = [in](std::size_t p) { return in[3 * p] << 16 | in[3 * p + 1] << 8 | in[3 * p + 2]; };
    int key = -1;
    for (std::size_t p = 0; p < count && key < 0; ++p)
      if (out[4 * p + 3] == 0)
        key = colourOf(p);
    for (std::size_t p = 0; p < count; ++p) {
      Check(std::equal(in + 3 * p, in + 3 * p + 3, out + 4 * p), "rows changed by writing them back");
      Check(out[4 * p + 3] == (colourOf(p) == key ? 0 : 255), "transparency not exactly at one colour");
    }
  } else {
    Check(again.Pixels().FileSize() == pixels.FileSize() &&
              std::equal(pixels.FileData(), pixels.FileData() + pixels.FileSize(), again.Pixels().FileData()),
          "rows changed by writing them back");
  }
  Check(again.Chunks().size() == picture.Chunks().size(), "chunks lost by writing them back");

  TPngReader reader(data, size);
  const std::size_t rowBytes = layout.Stride;
  if (layout.Height >= 2) {
    TBytes start(std::min<std::size_t>(rowBytes, 5));
    reader.ReadBytes(rowBytes, start.data(), start.size());
    Check(std::equal(start.begin(), start.end(), pixels.FileData() + rowBytes),
          "a stretch of a row read alone differs");
  }
  TBytes rows(pixels.FileSize());
  reader.ReadBytes(0, rows.data(), rows.size());
  Check(std::equal(rows.begin(), rows.end(), pixels.FileData()), "rows read anew differ");
  return 0;
}
