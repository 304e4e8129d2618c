// Headers that claim enormous pictures in a small file. The reader must refuse each with
// "Bitmap ist ungültig" from the header alone: in a child process whose address space allows
// 64 MiB more than it has, so that reserving memory for the claimed size would fail the test.
#include "Bitmap.h"
#include "BmpBuilder.h"
#include "Errors.h"
#include "Isolation.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

namespace quarvel::test {
namespace {

struct THostileCase {
  std::string Name;
  TBmpLayout Layout; // the picture the header is made from
  std::function<void(std::vector<std::uint8_t>&)> Spoil;
  std::string CorpusFile; // instead: a file of the BMP test suite
};
void PrintTo(const THostileCase& c, std::ostream* os) { *os << c.Name; }

THostileCase Spoiled(std::string name, TBmpLayout layout, std::function<void(std::vector<std::uint8_t>&)> spoil) {
  return {std::move(name), layout, std::move(spoil), ""};
}

class HostileHeaderTest : public testing::TestWithParam<THostileCase> {};

TEST_P(HostileHeaderTest, RefusedFromTheHeaderWithoutALargeAllocation) {
  const THostileCase& c = GetParam();
  const TTempDir dir;
  std::string path = dir.File("hostile.bmp");
  if (!c.CorpusFile.empty()) {
    path = std::string(QUARVEL_CORPUS_DIR) + "/" + c.CorpusFile;
    if (!FileExists(path))
      GTEST_SKIP() << "BMP test suite not found at " << QUARVEL_CORPUS_DIR;
  } else {
    auto file = BuildBmp(c.Layout);
    c.Spoil(file);
    WriteFileBytes(path, file);
  }
  const auto bytes = ReadFileBytes(path);

  const std::string failure = RunIsolated(
      [&]() -> std::string {
        for (const bool fromFile : {true, false}) {
          TBitmap bitmap;
          try {
            if (fromFile)
              bitmap.LoadFromFile(path);
            else
              bitmap.LoadFromMemory(bytes.data(), bytes.size());
            return std::string(fromFile ? "LoadFromFile" : "LoadFromMemory") +
                   " loaded it: " + std::to_string(bitmap.Width()) + " x " + std::to_string(bitmap.Height());
          } catch (const EInvalidGraphic&) {
          } catch (const std::exception& error) {
            return std::string(fromFile ? "LoadFromFile" : "LoadFromMemory") + ": " + error.what();
          }
        }
        return "";
      },
      {.ExtraAddressSpace = std::uint64_t{64} << 20, .Seconds = 30});
  EXPECT_EQ(failure, "");
  if (!AddressLimitApplies())
    std::printf("(no address space limit under AddressSanitizer: only the verdict is checked)\n");
}

INSTANTIATE_TEST_SUITE_P(
    Headers, HostileHeaderTest,
    testing::Values(THostileCase{"ReallyBigFromTheTestSuite", {}, nullptr, "b/reallybig.bmp"},
                    // 2^31 - 1 square at 32 bits: 2^67 bits, beyond 64-bit arithmetic.
                    Spoiled("SizeInBitsOverflows64Bits", {.Bits = 32},
                            [](auto& d) {
                              Put32(d, 18, 0x7FFFFFFF);
                              Put32(d, 22, 0x7FFFFFFF);
                            }),
                    // 65536 x 65536 pixels: the count alone leaves 32 bits.
                    Spoiled("PixelCountOverflows32Bits", {},
                            [](auto& d) {
                              Put32(d, 18, 65536);
                              Put32(d, 22, 65536);
                            }),
                    Spoiled("TopDownWithTheLargestHeight", {.TopDown = true},
                            [](auto& d) {
                              Put32(d, 18, 0x7FFFFFFF);
                              Put32(d, 22, 0x80000001u);
                            }),
                    Spoiled("HeightMinus2147483648", {}, [](auto& d) { Put32(d, 22, 0x80000000u); }),
                    Spoiled("OneColumnOfTwoBillionRows", {},
                            [](auto& d) {
                              Put32(d, 18, 1);
                              Put32(d, 22, 0x7FFFFFFF);
                            }),
                    Spoiled("Os2HeaderWithTheLargestSize", {.HeaderSize = 12},
                            [](auto& d) {
                              Put16(d, 18, 0xFFFF);
                              Put16(d, 20, 0xFFFF);
                            }),
                    Spoiled("PixelOffsetBeyondTheFile", {}, [](auto& d) { Put32(d, 10, 0xFFFFFFFF); }),
                    // 14 + this header size is 2^32: 0 again in 32-bit arithmetic.
                    Spoiled("HeaderSizeWrapsAt32Bits", {}, [](auto& d) { Put32(d, 14, 0xFFFFFFF2); })),
    [](const testing::TestParamInfo<THostileCase>& param) { return param.param.Name; });

} // namespace
} // namespace quarvel::test
