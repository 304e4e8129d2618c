/*
 * Loads BMP files built in memory from layout descriptions and checks what the bitmap class reads,
 * keeps, writes and refuses. The parameterised test takes its layouts from Variants(), compares
 * the pixels, saves the picture unchanged and then writes a single pixel. Other tests spoil a
 * valid file or its colour masks and expect EInvalidGraphic, or look at sharing between copies,
 * new pictures and file errors. Many comparisons use the whole file image through Bytes(), so
 * headers, row padding and trailing bytes count as much as pixels do.
 */
#include "Bitmap.h"
#include "BmpBuilder.h"
#include "Errors.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

namespace quarvel::test {
namespace {

// Makes an independent copy of the file image, so a snapshot taken before a write stays as it was
// even when bitmaps share their storage.
std::vector<std::uint8_t> Bytes(const TBitmap& b) { return {b.FileData(), b.FileData() + b.FileSize()}; }

class HeaderVariantTest : public testing::TestWithParam<TBmpLayout> {};

TEST_P(HeaderVariantTest, LoadsPixelsAndKeepsEveryOtherByte) {
  const TBmpLayout layout = GetParam();
  const auto file = BuildBmp(layout);
  TBitmap bitmap = LoadBmp(file);
  ASSERT_EQ(bitmap.Width(), layout.Width);
  ASSERT_EQ(bitmap.Height(), layout.Height);
  EXPECT_EQ(bitmap.PixelFormat(), layout.Bits == 32 ? TPixelFormat::pf32bit : TPixelFormat::pf24bit);
  for (int y = 0; y < layout.Height; ++y)
    for (int x = 0; x < layout.Width; ++x)
      ASSERT_EQ(bitmap.GetPixel(x, y), ExpectedPixel(layout, file, x, y)) << x << "," << y;

  // Saved unchanged, the file comes back byte for byte.
  const TTempDir dir;
  bitmap.SaveToFile(dir.File("same.bmp"));
  EXPECT_EQ(ReadFileBytes(dir.File("same.bmp")), file);

  // One pixel written: only that pixel's colour bytes change.
  const int x = layout.Width - 1, y = layout.Height / 2;
  // The pixel lies in the last column, next to any row padding, and in the middle row: for 7 x 5
  // it is (6, 2). A write that ran past the pixel would show up in the bytes after it.
  bitmap.SetPixel(x, y, 0x123456);
  EXPECT_EQ(bitmap.GetPixel(x, y), 0x123456u);
  const auto changed = Bytes(bitmap);
  ASSERT_EQ(changed.size(), file.size());
  const std::size_t at = PixelOffsetInFile(layout, file, x, y);
  for (std::size_t i = 0; i < file.size(); ++i) {
    // Skips the pixel's own 3 or 4 bytes. At 32 bits this also skips the fourth byte, which is why
    // that one is checked separately below.
    if (i < at || i >= at + static_cast<std::size_t>(layout.Bits / 8)) {
      ASSERT_EQ(changed[i], file[i]) << "byte " << i;
    }
  }
  // Masks count only when the layout is compressed. Pixels are stored little-endian, so mask bits
  // 24 to 31 are the byte at offset 3: red 0xFF000000 makes it a colour byte that may change,
  // while 0x00FF0000, 0x0000FF00 and 0x000000FF leave it alone.
  const bool topByteIsColour =
      layout.Compression != 0 && ((layout.Masks[0] | layout.Masks[1] | layout.Masks[2]) & 0xFF000000u) != 0;
  if (layout.Bits == 32 && !topByteIsColour) {
    EXPECT_EQ(changed[at + 3], file[at + 3]) << "the fourth byte is no colour";
  }
}

std::vector<TBmpLayout> Variants() {
  std::vector<TBmpLayout> layouts;
  // Takes the layout by value, so turning on TopDown affects only the second entry. The 12-byte
  // header gets no top-down twin because its height field is unsigned and cannot hold the negative
  // height that marks one.
  auto add = [&](TBmpLayout s) {
    layouts.push_back(s);
    if (s.HeaderSize != 12) {
      s.TopDown = true;
      layouts.push_back(s);
    }
  };
  add({.Width = 7, .Height = 5, .Bits = 24, .HeaderSize = 12});
  // Seven pixels of 3 bytes make 21, padded to 24 per row, so this layout has 3 padding bytes that
  // must survive loading and saving.
  add({.Width = 7, .Height = 5, .Bits = 24, .HeaderSize = 40});
  // The palette puts the pixels further from the header, and the 9 trailing bytes follow the last
  // row. A reader that assumed pixels right after the header would fail here.
  add({.Width = 5, .Height = 3, .Bits = 24, .HeaderSize = 40, .PaletteEntries = 16, .TrailingBytes = 9});
  add({.Width = 6, .Height = 4, .Bits = 32, .HeaderSize = 40});
  add({.Width = 6, .Height = 4, .Bits = 32, .HeaderSize = 40, .Compression = 3});
  add({.Width = 6, .Height = 4, .Bits = 32, .HeaderSize = 40, .Compression = 6});
  add({.Width = 6, .Height = 4, .Bits = 32, .HeaderSize = 52, .Compression = 3});
  add({.Width = 6, .Height = 4, .Bits = 32, .HeaderSize = 56, .Compression = 3});
  add({.Width = 9, .Height = 2, .Bits = 24, .HeaderSize = 64});
  add({.Width = 9, .Height = 2, .Bits = 24, .HeaderSize = 108});
  add({.Width = 3, .Height = 8, .Bits = 24, .HeaderSize = 124, .TrailingBytes = 100});
  add({.Width = 3, .Height = 8, .Bits = 32, .HeaderSize = 124, .Compression = 3});
  // Colour masks away from byte boundaries and in unusual order, as some writers store them.
  add({.Width = 4,
       .Height = 4,
       .Bits = 32,
       .HeaderSize = 40,
       .Compression = 3,
       .Masks = {0xFF000000, 0x00000FF0, 0x00FF0000, 0}});
  add({.Width = 4,
       .Height = 4,
       .Bits = 32,
       .HeaderSize = 124,
       .Compression = 3,
       .Masks = {0x000000FF, 0x0000FF00, 0xFF000000, 0x00FF0000}});
  return layouts;
}

std::string VariantName(const testing::TestParamInfo<TBmpLayout>& param) {
  // The index keeps the names unique, as GoogleTest requires, even if two layouts give the same
  // text.
  return ToString(param.param) + "_" + std::to_string(param.index);
}

INSTANTIATE_TEST_SUITE_P(Headers, HeaderVariantTest, testing::ValuesIn(Variants()), VariantName);

TEST(BitmapTest, LowBitOfMasksAtAnyPosition) {
  TBmpLayout layout{.Width = 2,
                    .Height = 2,
                    .Bits = 32,
                    .HeaderSize = 40,
                    .Compression = 3,
                    .Masks = {0xFF000000, 0x00000FF0, 0x00FF0000, 0}};
  const TBitmap bitmap = LoadBmp(BuildBmp(layout));
  // The lowest bit of 0xFF000000 is bit 24: byte 24 / 8 = 3, bit 0, mask 0x01. Green 0x00000FF0
  // starts at bit 4, so it is byte 0 with mask 0x10, and blue starts at bit 16, byte 2.
  EXPECT_EQ(bitmap.LowBit(chRed).Offset, 3u);
  EXPECT_EQ(bitmap.LowBit(chRed).Mask, 0x01);
  EXPECT_EQ(bitmap.LowBit(chGreen).Offset, 0u);
  EXPECT_EQ(bitmap.LowBit(chGreen).Mask, 0x10);
  EXPECT_EQ(bitmap.LowBit(chBlue).Offset, 2u);
  EXPECT_EQ(bitmap.LowBit(chBlue).Mask, 0x01);
  const TBitmap plain(2, 2, TPixelFormat::pf24bit);
  // Without masks, 24-bit pixels are stored blue, green, red, so red is the last of the three
  // bytes.
  EXPECT_EQ(plain.LowBit(chRed).Offset, 2u);
  EXPECT_EQ(plain.LowBit(chGreen).Offset, 1u);
  EXPECT_EQ(plain.LowBit(chBlue).Offset, 0u);
}

struct TBadFile {
  // The name labels failures; Spoil edits a valid file in place and may also shorten it.
  std::string Name;
  std::function<void(std::vector<std::uint8_t>&)> Spoil;
};

TEST(BitmapTest, RefusesWhatItCannotCarryAndKeepsThePictureItHad) {
  // The edits hit fixed header offsets: 10 pixel start, 14 header size, 18 width, 22 height, 26
  // planes, 28 bits, 30 compression. A negative height is legal and means top-down, but 0x80000000
  // has no positive counterpart in 32 bits, so it is refused.
  const std::vector<TBadFile> cases{
      {"no signature", [](auto& d) { d[1] = 'X'; }},
      {"unknown header size", [](auto& d) { Put32(d, 14, 20); }},
      {"two planes", [](auto& d) { d[26] = 2; }},
      {"16 bits", [](auto& d) { d[28] = 16; }},
      {"8 bits", [](auto& d) { d[28] = 8; }},
      {"run-length compressed", [](auto& d) { Put32(d, 30, 1); }},
      {"masks on 24 bits", [](auto& d) { Put32(d, 30, 3); }},
      {"width 0", [](auto& d) { Put32(d, 18, 0); }},
      {"negative width", [](auto& d) { Put32(d, 18, static_cast<std::uint32_t>(-7)); }},
      {"height 0", [](auto& d) { Put32(d, 22, 0); }},
      {"most negative height", [](auto& d) { Put32(d, 22, 0x80000000u); }},
      {"pixels inside the header", [](auto& d) { Put32(d, 10, 40); }},
      {"pixels beyond the file", [](auto& d) { Put32(d, 10, static_cast<std::uint32_t>(d.size())); }},
      {"last row cut short", [](auto& d) { d.pop_back(); }},
      {"rows beyond the file", [](auto& d) { Put32(d, 22, 1000000); }},
      {"width times height overflows", [](auto& d) { Put32(d, 18, 0x7FFFFFFF), Put32(d, 22, 0x7FFFFFFF); }},
      {"header cut short", [](auto& d) { d.resize(30); }},
      {"file header only", [](auto& d) { d.resize(14); }},
      {"empty file", [](auto& d) { d.clear(); }}};
  const TBitmap good = RandomBitmap(3, 3, TPixelFormat::pf24bit, 7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TBmpLayout layout{.Width = 7, .Height = 5};
    auto file = BuildBmp(layout);
    c.Spoil(file);
    // Starts from a loaded picture rather than an empty one, so a failed load that cleared or half
    // replaced the contents would be noticed.
    TBitmap bitmap = good;
    try {
      bitmap.LoadFromMemory(file.data(), file.size());
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << c.Name << ": loaded";
    } catch (const EInvalidGraphic& error) {
      EXPECT_STREQ(error.what(), "Bitmap ist ungültig") << c.Name;
    }
    EXPECT_EQ(Bytes(bitmap), Bytes(good)) << c.Name;
  }

  // Mask faults need layouts of their own, since the masks are part of what BuildBmp writes. Red
  // 0xFFFF0000 has 16 bits and green 0x00007F00 has 7 where 8 are expected; in the overlapping
  // case red and green claim the same bits.
  const std::vector<std::pair<std::string, TBmpLayout>> maskCases{
      {"16-bit red mask", {.Bits = 32, .Compression = 3, .Masks = {0xFFFF0000, 0x0000FF00, 0x000000FF, 0}}},
      {"7-bit green mask", {.Bits = 32, .Compression = 3, .Masks = {0x00FF0000, 0x00007F00, 0x000000FF, 0}}},
      {"gapped blue mask", {.Bits = 32, .Compression = 3, .Masks = {0x00FF0000, 0x0000FF00, 0x000001FE << 4, 0}}},
      {"overlapping masks", {.Bits = 32, .Compression = 3, .Masks = {0x00FF0000, 0x00FF0000, 0x000000FF, 0}}},
      {"masks in an OS/2 header", {.Bits = 32, .HeaderSize = 64, .Compression = 3}}};
  for (const auto& [name, layout] : maskCases) {
    const auto file = BuildBmp(layout);
    TBitmap bitmap;
    EXPECT_THROW(bitmap.LoadFromMemory(file.data(), file.size()), EInvalidGraphic) << name;
  }
}

TEST(BitmapTest, CopiesShareTheirBytesUntilWritten) {
  const TBitmap original = RandomBitmap(50, 40, TPixelFormat::pf32bit, 3);
  const auto before = Bytes(original);
  TBitmap copy = original;
  EXPECT_TRUE(copy.SharesDataWith(original));
  // The first write must give the copy its own bytes; otherwise the comparison of the original
  // with its earlier snapshot would fail.
  copy.SetPixel(10, 10, 0xABCDEF);
  EXPECT_FALSE(copy.SharesDataWith(original));
  EXPECT_EQ(Bytes(original), before);
  EXPECT_EQ(copy.GetPixel(10, 10), 0xABCDEFu);
}

TEST(BitmapTest, NewPictureIsBlackAndSavesAsAPlainBmp) {
  const TTempDir dir;
  const TBitmap blank(3, 2, TPixelFormat::pf24bit);
  EXPECT_EQ(blank.GetPixel(2, 1), 0u);
  blank.SaveToFile(dir.File("b.bmp"));
  TBitmap loaded;
  loaded.LoadFromFile(dir.File("b.bmp"));
  EXPECT_EQ(loaded.Width(), 3);
  EXPECT_EQ(loaded.Height(), 2);
  // 54 bytes are the 14-byte file header and the 40-byte info header. A row of 3 pixels takes 9
  // bytes, padded to 12, and there are two rows: 78 in all.
  EXPECT_EQ(ReadFileBytes(dir.File("b.bmp")).size(), 54u + 2 * 12);
  // Coordinates start at 0, so 3 is the first column outside a picture 3 wide.
  EXPECT_THROW(loaded.GetPixel(3, 0), ERangeError);
  EXPECT_THROW(loaded.GetPixel(0, -1), ERangeError);
  EXPECT_THROW(TBitmap().SaveToFile(dir.File("empty.bmp")), EInvalidGraphic);
}

TEST(BitmapTest, MissingFileIsAnOpenError) {
  TBitmap bitmap;
  try {
    bitmap.LoadFromFile("/nonexistent/x.bmp");
    ADD_FAILURE();
  } catch (const EFOpenError& error) {
    EXPECT_STREQ(error.what(),
                 "Datei /nonexistent/x.bmp kann nicht geöffnet werden. Datei oder Verzeichnis nicht gefunden");
  }
}

} // namespace
} // namespace quarvel::test
