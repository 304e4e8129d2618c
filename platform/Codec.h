// One codec per picture format, and the one table of them that Picture.cpp walks: a format is told
// by its signature, checked, opened a block at a time, loaded whole and written as a carrier by its
// codec alone. A codec includes no other codec's header: a format that cannot carry its own pixels
// (a JPEG photo's colours are not kept exactly) is given, by the table, the formats that write its
// rows for it. Only platform/ sees this header; the front ends use Picture.h.
//
// A new format is a file with its codec (and its reader and writer, if they are ours), a factory
// below, a line in PictureCodecs() and a line in platform/CMakeLists.txt.
#pragma once

#include "Bitmap.h"
#include "Coefficients.h"
#include "FileStream.h"
#include "Metadata.h"
#include "Picture.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quarvel {

// A format that keeps colours exactly, writing the carrier of another format's decoded rows (RGB,
// top row first, as TBitmap::FromRows holds them) with as much of that picture's metadata as it
// can keep.
class TRowsCarrier {
public:
  virtual ~TRowsCarrier() = default;
  virtual const TPictureFormat& Format() const = 0;
  // An output that takes rows of `layout` front to back, as a walk writes them, and writes the
  // carrier to `file`; nothing reaches `file` before the first bytes arrive, so that a hide
  // refused before it begins leaves it untouched. `metadata` must outlive the output.
  virtual std::unique_ptr<TOutput> Writer(TOutput& file, const TBitmapLayout& layout,
                                          const TPictureMetadata& metadata) const = 0;
  // The carrier of these rows, written whole through a temporary file in the target's folder.
  virtual void Save(const std::string& fileName, const TBitmap& rows, const TPictureMetadata& metadata,
                    const TWriteProgress& progress) const = 0;
  // The same into an output the caller opened (standard output); the caller commits it.
  virtual void Save(TFileStream& out, const TBitmap& rows, const TPictureMetadata& metadata) const = 0;
  // What the user is told of the metadata the carrier left out; empty when it left nothing out.
  virtual std::string NotKept(const TPictureMetadata& metadata) const = 0;
};

// A picture loaded whole by its codec: the pixels for the engine and what its carrier needs
// besides them. TLoadedPicture is the handle the front ends hold.
class TLoadedCodecPicture {
public:
  virtual ~TLoadedCodecPicture() = default;
  TLoadedCodecPicture(const TLoadedCodecPicture&) = delete;
  TLoadedCodecPicture& operator=(const TLoadedCodecPicture&) = delete;

  TBitmap TakePixels() { return std::move(FPixels); }
  // Whether the picture is kept as coefficients, in which the keyed mode hides.
  virtual bool HasCoefficients() const { return false; }
  // Those coefficients, read when first asked for (with their reader's refusals); nullptr for a
  // picture without them.
  virtual TCoefficients* Coefficients() const { return nullptr; }
  // The formats the carrier of its pixels may be written in: the first unless the carrier's name
  // asks for another of them.
  virtual std::vector<const TPictureFormat*> CarrierFormats() const = 0;
  // Writes the carrier of these pixels in `format` (one of CarrierFormats()), through a temporary
  // file in the target's folder; keyed, as the picture's own writer wrote it where that differs.
  virtual void SaveCarrier(const std::string& fileName, const TPictureFormat& format, const TBitmap& pixels, bool keyed,
                           const TWriteProgress& progress) const = 0;
  // The same in the first of CarrierFormats() into an output the caller opened; the caller commits it.
  virtual void SaveCarrier(TFileStream& out, const TBitmap& pixels, bool keyed) const = 0;
  // What the user is told once the pixels' carrier is written, as TPictureSource::CarrierNotice.
  virtual std::string CarrierNotice() const { return {}; }
  // How viewers turn the picture (Exif.h); kExifAsStored for a picture that does not say.
  virtual int Orientation() const;

protected:
  explicit TLoadedCodecPicture(TBitmap pixels) : FPixels(std::move(pixels)) {}

private:
  TBitmap FPixels;
};

// How many of a file's first bytes a codec is shown to tell its signature and check its header.
inline constexpr std::size_t kHeadBytes = 54;

class TPictureCodec {
public:
  virtual ~TPictureCodec() = default;
  virtual const TPictureFormat& Format() const = 0;
  // Whether a file starting with these bytes (up to kHeadBytes of them) is of this format.
  virtual bool Sniff(const std::uint8_t* head, std::size_t size) const = 0;
  // The picture check of a file of this format: sets `check`'s Refusal and, where the file's size
  // says little about the pixels, its PictureBytes (the file's size until then); from the file's
  // head or from its headers read anew. A damaged file may be left to the reader.
  virtual void Check(const std::string& fileName, const std::uint8_t* head, std::size_t size,
                     TPictureCheck& check) const = 0;
  // Whether its pictures are decoded whole whatever reads them (IsDecodedWhole).
  virtual bool DecodedWhole() const { return false; }
  virtual std::unique_ptr<TPictureSource> Open(const std::string& fileName) const = 0;
  // `withCoefficients`: coefficients are read at once, beside the pixels, where the format has them.
  virtual std::unique_ptr<TLoadedCodecPicture> Load(const std::string& fileName, bool withCoefficients) const = 0;
  // Its writer of other formats' rows; nullptr for a format that does not keep colours exactly.
  virtual const TRowsCarrier* RowsCarrier() const { return nullptr; }
  // Hands the picture's coefficients to `take` a row of blocks at a time (ReadCoefficientRows);
  // false for a format without them.
  virtual bool ReadCoefficientRows(const std::string&, const TBlockRowSink&) const { return false; }
};

// The codecs, in the order the dialogs offer their formats. The first also reads what no codec's
// signature claims: its reader's refusal is what a file of no known kind gets.
const std::vector<const TPictureCodec*>& PictureCodecs();

// The table's codecs, each made once by it.
std::unique_ptr<TPictureCodec> MakeBitmapCodec();
std::unique_ptr<TPictureCodec> MakePngCodec();
// A JPEG photo's pixels are carried by `carriers`, the first of which is the one a carrier is
// written in unless its name asks for another.
std::unique_ptr<TPictureCodec> MakeJpegCodec(std::vector<const TRowsCarrier*> carriers);

} // namespace quarvel
