// TBitmap: a BMP picture of 24 or 32 bits per pixel, kept exactly as its file had it.
//
// The picture holds the whole file: headers, palette, colour profile, pixel rows with their
// padding and any trailing bytes. Pixels are read and written in place, so saving writes the
// original bytes with only the changed pixels different. Copies share the bytes until one of
// them is written (copy on write), which makes a working copy free until it is used.
//
// Rows count from the top of the picture on screen, whatever order the file stores them in.
// A colour value holds red in its lowest byte, then green, then blue; the top byte is 0.
#pragma once

#include "FileStream.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

namespace quarvel {

enum class TPixelFormat { pf24bit, pf32bit };

enum TChannel { chRed = 0, chGreen = 1, chBlue = 2 };

// Where the least significant bit of a colour channel lies inside one pixel's bytes.
struct TChannelBit {
  std::uint32_t Offset; // byte within the pixel
  std::uint8_t Mask;    // the bit within that byte
};

// Where a BMP file keeps its pixels and how a pixel's bytes hold its colours.
struct TBitmapLayout {
  int Width = 0;
  int Height = 0;
  bool TopDown = false;
  int BytesPerPixel = 3;
  std::size_t PixelOffset = 0;
  std::size_t Stride = 0;                  // bytes per stored row, padding included
  std::array<unsigned, 3> Shift{16, 8, 0}; // bit position of red, green, blue in the pixel word
  std::uint64_t FileSize = 0;

  TChannelBit LowBit(TChannel channel) const {
    const unsigned shift = Shift[static_cast<std::size_t>(channel)];
    return {shift / 8, static_cast<std::uint8_t>(1u << (shift % 8))};
  }
  // A pixel's bytes as one little-endian word, in which each colour's 8 bits start at its Shift
  // (anywhere: bit fields need not begin at a byte), and the word back into the pixel's bytes.
  std::uint32_t Word(const std::uint8_t* pixel) const {
    std::uint32_t word = 0;
    for (int i = BytesPerPixel; i-- > 0;)
      word = word << 8 | pixel[i];
    return word;
  }
  void PutWord(std::uint8_t* pixel, std::uint32_t word) const {
    for (int i = 0; i < BytesPerPixel; ++i)
      pixel[i] = static_cast<std::uint8_t>(word >> (8 * i));
  }
  std::uint8_t Sample(std::uint32_t word, std::size_t channel) const {
    return static_cast<std::uint8_t>(word >> Shift[channel]);
  }
  std::uint32_t WithSample(std::uint32_t word, std::size_t channel, std::uint8_t value) const {
    return (word & ~(0xFFu << Shift[channel])) | static_cast<std::uint32_t>(value) << Shift[channel];
  }
  // Offset in the file of screen row y, which lies elsewhere in a file stored bottom-up.
  std::uint64_t RowOffset(std::uint64_t y) const {
    const std::uint64_t fileRow = TopDown ? y : static_cast<std::uint64_t>(Height) - 1 - y;
    return PixelOffset + fileRow * Stride;
  }
  std::uint64_t PixelsEnd() const { return PixelOffset + static_cast<std::uint64_t>(Height) * Stride; }
};

// Judges the headers of an open BMP file without reading its pixels; raises EInvalidGraphic as
// TBitmap::LoadFromFile does. The stream's position moves.
TBitmapLayout ReadBitmapLayout(TFileStream& in);

// What the front ends say about a picture format, so that they never name one: the extension of
// its files, the save dialog's filter for a carrier, and what is said when such a picture
// carries nothing. PictureFormats() (Picture.h) lists them all.
struct TPictureFormat {
  std::string_view Extension; // without the dot: "bmp"
  std::string_view Filter;    // "Bitmap (*.bmp)|*.bmp"
  std::string_view NothingHidden;
  std::string_view Alias{}; // a second extension for the same format: "jpeg" beside "jpg"
  // For a lossy format, which does not keep colours exactly: why no carrier of pixels may be named
  // as one of its files (the hidden bits would not survive). Empty for a format that keeps them.
  std::string_view Lossy{};
};

// The most bytes of decoded rows a picture may have in memory, whatever its format: 4 GiB.
inline constexpr std::uint64_t kMaxPixelBytes = std::numeric_limits<std::uint32_t>::max();

class TCoefficients;

// A picture file opened for code that reads its pixel rows itself, a stretch at a time, instead
// of loading the whole picture: a BMP file, whose bytes lie ready, or a compressed picture,
// decoded as it is read. It also makes the carrier file of its picture, in the same format.
class TPictureSource {
public:
  virtual ~TPictureSource() = default;
  virtual const TPictureFormat& Format() const = 0;
  // The format its carrier is written in: the picture's own, except for a format that cannot
  // carry (a JPEG's carrier is a PNG).
  virtual const TPictureFormat& CarrierFormat() const { return Format(); }
  // Where the rows lie: offsets are those of the file, or of the decoded rows of a compressed
  // picture (which has no headers among them).
  virtual const TBitmapLayout& Layout() const = 0;
  // Reads bytes [offset, offset + count); raises EInvalidGraphic where the file turns out
  // damaged or shorter than its headers say.
  virtual void ReadBytes(std::uint64_t offset, void* buffer, std::size_t count) const = 0;
  // Whether reads must come one at a time and front to back, as a decoder gives its rows (a
  // read that goes back starts the decoding anew). Otherwise several threads may read anywhere
  // at once.
  virtual bool Sequential() const { return false; }
  // Whether `path` (links followed) is this picture's file.
  virtual bool IsSameFileAs(const std::string& path) const = 0;
  // An output that takes a carrier's bytes as a walk writes them (every byte at the offsets of
  // Layout(), front to back) and writes the carrier file to `file`. Nothing reaches `file`
  // before the first bytes arrive, so that a hide refused before it begins leaves it untouched.
  virtual std::unique_ptr<TOutput> CarrierWriter(TOutput& file) = 0;
  // What the user is told once the carrier is written (the parts of the picture it left out);
  // empty when there is nothing to tell.
  virtual std::string CarrierNotice() const { return {}; }
  // A JPEG photo's quantised coefficients, where a keyed file lies, read when first asked for
  // (the refusals of reading them); nullptr for formats without them.
  virtual const TCoefficients* Photo() const { return nullptr; }
};

// The BMP format: its extension, filter and texts.
const TPictureFormat& BitmapFormat();

// A BMP file opened for code that reads its pixel rows itself.
class TBitmapFile : public TPictureSource {
public:
  // EFOpenError when the file cannot be opened, EInvalidGraphic as TBitmap::LoadFromFile.
  explicit TBitmapFile(const std::string& fileName);
  const TBitmapLayout& Layout() const override { return FLayout; }
  void ReadBytes(std::uint64_t offset, void* buffer, std::size_t count) const override;
  bool IsSameFileAs(const std::string& path) const override { return FStream.IsSameFileAs(path); }
  const TPictureFormat& Format() const override;
  // The walk writes the whole file: its bytes go to `file` as they are.
  std::unique_ptr<TOutput> CarrierWriter(TOutput& file) override;

private:
  TFileStream FStream;
  TBitmapLayout FLayout;
};

class TBitmap {
public:
  // An empty picture: 0 x 0 pixels.
  TBitmap();
  // A black picture of the given size, stored bottom-up with a 40-byte info header.
  TBitmap(int width, int height, TPixelFormat format);
  // A picture whose rows come from elsewhere (a PNG's): `bytes` are the rows as `layout` says,
  // without BMP headers. It can be walked and changed, but not saved as a BMP file.
  static TBitmap FromRows(const TBitmapLayout& layout, TBytes bytes);

  int Width() const;
  int Height() const;
  TPixelFormat PixelFormat() const;
  bool Empty() const { return Width() == 0 || Height() == 0; }

  // Raises ERangeError outside the picture.
  std::uint32_t GetPixel(int x, int y) const;
  void SetPixel(int x, int y, std::uint32_t color);

  // Replace the picture with a BMP file's content. A file that is not a BMP picture of 24 or
  // 32 bits with 8-bit colour channels, or is truncated or inconsistent, raises
  // EInvalidGraphic and leaves the picture as it was.
  void LoadFromFile(const std::string& fileName);
  void LoadFromMemory(const std::uint8_t* data, std::size_t size);

  // Writes the file through a temporary file in the target's folder, told how far it is as it
  // writes; EFCreateError on failure.
  void SaveToFile(const std::string& fileName, const TWriteProgress& progress = {}) const;
  // The bytes SaveToFile writes.
  const std::uint8_t* FileData() const;
  // The same, to be written in place; detaches this picture from its copies first.
  std::uint8_t* MutableFileData();
  std::size_t FileSize() const;

  // Direct access to the pixel rows for code that walks many pixels.
  const TBitmapLayout& Layout() const;
  int BytesPerPixel() const;
  TChannelBit LowBit(TChannel channel) const;
  const std::uint8_t* ScanLine(int y) const;
  // Detaches this picture from its copies first, so they keep their pixels.
  std::uint8_t* MutableScanLine(int y);
  // Distance in bytes from one screen row to the next (negative for files stored bottom-up).
  std::ptrdiff_t LineStep() const;

  // True while this picture and a copy of it still share their bytes.
  bool SharesDataWith(const TBitmap& other) const { return FData == other.FData; }

private:
  struct TData;
  void Detach();
  std::shared_ptr<TData> FData;
};

// The bit count that a BMP file's header gives, read where the header keeps it: at offset 28
// for info headers of 40 bytes and more, at offset 24 for the 12-byte OS/2 header. A file too
// short to hold that field raises EInvalidGraphic.
int BitmapBitCount(const std::uint8_t* data, std::size_t size);

} // namespace quarvel
