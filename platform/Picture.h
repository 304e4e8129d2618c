// Pictures of every format Quarvel reads, told apart by their signature, and their carriers,
// written in the picture's own format. This is the one place that knows the formats: a front end
// checks a picture, opens it for the engine (in memory or a block at a time) and writes its
// carrier without naming BMP or PNG. A new format is a reader and a writer behind these
// functions, and a line in the list of formats.
#pragma once

#include "Bitmap.h"
#include "FileStream.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarvel {

class TJpegCoefficients;
class TPngPicture;

// Every format, in the order the dialogs offer them.
const std::vector<const TPictureFormat*>& PictureFormats();
// The open dialog's filter: all formats under one name, then each alone.
std::string PictureOpenFilter();
// Whether `name` ends in the extension of a picture format other than `own` (letter case
// aside): a carrier keeps its picture's format, so such a name promises what it would not be.
bool NamesOtherFormat(const TPictureFormat& own, const std::string& name);
// Whether `name` ends in a JPEG extension: no carrier may be written as one (kJpegCarrierLossy).
bool NamesJpeg(const std::string& name);

// The test every chosen picture passes before it is loaded or walked, in the window and on the
// command line: a name with a picture format's extension; then, by the file's signature, a BMP
// with at least 24 bits per pixel where the header keeps the bit count, a PNG of a kind that can
// carry (8 bits for red, green and blue), or a JPEG photo in colour (its carrier is a PNG). How
// much it holds is judged to the pixel when a file is hidden.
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

// A picture read whole into memory, in the format its signature tells: its pixels for the engine,
// and what its carrier needs besides them to be written in the same format (a PNG's chunks).
class TLoadedPicture {
public:
  // The refusals of the picture's reader (EInvalidGraphic, ECapacityError, EFOpenError). A JPEG
  // photo's coefficients are read beside its pixels when `withPhoto` (a keyed hide, which needs
  // them: their refusals as Photo()), else only when Photo() is first asked for: the pixels alone
  // serve every other use, and a photo whose coefficients cannot be read is a picture all the same.
  static TLoadedPicture Load(const std::string& fileName, bool withPhoto = false);
  TLoadedPicture(TLoadedPicture&&) noexcept;
  TLoadedPicture& operator=(TLoadedPicture&&) noexcept;
  ~TLoadedPicture();

  const TPictureFormat& Format() const { return *FFormat; }
  // A JPEG photo's quantised coefficients: the keyed mode hides in them, and the photo stays a
  // JPEG. Read from the photo's file when first asked for, with the refusals of ReadKeyedPhoto;
  // nullptr for other formats.
  TJpegCoefficients* Photo();
  const TJpegCoefficients* Photo() const;
  // Whether the picture is a JPEG photo, which has coefficients.
  bool IsPhoto() const { return !FPhotoFile.empty(); }
  // Whether the hide is keyed. Keyed, the carrier is the photo itself for a JPEG photo, its
  // coefficients changed, rather than its pixels; a PNG picture's carrier has its pixel data
  // written as the picture's own writer wrote it (TPngPicture::WriterSettings), not by the faster
  // writer of plain and protected carriers.
  void SetKeyed(bool value) {
    FKeyed = value;
    FPhotoCarries = value && IsPhoto();
  }
  bool PhotoCarries() const { return FPhotoCarries; }
  // The format its carrier is written in: the picture's own; for a JPEG photo a PNG, or the
  // JPEG itself when the photo carries.
  const TPictureFormat& CarrierFormat() const;
  // The save dialog's filter for the carrier: its format's; for a JPEG photo PNG, then BMP.
  std::string CarrierFilter() const;
  // Whether the carrier may be written under `name`: a name without a picture format's
  // extension, or with one the filter offers (SaveCarrier writes that format).
  bool TakesCarrierName(const std::string& name) const;
  // Hands the pixels out (a TBitmap, which the engine walks); the rest stays to write a carrier.
  TBitmap TakePixels() { return std::move(FPixels); }
  // Writes the carrier of these pixels (those handed out, changed by a hide) in the picture's
  // format, through a temporary file in the target's folder; told how far it is as it writes.
  // When the photo carries, the pixels are not used: the photo is written with its coefficients.
  void SaveCarrier(const std::string& fileName, const TBitmap& pixels, const TWriteProgress& progress = {}) const;
  // The same into an output the caller opened (standard output); the caller commits it.
  void SaveCarrier(TFileStream& out, const TBitmap& pixels) const;
  // What the user is told once the carrier is written, as TPictureSource::CarrierNotice.
  std::string CarrierNotice() const;
  // How viewers turn the picture: the orientation its EXIF gives (a JPEG photo's, or a PNG's
  // eXIf chunk), kExifAsStored without one. Its pixels, and so its carrier's, stay as stored.
  int Orientation() const;

private:
  TLoadedPicture() = default;
  const TPictureFormat* FFormat = nullptr;
  TBitmap FPixels;
  std::unique_ptr<TPngPicture> FPng;
  TBytes FPhotoFile; // a JPEG photo's file, for its coefficients
  mutable std::unique_ptr<TJpegCoefficients> FPhoto;
  bool FPhotoCarries = false;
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
