// Arbitrary bytes at the JPEG reader. Promises: only the reader's own errors come out (a damaged
// photo, a kind that cannot carry, a lack of memory), never libjpeg-turbo's exit or a crash; a
// photo that loads has RGB rows for every pixel, and (up to 4 megapixels) its chunks written
// into a PNG with its rows give a file that loads again with the same rows and the same chunks.
#include "Errors.h"
#include "FuzzSupport.h"
#include "Jpeg.h"
#include "Png.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <unistd.h>

using namespace quarvel;
using quarvel::fuzz::Check;
using quarvel::fuzz::ReadOrRefuse;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TJpegPicture photo;
  // Within the fuzzer's memory bound, so that a header that asks for a lot is refused, not run.
  TJpegLimits limits;
  limits.MaxDecoderMemory = std::uint64_t{256} << 20;
  if (!ReadOrRefuse([&] { photo.LoadFromMemory(data, size, limits); }))
    return 0;
  const TBitmap& pixels = photo.Pixels();
  const TBitmapLayout& layout = pixels.Layout();
  Check(layout.BytesPerPixel == 3 && layout.TopDown, "rows of another kind than RGB, top first");
  Check(pixels.FileSize() == static_cast<std::size_t>(layout.Width) * static_cast<std::size_t>(layout.Height) * 3,
        "rows of another size than the photo");
  // A few hundred bytes of arithmetic-coded data can make a picture of hundreds of megabytes
  // (after a marker, libjpeg-turbo decodes on from zeros without a warning), as large as a
  // photo of that size may be; writing that as PNG would only take the fuzzer's time.
  if (pixels.FileSize() > (std::size_t{12} << 20))
    return 0;
  char name[] = "/tmp/fuzz-jpeg-XXXXXX";
  const int handle = mkstemp(name);
  if (handle < 0)
    return 0;
  close(handle);
  const std::vector<TPngChunk> chunks = PngChunksOf(photo.Metadata());
  const TPngPicture carrier = TPngPicture::FromRows(TBitmap(), chunks);
  carrier.SaveToFile(name, pixels);
  TPngPicture again;
  again.LoadFromFile(name);
  std::remove(name);
  Check(again.Pixels().FileSize() == pixels.FileSize() &&
            std::equal(pixels.FileData(), pixels.FileData() + pixels.FileSize(), again.Pixels().FileData()),
        "the carrier's rows differ from the photo's");
  Check(again.Chunks().size() == chunks.size(), "a chunk of the photo was not kept");
  for (std::size_t i = 0; i < chunks.size(); ++i)
    Check(again.Chunks()[i].Data == chunks[i].Data, "a chunk of the photo changed");
  return 0;
}
