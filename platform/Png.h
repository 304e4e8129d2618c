// PNG pictures as carriers: the pixel rows of an 8-bit RGB or RGBA picture, top row first, as a
// TBitmap the engine walks like any other, and the other chunks of the file as the PNG rules let
// an editor of the pixels keep them (contents and place before or after the pixel data), so that
// writing the rows back changes nothing but the pixels and what the pixels make false. Decoding
// and encoding are libpng's; this is only the glue. Which chunk is kept, mended, dropped or
// refused is decided by one table in Png.cpp.
#pragma once

#include "Bitmap.h"
#include "FileStream.h"
#include "Metadata.h"
#include "PngDeflate.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarvel {

class TPngPicture;

// Where a kept chunk stands: before the palette, between palette and pixel data, or after it.
enum class TPngPlace : std::uint8_t { BeforePalette, BeforePixels, AfterPixels };

struct TPngChunk {
  std::array<char, 5> Name{}; // four letters and a terminating zero
  std::vector<std::uint8_t> Data;
  TPngPlace Place = TPngPlace::BeforePixels;
};

// What a picture may hold besides its pixels. Beyond a bound the picture is refused with a
// message that names it (ECapacityError of the kind UnsupportedPicture); nothing is dropped for
// lack of room. The defaults hold
// every picture met in practice; tests pass smaller values.
struct TPngLimits {
  // Chunks other than IHDR, PLTE, IDAT and IEND, kept or dropped (each costs bookkeeping even
  // when it is empty).
  std::uint32_t MaxChunks = 100000;
  // The contents of one kept chunk, and of all kept chunks together: they are held in memory
  // until the carrier is written.
  std::uint64_t MaxChunkBytes = std::uint64_t{64} << 20;
  std::uint64_t MaxChunksBytes = std::uint64_t{256} << 20;
  // A picture with a colour key (RGB with tRNS) is written as RGBA, with alpha taken from which
  // pixels showed the key before the walk changed them. A TPngWriter made from a TPngReader
  // takes these marks as its rows come; until it is made, the reader keeps the marks of at most
  // this many bytes (8 pixels a byte) and lets older ones go, so that reading alone (an
  // extraction) does not gather them for the whole picture.
  std::uint64_t KeyMarksAhead = std::uint64_t{16} << 20;
};

// What the user is told of the chunks a carrier left out ("Nicht übernommen: iDOT, caBX"); empty
// when it left none out.
std::string NotKeptMessage(const std::vector<std::string>& dropped);

// The chunks a PNG carrier keeps another format's metadata in, in its order and in the places the
// PNG rules give them: the colour profile as iCCP, EXIF as eXIf (so that viewers turn the carrier
// as they turned the photo), XMP as an iTXt chunk "XML:com.adobe.xmp"; byte for byte but for the
// profile's compression.
std::vector<TPngChunk> PngChunksOf(const TPictureMetadata& metadata);
// The names of the chunks that metadata of these kinds would have been (for NotKeptMessage).
std::vector<std::string> PngChunkNamesOf(const std::vector<TMetadataKind>& kinds);

// The PNG format: its extension, filter and texts.
const TPictureFormat& PngFormat();

// Whether the bytes start with PNG's signature.
bool IsPngSignature(const std::uint8_t* data, std::size_t size);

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
// first, red first, no padding; 3 bytes a pixel for RGB, also with a colour key, 4 for RGBA). An
// interlaced picture is decoded whole at the first read, since its rows come complete only with
// its last pass. The chunks before the pixels are known once it is open; those after them once
// ReadToEnd ran. The compressed pixel data is inflated no further than the last row: what
// follows it is only checked against its CRCs.
class TPngReader : public TPictureSource {
public:
  // Opens the file and reads up to the pixels; the refusals of TPngPicture::LoadFromFile.
  explicit TPngReader(const std::string& fileName, const TPngLimits& limits = {});
  // The same from a PNG file's bytes in memory, which must outlive the reader.
  TPngReader(const std::uint8_t* data, std::size_t size, const TPngLimits& limits = {});
  ~TPngReader() override;
  TPngReader(const TPngReader&) = delete;
  TPngReader& operator=(const TPngReader&) = delete;

  const TBitmapLayout& Layout() const override;
  void ReadBytes(std::uint64_t offset, void* buffer, std::size_t count) const override;
  bool Sequential() const override { return true; }
  bool IsSameFileAs(const std::string& path) const override;
  const TPictureFormat& Format() const override;
  // A TPngWriter made when the first row arrives, with this picture's chunks.
  std::unique_ptr<TOutput> CarrierWriter(TOutput& file) override;
  // The chunks the carrier left out (NotKeptMessage).
  std::string CarrierNotice() const override;

  // Reads the rest of the file (rows not read yet are decoded and dropped): the chunks after the
  // pixels join Chunks(), and a damaged end is found.
  void ReadToEnd();
  // The chunks the carrier keeps, as it keeps them (sBIT mended), in file order.
  const std::vector<TPngChunk>& Chunks() const;
  // The names of the chunks the carrier does not keep, each once, in the order they first came;
  // complete after ReadToEnd.
  const std::vector<std::string>& DroppedChunks() const;
  const std::vector<std::uint8_t>& Palette() const; // a suggested palette, 3 bytes a colour
  bool Interlaced() const;
  // Whether the picture is RGB with a colour key (tRNS): its carrier is written as RGBA.
  bool ColourKeyed() const;

private:
  friend class TPngWriter;
  friend class TPngPicture;
  struct TState;
  std::unique_ptr<TState> F;
};

// Writes a PNG file front to back as its rows come (top row first, as a TPngReader gives them):
// the kept chunks before the pixels at once, the chunks after them at the end. Not interlaced,
// with libpng's default compression.
class TPngWriter : public TOutput {
public:
  // Rows of `layout`, written as they are, with these chunks (those after the pixels are copied
  // for the end) and suggested palette.
  TPngWriter(TOutput& out, const TBitmapLayout& layout, const std::vector<TPngChunk>& chunks,
             const std::vector<std::uint8_t>& palette);
  // The carrier of the picture `source` reads, with its chunks: those after the pixels are read
  // from it when the rows are in. A colour-keyed picture's carrier is RGBA: alpha 0 where the
  // picture's pixel showed the key, 255 elsewhere, taken from the reader as it decoded each row;
  // the writer must be made before the reader has gone further than TPngLimits::KeyMarksAhead
  // allows (std::logic_error otherwise; the command line makes it with the first block).
  TPngWriter(TOutput& out, TPngReader& source);
  ~TPngWriter() override;
  TPngWriter(const TPngWriter&) = delete;
  TPngWriter& operator=(const TPngWriter&) = delete;

  // Takes the next bytes of the rows.
  void WriteBuffer(const void* buffer, std::size_t count) override;
  // Told the rows whose compressed bytes are written, as they are.
  void SetProgress(TWriteProgress progress);
  // Writes the end of the file; EInvalidGraphic when rows are missing.
  void Finish();
  // Finish(), then commits the output.
  void Commit() override;

private:
  friend class TPngPicture;
  // The carrier of `picture` with these pixels, its pixel data written with `settings` when they
  // are given.
  TPngWriter(TOutput& out, const TPngWriterSettings* settings, const TBitmapLayout& layout, const TPngPicture& picture);
  struct TState;
  std::unique_ptr<TState> F;
};

class TPngPicture {
public:
  // Reads an 8-bit RGB or RGBA picture (interlaced or not). A picture of another kind raises
  // ECapacityError with a message that says why it cannot carry; a damaged or truncated file, a
  // bad CRC or pixel data beyond all bounds EInvalidGraphic; a file that cannot be opened
  // EFOpenError; a picture beyond `limits` or with a critical chunk we do not know ECapacityError
  // naming the bound or the chunk. Each ECapacityError is of the kind UnsupportedPicture. Sizes
  // are judged before memory is reserved.
  void LoadFromFile(const std::string& fileName, const TPngLimits& limits = {});
  // The same from a PNG file's bytes in memory.
  void LoadFromMemory(const std::uint8_t* data, std::size_t size, const TPngLimits& limits = {});
  // Writes the picture with its kept chunks in their places; not interlaced. A colour-keyed
  // picture is written as RGBA: alpha 0 where the loaded picture showed the key, whatever the
  // pixels are now.
  void SaveToFile(const std::string& fileName) const { SaveToFile(fileName, FPixels); }
  // The same with other pixels of the same size and kind: those that TakePixels handed out, then
  // changed (a window keeps the pixels apart from the rest of the file).
  void SaveToFile(const std::string& fileName, const TBitmap& pixels, const TWriteProgress& progress = {}) const;
  // The same into an output the caller opened (standard output); the caller commits it.
  void SaveToStream(TFileStream& out, const TBitmap& pixels, const TWriteProgress& progress = {}) const;
  // The same, the pixel data written as a writer with `settings` writes it (a keyed carrier,
  // written as the picture's own writer wrote the picture) instead of by the faster writer of
  // PngDeflate.h.
  void SaveToFile(const std::string& fileName, const TBitmap& pixels, const TPngWriterSettings& settings,
                  const TWriteProgress& progress = {}) const;
  void SaveToStream(TFileStream& out, const TBitmap& pixels, const TPngWriterSettings& settings) const;
  // How the picture's own writer wrote its pixel data, as far as its file shows (FindWriterSettings);
  // libpng's settings for a picture that was not read from a PNG file.
  TPngWriterSettings WriterSettings() const { return FindWriterSettings(FSample); }

  // A picture of these rows (8-bit RGB or RGBA, top row first) with these chunks, to be written
  // as PNG: the carrier of pixels that came from another format (a JPEG photo), which left out
  // what `dropped` names.
  static TPngPicture FromRows(TBitmap pixels, std::vector<TPngChunk> chunks, std::vector<std::string> dropped = {});

  // The pixels, for the engine: a TBitmap without BMP headers (it cannot be saved as BMP).
  TBitmap& Pixels() { return FPixels; }
  const TBitmap& Pixels() const { return FPixels; }
  // Hands the pixels out; the chunks stay, to write them again with the pixels.
  TBitmap TakePixels() { return std::move(FPixels); }
  const std::vector<TPngChunk>& Chunks() const { return FChunks; }
  // The chunks the carrier does not keep, as TPngReader::DroppedChunks.
  const std::vector<std::string>& DroppedChunks() const { return FDropped; }
  bool Interlaced() const { return FInterlaced; }
  bool ColourKeyed() const { return FColourKeyed; }

private:
  friend class TPngWriter;
  void Take(TPngReader& reader);
  TBitmap FPixels;
  std::vector<TPngChunk> FChunks;
  std::vector<std::string> FDropped;
  std::vector<std::uint8_t> FPalette; // a suggested palette of an RGB picture, 3 bytes a colour
  bool FInterlaced = false;
  bool FColourKeyed = false;
  // Of a colour-keyed picture: bit x % 64 of word x / 64 tells whether pixel x (counted row by
  // row from the top) showed the key when the picture was loaded.
  std::vector<std::uint64_t> FKeyMarks;
  int FKeyWidth = 0, FKeyHeight = 0;
  TPngStreamSample FSample; // how its pixel data was written
  void Save(TOutput& out, const TBitmap& pixels, const TWriteProgress& progress,
            const TPngWriterSettings* settings) const;
};

} // namespace quarvel
