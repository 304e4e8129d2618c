// The carrier's pixel data: rows filtered and deflated in blocks on two threads must make one
// zlib stream that inflates to the filtered rows, which unfilter to the rows given.
#include "PngDeflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarvel {
namespace {

using TBytes = std::vector<std::uint8_t>;

// Rows of a picture: noise above `noisyRows`, a smooth gradient with a few edges below.
TBytes MakeRows(std::size_t rowBytes, std::uint64_t rows, std::uint64_t noisyRows, unsigned seed = 7) {
  TBytes bytes(rowBytes * rows);
  std::mt19937 random(seed);
  for (std::uint64_t y = 0; y < rows; ++y)
    for (std::size_t x = 0; x < rowBytes; ++x)
      bytes[y * rowBytes + x] = y < noisyRows ? static_cast<std::uint8_t>(random())
                                              : static_cast<std::uint8_t>((x / 3 + y) / 4 + (x % 97 == 0 ? 80 : 0));
  return bytes;
}

struct TEncoded {
  TBytes Stream;
  std::vector<TDeflateSetting> Settings;
};

TEncoded Encode(const TBytes& rows, std::size_t rowBytes, unsigned pixelBytes, TDeflatePlan plan) {
  const std::uint64_t count = rows.size() / rowBytes;
  TEncoded encoded;
  TPngDeflate deflate(
      rowBytes, pixelBytes, count,
      [&](const std::uint8_t* data, std::size_t n) { encoded.Stream.insert(encoded.Stream.end(), data, data + n); },
      plan);
  for (std::uint64_t y = 0; y < count; ++y) {
    deflate.AddRow(rows.data() + y * rowBytes);
    EXPECT_LE(deflate.RowsDone(), y + 1);
  }
  EXPECT_EQ(deflate.RowsDone(), count);
  encoded.Settings = deflate.Settings();
  return encoded;
}

// Inflates a zlib stream (its Adler-32 checked by zlib) and undoes PNG's filters, as a decoder
// does; fails the test when the stream is not one complete zlib stream.
TBytes Decode(const TBytes& stream, std::size_t rowBytes, unsigned pixelBytes, std::uint64_t rows) {
  TBytes filtered(rows * (rowBytes + 1));
  uLongf size = static_cast<uLongf>(filtered.size());
  EXPECT_EQ(uncompress(filtered.data(), &size, stream.data(), static_cast<uLong>(stream.size())), Z_OK);
  EXPECT_EQ(size, filtered.size());
  TBytes out(rows * rowBytes);
  const TBytes zeros(rowBytes, 0);
  for (std::uint64_t y = 0; y < rows; ++y) {
    const std::uint8_t* f = filtered.data() + y * (rowBytes + 1);
    std::uint8_t* row = out.data() + y * rowBytes;
    const std::uint8_t* prior = y == 0 ? zeros.data() : row - rowBytes;
    for (std::size_t i = 0; i < rowBytes; ++i) {
      const int a = i >= pixelBytes ? row[i - pixelBytes] : 0;
      const int b = prior[i];
      const int c = i >= pixelBytes ? prior[i - pixelBytes] : 0;
      int predicted = 0;
      switch (f[0]) {
      case 0: predicted = 0; break;
      case 1: predicted = a; break;
      case 2: predicted = b; break;
      case 3: predicted = (a + b) / 2; break;
      case 4: {
        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
        break;
      }
      default: ADD_FAILURE() << "filter type " << int{f[0]}; return out;
      }
      row[i] = static_cast<std::uint8_t>(f[1 + i] + predicted);
    }
  }
  return out;
}

struct TCase {
  const char* Name;
  std::size_t RowBytes;
  unsigned PixelBytes;
  std::uint64_t Rows;
  std::uint64_t NoisyRows;
  TDeflatePlan Plan;
};

class PngDeflateRoundTrip : public testing::TestWithParam<TCase> {};

// Every way the rows can fall into blocks: one block, an even and an odd number of them, rows
// larger than a block, noise that turns smooth between measurements; RGB and RGBA.
TEST_P(PngDeflateRoundTrip, InflatesAndUnfiltersToTheRows) {
  const TCase& c = GetParam();
  const TBytes rows = MakeRows(c.RowBytes, c.Rows, c.NoisyRows);
  const TEncoded encoded = Encode(rows, c.RowBytes, c.PixelBytes, c.Plan);
  EXPECT_EQ(Decode(encoded.Stream, c.RowBytes, c.PixelBytes, c.Rows), rows);
  // The same rows make the same bytes, however the two threads took turns.
  EXPECT_EQ(Encode(rows, c.RowBytes, c.PixelBytes, c.Plan).Stream, encoded.Stream);
}

INSTANTIATE_TEST_SUITE_P(Blocks, PngDeflateRoundTrip,
                         testing::Values(TCase{"OneRow", 30, 3, 1, 0, {}}, TCase{"OnePixel", 4, 4, 1, 1, {}},
                                         TCase{"OneBlock", 300, 3, 40, 20, {}},
                                         // Blocks of 7 rows: ten of them, or nine.
                                         TCase{"EvenBlocks", 600, 3, 70, 16, {4096, 4}},
                                         TCase{"OddBlocks", 600, 3, 63, 16, {4096, 4}},
                                         TCase{"RowsLargerThanABlock", 9000, 3, 9, 3, {4096, 2}},
                                         TCase{"RgbaNoiseThenSmooth", 800, 4, 200, 60, {4096, 4}},
                                         TCase{"SmoothThenMeasuredAgain", 3000, 3, 300, 0, {65536, 2}}),
                         [](const testing::TestParamInfo<TCase>& param) { return std::string(param.param.Name); });

// What each block gets follows what its rows are: noise is stored or gets Huffman codes alone
// (matches find nothing), smooth rows get matches; measured again, the choice changes where the
// rows change.
TEST(PngDeflate, SettingsFollowTheRows) {
  auto withoutMatches = [](TDeflateSetting setting) {
    return setting.Level == 0 || setting.Strategy == Z_HUFFMAN_ONLY;
  };
  constexpr std::size_t kRowBytes = 3000;
  const TBytes noise = MakeRows(kRowBytes, 200, 200);
  const auto noisy = Encode(noise, kRowBytes, 3, {8192, 2});
  ASSERT_FALSE(noisy.Settings.empty());
  for (const TDeflateSetting& setting : noisy.Settings)
    EXPECT_TRUE(withoutMatches(setting));
  // Stored blocks cost a few bytes each, and the filter types one a row.
  EXPECT_LT(noisy.Stream.size(), noise.size() + noise.size() / 500);

  const TBytes half = MakeRows(kRowBytes, 200, 100);
  const auto mixed = Encode(half, kRowBytes, 3, {8192, 2});
  EXPECT_TRUE(withoutMatches(mixed.Settings.front()));
  EXPECT_FALSE(withoutMatches(mixed.Settings.back()));
  EXPECT_LT(mixed.Stream.size(), half.size() * 3 / 4);
}

// A picture that is one block gets the best of every candidate, level 9 included: never larger
// than zlib's level 9 on the same filtered rows.
TEST(PngDeflate, ASmallPictureGetsTheSmallest) {
  constexpr std::size_t kRowBytes = 48 * 4;
  const TBytes rows = MakeRows(kRowBytes, 48, 2);
  const auto encoded = Encode(rows, kRowBytes, 4, {});
  ASSERT_EQ(encoded.Settings.size(), 1u);
  TBytes filtered;
  const TBytes zeros(kRowBytes, 0);
  TBytes one(kRowBytes + 1);
  for (std::size_t y = 0; y < 48; ++y) {
    FilterRow(rows.data() + y * kRowBytes, y == 0 ? zeros.data() : rows.data() + (y - 1) * kRowBytes, kRowBytes, 4,
              one.data());
    filtered.insert(filtered.end(), one.begin(), one.end());
  }
  TBytes level9(compressBound(static_cast<uLong>(filtered.size())));
  uLongf size = static_cast<uLongf>(level9.size());
  ASSERT_EQ(compress2(level9.data(), &size, filtered.data(), static_cast<uLong>(filtered.size()), 9), Z_OK);
  EXPECT_LE(encoded.Stream.size(), size);
}

// The row filter picks, of the five, the one with the least sum of bytes taken as signed.
TEST(PngDeflate, FilterRowPicksTheLeastSum) {
  const TBytes zeros(12, 0);
  struct TRow {
    TBytes Row, Prior;
    std::uint8_t Type;
  };
  const std::vector<TRow> rows{
      {TBytes(12, 0), zeros, 0},                                    // all filters give zeros: the first
      {{10, 20, 30, 10, 20, 30, 10, 20, 30, 10, 20, 30}, zeros, 1}, // repeats a pixel: Sub
      {{9, 8, 7, 200, 3, 1, 9, 8, 7, 200, 3, 1}, {9, 8, 7, 200, 3, 1, 9, 8, 7, 200, 3, 1}, 2}, // as above: Up
  };
  for (const TRow& r : rows) {
    TBytes out(13);
    FilterRow(r.Row.data(), r.Prior.data(), 12, 3, out.data());
    EXPECT_EQ(out[0], r.Type);
  }
}

// An output that fails ends the encoding with its error; the helper thread is stopped, whatever
// it was doing.
TEST(PngDeflate, AFailingOutputEndsIt) {
  constexpr std::size_t kRowBytes = 3000;
  const TBytes rows = MakeRows(kRowBytes, 100, 50);
  int calls = 0;
  TPngDeflate deflate(kRowBytes, 3, 100,
                      [&](const std::uint8_t*, std::size_t) {
                        if (++calls == 2)
                          throw std::runtime_error("disk full");
                      },
                      {8192, 2});
  EXPECT_THROW(
      {
        for (std::size_t y = 0; y < 100; ++y)
          deflate.AddRow(rows.data() + y * kRowBytes);
      },
      std::runtime_error);
}

} // namespace
} // namespace quarvel
