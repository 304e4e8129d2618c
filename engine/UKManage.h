// The hiding engine.
//
//   TForm1 / quarvel-cli ──calls──> KManage::HideFile / ExtractFile / ReadHeader
//        ^                              │ reads and writes pixels of a working copy (TBitmap),
//        │                              │ or of a picture file a block at a time (TPictureSource)
//        └──── FOnProgress, FOnFinish ──┘ synchronous notifications, before the call returns
//
// A file is hidden in the least significant bits of a picture's red, green and blue values:
// pixels are taken column by column from the left, each column from the top row down. Every
// carrier byte uses three consecutive pixels (bits 7..5 in red, green, blue of the first,
// 4..2 of the second, 1..0 in red and green of the third, whose blue is left alone). Carrier
// bytes 1..5 hold the file's extension and 6..14 its size in decimal digits, both padded with
// '/'; the file's bytes follow from carrier byte 15 on.
//
// The operations produce exactly the pixels, texts and notifications of a walk that handles
// one pixel and one bit at a time, but they work on whole rows of bits: a band of columns is
// visited row by row so that the picture is read in the order it lies in memory
// (CarrierWalk.h). The window works on pictures in memory; the command line lets the engine read
// the picture file in blocks of rows and write the carrier as it goes (CarrierBlocks.h).
#pragma once

#include "Bitmap.h"
#include "CarrierWalk.h"
#include "Protected.h"
#include "UKConvert.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quarvel {

class TPictureBytes;

// Finish notification: the result picture of a hide (the receiver takes it over), or the two
// header texts of ReadHeader; FromPicture is false only after a hide.
using TFinishEvent = std::function<void(std::unique_ptr<TBitmap> Bitmap, const std::string& Extension,
                                        const std::string& SizeText, bool FromPicture)>;
// Progress notification; Hiding is true while a file is being hidden.
using TProgressEvent = std::function<void(bool Hiding)>;
// The number of progress steps a run will send, told before the first: a hide's from the file it
// read, an extraction's from the picture's width.
using TProgressStartEvent = std::function<void(std::int64_t Steps)>;
// Progress in bulk, for callers that only draw a figure: how many of the run's steps are done,
// and how many it sends in all (0 when that is not known beforehand).
using TProgressCountEvent = std::function<void(std::int64_t Done, std::int64_t Total)>;
// Told, during an extraction, the header just read and the name the file would be written
// under, before the name is checked or created; raising an error refuses the extraction then.
using THeaderCheck =
    std::function<void(const std::string& Extension, const std::string& SizeText, const std::string& TargetName)>;

inline constexpr int kCarrierHeaderBytes = 14;
inline constexpr int kCarrierHeaderPixels = 3 * kCarrierHeaderBytes;
inline constexpr int kExtensionFieldBytes = 5;
inline constexpr char kPadChar = '/';
// The largest file whose bit count still fits a signed 32-bit number.
inline constexpr std::int64_t kMaxHiddenFileSize = 268435455;

// The largest file in bytes that a picture can carry: one byte per three pixels after the 42
// pixels of the carrier header; 0 for a picture too small for the header.
std::int64_t CarrierCapacity(const TBitmap& bitmap);
std::int64_t CarrierCapacity(const TBitmapLayout& layout);

// Whether a carrier header's size text announces a file that this picture can hold: the text
// converts as a whole to a 64-bit integer and does not exceed the picture's capacity.
bool HeaderSizeAccepted(const std::string& sizeText, const TBitmap& bitmap);
bool HeaderSizeAccepted(const std::string& sizeText, const TBitmapLayout& layout);
// Whether a header announces a file that an extraction can write: accepted as above, and not
// negative.
bool HeaderAnnouncesFile(const std::string& sizeText, const TBitmapLayout& layout);

// The test every chosen picture passes before it is loaded or walked, in the window and on the
// command line: a ".bmp" or ".png" name; then, by the file's signature, a BMP with at least 24
// bits per pixel where the header keeps the bit count, or a PNG of a kind that can carry (8 bits
// for red, green and blue). How much it holds is judged to the pixel when a file is hidden.
struct TPictureCheck {
  std::string Refusal;        // the message for the user; empty when the picture passes
  std::int64_t FileSize = -1; // the picture file's size, once it was opened
  bool Png = false;           // the file starts with PNG's signature
  // The picture's size as the window's size rule judges it: the file's for a BMP, the pixel
  // rows' for a PNG, whose compressed file says little about how much it holds.
  std::int64_t PictureBytes = -1;
};
// EFOpenError when a picture named ".bmp" or ".png" cannot be opened, EInvalidGraphic when a BMP
// is too short for its header's bit count. A damaged PNG is left to its reader.
TPictureCheck CheckPictureFile(const std::string& fileName);

// How many progress notifications a hide of a file of `size` bytes sends: one per header
// byte, then one per ten data bytes, none after the last one.
std::int64_t HideProgressSteps(std::int64_t size);

// What ReadHeader found: the header's two texts as read, pad characters left out, and whether
// the size text is accepted (HeaderSizeAccepted).
struct THeaderInfo {
  std::string Extension;
  std::string SizeText;
  bool Accepted = false;
};

class KManage {
public:
  KManage();
  KManage(const KManage&) = delete;
  KManage& operator=(const KManage&) = delete;

  void SetShowProgress(bool Value) { FShowProgress = Value; }
  // How the walks run: the defaults in use; other kernels, pieces and blocks for tests.
  void SetWalkSettings(const TWalkSettings& Value) { FWalk = Value; }
  // Protected hiding. With a password, HideFile seals the file into a container (Protected.h)
  // and hides that as NAME.qvx; ExtractFile opens a hidden container and writes the original
  // file under its own extension; anything else in the picture (a plain file, a damaged
  // container) is refused and nothing is written. Without one (the default), both work as they
  // always did, and a hidden container is extracted as the .qvx file it is.
  void SetPassword(std::shared_ptr<const protect::TSecret> Value) { FPassword = std::move(Value); }
  // Whether an extraction may replace a file under the target's name (the default: the caller
  // asked). Never: a file there, or one that appears there before the extracted file is in
  // place, ends the extraction with ETargetExists and stays as it is.
  void SetReplaceTarget(TReplace Value) { FReplaceTarget = Value; }
  // The key derivation's cost for new containers: the default, or the cheapest for tests.
  void SetKdfLimits(const protect::TKdfLimits& Value) { FKdfLimits = Value; }
  bool ShowProgress() const { return FShowProgress; }
  const std::array<std::string, 256>& BitStrings() const { return FBitStrings; }

  // Hides the file in a working copy of Bitmap and hands the copy over through FOnFinish.
  // Refuses, before anything is written: a file that cannot be read (EFOpenError), an empty
  // file, one of 268435456 bytes or more, an extension longer than five bytes, and a picture
  // too small for the file (ECapacityError).
  void HideFile(const std::string& FileName, const TBitmap& Bitmap);
  // The same, for a caller that gives its picture up: the result is written into the picture's
  // own bytes instead of a copy, unless other copies still share them. Bitmap is left as it
  // was when the hide is refused, and empty once the hide has begun.
  void HideFile(const std::string& FileName, TBitmap&& Bitmap);

  // Reads the hidden file out of Bitmap and writes it to FileName, with "." and the hidden
  // extension appended unless FileName already ends in it. A size text that is no number
  // (EConvertError), negative (ERangeError) or beyond the picture's capacity (ECapacityError)
  // ends the call before any file is created; so does a picture too small for a header.
  // The file is written while the pixels are read, into a temporary file that replaces the
  // target at the end; an error of the target file is raised after the walk.
  // `check` hears the header and the name the file will be written under before any target
  // exists (for a protected file, once it is open); raising an error refuses the extraction.
  void ExtractFile(const std::string& FileName, const TBitmap& Bitmap, const THeaderCheck& check = nullptr);

  // Reads only the carrier header, hands its extension and size texts to FOnFinish and gives
  // them back with the verdict on the size.
  THeaderInfo ReadHeader(const TBitmap& Bitmap);

  // The same three operations on a picture file that is read a block at a time as the walk
  // goes, for callers that need not hold the picture in memory: the same refusals, pixels,
  // bytes and notifications. The hide writes the carrier to OutputName (through a temporary
  // file, as TBitmap::SaveToFile does) and hands FOnFinish no picture; an error of the output
  // file ends it at once.
  void HideFile(const std::string& FileName, const TBitmapFile& Picture, const std::string& OutputName);
  // The same, writing the carrier's bytes in file order into an output that the caller opened
  // (standard output, or an encoder of a compressed picture's rows), which is committed at the end.
  void HideFile(const std::string& FileName, const TPictureSource& Picture, TOutput& Output);
  // An extraction that reads the header only once: `check` hears it before any target exists.
  void ExtractFile(const std::string& FileName, const TPictureSource& Picture, const THeaderCheck& check = nullptr);
  THeaderInfo ReadHeader(const TPictureSource& Picture);

  TFinishEvent FOnFinish;
  // One call per step, or, when FOnProgressCount is set, that one instead, once for several
  // steps at a time.
  TProgressEvent FOnProgress;
  TProgressCountEvent FOnProgressCount;
  TProgressStartEvent FOnProgressStart;

private:
  // The one implementation of each verb; the forms above only say where the picture is.
  void HideInto(std::unique_ptr<TBitmap> result, const TBytes& stream);
  void HideIntoFile(const TBytes& stream, const TPictureSource& picture, TOutput& output);
  void Hide(const TBytes& stream, const TPictureBytes& picture, TOutput* output);
  void ExtractFrom(const std::string& FileName, const TPictureBytes& picture, const THeaderCheck& check);
  THeaderInfo ReadHeaderOf(const TPictureBytes& picture);
  bool Notifies() const { return FShowProgress && (FOnProgress || FOnProgressCount); }
  void StartProgress(std::int64_t total) {
    FProgressDone = 0;
    FProgressTotal = total;
    if (total > 0 && FOnProgressStart)
      FOnProgressStart(total);
  }
  void Progress(bool hiding, std::int64_t steps = 1) {
    if (!FShowProgress || steps <= 0)
      return;
    if (FOnProgressCount) {
      FProgressDone += steps;
      FOnProgressCount(FProgressDone, FProgressTotal);
    } else if (FOnProgress) {
      for (; steps > 0; --steps)
        FOnProgress(hiding);
    }
  }

  TBytes CarrierStreamOf(const std::string& fileName, std::int64_t capacity) const;

  std::unique_ptr<KConvert> FConvert;
  bool FShowProgress = false;
  TWalkSettings FWalk;
  std::shared_ptr<const protect::TSecret> FPassword;
  TReplace FReplaceTarget = TReplace::Allowed;
  protect::TKdfLimits FKdfLimits = protect::DefaultLimits();
  std::int64_t FProgressDone = 0;
  std::int64_t FProgressTotal = 0;
  std::array<std::string, 256> FBitStrings;
};

// The name the extracted file is written under: FileName itself when its extension already
// is the hidden one (letter case aside), else FileName + "." + extension.
std::string ExtractTargetName(const std::string& FileName, const std::string& Extension);

// Whether a picture carries a protected file: the hidden extension is "qvx" and the hidden bytes
// start like a container. Reads only the first pixels, and sends no notifications.
bool CarriesProtectedFile(const TBitmap& Bitmap);
bool CarriesProtectedFile(const TPictureSource& Picture);

// Refuses a target name that names a folder (empty, ending in '/', or "." or ".."), to which
// the hidden extension would add a hidden file: EFCreateError, as for creating a folder's name.
void CheckTargetName(const std::string& FileName);

} // namespace quarvel
