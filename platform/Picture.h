// Pictures of every format Quarvel reads, told apart by their signature, and their carriers,
// written in the picture's own format. A front end checks a picture, opens it for the engine (in
// memory or a block at a time) and writes its carrier without naming a format: each format is a
// codec in the table of Codec.h, which the functions here walk.
#pragma once

#include "Bitmap.h"
#include "Coefficients.h"
#include "FileStream.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarvel {

class TLoadedCodecPicture;

// Every format, in the order the dialogs offer them.
const std::vector<const TPictureFormat*>& PictureFormats();
// The open dialog's filter: all formats under one name, then each alone.
std::string PictureOpenFilter();
// Whether `name` ends in the extension of a picture format other than `own` (letter case
// aside): a carrier keeps its picture's format, so such a name promises what it would not be.
bool NamesOtherFormat(const TPictureFormat& own, const std::string& name);
// Why a carrier in `carrier` may not be written under `name`: the text for a name with the
// extension of a lossy format, which would lose the hidden file ("JPEG speichert Farben nicht
// genau; …"), unless the carrier is of that format itself (a keyed photo). Empty otherwise.
std::string CarrierNameRefusal(const TPictureFormat& carrier, const std::string& name);

// The test every chosen picture passes before it is loaded or walked, in the window and on the
// command line: a name with a picture format's extension; then, by the file's signature, a BMP
// with at least 24 bits per pixel where the header keeps the bit count, a PNG of a kind that can
// carry (8 bits for red, green and blue), or a JPEG photo in colour. How much it holds is judged to
// the pixel when a file is hidden.
struct TPictureCheck {
  std::string Refusal;        // the message for the user; empty when the picture passes
  std::int64_t FileSize = -1; // the picture file's size, once it was opened
  // The picture's size as the window's size rule judges it: the file's for a BMP, the pixel
  // rows' for a PNG, whose compressed file says little about how much it holds.
  std::int64_t PictureBytes = -1;
};
// EFOpenError when a picture with a picture's name cannot be opened, EInvalidGraphic when a BMP
// is too short for its header's bit count. A damaged PNG is left to its reader.
TPictureCheck CheckPictureFile(const std::string& fileName);

// Whether a picture is decoded whole whatever reads it (a JPEG photo, whose rows come out of
// blocks of them); a front end then hides in it in memory.
bool IsDecodedWhole(const std::string& fileName);

// Opens a picture file to be read a block at a time, in the format its signature tells; the
// refusals of its reader.
std::unique_ptr<TPictureSource> OpenPictureFile(const std::string& fileName);

// Hands the coefficients of a picture kept as coefficients (a JPEG photo) to `take` a row of
// blocks at a time, each plane in turn, without holding them or the pixels; the refusals of their
// reader. False, and nothing read, for a file of another format.
bool ReadCoefficientRows(const std::string& fileName, const TBlockRowSink& take);

// A picture read whole into memory, in the format its signature tells: its pixels for the engine,
// and what its carrier needs besides them to be written in the same format (a PNG's chunks), held
// by its codec.
class TLoadedPicture {
public:
  // The refusals of the picture's reader (EInvalidGraphic, ECapacityError, EFOpenError). A
  // picture's coefficients (a JPEG photo's) are read beside its pixels when `withCoefficients` (a
  // keyed hide, which needs them: their refusals as Coefficients()), else only when Coefficients()
  // is first asked for: the pixels alone serve every other use, and a photo whose coefficients
  // cannot be read is a picture all the same.
  static TLoadedPicture Load(const std::string& fileName, bool withCoefficients = false);
  TLoadedPicture(TLoadedPicture&&) noexcept;
  TLoadedPicture& operator=(TLoadedPicture&&) noexcept;
  ~TLoadedPicture();

  const TPictureFormat& Format() const { return *FFormat; }
  // The picture's quantised coefficients, where it is kept as such (a JPEG photo): the keyed mode
  // hides in them, and the picture stays in its format. Read from the picture's file when first
  // asked for, with the refusals of their reader; nullptr for other pictures.
  TCoefficients* Coefficients();
  const TCoefficients* Coefficients() const;
  // Whether the picture is kept as coefficients.
  bool HasCoefficients() const;
  // Whether the hide is keyed. Keyed, the carrier of a picture with coefficients is the picture
  // itself, its coefficients changed, rather than its pixels; a PNG picture's carrier has its pixel
  // data written as the picture's own writer wrote it, not by the faster writer of plain and
  // protected carriers.
  void SetKeyed(bool value) {
    FKeyed = value;
    FCoefficientsCarry = value && HasCoefficients();
  }
  bool CoefficientsCarry() const { return FCoefficientsCarry; }
  // The format its carrier is written in: the picture's own; for a JPEG photo a PNG, or the JPEG
  // itself when its coefficients carry.
  const TPictureFormat& CarrierFormat() const { return *CarrierFormats().front(); }
  // The save dialog's filter for the carrier: its formats' (for a JPEG photo PNG, then BMP).
  std::string CarrierFilter() const;
  // Whether the carrier may be written under `name`: a name without a picture format's
  // extension, or with one the filter offers (SaveCarrier writes that format).
  bool TakesCarrierName(const std::string& name) const;
  // Hands the pixels out (a TBitmap, which the engine walks); the rest stays to write a carrier.
  TBitmap TakePixels();
  // Writes the carrier of these pixels (those handed out, changed by a hide) in the format its
  // name asks for among those the filter offers, else in CarrierFormat(), through a temporary
  // file in the target's folder; told how far it is as it writes. When the coefficients carry,
  // the pixels are not used: the picture is written with its coefficients.
  void SaveCarrier(const std::string& fileName, const TBitmap& pixels, const TWriteProgress& progress = {}) const;
  // The same in CarrierFormat() into an output the caller opened (standard output); the caller
  // commits it.
  void SaveCarrier(TFileStream& out, const TBitmap& pixels) const;
  // What the user is told once the carrier is written, as TPictureSource::CarrierNotice.
  std::string CarrierNotice() const;
  // How viewers turn the picture: the orientation its EXIF gives (a JPEG photo's, or a PNG's
  // eXIf chunk), kExifAsStored without one. Its pixels, and so its carrier's, stay as stored.
  int Orientation() const;

private:
  TLoadedPicture() = default;
  std::vector<const TPictureFormat*> CarrierFormats() const;
  const TPictureFormat* FFormat = nullptr;
  std::unique_ptr<TLoadedCodecPicture> F;
  bool FCoefficientsCarry = false;
  bool FKeyed = false;
};

// The output a carrier is written to: the file `name`, created only when the first bytes arrive
// (so that a refused hide creates nothing), or an output that is already open (standard output).
class TCarrierFile : public TOutput {
public:
  explicit TCarrierFile(std::string name) : FName(std::move(name)) {}
  explicit TCarrierFile(TOutput& open) : FOpen(&open) {}
  void WriteBuffer(const void* buffer, std::size_t count) override { Target().WriteBuffer(buffer, count); }
  void Commit() override { Target().Commit(); }

private:
  TOutput& Target();
  std::string FName;
  TOutput* FOpen = nullptr;
  std::optional<TFileStream> FFile;
};

} // namespace quarvel
