// Arbitrary bytes at the JPEG coefficient reader, and the photos it reads written back. Promises:
// only the reader's own errors come out; a photo that is read writes back into a JPEG that reads
// again with the same coefficients, also after one coefficient was changed by one (as a keyed
// hide changes them).
#include "Errors.h"
#include "FuzzSupport.h"
#include "Jpeg.h"

#include <new>

using namespace quarvel;
using quarvel::fuzz::Check;
using quarvel::fuzz::ReadOrRefuse;

namespace {

bool SameCoefficients(const TJpegCoefficients& a, const TJpegCoefficients& b) {
  if (a.Planes().size() != b.Planes().size())
    return false;
  for (std::size_t c = 0; c < a.Planes().size(); ++c)
    if (a.Planes()[c].Coefficients != b.Planes()[c].Coefficients)
      return false;
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TJpegLimits limits;
  limits.MaxDecoderMemory = std::uint64_t{64} << 20;
  TJpegCoefficients photo;
  if (!ReadOrRefuse([&] { photo.LoadFromMemory(data, size, limits); }))
    return 0;
  // A change where the data allows one: the last coefficient of the first component, by one
  // away from zero.
  if (!photo.Planes().empty() && !photo.Planes()[0].Coefficients.empty()) {
    std::int16_t& value = photo.Planes()[0].Coefficients.back();
    if (value > -1000 && value < 1000)
      value = static_cast<std::int16_t>(value + (value >= 0 ? 1 : -1));
  }
  std::vector<std::uint8_t> saved;
  try {
    saved = photo.Save();
  } catch (const EOutOfMemory&) {
    return 0;
  }
  TJpegCoefficients again;
  again.LoadFromMemory(saved.data(), saved.size(), limits);
  Check(SameCoefficients(photo, again), "the written photo reads back with other coefficients");
  return 0;
}
