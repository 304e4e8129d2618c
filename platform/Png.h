// PNG pictures as carriers: the pixel rows of an 8-bit RGB or RGBA picture, top row first, as a
// TBitmap the engine walks like any other, and every other chunk of the file kept as it was
// (contents and place before or after the pixel data), so that writing the rows back changes
// nothing but the pixels. Decoding and encoding are libpng's; this is only the glue.
#pragma once

#include "Bitmap.h"
#include "FileStream.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarvel {

// Where a kept chunk stands: before the palette, between palette and pixel data, or after it.
enum class TPngPlace : std::uint8_t { BeforePalette, BeforePixels, AfterPixels };

struct TPngChunk {
  std::array<char, 5> Name{}; // four letters and a terminating zero
  std::vector<std::uint8_t> Data;
  TPngPlace Place = TPngPlace::BeforePixels;
};

// Whether the bytes start with PNG's signature.
bool IsPngSignature(const std::uint8_t* data, std::size_t size);
// Whether the file starts with PNG's signature (false when it cannot be read).
bool IsPngFile(const std::string& fileName);

// What the first chunk of a PNG file says about the picture.
struct TPngHeader {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  int BitDepth = 0;
  int ColourType = 0; // 0 grey, 2 RGB, 3 palette, 4 grey + alpha, 6 RGBA
};
// The header at the start of a PNG file's bytes (the signature, then IHDR); nothing when they
// do not start that way. The reader judges the rest.
std::optional<TPngHeader> ReadPngHeader(const std::uint8_t* data, std::size_t size);
// Why a picture of this kind cannot carry, as the message for the user; empty when it can.
std::string PngCarrierRefusal(const TPngHeader& header);
// The bytes of its decoded rows as a carrier has them (3 a pixel, 4 with alpha), at most
// 2^63 - 1 whatever the header claims.
std::uint64_t PngPixelBytes(const TPngHeader& header);

// A PNG file read a row at a time as the rows are asked for, front to back: the engine walks it
// like a BMP file without holding the picture. Offsets are those of the decoded rows (top row
// first, red first, no padding). An interlaced picture is decoded whole at the first read, since
// its rows come complete only with its last pass. The chunks before the pixels are known once it
// is open; those after them once ReadToEnd ran.
class TPngReader : public TPictureSource {
public:
  // Opens the file and reads up to the pixels; the refusals of TPngPicture::LoadFromFile.
  explicit TPngReader(const std::string& fileName);
  // The same from a PNG file's bytes in memory, which must outlive the reader.
  TPngReader(const std::uint8_t* data, std::size_t size);
  ~TPngReader() override;
  TPngReader(const TPngReader&) = delete;
  TPngReader& operator=(const TPngReader&) = delete;

  const TBitmapLayout& Layout() const override;
  void ReadBytes(std::uint64_t offset, void* buffer, std::size_t count) const override;
  bool Sequential() const override { return true; }
  bool IsSameFileAs(const std::string& path) const override;

  // Reads the rest of the file (rows not read yet are decoded and dropped): the chunks after the
  // pixels join Chunks(), and a damaged end is found.
  void ReadToEnd();
  const std::vector<TPngChunk>& Chunks() const;
  const std::vector<std::uint8_t>& Palette() const; // a suggested palette, 3 bytes a colour
  bool Interlaced() const;

private:
  struct TState;
  std::unique_ptr<TState> F;
};

// Writes a PNG file front to back as its rows come (top row first, as a TPngReader gives them):
// the kept chunks before the pixels at once, the chunks after them at the end. Not interlaced,
// with libpng's default compression.
class TPngWriter : public TOutput {
public:
  TPngWriter(TOutput& out, const TBitmapLayout& layout, const std::vector<TPngChunk>& chunks,
             const std::vector<std::uint8_t>& palette);
  // The carrier of the picture `source` reads, with its chunks: those after the pixels are read
  // from it when the rows are in.
  TPngWriter(TOutput& out, TPngReader& source);
  ~TPngWriter() override;
  TPngWriter(const TPngWriter&) = delete;
  TPngWriter& operator=(const TPngWriter&) = delete;

  // Takes the next bytes of the rows.
  void WriteBuffer(const void* buffer, std::size_t count) override;
  // Writes the end of the file; EInvalidGraphic when rows are missing.
  void Finish();
  // Finish(), then commits the output.
  void Commit() override;

private:
  struct TState;
  std::unique_ptr<TState> F;
};

class TPngPicture {
public:
  // Reads an 8-bit RGB or RGBA picture (interlaced or not). A picture of another kind raises
  // ECapacityError with a message that says why it cannot carry; a damaged or truncated file, a
  // bad CRC or pixel data beyond all bounds EInvalidGraphic; a file that cannot be opened
  // EFOpenError. Sizes are judged before memory is reserved.
  void LoadFromFile(const std::string& fileName);
  // The same from a PNG file's bytes in memory.
  void LoadFromMemory(const std::uint8_t* data, std::size_t size);
  // Writes the picture with its kept chunks in their places; not interlaced.
  void SaveToFile(const std::string& fileName) const { SaveToFile(fileName, FPixels); }
  // The same with other pixels of the same size and kind: those that TakePixels handed out, then
  // changed (a window keeps the pixels apart from the rest of the file).
  void SaveToFile(const std::string& fileName, const TBitmap& pixels) const;
  // The same into an output the caller opened (standard output); the caller commits it.
  void SaveToStream(TFileStream& out) const { SaveToStream(out, FPixels); }
  void SaveToStream(TFileStream& out, const TBitmap& pixels) const;

  // The pixels, for the engine: a TBitmap without BMP headers (it cannot be saved as BMP).
  TBitmap& Pixels() { return FPixels; }
  const TBitmap& Pixels() const { return FPixels; }
  // Hands the pixels out; the chunks stay, to write them again with the pixels.
  TBitmap TakePixels() { return std::move(FPixels); }
  const std::vector<TPngChunk>& Chunks() const { return FChunks; }
  bool Interlaced() const { return FInterlaced; }

private:
  void Take(TPngReader& reader);
  TBitmap FPixels;
  std::vector<TPngChunk> FChunks;
  std::vector<std::uint8_t> FPalette; // a suggested palette of an RGB picture, 3 bytes a colour
  bool FInterlaced = false;
};

} // namespace quarvel
