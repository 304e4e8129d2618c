// Test pictures made in code: every header variant the reader knows, both row orders, colour
// masks anywhere, palettes and trailing bytes, filled with random pixels.
#pragma once

#include "Bitmap.h"

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace quarvel::test {

struct TBmpLayout {
  int Width = 8;
  int Height = 8;
  int Bits = 24; // 24 or 32
  bool TopDown = false;
  std::uint32_t HeaderSize = 40; // 12, 40, 52, 56, 64, 108 or 124
  std::uint32_t Compression = 0; // 0, 3 (colour masks) or 6 (colour and alpha masks)
  std::array<std::uint32_t, 4> Masks{0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000}; // red, green, blue, alpha
  int PaletteEntries = 0; // bytes of palette between the headers and the pixels (4 each)
  std::size_t TrailingBytes = 0;
  std::uint32_t Seed = 1; // pixels, padding, palette and trailing bytes are random
};

std::vector<std::uint8_t> BuildBmp(const TBmpLayout& layout);

// Little-endian fields, for tests that spoil a header on purpose.
void Put16(std::vector<std::uint8_t>& d, std::size_t at, std::uint32_t v);
void Put32(std::vector<std::uint8_t>& d, std::size_t at, std::uint32_t v);

// The colour value a described file holds at (x, y), read straight from the bytes.
std::uint32_t ExpectedPixel(const TBmpLayout& layout, const std::vector<std::uint8_t>& file, int x, int y);

// Byte offset of pixel (x, y) in the file.
std::size_t PixelOffsetInFile(const TBmpLayout& layout, const std::vector<std::uint8_t>& file, int x, int y);

// A picture of the given shape with random pixels (bottom-up, 40-byte header).
TBitmap RandomBitmap(int width, int height, TPixelFormat format, std::uint32_t seed);

TBitmap LoadBmp(const std::vector<std::uint8_t>& bytes);

// Writes carrier bytes straight into a picture's low bits by the layout, without the engine.
void WriteCarrierBytes(TBitmap& picture, const std::string& bytes);

std::string ToString(const TBmpLayout& layout);

} // namespace quarvel::test
