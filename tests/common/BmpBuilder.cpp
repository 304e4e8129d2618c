/*
 * Builds BMP files in memory from a layout and works out which pixel values they hold. BuildBmp
 * writes the bytes; PixelOffsetInFile and ExpectedPixel find a pixel in them without going through
 * TBitmap, so a loaded picture can be compared with the raw file. The lookups rely on the same row
 * arithmetic as the builder, so they need the very layout the file was built from. LoadBmp turns
 * such bytes into a TBitmap, and WriteCarrierBytes changes the low bits of one in place.
 */
#include "BmpBuilder.h"

namespace quarvel::test {

namespace {

std::uint32_t Get32(const std::vector<std::uint8_t>& d, std::size_t at) {
  return static_cast<std::uint32_t>(d[at]) | (static_cast<std::uint32_t>(d[at + 1]) << 8) |
         (static_cast<std::uint32_t>(d[at + 2]) << 16) | (static_cast<std::uint32_t>(d[at + 3]) << 24);
}

// Rows are padded to a multiple of four bytes: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 =
// 4 words, so 16 bytes with one of padding.
std::size_t Stride(const TBmpLayout& s) {
  return ((static_cast<std::size_t>(s.Width) * static_cast<std::size_t>(s.Bits) + 31) / 32) * 4;
}

// Counts only masks that lie outside the header. Larger headers already include them in
// HeaderSize, so adding them again would move the pixels.
std::size_t MaskBytes(const TBmpLayout& s) {
  if (s.HeaderSize != 40)
    return 0;
  return s.Compression == 3 ? 12 : s.Compression == 6 ? 16 : 0;
}

// Position of the lowest set bit, 16 for 0x00FF0000. A zero mask gives 32, too far to shift a
// 32-bit word, so ExpectedPixel needs non-zero colour masks.
unsigned ShiftOf(std::uint32_t mask) {
  unsigned shift = 0;
  while (shift < 32 && !(mask & (1u << shift)))
    ++shift;
  return shift;
}

} // namespace

void Put16(std::vector<std::uint8_t>& d, std::size_t at, std::uint32_t v) {
  d[at] = static_cast<std::uint8_t>(v);
  d[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::vector<std::uint8_t>& d, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i)
    d[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::vector<std::uint8_t> BuildBmp(const TBmpLayout& s) {
  // 14 is the file header. A 40-byte header with compression 3 ends at 14 + 40 + 12 = 66; two
  // palette entries then put the pixels at 74.
  const std::size_t headersEnd = 14 + s.HeaderSize + MaskBytes(s);
  const std::size_t pixelOffset = headersEnd + 4 * static_cast<std::size_t>(s.PaletteEntries);
  const std::size_t dataSize = Stride(s) * static_cast<std::size_t>(s.Height);
  std::vector<std::uint8_t> d(pixelOffset + dataSize + s.TrailingBytes, 0);
  std::mt19937 rng(s.Seed);
  // Starts behind the headers, so header fields not written below stay zero.
  for (std::size_t i = headersEnd; i < d.size(); ++i)
    d[i] = static_cast<std::uint8_t>(rng());
  d[0] = 'B';
  d[1] = 'M';
  Put32(d, 2, static_cast<std::uint32_t>(d.size()));
  Put32(d, 10, static_cast<std::uint32_t>(pixelOffset));
  Put32(d, 14, s.HeaderSize);
  // The 12-byte header has 16-bit sizes and no fields for compression or masks, hence the early
  // return.
  if (s.HeaderSize == 12) {
    Put16(d, 18, static_cast<std::uint32_t>(s.Width));
    Put16(d, 20, static_cast<std::uint32_t>(s.Height));
    Put16(d, 22, 1);
    Put16(d, 24, static_cast<std::uint32_t>(s.Bits));
    return d;
  }
  Put32(d, 18, static_cast<std::uint32_t>(s.Width));
  // A negative height marks rows stored from the top down.
  Put32(d, 22, static_cast<std::uint32_t>(s.TopDown ? -s.Height : s.Height));
  Put16(d, 26, 1);
  Put16(d, 28, static_cast<std::uint32_t>(s.Bits));
  Put32(d, 30, s.Compression);
  Put32(d, 34, static_cast<std::uint32_t>(dataSize));
  Put32(d, 38, 2835);
  Put32(d, 42, 2835);
  Put32(d, 46, static_cast<std::uint32_t>(s.PaletteEntries));
  // Masks sit right behind the 40-byte part, inside a larger header or after a 40-byte one.
  if (s.Compression == 3 || s.Compression == 6 || s.HeaderSize >= 52) {
    for (std::size_t i = 0; i < 4; ++i) {
      // Skips a mask that would run into the palette or pixels: with headersEnd at 66 the alpha
      // mask would end at 70 and is left out.
      if (54 + 4 * i + 4 <= headersEnd)
        Put32(d, 54 + 4 * i, s.Masks[i]);
    }
  }
  if (s.HeaderSize >= 108)
    Put32(d, 70, 0x73524742); // 'sRGB'
  return d;
}

std::size_t PixelOffsetInFile(const TBmpLayout& s, const std::vector<std::uint8_t>& file, int x, int y) {
  const std::size_t pixelOffset = Get32(file, 10);
  // In a bottom-up file of height 8, y = 0 is stored row 7.
  const auto row = static_cast<std::size_t>(s.TopDown ? y : s.Height - 1 - y);
  return pixelOffset + row * Stride(s) + static_cast<std::size_t>(x) * static_cast<std::size_t>(s.Bits / 8);
}

std::uint32_t ExpectedPixel(const TBmpLayout& s, const std::vector<std::uint8_t>& file, int x, int y) {
  const std::size_t at = PixelOffsetInFile(s, file, x, y);
  std::uint32_t word = static_cast<std::uint32_t>(file[at]) | (static_cast<std::uint32_t>(file[at + 1]) << 8) |
                       (static_cast<std::uint32_t>(file[at + 2]) << 16);
  // The fourth byte is read for 32 bits only; at 24 bits it belongs to the next pixel or may lie
  // beyond the file's end.
  if (s.Bits == 32)
    word |= static_cast<std::uint32_t>(file[at + 3]) << 24;
  const bool masked = s.Compression == 3 || s.Compression == 6;
  const std::array<unsigned, 3> shifts =
      masked ? std::array<unsigned, 3>{ShiftOf(s.Masks[0]), ShiftOf(s.Masks[1]), ShiftOf(s.Masks[2])}
             : std::array<unsigned, 3>{16, 8, 0};
  // Red ends up in the low byte, then green, then blue. Without masks the file bytes 10 20 30
  // (blue, green, red) make the word 0x302010 and the result 0x102030.
  return ((word >> shifts[0]) & 0xFF) | (((word >> shifts[1]) & 0xFF) << 8) | (((word >> shifts[2]) & 0xFF) << 16);
}

TBitmap RandomBitmap(int width, int height, TPixelFormat format, std::uint32_t seed) {
  TBmpLayout layout;
  layout.Width = width;
  layout.Height = height;
  layout.Bits = format == TPixelFormat::pf32bit ? 32 : 24;
  layout.Seed = seed;
  return LoadBmp(BuildBmp(layout));
}

// Writes carrier bytes into the low bits by the layout, one bit at a time through the colour
// values and independent of the engine (bits 7..5 into the first pixel's red, green, blue, 4..2
// into the second's, 1..0 into the third's red and green); stops at the picture's end: pixel p lies in column p /
// height, row p % height; byte k takes pixels 3k to 3k + 2.
void WriteCarrierBytes(TBitmap& picture, const std::string& bytes) {
  const auto h = static_cast<std::size_t>(picture.Height());
  const auto pixels = static_cast<std::size_t>(picture.Width()) * h;
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    for (unsigned slot = 0; slot < 8; ++slot) {
      // Eight bits need three pixels, and the third one's blue stays untouched. For 0xA0 the first
      // pixel gets red 1, green 0, blue 1.
      const std::size_t p = 3 * k + slot / 3;
      // Checked before the division by h, so an empty picture returns here too. A byte at the end
      // may be written in part.
      if (p >= pixels)
        return;
      const int x = static_cast<int>(p / h), y = static_cast<int>(p % h);
      const unsigned shift = 8 * (slot % 3);
      const std::uint32_t bit = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])) >> (7 - slot)) & 1u;
      picture.SetPixel(x, y, (picture.GetPixel(x, y) & ~(1u << shift)) | (bit << shift));
    }
  }
}

TBitmap LoadBmp(const std::vector<std::uint8_t>& bytes) {
  TBitmap bitmap;
  bitmap.LoadFromMemory(bytes.data(), bytes.size());
  return bitmap;
}

// Leaves out masks, palette, trailing bytes and seed, so layouts that differ only in those get the
// same text.
std::string ToString(const TBmpLayout& s) {
  return std::to_string(s.Width) + "x" + std::to_string(s.Height) + "_" + std::to_string(s.Bits) + "bit_h" +
         std::to_string(s.HeaderSize) + "_c" + std::to_string(s.Compression) + (s.TopDown ? "_topdown" : "_bottomup");
}

} // namespace quarvel::test
