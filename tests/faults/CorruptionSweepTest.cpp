// Damaged pictures at the BMP reader and random pixels at the carrier reader.
//
// Every header byte of a few valid pictures is set to 0, 0xFF and its complement, and the file
// is cut at every length up to the pixels and at a few places inside them. Each result is read
// from memory and from a file: it is refused with "Bitmap ist ungültig" or becomes a picture
// that keeps exactly the file's bytes and has all its pixels inside them. The sweep runs in a
// child process with little address space, so that a header which talks the reader into a
// large allocation fails the test instead of going unnoticed.
#include "Bitmap.h"
#include "BmpBuilder.h"
#include "Errors.h"
#include "Isolation.h"
#include "Jpeg.h"
#include "Png.h"
#include "TestFiles.h"
#include "Text.h"
#include "UKManage.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <random>

namespace quarvel::test {
namespace {

struct TSweepCase {
  std::string Name;
  TBmpLayout Layout;
};
// Shown by name in test listings, not as a dump of bytes.
void PrintTo(const TSweepCase& c, std::ostream* os) { *os << c.Name; }

std::uint32_t U32At(const std::vector<std::uint8_t>& d, std::size_t at) {
  return static_cast<std::uint32_t>(d[at] | (d[at + 1] << 8) | (d[at + 2] << 16)) |
         (static_cast<std::uint32_t>(d[at + 3]) << 24);
}

// What the reader made of a file: nullopt when it refused it with EInvalidGraphic.
struct TVerdict {
  std::optional<TBitmap> Picture;
  std::string Problem; // anything else than a picture or EInvalidGraphic
};

TVerdict LoadVerdict(const std::function<void(TBitmap&)>& load) {
  TVerdict verdict;
  TBitmap bitmap;
  try {
    load(bitmap);
    verdict.Picture = bitmap;
  } catch (const EInvalidGraphic&) {
    if (!bitmap.Empty())
      verdict.Problem = "a refused file changed the picture";
  } catch (const std::exception& error) {
    verdict.Problem = std::string("raised \"") + error.what() + "\"";
  }
  return verdict;
}

// "" when the reader's answer to one damaged file is acceptable, otherwise what is wrong.
std::string Judge(const std::vector<std::uint8_t>& file, bool mustRefuse, const std::string& scratch) {
  const TVerdict memory = LoadVerdict([&](TBitmap& b) { b.LoadFromMemory(file.data(), file.size()); });
  if (!memory.Problem.empty())
    return "LoadFromMemory " + memory.Problem;
  WriteFileBytes(scratch, file);
  const TVerdict disk = LoadVerdict([&](TBitmap& b) { b.LoadFromFile(scratch); });
  if (!disk.Problem.empty())
    return "LoadFromFile " + disk.Problem;
  if (memory.Picture.has_value() != disk.Picture.has_value())
    return "LoadFromMemory and LoadFromFile disagree";
  int bitCount = -1;
  try {
    bitCount = BitmapBitCount(file.data(), file.size());
  } catch (const EInvalidGraphic&) {
  } catch (const std::exception& error) {
    return std::string("BitmapBitCount raised \"") + error.what() + "\"";
  }
  if (!memory.Picture)
    return "";
  if (mustRefuse)
    return "a file cut inside its pixels was loaded";

  for (const TBitmap* b : {&*memory.Picture, &*disk.Picture}) {
    if (b->FileSize() != file.size() || std::memcmp(b->FileData(), file.data(), file.size()) != 0)
      return "the picture does not keep the file's bytes (" + std::to_string(b->FileSize()) + " for " +
             std::to_string(file.size()) + ")";
    const int w = b->Width(), h = b->Height();
    const auto rowBytes = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(b->BytesPerPixel());
    if (w <= 0 || h <= 0 || rowBytes * static_cast<std::uint64_t>(h) > file.size())
      return "pixels beyond the file: " + std::to_string(w) + " x " + std::to_string(h);
    if (bitCount != 8 * b->BytesPerPixel())
      return "the picture check reads " + std::to_string(bitCount) + " bits";
    for (const auto& [x, y] : {std::pair{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}})
      static_cast<void>(b->GetPixel(x, y));
  }
  const TBitmap& a = *memory.Picture;
  const TBitmap& b = *disk.Picture;
  if (a.Width() != b.Width() || a.Height() != b.Height() || a.BytesPerPixel() != b.BytesPerPixel() ||
      a.GetPixel(a.Width() - 1, 0) != b.GetPixel(b.Width() - 1, 0))
    return "LoadFromMemory and LoadFromFile read different pictures";
  return "";
}

class CorruptionSweepTest : public testing::TestWithParam<TSweepCase> {};

TEST_P(CorruptionSweepTest, EveryDamagedHeaderAndCutIsRefusedOrLoadedWhole) {
  const TBmpLayout layout = GetParam().Layout;
  const auto good = BuildBmp(layout);
  const std::size_t pixelOffset = U32At(good, 10);
  const std::size_t stride =
      (static_cast<std::size_t>(layout.Width) * static_cast<std::size_t>(layout.Bits) + 31) / 32 * 4;
  const std::size_t pixelEnd = pixelOffset + stride * static_cast<std::size_t>(layout.Height);
  ASSERT_NO_THROW(LoadBmp(good));
  const TTempDir dir;

  const std::string failures = RunIsolated(
      [&] {
        std::string report;
        int count = 0;
        auto judge = [&](const std::vector<std::uint8_t>& file, bool mustRefuse, const std::string& what) {
          const std::string problem = Judge(file, mustRefuse, dir.File("damaged.bmp"));
          if (!problem.empty() && ++count <= 10)
            report += what + ": " + problem + "\n";
        };
        for (std::size_t at = 0; at < pixelOffset; ++at) {
          for (const int value : {0x00, 0xFF, ~good[at] & 0xFF}) {
            auto file = good;
            file[at] = static_cast<std::uint8_t>(value);
            judge(file, false, "byte " + std::to_string(at) + " set to " + std::to_string(value));
          }
        }
        std::vector<std::size_t> cuts;
        for (std::size_t length = 0; length <= pixelOffset; ++length)
          cuts.push_back(length);
        for (const std::size_t length : {pixelOffset + 1, pixelOffset + stride - 1, pixelOffset + stride,
                                         (pixelOffset + pixelEnd) / 2, pixelEnd - 1, good.size() - 1})
          cuts.push_back(length);
        for (const std::size_t length : cuts) {
          const std::vector<std::uint8_t> file(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length));
          judge(file, length < pixelEnd, "cut to " + std::to_string(length) + " bytes");
        }
        if (count > 10)
          report += "... and " + std::to_string(count - 10) + " more\n";
        return report;
      },
      {.ExtraAddressSpace = std::uint64_t{64} << 20, .Seconds = 120});
  EXPECT_EQ(failures, "");
  if (!AddressLimitApplies())
    std::printf("(no address space limit under AddressSanitizer: only the kept file size is checked)\n");
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, CorruptionSweepTest,
    testing::Values(
        TSweepCase{"Info40_24bit_BottomUp", {.Width = 7, .Height = 5, .Bits = 24, .HeaderSize = 40}},
        TSweepCase{"Info40_32bit_Masks_TopDown",
                   {.Width = 6, .Height = 4, .Bits = 32, .TopDown = true, .HeaderSize = 40, .Compression = 3}},
        TSweepCase{"Os2_12_24bit", {.Width = 7, .Height = 5, .Bits = 24, .HeaderSize = 12}},
        TSweepCase{"V5_124_32bit_UnusualMasks",
                   {.Width = 3,
                    .Height = 8,
                    .Bits = 32,
                    .HeaderSize = 124,
                    .Compression = 6,
                    .Masks = {0x000000FF, 0x0000FF00, 0xFF000000, 0x00FF0000}}},
        TSweepCase{"V5_124_24bit_PaletteAndTrailingBytes",
                   {.Width = 5, .Height = 3, .Bits = 24, .HeaderSize = 124, .PaletteEntries = 4, .TrailingBytes = 20}}),
    [](const testing::TestParamInfo<TSweepCase>& param) { return param.param.Name; });

// Every byte of `good` set to 0, 0xFF and its complement, and `good` cut at every length, each
// judged by `problemOf` ("" when acceptable), in a child process with little address space;
// what went wrong, at most ten cases of it.
std::string SweepBytesAndCuts(const std::vector<std::uint8_t>& good,
                              const std::function<std::string(const std::vector<std::uint8_t>&)>& problemOf,
                              std::uint64_t extraAddressSpace) {
  return RunIsolated(
      [&] {
        std::string report;
        int count = 0;
        auto judge = [&](const std::vector<std::uint8_t>& file, const std::string& what) {
          const std::string problem = problemOf(file);
          if (!problem.empty() && ++count <= 10)
            report += what + ": " + problem + "\n";
        };
        for (std::size_t at = 0; at < good.size(); ++at) {
          for (const int value : {0x00, 0xFF, ~good[at] & 0xFF}) {
            auto file = good;
            file[at] = static_cast<std::uint8_t>(value);
            judge(file, "byte " + std::to_string(at) + " set to " + std::to_string(value));
          }
        }
        for (std::size_t length = 0; length < good.size(); ++length)
          judge(std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length)),
                "cut to " + std::to_string(length) + " bytes");
        if (count > 10)
          report += "... and " + std::to_string(count - 10) + " more\n";
        return report;
      },
      {.ExtraAddressSpace = extraAddressSpace, .Seconds = 120});
}

// A picture reader's answer to one damaged file: "" when it read rows for every pixel, or refused
// the file as damaged (`invalid`) or for its kind (a message that starts with `kind`).
std::string ReaderProblem(const std::function<TBitmapLayout(std::size_t&)>& read, const std::string& invalid,
                          const std::string& kind) {
  try {
    std::size_t rows = 0;
    const TBitmapLayout layout = read(rows);
    if (rows != static_cast<std::size_t>(layout.Width) * static_cast<std::size_t>(layout.Height) *
                    static_cast<std::size_t>(layout.BytesPerPixel))
      return "rows of another size";
  } catch (const EInvalidGraphic& error) {
    if (std::string(error.what()) != invalid)
      return error.what();
  } catch (const ECapacityError& error) {
    if (std::string(error.what()).rfind(kind, 0) != 0)
      return error.what();
  } catch (const std::exception& error) {
    return std::string("raised \"") + error.what() + "\"";
  }
  return "";
}

// The same for a small PNG picture with every kind of chunk: every byte of the file set to 0,
// 0xFF and its complement, and the file cut at every length. Each result is refused as damaged
// ("PNG-Bild ist ungültig"), refused for its kind (a changed header may name a palette or grey
// picture), or loaded with rows for every pixel; never more memory than a picture of that size.
TEST(PngSweepTest, EveryDamagedByteAndCutIsRefusedOrLoadedWhole) {
  const auto good = ReadFileBytes(std::string(QUARVEL_FIXTURES_DIR) + "/chunks-rgb.png");
  const std::string failures = SweepBytesAndCuts(
      good,
      [](const std::vector<std::uint8_t>& file) {
        return ReaderProblem(
            [&](std::size_t& rows) {
              TPngPicture picture;
              picture.LoadFromMemory(file.data(), file.size());
              rows = picture.Pixels().FileSize();
              return picture.Pixels().Layout();
            },
            "PNG-Bild ist ungültig", "Das PNG-Bild ");
      },
      std::uint64_t{64} << 20);
  EXPECT_EQ(failures, "");
}

// The same for small JPEG photos, baseline and progressive: refused as damaged ("JPEG-Bild ist
// ungültig"), refused for its kind or its cost (a changed header may name a grey photo or ask for
// much memory), or decoded with RGB rows for every pixel; never libjpeg-turbo's exit. Their
// coefficients are read the same way.
TEST(JpegSweepTest, EveryDamagedByteAndCutIsRefusedOrDecodedWhole) {
  TJpegLimits limits;
  limits.MaxDecoderMemory = std::uint64_t{32} << 20;
  for (const char* name : {"im-photo.jpg", "im-progressive.jpg"}) {
    SCOPED_TRACE(name);
    const auto good = ReadFileBytes(std::string(QUARVEL_FIXTURES_DIR) + "/" + name);
    const std::string failures = SweepBytesAndCuts(
        good,
        [&](const std::vector<std::uint8_t>& file) {
          std::string problem = ReaderProblem(
              [&](std::size_t& rows) {
                TJpegPicture photo;
                photo.LoadFromMemory(file.data(), file.size(), limits);
                rows = photo.Pixels().FileSize();
                return photo.Pixels().Layout();
              },
              "JPEG-Bild ist ungültig", "Das JPEG-Bild ");
          // Coefficients that are read can be written back.
          TJpegCoefficients coefficients;
          try {
            coefficients.LoadFromMemory(file.data(), file.size(), limits);
          } catch (const EInvalidGraphic&) {
            return problem;
          } catch (const ECapacityError&) {
            return problem;
          } catch (const std::exception& error) {
            return problem + " coefficients raised \"" + error.what() + "\"";
          }
          try {
            coefficients.Save();
          } catch (const std::exception& error) {
            problem += std::string(" writing the coefficients back raised \"") + error.what() + "\"";
          }
          return problem;
        },
        std::uint64_t{256} << 20);
    EXPECT_EQ(failures, "");
  }
}

// Random pictures, half of them with a random carrier header made of the characters a size text
// may hold, at ReadHeader and ExtractFile. ExtractFile writes the announced bytes, or raises the
// error the size text calls for and leaves no file.
TEST(CarrierSweepTest, RandomLowBitsAreReadOrRefusedWithoutAFileLeft) {
  const TTempDir dir;
  const std::string out = dir.File("out");
  std::mt19937 rng(20240611);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  static constexpr char kSizeChars[] = "0123456789/-+$xXaF ";
  int written = 0, refused = 0;
  for (int round = 0; round < 300; ++round) {
    const TBmpLayout layout{.Width = pick(1, 40),
                            .Height = pick(1, 40),
                            .Bits = pick(0, 1) ? 32 : 24,
                            .TopDown = pick(0, 1) == 1,
                            .Seed = static_cast<std::uint32_t>(round + 1)};
    SCOPED_TRACE(ToString(layout) + " round " + std::to_string(round));
    TBitmap picture = LoadBmp(BuildBmp(layout));
    if (round % 2 == 1) {
      std::string header;
      for (int i = 0; i < 5; ++i)
        header += static_cast<char>(pick(0, 255));
      std::string size;
      if (pick(0, 1) == 0) {
        // A number around the capacity, in one of the notations, pads anywhere.
        const auto capacity = static_cast<int>(CarrierCapacity(picture));
        const int value = pick(-3, capacity + 3);
        char text[16];
        static constexpr const char* kFormats[] = {"%d", "%+d", " %d", "$%X", "0x%x"};
        const int format = value < 0 ? 0 : pick(0, 4);
        if (format < 3)
          std::snprintf(text, sizeof text, kFormats[format], value);
        else
          std::snprintf(text, sizeof text, kFormats[format], static_cast<unsigned>(value));
        size = text;
        while (size.size() < 9)
          size.insert(static_cast<std::size_t>(pick(0, static_cast<int>(size.size()))), 1, kPadChar);
        size.resize(9);
      } else {
        for (int i = 0; i < 9; ++i)
          size += kSizeChars[pick(0, static_cast<int>(sizeof kSizeChars) - 2)];
      }
      WriteCarrierBytes(picture, header + size);
    }

    KManage engine;
    int finished = 0;
    std::string extension, sizeText;
    engine.FOnFinish = [&](std::unique_ptr<TBitmap>, const std::string& e, const std::string& s, bool) {
      ++finished;
      extension = e;
      sizeText = s;
    };
    ASSERT_NO_THROW(engine.ReadHeader(picture));
    ASSERT_EQ(finished, 1);

    std::int32_t announced = -1;
    const bool sizeKnown = CarrierCapacity(picture) > 0 && TryStrToInt(sizeText, announced) && announced >= 0 &&
                           announced <= CarrierCapacity(picture);
    engine.FOnFinish = nullptr;
    try {
      engine.ExtractFile(out, picture);
      ASSERT_TRUE(sizeKnown) << "extracted under the size text '" << sizeText << "'";
      const std::string target = ExtractTargetName(out, extension);
      EXPECT_EQ(dir.List(), std::vector<std::string>{ExtractFileName(target)});
      EXPECT_EQ(ReadFileBytes(target).size(), static_cast<std::size_t>(announced));
      ++written;
    } catch (const EConvertError&) {
      EXPECT_FALSE(sizeKnown);
      ++refused;
    } catch (const ERangeError&) {
      EXPECT_FALSE(sizeKnown);
      ++refused;
    } catch (const ECapacityError&) {
      EXPECT_FALSE(sizeKnown);
      ++refused;
    }
    EXPECT_EQ(dir.List().size(), sizeKnown ? 1u : 0u);
    for (const auto& name : dir.List())
      std::remove(dir.File(name).c_str());
  }
  // Both outcomes must have been met, or the sweep proves little.
  EXPECT_GT(written, 10);
  EXPECT_GT(refused, 10);
}

} // namespace
} // namespace quarvel::test
