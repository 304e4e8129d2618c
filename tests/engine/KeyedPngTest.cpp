// Keyed PNG carriers written as the picture's own writer wrote the picture: for a picture of each
// common writer, the carrier's IDAT chunks have the picture's size, its zlib stream is what plain
// zlib makes of its rows with the picture's settings, and its rows carry the filters the
// picture's rule picks; the carrier still opens with the password.
#include "Picture.h"
#include "Png.h"
#include "PngDeflate.h"
#include "Protected.h"
#include "Recorder.h"
#include "TestFiles.h"
#include "UKManage.h"

#include <csetjmp>
#include <cstring>
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

namespace quarvel::test {
namespace {

using TBytes = std::vector<std::uint8_t>;

// A PNG file's pixel data: the length of each IDAT chunk and the stream they hold.
struct TPixelData {
  std::vector<std::size_t> Lengths;
  TBytes Stream;
};

TPixelData PixelDataOf(const TBytes& file) {
  TPixelData data;
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::size_t length =
        std::size_t{file[at]} << 24 | std::size_t{file[at + 1]} << 16 | std::size_t{file[at + 2]} << 8 | file[at + 3];
    if (std::memcmp(file.data() + at + 4, "IDAT", 4) == 0) {
      data.Lengths.push_back(length);
      data.Stream.insert(data.Stream.end(), file.begin() + static_cast<std::ptrdiff_t>(at + 8),
                         file.begin() + static_cast<std::ptrdiff_t>(at + 8 + length));
    }
    at += 12 + length;
  }
  return data;
}

TBytes Inflate(const TBytes& stream, std::size_t size) {
  TBytes raw(size);
  uLongf made = size;
  EXPECT_EQ(uncompress(raw.data(), &made, stream.data(), stream.size()), Z_OK);
  raw.resize(made);
  return raw;
}

// What plain zlib makes of `raw` with these settings, in one call.
TBytes Deflate(const TBytes& raw, const TPngWriterSettings& settings) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, settings.Level, Z_DEFLATED, settings.WindowBits, settings.MemLevel, settings.Strategy),
            Z_OK);
  TBytes out(deflateBound(&z, raw.size()));
  z.next_in = const_cast<Bytef*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// The filter type of each row of inflated pixel data, and those `rule` picks for the decoded rows.
std::vector<std::uint8_t> FilterTypes(const TBytes& raw, std::size_t rowBytes) {
  std::vector<std::uint8_t> types;
  for (std::size_t at = 0; at < raw.size(); at += rowBytes + 1)
    types.push_back(raw[at]);
  return types;
}
std::vector<std::uint8_t> RuleTypes(const TBitmap& rows, const TFilterRule& rule) {
  const TBitmapLayout& layout = rows.Layout();
  const TBytes zeros(layout.Stride, 0);
  TBytes out(layout.Stride + 1);
  std::vector<std::uint8_t> types;
  for (int y = 0; y < layout.Height; ++y) {
    FilterRow(rows.ScanLine(y), y == 0 ? zeros.data() : rows.ScanLine(y - 1), layout.Stride,
              static_cast<unsigned>(layout.BytesPerPixel), out.data(), rule);
    types.push_back(out[0]);
  }
  return types;
}

// A 200 x 150 RGB picture as libpng writes it with these settings (a fixed filter, or libpng's
// adaptive rule): a gradient with noise, whose stream tells the settings apart.
TBytes LibpngPicture(const TPngWriterSettings& settings) {
  constexpr int kWidth = 200, kHeight = 150;
  TBytes pixels(static_cast<std::size_t>(kWidth) * kHeight * 3);
  std::uint32_t noise = 12345;
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    noise = noise * 1103515245u + 12345u;
    const std::size_t x = i / 3 % kWidth, y = i / 3 / kWidth;
    pixels[i] = static_cast<std::uint8_t>(x + 2 * y + (i % 3) * 60 + (noise >> 28));
  }
  TBytes file;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "libpng";
    return {};
  }
  png_set_write_fn(
      png, &file,
      [](png_structp p, png_bytep data, png_size_t count) {
        auto& out = *static_cast<TBytes*>(png_get_io_ptr(p));
        out.insert(out.end(), data, data + count);
      },
      nullptr);
  png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, 0, settings.Filter.Count == 1 ? PNG_FILTER_NONE << settings.Filter.Order[0] : PNG_ALL_FILTERS);
  png_set_compression_level(png, settings.Level);
  png_set_compression_strategy(png, settings.Strategy);
  png_set_compression_mem_level(png, settings.MemLevel);
  png_set_compression_window_bits(png, settings.WindowBits);
  png_set_compression_buffer_size(png, settings.IdatBytes);
  png_write_info(png, info);
  for (int y = 0; y < kHeight; ++y)
    png_write_row(png, pixels.data() + static_cast<std::size_t>(y) * kWidth * 3);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return file;
}

TBytes FixtureFile(const std::string& name) { return ReadFileBytes(std::string(QUARVEL_FIXTURES_DIR) + "/" + name); }

// A picture of a common writer: one libpng writes with the writer's settings, or one the writer
// wrote (tests/fixtures); and the settings that writer uses.
struct TWriterCase {
  const char* Name;
  const char* Fixture; // nullptr: made by libpng
  TPngWriterSettings Settings;
};

void PrintTo(const TWriterCase& c, std::ostream* os) { *os << c.Name; }

constexpr TPngWriterSettings kLibpng{};
constexpr TPngWriterSettings kImageMagick{7, Z_FILTERED, 9, 15, kMinSumFilter, 32768};
constexpr TPngWriterSettings kPillow{6, Z_FILTERED, 9, 15, kPillowFilter, 65536};
constexpr TPngWriterSettings kPillowOptimize{9, Z_FILTERED, 9, 15, kPillowOptimizeFilter, 65536};
constexpr TPngWriterSettings kUpLevel9{9, Z_DEFAULT_STRATEGY, 8, 15, {{2, 0, 0, 0, 0}, 1}, 8192};
constexpr TPngWriterSettings kFastRuns{1, Z_RLE, 9, 15, {{1, 0, 0, 0, 0}, 1}, 524288};

class KeyedPngWriterTest : public testing::TestWithParam<TWriterCase> {};

// The engine's keyed hide, with the cheapest key derivation.
struct TKeyedPngProbe : TRecorder {
  TKeyedPngProbe() {
    Engine.SetPassword(std::make_shared<const protect::TSecret>(std::string("Passwort")));
    Engine.SetKdfLimits(protect::SmallestLimits());
    Engine.SetKeyed(true);
  }
};

TEST_P(KeyedPngWriterTest, CarrierIsWrittenWithThePicturesSettings) {
  const TWriterCase& c = GetParam();
  const TTempDir dir;
  const TBytes picture = c.Fixture != nullptr ? FixtureFile(c.Fixture) : LibpngPicture(c.Settings);
  WriteFileBytes(dir.File("bild.png"), picture);
  const TBytes secret = RandomBytes(900, 7);
  WriteFileBytes(dir.File("geheim.bin"), secret);

  TLoadedPicture loaded = TLoadedPicture::Load(dir.File("bild.png"));
  loaded.SetKeyed(true);
  TKeyedPngProbe hide;
  hide.Engine.HideFile(dir.File("geheim.bin"), loaded.TakePixels());
  ASSERT_TRUE(hide.Result);
  loaded.SaveCarrier(dir.File("traeger.png"), *hide.Result);
  const TBytes carrier = ReadFileBytes(dir.File("traeger.png"));

  // The IDAT chunks: all but the last of the picture's size.
  const TPixelData data = PixelDataOf(carrier);
  ASSERT_FALSE(data.Lengths.empty());
  for (std::size_t i = 0; i + 1 < data.Lengths.size(); ++i)
    EXPECT_EQ(data.Lengths[i], c.Settings.IdatBytes) << "IDAT " << i;
  EXPECT_LE(data.Lengths.back(), c.Settings.IdatBytes);
  // The stream: plain zlib with the writer's settings over the carrier's filtered rows.
  TPngPicture pixels;
  pixels.LoadFromMemory(carrier.data(), carrier.size());
  const TBitmapLayout& layout = pixels.Pixels().Layout();
  const TBytes raw = Inflate(data.Stream, (layout.Stride + 1) * static_cast<std::size_t>(layout.Height));
  EXPECT_TRUE(Deflate(raw, c.Settings) == data.Stream);
  // The filters: what the rule found in the picture picks for the carrier's rows. On the picture
  // it picks the filters the picture has, as the writer's own rule does (the two may pick alike
  // on a picture, then it cannot tell them apart).
  TPngPicture own;
  own.LoadFromMemory(picture.data(), picture.size());
  const TPngWriterSettings found = own.WriterSettings();
  const auto ownTypes = FilterTypes(Inflate(PixelDataOf(picture).Stream, raw.size()), layout.Stride);
  EXPECT_EQ(RuleTypes(own.Pixels(), found.Filter), ownTypes);
  EXPECT_EQ(RuleTypes(own.Pixels(), c.Settings.Filter), ownTypes);
  EXPECT_EQ(FilterTypes(raw, layout.Stride), RuleTypes(pixels.Pixels(), found.Filter));

  // It opens with the password.
  TKeyedPngProbe extract;
  extract.Engine.ExtractFile(dir.File("zurueck"), TLoadedPicture::Load(dir.File("traeger.png")).TakePixels());
  EXPECT_EQ(ReadFileBytes(dir.File("zurueck.bin")), secret);
}

INSTANTIATE_TEST_SUITE_P(platform, KeyedPngWriterTest,
                         testing::Values(TWriterCase{"LibpngDefaults", nullptr, kLibpng},
                                         TWriterCase{"LibpngWithImageMagicksSettings", nullptr, kImageMagick},
                                         TWriterCase{"LibpngUpFilterLevel9", nullptr, kUpLevel9},
                                         TWriterCase{"LibpngSubFilterRunsLargeChunks", nullptr, kFastRuns},
                                         TWriterCase{"ImageMagick", "im-writer.png", kImageMagick},
                                         TWriterCase{"Pillow", "pil-writer.png", kPillow},
                                         TWriterCase{"PillowOptimize", "pil-optimize-writer.png", kPillowOptimize}),
                         [](const testing::TestParamInfo<TWriterCase>& row) { return std::string(row.param.Name); });

// A chunk of a PNG file: length, name, contents, CRC.
void AddChunk(TBytes& file, const char* name, const TBytes& data) {
  const auto length = static_cast<std::uint32_t>(data.size());
  for (int shift = 24; shift >= 0; shift -= 8)
    file.push_back(static_cast<std::uint8_t>(length >> shift));
  const std::size_t start = file.size();
  file.insert(file.end(), name, name + 4);
  file.insert(file.end(), data.begin(), data.end());
  const auto crc = static_cast<std::uint32_t>(crc32(0, file.data() + start, static_cast<uInt>(file.size() - start)));
  for (int shift = 24; shift >= 0; shift -= 8)
    file.push_back(static_cast<std::uint8_t>(crc >> shift));
}

// A picture whose writer shows no common writer's habits: IDAT chunks of three sizes, a full flush
// in the middle of its stream (which no zlib setting makes alone), rows filtered None and Sub by
// turns. Its carrier is written with libpng's settings.
TEST(KeyedPngSettingsTest, PictureOfAnUnknownWriterGetsLibpngsSettings) {
  constexpr std::uint32_t kWidth = 120, kHeight = 90;
  constexpr std::size_t kRowBytes = kWidth * 3;
  const TBytes pixels = RandomBytes(kRowBytes * kHeight, 3);
  TBytes raw;
  for (std::size_t y = 0; y < kHeight; ++y) {
    const std::uint8_t* row = pixels.data() + y * kRowBytes;
    raw.push_back(static_cast<std::uint8_t>(y % 2));
    for (std::size_t i = 0; i < kRowBytes; ++i)
      raw.push_back(static_cast<std::uint8_t>(row[i] - (y % 2 == 1 && i >= 3 ? row[i - 3] : 0)));
  }
  TBytes stream(compressBound(raw.size()));
  z_stream z{};
  ASSERT_EQ(deflateInit(&z, 6), Z_OK);
  z.next_out = stream.data();
  z.avail_out = static_cast<uInt>(stream.size());
  z.next_in = raw.data();
  z.avail_in = static_cast<uInt>(raw.size() / 2);
  ASSERT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
  z.avail_in = static_cast<uInt>(raw.size() - raw.size() / 2);
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  stream.resize(stream.size() - z.avail_out);
  deflateEnd(&z);

  TBytes file{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  AddChunk(file, "IHDR", {0, 0, 0, kWidth, 0, 0, 0, kHeight, 8, 2, 0, 0, 0});
  const std::size_t cuts[] = {0, 5000, 12000, stream.size()};
  for (std::size_t i = 0; i + 1 < std::size(cuts); ++i)
    AddChunk(file, "IDAT",
             TBytes(stream.begin() + static_cast<std::ptrdiff_t>(cuts[i]),
                    stream.begin() + static_cast<std::ptrdiff_t>(cuts[i + 1])));
  AddChunk(file, "IEND", {});
  TPngPicture picture;
  picture.LoadFromMemory(file.data(), file.size());
  ASSERT_EQ(picture.Pixels().FileSize(), pixels.size());
  EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), picture.Pixels().FileData()));
  EXPECT_EQ(picture.WriterSettings(), kLibpng);
}

} // namespace
} // namespace quarvel::test
