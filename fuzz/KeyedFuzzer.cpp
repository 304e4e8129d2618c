// Keyed carriers at the keyed extraction. The fuzzer chooses a picture (up to 16384 pixels of
// any shape, 24 or 32 bits, pixels drawn from a seed), a file to hide in it with a known password
// (the cheapest key derivation, so that a run is quick), and changes to the carrier afterwards:
// samples moved by one or set to any value, or the picture cut by rows. Its promises:
// - the hide is refused for a file that does not fit, before anything changes, and otherwise
//   changes no sample by more than one and nothing beyond the samples;
// - an extraction from the unchanged carrier gives the file back byte for byte;
// - an extraction from a changed carrier gives the file back, or is refused with the error of a
//   wrong password or a damaged file (or the container's), and leaves no file behind;
// - an extraction with another password is refused the same way, and leaves nothing.
// The seeds (fuzz/seeds/keyed) are such inputs, in the order they are read below: mid-size
// pictures of 24 and 32 bits with a file of a few hundred bytes, one with values at the ends of
// the range, one nearly full, and carriers with samples moved, set, or a row cut off.
#include "Bitmap.h"
#include "Errors.h"
#include "FuzzSupport.h"
#include "Protected.h"
#include "UKManage.h"

#include <fstream>
#include <memory>
#include <string>

using namespace quarvel;
using namespace quarvel::fuzz;

namespace {

constexpr std::uint64_t kMaxPixels = 16384;

std::unique_ptr<KManage> Engine(const std::string& password) {
  auto engine = std::make_unique<KManage>();
  engine->SetPassword(std::make_shared<const protect::TSecret>(password));
  engine->SetKdfLimits(protect::SmallestLimits());
  engine->SetKeyed(true);
  return engine;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An extraction that is refused must be refused as a password run is, and leave nothing.
void ExpectFileOrRefusal(KManage& engine, const TBitmap& carrier, const std::string& payload, bool mayFail) {
  const std::string target = Scratch().Path() + "/aus";
  try {
    engine.ExtractFile(target, carrier);
  } catch (const EQuarvelError& error) {
    const TErrorKind kind = error.Kind();
    Check(mayFail, std::string("unchanged carrier refused: ") + error.what());
    Check(kind == TErrorKind::WrongPassword || kind == TErrorKind::NoProtectedFile ||
              kind == TErrorKind::NotAContainer || kind == TErrorKind::ContainerCut || kind == TErrorKind::Convert ||
              kind == TErrorKind::Range || kind == TErrorKind::Capacity,
          std::string("unexpected refusal: ") + error.what());
    Check(Scratch().List().empty(), "a refused extraction left a file");
    return;
  }
  Check(ReadAll(target + ".bin") == payload, "extracted file differs from the hidden one");
  Scratch().Clear();
}

QUARVEL_FUZZ_UNCOVERED void CheckMovedByOneAtMost(const TBitmap& picture, const TBitmap& carrier) {
  Check(picture.FileSize() == carrier.FileSize(), "the carrier's size differs");
  for (std::size_t i = 0; i < picture.FileSize(); ++i) {
    const int before = picture.FileData()[i], after = carrier.FileData()[i];
    Check(after - before <= 1 && before - after <= 1, "a value moved by more than one");
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TInput in(data, size);
  const int width = 1 + static_cast<int>(in.U16() % kMaxPixels);
  const int height = 1 + static_cast<int>(in.U16() % (kMaxPixels / static_cast<std::uint64_t>(width)));
  const bool deep = (in.Byte() & 1) != 0;
  TBitmap picture(width, height, deep ? TPixelFormat::pf32bit : TPixelFormat::pf24bit);
  const std::uint64_t seed = in.U16() | std::uint64_t{in.U16()} << 16;
  FillRandom(picture.MutableFileData() + picture.Layout().PixelOffset,
             picture.FileSize() - picture.Layout().PixelOffset, seed);
  // Values at the ends of the range, where a change must go inward.
  if (in.Byte() & 1)
    for (std::size_t i = picture.Layout().PixelOffset; i < picture.FileSize(); ++i)
      picture.MutableFileData()[i] = (picture.FileData()[i] & 1) ? 255 : 0;
  const std::size_t fileSize = 1 + in.U16() % 4096;
  const std::uint8_t changes = in.Byte();
  const std::uint32_t changeSeed = in.U16();
  const std::string payload = PayloadOf(in, fileSize, 0x5a);
  const std::string file = InputScratch().Path() + "/geheim.bin";
  std::ofstream(file, std::ios::binary) << payload;

  auto hide = Engine("richtig");
  const std::int64_t capacity = KeyedCapacity(picture.Layout(), 3);
  TBitmap carrier;
  try {
    carrier = hide->Hide(file, picture);
  } catch (const ECapacityError&) {
    // Compression may make a file fit that is larger than the capacity, never the other way.
    Check(static_cast<std::int64_t>(fileSize) > capacity, "a file within the capacity was refused");
    return 0;
  }
  CheckMovedByOneAtMost(picture, carrier);
  ExpectFileOrRefusal(*Engine("richtig"), carrier, payload, false);
  ExpectFileOrRefusal(*Engine("falsch"), carrier, payload, true);

  // The carrier changed as the input says: samples moved, set, or rows cut off.
  TBitmap changed = carrier;
  std::uint64_t state = changeSeed;
  const std::size_t pixelBytes = changed.FileSize() - changed.Layout().PixelOffset;
  for (int i = 0; i < (changes & 63); ++i) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    std::uint8_t& value = changed.MutableFileData()[changed.Layout().PixelOffset + (state >> 33) % pixelBytes];
    value = (changes & 64) ? static_cast<std::uint8_t>(state >> 20) : static_cast<std::uint8_t>(value ^ 1);
  }
  if ((changes & 128) && height > 1) {
    TBitmap cut(width, height - 1, changed.PixelFormat());
    for (int y = 0; y + 1 < height; ++y)
      for (int x = 0; x < width; ++x)
        cut.SetPixel(x, y, changed.GetPixel(x, y + 1));
    changed = cut;
  }
  ExpectFileOrRefusal(*Engine("richtig"), changed, payload, true);
  InputScratch().Clear();
  return 0;
}
