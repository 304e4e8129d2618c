// The hiding engine.
//
//   TForm1 / quarvel-cli ──calls──> KManage::HideFile / ExtractFile / ReadHeader
//        ^                              │ forms over one request per direction (Requests.h):
//        │                              │ Hide(THideRequest), Extract(TExtractRequest)
//        └──── FOnProgress, FOnFinish ──┘ synchronous notifications, before the call returns
//
// A file is hidden in the least significant bits of a picture in one of three schemes:
//   plain      one stream of carrier bytes: bytes 1..5 hold the file's extension and 6..14 its
//              size in decimal digits, both padded with '/'; the file's bytes follow from carrier
//              byte 15 on. Which pixels carry which bits of the stream is the layout's business
//              (internal/CarrierLayout.h); every carrier so far has the column layout.
//   protected  the same stream, carrying the file sealed with a password into a container
//              (Protected.h) that is hidden as NAME.qvx: a reader without the password extracts
//              that file whole.
//   keyed      the file sealed with a password and hidden at places only the password finds, in
//              a picture's samples or a photo's coefficients, with nothing in the clear
//              (internal/KeyedCarrier.h).
// A request's cover (the picture, as the caller holds it: in memory, read a block at a time, or
// a photo's coefficients) says which schemes it carries.
//
// The walks of a carrier stream produce exactly the pixels, texts and notifications of a walk
// that handles one pixel and one bit at a time, but they work on whole rows of bits, visiting the
// picture in the order it lies in memory or in its file. How they run is set by the walk settings
// (internal/CarrierWalk.h), which tests change.
#pragma once

#include "Bitmap.h"
#include "Cancel.h"
#include "Protected.h"
#include "Requests.h"
#include "UKConvert.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quarvel {

class TPictureBytes;
class TWritablePictureBytes;
class TCarrierLayout;
class TCoefficients;
struct TWalkSettings;

// Finish notification: the result picture of a hide (the receiver takes it over), or the two
// header texts of ReadHeader; FromPicture is false only after a hide.
using TFinishEvent = std::function<void(std::unique_ptr<TBitmap> Bitmap, const std::string& Extension,
                                        const std::string& SizeText, bool FromPicture)>;
// Progress notification; Hiding is true while a file is being hidden.
using TProgressEvent = std::function<void(bool Hiding)>;
// The number of progress steps a run will send, told before the first: a hide's from the file it
// read, an extraction's from the picture's size, as the carrier layout counts its walk (a step a
// column). 0: the run works on for a while without steps it can count (it reads and compresses
// the file, or derives the key from the password); a later start tells the steps again. A keyed
// walk counts in thousandths of its run.
using TProgressStartEvent = std::function<void(std::int64_t Steps)>;
// Progress in bulk, for callers that only draw a figure: how many of the run's steps are done,
// and how many it sends in all (0 when that is not known beforehand).
using TProgressCountEvent = std::function<void(std::int64_t Done, std::int64_t Total)>;
inline constexpr int kCarrierHeaderBytes = 14;
inline constexpr int kExtensionFieldBytes = 5;
inline constexpr char kPadChar = '/';

// The largest plain file in bytes that a picture can carry: the carrier bytes its pixels hold,
// less the header's (one byte per three pixels after the 42 pixels of the header, in the column
// layout); 0 for a picture too small for the header.
std::int64_t CarrierCapacity(const TBitmap& bitmap);
std::int64_t CarrierCapacity(const TBitmapLayout& layout);

// The largest file that the keyed mode hides in a picture of this size (with an extension of
// `extensionBytes`, nothing compressed); the same for any picture of the size, carrier or not.
std::int64_t KeyedCapacity(const TBitmapLayout& layout, std::size_t extensionBytes = 5);
// The same for a JPEG photo that stays a JPEG: its capacity follows the count of its carrying
// coefficients.
std::int64_t KeyedCapacity(const TCoefficients& photo, std::size_t extensionBytes = 5);
// The values the keyed mode hides in: three a pixel, or a photo's carrying coefficients; and the
// capacity of so many, for a caller that keeps the count rather than the picture.
std::uint64_t KeyedValues(const TBitmapLayout& layout);
std::uint64_t KeyedValues(const TCoefficients& photo);
std::int64_t KeyedCapacityOfValues(std::uint64_t values, std::size_t extensionBytes = 5);
// The keyed mode's one rule for a file: the bytes it stores (compressed where that makes them
// fewer) against KeyedCapacityOfValues for its extension; ECapacityError naming both figures when
// it does not fit. The keyed hide applies it, and a front end that measured the file applies it
// before asking for a password, so that nobody types one for a hide that cannot be.
void CheckKeyedFits(std::uint64_t stored, std::uint64_t values, std::size_t extensionBytes);

// The memory a keyed hide takes beyond the picture it is given, in bytes: a copy of the carrying
// values (`valueBytes`: a byte a sample, two a coefficient), the sealed file (about `storedBytes`)
// and the key derivation's memory.
std::uint64_t KeyedHideMemory(std::uint64_t valueBytes, std::uint64_t storedBytes, const protect::TKdfLimits& limits);
// Refuses work that needs more memory than there is (ECapacityError of the kind OutOfMemory,
// naming both figures) before it allocates any: `available` bytes, or with 0 what the machine has
// available now. The system's own answer would be to end the run, or to swap for minutes.
void CheckKeyedMemory(std::uint64_t needed, std::uint64_t available = 0);

// The values of a JPEG photo's file that the keyed mode hides in, counted from its coefficients a
// row of blocks at a time: neither a copy of them nor the photo's pixels are held. Nothing for a
// file of another format. The refusals of ReadKeyedBlockRows.
std::optional<std::uint64_t> KeyedValuesOfPhotoFile(const std::string& fileName);

// Whether a carrier header's size text announces a file that an extraction can write: the text
// converts as a whole to a 64-bit integer, not negative and not beyond the picture's capacity.
bool HeaderAnnouncesFile(const std::string& sizeText, const TBitmapLayout& layout);

// How many progress notifications a hide of a file of `size` bytes sends: one per header
// byte, then one per ten data bytes, none after the last one.
std::int64_t HideProgressSteps(std::int64_t size);

// What ReadHeader found: the header's two texts as read, pad characters left out, and whether
// the size text is a number the picture can hold.
struct THeaderInfo {
  std::string Extension;
  std::string SizeText;
  bool Accepted = false;
};

class KManage {
public:
  KManage();
  ~KManage();
  KManage(const KManage&) = delete;
  KManage& operator=(const KManage&) = delete;

  void SetShowProgress(bool Value) { FShowProgress = Value; }
  // How the walks run: the defaults in use; other kernels, pieces and blocks for tests.
  void SetWalkSettings(const TWalkSettings& Value);
  // Whether an extraction may replace a file under the target's name (the default: the caller
  // asked). Never: a file there, or one that appears there before the extracted file is in
  // place, ends the extraction with ETargetExists and stays as it is.
  void SetReplaceTarget(TReplace Value) { FReplaceTarget = Value; }
  // The memory a keyed hide may take beyond its picture (CheckKeyedMemory): 0, the default, for
  // what the machine has available when it starts; a value for tests.
  void SetMemoryLimit(std::uint64_t Value) { FMemoryLimit = Value; }
  // Stops a hide or an extraction at its next step once `Value` is requested (from another
  // thread: the window's "Abbrechen"): the run ends with ECancelled, and nothing was written (an
  // extraction's target never appears; a hide into a picture in memory leaves its carrier
  // unfinished, to be thrown away). A step is a progress notification, whether or not they are
  // shown, a piece of a keyed walk, or a piece of an opened file written. nullptr: nothing stops
  // a run.
  void SetCancel(const TCancel* Value) { FCancel = Value; }
  bool ShowProgress() const { return FShowProgress; }
  const std::array<std::string, 256>& BitStrings() const { return FBitStrings; }

  // The one hide; every form below is one of it. Refuses, before anything is read or written: a
  // scheme the cover does not carry (SchemeUnsupported); then a file that cannot be read
  // (EFOpenError), an empty file, one of 268435456 bytes or more, an extension too long for the
  // scheme, and a picture too small for the file (ECapacityError); a protected or keyed hide
  // without a password (PasswordEmpty). Returns the carrier of a picture in memory; nullptr for
  // the other covers, whose carrier went to its output or is the changed photo. Sends progress,
  // but not FOnFinish: that is the designed verbs'.
  std::unique_ptr<TBitmap> Hide(const THideRequest& Request);
  // The one extraction: reads the hidden file out of the picture and writes it to the target,
  // with "." and the hidden extension appended unless the name already ends in it. A size text
  // that is no number (EConvertError), negative (ERangeError) or beyond the picture's capacity
  // (ECapacityError) ends the call before any file is created; so does a picture too small for a
  // header. The file is written into a temporary file that replaces the target at the end; an
  // error of the target file is raised after the walk. The request's check hears the header and
  // the name the file will be written under before any target exists (for a protected or keyed
  // file, once it is open, with the original file's type and size); raising an error refuses the
  // extraction. Sends progress, but not FOnFinish.
  void Extract(const TExtractRequest& Request);
  // Reads only the carrier header, hands its extension and size texts to FOnFinish and gives
  // them back with the verdict on the size.
  THeaderInfo ReadHeader(const TExtractCover& Cover);

  // Forms over the requests, for the front ends that do not yet build one. Their scheme comes
  // from the settings below: keyed when SetKeyed, else protected with a password, else plain.
  //
  // Protected hiding. With a password, a hide seals the file into a container (Protected.h) and
  // hides that as NAME.qvx; an extraction opens a hidden container and writes the original file
  // under its own extension, else looks for a keyed file; anything else in the picture (a plain
  // file, a damaged container) is refused and nothing is written. Without one (the default),
  // both work as they always did, and a hidden container is extracted as the .qvx file it is.
  void SetPassword(std::shared_ptr<const protect::TSecret> Value) { FPassword = std::move(Value); }
  // For a keyed hide without a password set: where it comes from (TScheme::PasswordSource).
  void SetPasswordSource(TPasswordSource Value) { FPasswordSource = std::move(Value); }
  // The keyed mode ("Unauffällig verstecken") for the hides below.
  void SetKeyed(bool Value) { FKeyed = Value; }
  // The key derivation's cost for new containers and keyed files, and for looking for a keyed
  // file: the default, or the cheapest for tests.
  void SetKdfLimits(const protect::TKdfLimits& Value) { FKdfLimits = Value; }

  // A hide into a picture in memory: returns the carrier.
  TBitmap Hide(const std::string& FileName, TBitmap Bitmap);
  // A hide from a picture file read a block at a time into Output; ends with FOnFinish, which
  // has no picture to hand over.
  void Hide(const std::string& FileName, const TPictureSource& Picture, TOutput& Output);
  // The designed hide: a working copy of Bitmap carries the file and is handed over through
  // FOnFinish. The second form takes the caller's picture instead of a copy: Bitmap is left as
  // it was when the hide is refused, and empty once the hide has begun.
  void HideFile(const std::string& FileName, const TBitmap& Bitmap);
  void HideFile(const std::string& FileName, TBitmap&& Bitmap);
  // The keyed hide in a photo's coefficients; the second form ends with FOnFinish, which has no
  // picture to hand over.
  void Hide(const std::string& FileName, TCoefficients& Photo);
  void HideFile(const std::string& FileName, TCoefficients& Photo);

  // The designed extraction, ending with FOnFinish: from a picture in memory, from a picture file
  // (its coefficients, if it has them, are read only when a password is set), and from a photo's
  // decoded pixels with its coefficients.
  void ExtractFile(const std::string& FileName, const TBitmap& Bitmap, const THeaderCheck& check = nullptr);
  void ExtractFile(const std::string& FileName, const TPictureSource& Picture, const THeaderCheck& check = nullptr);
  void ExtractFile(const std::string& FileName, const TBitmap& Bitmap, const TCoefficients& Photo,
                   const THeaderCheck& check = nullptr);

  THeaderInfo ReadHeader(const TBitmap& Bitmap);
  THeaderInfo ReadHeader(const TPictureSource& Picture);

  TFinishEvent FOnFinish;
  // One call per step, or, when FOnProgressCount is set, that one instead, once for several
  // steps at a time.
  TProgressEvent FOnProgress;
  TProgressCountEvent FOnProgressCount;
  TProgressStartEvent FOnProgressStart;

private:
  // What a keyed hide seals, and with which password (the scheme's, or its source's answer).
  struct TKeyedPlan {
    protect::TSealPlan Seal;
    std::shared_ptr<const protect::TSecret> Password;
  };
  TScheme SchemeOfSettings() const;
  void WriteCarrier(const TBytes& stream, const TWritablePictureBytes& picture, TOutput* output);
  TBytes CarrierStreamOf(const std::string& fileName, const TScheme& scheme, std::int64_t capacity) const;
  TKeyedPlan KeyedPlanOf(const std::string& fileName, const TScheme& scheme, std::uint64_t values,
                         std::uint64_t bytesPerValue);
  // A keyed hide, `hide` given the steps of its walk, with its notifications: uncounted while the
  // key is derived, then in thousandths, the last once the values are changed.
  void HideCounted(const std::function<void(const std::function<void(std::uint64_t, std::uint64_t)>&)>& hide);
  void Finish(std::unique_ptr<TBitmap> bitmap, const std::string& extension, const std::string& sizeText,
              bool fromPicture) const {
    if (FOnFinish)
      FOnFinish(std::move(bitmap), extension, sizeText, fromPicture);
  }

  void CheckCancelled() const {
    if (FCancel != nullptr)
      FCancel->Check();
  }
  void StartProgress(std::int64_t total) {
    FProgressDone = 0;
    FProgressTotal = total;
    if (total > 0) {
      CheckCancelled();
      if (FOnProgressStart)
        FOnProgressStart(total);
    }
  }
  // The run works on without steps it can count: a start of 0 steps.
  void StartUncounted() const {
    CheckCancelled();
    if (FShowProgress && FOnProgressStart)
      FOnProgressStart(0);
  }
  // Also with 0 steps, a step: the run looks whether it was asked to stop.
  void Progress(bool hiding, std::int64_t steps = 1) {
    CheckCancelled();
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

  std::unique_ptr<KConvert> FConvert;
  bool FShowProgress = false;
  const TCarrierLayout& FLayout;
  std::unique_ptr<TWalkSettings> FWalk;
  std::shared_ptr<const protect::TSecret> FPassword;
  TPasswordSource FPasswordSource;
  bool FKeyed = false;
  TReplace FReplaceTarget = TReplace::Allowed;
  protect::TKdfLimits FKdfLimits = protect::DefaultLimits();
  std::uint64_t FMemoryLimit = 0;
  const TCancel* FCancel = nullptr;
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
