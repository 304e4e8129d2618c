#include "UKManage.h"

#include "CarrierLayout.h"
#include "Errors.h"
#include "FileStream.h"
#include "KeyedCarrier.h"
#include "Memory.h"
#include "Picture.h"
#include "Text.h"
#include "Texts.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>

namespace quarvel {

namespace {

// Extension text of a hidden file: its name's characters after the last dot.
std::string HiddenExtension(const std::string& fileName) {
  const std::string ext = ExtractFileExt(fileName);
  return ext.empty() ? std::string() : ext.substr(1);
}

std::string PaddedTo(std::string text, std::size_t width) {
  if (text.size() < width)
    text.append(width - text.size(), kPadChar);
  return text;
}

std::uint64_t PixelCount(const TBitmapLayout& picture) {
  return static_cast<std::uint64_t>(picture.Width) * static_cast<std::uint64_t>(picture.Height);
}

// The file bytes that follow the header in the carrier bytes of `pixels` pixels of the walk.
std::int64_t CapacityOfPixels(const TCarrierLayout& layout, std::uint64_t pixels) {
  const std::uint64_t bytes = layout.BytesIn(pixels);
  return bytes < kCarrierHeaderBytes ? 0 : static_cast<std::int64_t>(bytes - kCarrierHeaderBytes);
}

bool SizeAccepted(const std::string& sizeText, std::int64_t capacity) {
  std::int64_t size;
  return TryStrToInt64(sizeText, size) && size <= capacity;
}

} // namespace

std::int64_t CarrierCapacity(const TBitmapLayout& layout) {
  return CapacityOfPixels(CarrierLayout(), PixelCount(layout));
}

std::int64_t CarrierCapacity(const TBitmap& bitmap) { return CarrierCapacity(bitmap.Layout()); }

std::uint64_t KeyedValues(const TBitmapLayout& layout) {
  return 3 * static_cast<std::uint64_t>(layout.Width) * static_cast<std::uint64_t>(layout.Height);
}

std::uint64_t KeyedValues(const TCoefficients& photo) { return stealth::CarryingCoefficients(photo); }

std::optional<std::uint64_t> KeyedValuesOfPhotoFile(const std::string& fileName) {
  std::uint64_t values = 0;
  if (!ReadCoefficientRows(fileName, [&values](std::size_t, const std::int16_t* blocks, std::size_t count) {
        values += stealth::CarryingCoefficients(blocks, count);
      }))
    return std::nullopt;
  return values;
}

std::int64_t KeyedCapacityOfValues(std::uint64_t values, std::size_t extensionBytes) {
  return std::min(stealth::KeyedCapacity(values, extensionBytes), kMaxHiddenFileSize);
}

std::int64_t KeyedCapacity(const TBitmapLayout& layout, std::size_t extensionBytes) {
  return KeyedCapacityOfValues(KeyedValues(layout), extensionBytes);
}

std::int64_t KeyedCapacity(const TCoefficients& photo, std::size_t extensionBytes) {
  return KeyedCapacityOfValues(KeyedValues(photo), extensionBytes);
}

void CheckKeyedFits(std::uint64_t stored, std::uint64_t values, std::size_t extensionBytes) {
  const std::int64_t capacity = KeyedCapacityOfValues(values, extensionBytes);
  if (stored > static_cast<std::uint64_t>(capacity))
    throw ECapacityError(
        texts::FormatText(texts::kPictureTooSmallKeyed, {std::to_string(stored), std::to_string(capacity)}));
}

std::uint64_t KeyedHideMemory(std::uint64_t valueBytes, std::uint64_t storedBytes, const protect::TKdfLimits& limits) {
  // The signs of the changes, a bit a value, and the chunks' tags are small beside these.
  return valueBytes + valueBytes / 8 + storedBytes + limits.Memory;
}

void CheckKeyedMemory(std::uint64_t needed, std::uint64_t available) {
  if (available == 0)
    available = AvailableMemory();
  // A system that tells nothing is not second-guessed.
  if (available == 0 || needed <= available)
    return;
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  throw ECapacityError(
      texts::FormatText(texts::kKeyedTooMuchMemory,
                        {texts::SizeText((needed + kMiB - 1) / kMiB * kMiB), texts::SizeText(available / kMiB * kMiB)}),
      TErrorKind::OutOfMemory);
}

bool HeaderAnnouncesFile(const std::string& sizeText, const TBitmapLayout& layout) {
  std::int64_t size;
  return TryStrToInt64(sizeText, size) && size >= 0 && size <= CarrierCapacity(layout);
}

std::int64_t HideProgressSteps(std::int64_t size) { return size < 1 ? 0 : kCarrierHeaderBytes + (size - 1) / 10; }

std::string ExtractTargetName(const std::string& FileName, const std::string& Extension) {
  const std::string ext = BytesToFileNameText(Extension);
  if (AnsiSameText(ExtractFileExt(FileName), "." + ext))
    return FileName;
  return FileName + "." + ext;
}

void CheckTargetName(const std::string& FileName) {
  const std::string last = ExtractFileName(FileName);
  if (last.empty() || last == "." || last == "..")
    throw EFCreateError(FileName, SystemErrorText(FileName.empty() ? ENOENT : EISDIR));
}

KManage::KManage()
    : FConvert(std::make_unique<KConvert>()), FLayout(CarrierLayout()), FWalk(std::make_unique<TWalkSettings>()) {
  for (int i = 0; i < 256; ++i)
    FBitStrings[static_cast<std::size_t>(i)] = FConvert->IntToBin(i);
}

KManage::~KManage() = default;

void KManage::SetWalkSettings(const TWalkSettings& Value) { *FWalk = Value; }

namespace {

// The carrier stream of a hide, carrier byte 0 first: the header, the file, and zeros behind
// them, since the walk fetches up to 17 bytes at a time.
constexpr std::size_t kStreamSlack = 24;

// The bytes of the file to hide, after the refusals that hold for every hide, at `front` in a
// buffer with `back` bytes behind them, so that a carrier stream needs no second copy.
TBytes HiddenFileBytes(const std::string& fileName, const std::int64_t capacity, bool checkCapacity,
                       std::size_t front = 0, std::size_t back = 0) {
  TFileStream in(fileName, TFileMode::fmOpenRead);
  std::int64_t size = in.Size();
  // Files under /proc say they are empty and are not: such a file is read to its end first
  // (one byte beyond the largest hideable size is enough to tell it is too large).
  TBytes unsized;
  if (size == 0) {
    unsized = in.ReadToEnd(static_cast<std::size_t>(kMaxHiddenFileSize) + 1);
    size = static_cast<std::int64_t>(unsized.size());
  }
  if (size == 0)
    throw ECapacityError(std::string(texts::kFileEmpty));
  if (size > kMaxHiddenFileSize)
    throw ECapacityError(std::string(texts::kFileTooLarge));
  if (checkCapacity && size > capacity)
    throw ECapacityError(texts::FormatText(texts::kPictureTooSmall, {std::to_string(capacity)}));
  if (front == 0 && back == 0 && !unsized.empty())
    return unsized;
  TBytes bytes;
  try {
    bytes.resize(front + static_cast<std::size_t>(size) + back);
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory();
  }
  if (!unsized.empty())
    std::memcpy(bytes.data() + front, unsized.data(), unsized.size());
  else
    in.ReadBuffer(bytes.data() + front, static_cast<std::size_t>(size));
  return bytes;
}

// Makes `stream`, whose bytes from carrier byte 14 on are a file of `size` bytes, a carrier
// stream: the header in front, zeros behind (the walk fetches up to 17 bytes at a time).
void CompleteStream(TBytes& stream, const std::string& extension, std::size_t size) {
  const std::string header =
      PaddedTo(PaddedTo(extension, kExtensionFieldBytes) + std::to_string(size), kCarrierHeaderBytes);
  std::memcpy(stream.data(), header.data(), kCarrierHeaderBytes);
  std::memset(stream.data() + kCarrierHeaderBytes + size, 0, kStreamSlack);
}

} // namespace

namespace {

// Progress in thousandths of a run, for work without steps of its own (a keyed walk, the writing
// of a file that was opened): counted from the first report on, since the key is derived before
// it; each part moves the count from where it begins up to where it ends. The last thousandth
// comes when the run is done, so that a window that closes at 100 % stays open until then.
class TThousandths {
public:
  static constexpr std::int64_t kWhole = 1000;
  TThousandths(std::function<void(std::int64_t)> start, std::function<void(std::int64_t)> step)
      : FStart(std::move(start)), FStep(std::move(step)) {}
  void Reach(std::int64_t thousandths) {
    if (!FStarted) {
      FStart(kWhole);
      FStarted = true;
    }
    FStep(std::max<std::int64_t>(thousandths - FSent, 0));
    FSent = std::max(FSent, thousandths);
  }
  // `done` of `total` of a part of the run that spans [from, to] thousandths.
  void Part(std::uint64_t done, std::uint64_t total, std::int64_t from, std::int64_t to) {
    const auto span = static_cast<std::uint64_t>(to - from);
    Reach(from + static_cast<std::int64_t>(total == 0 ? span : std::min(done, total) * span / total));
  }
  std::function<void(std::uint64_t, std::uint64_t)> PartSteps(std::int64_t from, std::int64_t to) {
    return [this, from, to](std::uint64_t done, std::uint64_t total) { Part(done, total, from, to); };
  }

private:
  std::function<void(std::int64_t)> FStart, FStep;
  bool FStarted = false;
  std::int64_t FSent = 0;
};

} // namespace

// Checks the file to hide against the picture's capacity and reads it into its carrier stream;
// protected, the stream carries the file's container. Every refusal comes before anything is
// written, and a protected hide's before the slow key derivation.
TBytes KManage::CarrierStreamOf(const std::string& fileName, const TScheme& scheme, const std::int64_t capacity) const {
  const std::string extension = HiddenExtension(fileName);
  if (scheme.Kind == TSchemeKind::Plain) {
    if (extension.size() > kExtensionFieldBytes)
      throw ECapacityError(std::string(texts::kExtensionTooLong));
    TBytes stream = HiddenFileBytes(fileName, capacity, true, kCarrierHeaderBytes, kStreamSlack);
    CompleteStream(stream, extension, stream.size() - kCarrierHeaderBytes - kStreamSlack);
    return stream;
  }
  if (!scheme.Password || scheme.Password->Empty())
    throw protect::EProtectionError(TErrorKind::PasswordEmpty, std::string(texts::kPasswordEmpty));
  if (extension.size() > protect::kMaxExtensionBytes)
    throw ECapacityError(std::string(texts::kExtensionTooLongProtected));
  // Compressing the file and deriving the key have no steps to count.
  StartUncounted();
  const protect::TSealPlan plan = protect::PlanSeal(extension, HiddenFileBytes(fileName, capacity, false));
  const std::uint64_t sealed = plan.ContainerSize();
  if (sealed > static_cast<std::uint64_t>(kMaxHiddenFileSize))
    throw ECapacityError(std::string(texts::kFileTooLarge));
  if (sealed > static_cast<std::uint64_t>(capacity))
    throw ECapacityError(
        texts::FormatText(texts::kPictureTooSmallProtected, {std::to_string(sealed), std::to_string(capacity)}));
  TBytes stream = protect::Seal(plan, *scheme.Password, scheme.Limits, kCarrierHeaderBytes, kStreamSlack);
  CompleteStream(stream, std::string(protect::kExtension), static_cast<std::size_t>(sealed));
  return stream;
}

// A keyed hide's refusals, all before the key derivation: the file is read and compressed, and
// what it stores judged against the capacity of the picture's carrying values for its extension,
// the figure `info` and the window show (the stream of a file fits exactly when its stored bytes
// are at most that capacity).
KManage::TKeyedPlan KManage::KeyedPlanOf(const std::string& fileName, const TScheme& scheme, std::uint64_t values,
                                         std::uint64_t bytesPerValue) {
  TKeyedPlan plan{{}, scheme.Password};
  if (!plan.Password && !scheme.PasswordSource)
    throw protect::EProtectionError(TErrorKind::PasswordEmpty, std::string(texts::kKeyedNeedsPassword));
  if (plan.Password && plan.Password->Empty())
    throw protect::EProtectionError(TErrorKind::PasswordEmpty, std::string(texts::kPasswordEmpty));
  const std::string extension = HiddenExtension(fileName);
  if (extension.size() > protect::kMaxExtensionBytes)
    throw ECapacityError(std::string(texts::kExtensionTooLongProtected));
  // Compressing the file, and then deriving the key, have no steps to count.
  StartUncounted();
  plan.Seal = protect::PlanSeal(extension, HiddenFileBytes(fileName, 0, false));
  CheckKeyedFits(plan.Seal.Content.size(), values, extension.size());
  CheckKeyedMemory(KeyedHideMemory(values * bytesPerValue, plan.Seal.Content.size(), scheme.Limits), FMemoryLimit);
  if (!plan.Password) {
    plan.Password = scheme.PasswordSource();
    if (!plan.Password || plan.Password->Empty())
      throw protect::EProtectionError(TErrorKind::PasswordEmpty, std::string(texts::kPasswordEmpty));
  }
  return plan;
}

void KManage::HideCounted(const std::function<void(const stealth::TSteps&)>& hide) {
  TThousandths count([this](std::int64_t steps) { StartProgress(steps); },
                     [this](std::int64_t steps) { Progress(true, steps); });
  hide(count.PartSteps(0, TThousandths::kWhole - 1));
  count.Reach(TThousandths::kWhole);
}

namespace {

// Hide notifications follow carrier bytes: one after each header byte, then one after every
// tenth data byte except the last one. Told how far the walk has come, this sends the ones due.
class THideSteps {
public:
  THideSteps(const TCarrierLayout& layout, std::uint64_t dataBytes, std::function<void(std::int64_t)> notify)
      : FLayout(layout), FData(dataBytes), FNotify(std::move(notify)) {}
  void operator()(std::uint64_t pixelsDone) {
    const std::uint64_t bytes = FLayout.BytesIn(pixelsDone);
    FNotify(static_cast<std::int64_t>(Steps(bytes) - Steps(FSent)));
    FSent = bytes;
  }

private:
  std::uint64_t Steps(std::uint64_t bytes) const {
    const std::uint64_t headerSteps = std::min<std::uint64_t>(bytes, kCarrierHeaderBytes);
    const std::uint64_t dataBytes = bytes > kCarrierHeaderBytes ? std::min(bytes - kCarrierHeaderBytes, FData - 1) : 0;
    return headerSteps + dataBytes / 10;
  }
  const TCarrierLayout& FLayout;
  std::uint64_t FData;
  std::function<void(std::int64_t)> FNotify;
  std::uint64_t FSent = 0; // complete carrier bytes reported
};

std::uint64_t StreamDataBytes(const TBytes& stream) { return stream.size() - kCarrierHeaderBytes - kStreamSlack; }

// The picture in memory that becomes the carrier: the caller's own when the cover takes it over,
// so that its bytes are written in place, else a copy that shares them until they are written.
std::unique_ptr<TBitmap> CarrierPicture(const THideCover& cover) {
  if (cover.Taken() == nullptr)
    return std::make_unique<TBitmap>(*cover.Picture());
  auto carrier = std::make_unique<TBitmap>(std::move(*cover.Taken()));
  *cover.Taken() = TBitmap();
  return carrier;
}

} // namespace

std::unique_ptr<TBitmap> KManage::Hide(const THideRequest& Request) {
  const THideCover& cover = Request.Cover;
  const TScheme& scheme = Request.Scheme;
  cover.CheckSupports(scheme.Kind);
  switch (cover.Kind()) {
  case THideCover::TKind::Pixels: {
    const TBitmapLayout& layout = cover.Picture()->Layout();
    // The picture is taken over only once the hide has begun: a refused one stays with the caller.
    if (scheme.Kind == TSchemeKind::Keyed) {
      const TKeyedPlan plan = KeyedPlanOf(Request.FileName, scheme, KeyedValues(layout), 1);
      std::unique_ptr<TBitmap> carrier = CarrierPicture(cover);
      // The keyed walk reads and writes everywhere: the picture's samples are gathered, changed and
      // put back.
      HideCounted([&](const stealth::TSteps& steps) {
        stealth::HideKeyed(*carrier, plan.Seal, *plan.Password, scheme.Limits, nullptr, steps);
      });
      return carrier;
    }
    const TBytes stream = CarrierStreamOf(Request.FileName, scheme, CapacityOfPixels(FLayout, PixelCount(layout)));
    std::unique_ptr<TBitmap> carrier = CarrierPicture(cover);
    WriteCarrier(stream, TWritablePictureBytes(*carrier), nullptr);
    return carrier;
  }
  case THideCover::TKind::Blocks: {
    const TPictureSource& picture = *cover.Source();
    const TBytes stream =
        CarrierStreamOf(Request.FileName, scheme, CapacityOfPixels(FLayout, PixelCount(picture.Layout())));
    WriteCarrier(stream, TWritablePictureBytes(picture), cover.Output());
    cover.Output()->Commit();
    return nullptr;
  }
  case THideCover::TKind::Coefficients: {
    TCoefficients& photo = *cover.Photo();
    const TKeyedPlan plan = KeyedPlanOf(Request.FileName, scheme, KeyedValues(photo), sizeof(std::int16_t));
    HideCounted([&](const stealth::TSteps& steps) {
      stealth::HideKeyed(photo, plan.Seal, *plan.Password, scheme.Limits, nullptr, steps);
    });
    return nullptr;
  }
  }
  return nullptr;
}

TScheme KManage::SchemeOfSettings() const {
  if (FKeyed)
    return FPassword ? TScheme::Keyed(FPassword, FKdfLimits) : TScheme::Keyed(FPasswordSource, FKdfLimits);
  if (FPassword)
    return TScheme::Protected(FPassword, FKdfLimits);
  return TScheme::Plain();
}

TBitmap KManage::Hide(const std::string& FileName, TBitmap Bitmap) {
  return std::move(*Hide({FileName, THideCover::PixelsTaken(Bitmap), SchemeOfSettings()}));
}

void KManage::Hide(const std::string& FileName, const TPictureSource& Picture, TOutput& Output) {
  Hide({FileName, THideCover::Blocks(Picture, Output), SchemeOfSettings()});
  Finish(nullptr, {}, {}, false);
}

void KManage::HideFile(const std::string& FileName, const TBitmap& Bitmap) {
  Finish(Hide({FileName, THideCover::Pixels(Bitmap), SchemeOfSettings()}), {}, {}, false);
}

void KManage::HideFile(const std::string& FileName, TBitmap&& Bitmap) {
  Finish(Hide({FileName, THideCover::PixelsTaken(Bitmap), SchemeOfSettings()}), {}, {}, false);
}

void KManage::Hide(const std::string& FileName, TCoefficients& Photo) {
  Hide({FileName, THideCover::Coefficients(Photo), SchemeOfSettings()});
}

void KManage::HideFile(const std::string& FileName, TCoefficients& Photo) {
  Hide(FileName, Photo);
  Finish(nullptr, {}, {}, false);
}

void KManage::WriteCarrier(const TBytes& stream, const TWritablePictureBytes& picture, TOutput* output) {
  const std::uint64_t n = StreamDataBytes(stream);
  StartProgress(HideProgressSteps(static_cast<std::int64_t>(n)));
  FLayout.Write(picture, output, stream.data(), kCarrierHeaderBytes + n,
                THideSteps(FLayout, n, [this](std::int64_t steps) { Progress(true, steps); }), *FWalk);
  // The walk's last report may have come before a request to stop: looked at once more before
  // the carrier is handed over or put in place.
  CheckCancelled();
}

namespace {

// The header as a walk reads it: the two fields, pad characters left out, from the whole bytes
// among the first `count` carrier bytes.
struct THeaderFields {
  std::string Extension, SizeText;
};

THeaderFields HeaderFields(const std::uint8_t* bytes, std::uint64_t count) {
  THeaderFields fields;
  for (std::uint64_t i = 0; i < std::min<std::uint64_t>(count, kCarrierHeaderBytes); ++i)
    if (bytes[i] != kPadChar)
      (i < kExtensionFieldBytes ? fields.Extension : fields.SizeText) += static_cast<char>(bytes[i]);
  return fields;
}

// The first `count` carrier bytes, or as many whole ones as the picture holds; the buffer is
// zero behind them.
struct TCarrierStart {
  TBytes Bytes;
  std::uint64_t Count = 0;
};

TCarrierStart ReadCarrierStart(const TCarrierLayout& layout, const TPictureBytes& picture, std::uint64_t count,
                               const TWalkSettings& settings) {
  const TBitmapLayout& size = picture.Layout();
  TCarrierStart start;
  start.Count = std::min(count, layout.BytesIn(PixelCount(size)));
  start.Bytes.assign(static_cast<std::size_t>(count) + 16, 0);
  layout.Read(
      picture, 0, start.Count, start.Bytes.data(), [](std::uint64_t) {}, settings);
  return start;
}

// One extraction, in its steps: the header is read and judged, the target planned, the hidden
// bytes read, and written as they are or opened as the container they are.
class TExtraction {
public:
  TExtraction(const std::string& fileName, const TPictureBytes& picture, const TCoefficients* photo,
              const TCarrierLayout& layout, const TWalkSettings& settings, const THeaderCheck& check,
              const protect::TSecret* password, const protect::TKdfLimits& limits, TReplace replace,
              std::function<void(std::int64_t)> start, std::function<void(std::int64_t)> progress)
      : FFileName(fileName), FPicture(picture), FPhoto(photo), FLayout(layout), FSettings(settings), FCheck(check),
        FPassword(password), FLimits(limits), FReplace(replace), FStart(std::move(start)),
        FProgress(std::move(progress)), FPixels(PixelCount(picture.Layout())) {}

  void Run() {
    ReadHeader();
    if (FKeyed) {
      OpenKeyed();
      return;
    }
    PlanTarget();
    ReadHiddenBytes();
    if (FSealed)
      OpenContainer();
    else
      WritePlain();
  }

private:
  // Every step of the walk is told once, in order.
  void ReportStepsBefore(std::uint64_t pixel) {
    const std::uint64_t steps = FLayout.ReadStepsBefore(FPicture.Layout(), pixel);
    if (steps > FStepsReported)
      FProgress(static_cast<std::int64_t>(steps - FStepsReported));
    FStepsReported = std::max(FStepsReported, steps);
  }

  // Reads the header and judges its size. The steps before the header's last pixel are told
  // before it is judged, as the pixel-by-pixel walk tells them; one that ends with it only once
  // the size is accepted.
  void ReadHeader() {
    const TCarrierStart start = ReadCarrierStart(FLayout, FPicture, kCarrierHeaderBytes, FSettings);
    const THeaderFields fields = HeaderFields(start.Bytes.data(), start.Count);
    FExtension = fields.Extension;
    FSizeText = fields.SizeText;
    const std::uint64_t headerPixels = FLayout.PixelsOf(kCarrierHeaderBytes);
    if (FPixels < headerPixels) {
      // The header never completed: there is no size to trust and nothing to write.
      ReportStepsBefore(FPixels);
      if (FCheck)
        FCheck(FExtension, FSizeText, ExtractTargetName(FFileName, FExtension));
      throw EConvertError(FSizeText);
    }
    ReportStepsBefore(headerPixels - 1);
    // With a password, a hidden .qvx file may be a container, whose own name is known only once
    // it is open; only what a container authenticates is ever written: a plain file could be
    // anybody's. Without a visible container, the password may open a keyed file.
    FSealed = FPassword != nullptr && AnsiSameText(FExtension, std::string(protect::kExtension));
    if (FPassword != nullptr && !FSealed) {
      FKeyed = true;
      FPlainFileSeen = HeaderAnnouncesFile(FSizeText, FPicture.Layout());
      return;
    }
    if (FCheck && !FSealed)
      FCheck(FExtension, FSizeText, ExtractTargetName(FFileName, FExtension));
    const std::int32_t announced = StrToInt(FSizeText);
    if (announced < 0)
      throw ERangeError();
    if (announced > CapacityOfPixels(FLayout, FPixels))
      throw ECapacityError(std::string(texts::kAnnouncedTooLarge));
    FSize = static_cast<std::uint64_t>(announced);
    ReportStepsBefore(headerPixels);
  }

  // A plain file's target is created before the walk, and an error of it is raised only when
  // the walk has ended, as if the file had been written afterwards: the notifications before it
  // stay the same. The target itself appears only with the last byte. A container's target waits
  // until it is open.
  void PlanTarget() {
    if (FSealed)
      return;
    try {
      CreateTarget(ExtractTargetName(FFileName, FExtension));
    } catch (const std::exception&) {
      FTargetError = std::current_exception();
    }
  }

  void CreateTarget(const std::string& name) {
    CheckTargetName(FFileName);
    FTarget = std::make_unique<TFileStream>(name, TFileMode::fmCreate, TTempKind::Unnamed, FReplace);
    // A file the password opened is written a chunk at a time, each once it is authenticated; a
    // later chunk that fails leaves none of the earlier ones in the blocks of the dropped file.
    if (FSealed || FKeyed)
      FTarget->WipeIfDropped();
  }

  // The blocks come in the order the picture stores its rows, not in the order of the walk, so
  // the bytes are gathered whole.
  void ReadHiddenBytes() {
    try {
      FBytes.assign(static_cast<std::size_t>(FSize) + 16, 0);
    } catch (const std::bad_alloc&) {
      throw EOutOfMemory();
    }
    FLayout.Read(
        FPicture, kCarrierHeaderBytes, kCarrierHeaderBytes + FSize, FBytes.data(),
        [this](std::uint64_t pixelsDone) { ReportStepsBefore(pixelsDone); }, FSettings);
    ReportStepsBefore(FPixels);
  }

  void WritePlain() {
    if (FTargetError)
      std::rethrow_exception(FTargetError);
    FTarget->WriteBuffer(FBytes.data(), static_cast<std::size_t>(FSize));
    FProgress(0); // a last look whether the run was asked to stop, before the file is in place
    FTarget->Commit();
  }

  void OpenContainer() {
    const auto size = static_cast<std::size_t>(FSize);
    if (!protect::StartsLikeContainer(FBytes.data(), size))
      throw protect::EProtectionError(TErrorKind::NoProtectedFile, std::string(texts::kNoProtectedFile));
    // The key derivation has no steps; each piece of the opened file is one, uncounted.
    FStart(0);
    protect::Open(FBytes.data(), size, *FPassword, [&](const protect::TOpened& opened) {
      const std::string name = ExtractTargetName(FFileName, opened.Extension);
      if (FCheck)
        FCheck(opened.Extension, std::to_string(opened.Size), name);
      CreateTarget(name);
      return [this](const std::uint8_t* data, std::size_t count) {
        FProgress(0);
        FTarget->WriteBuffer(data, count);
      };
    });
    FProgress(0);
    FTarget->Commit();
  }

  // A keyed file is looked for in the whole picture (in a JPEG photo, in its coefficients: its
  // pixels carry nothing, since they are not stored exactly); only when its header opens with the
  // password is a target planned. When nothing opens, the picture carries nothing for this
  // password, or the password is wrong; a plain file that it does carry is not written.
  // Its progress: uncounted while the values are gathered and the key derived, then counted
  // afresh in thousandths: the walk up to the half, the opened file's writing the rest.
  void OpenKeyed() {
    FStart(0);
    TThousandths count(FStart, FProgress);
    constexpr std::int64_t kWalked = TThousandths::kWhole / 2;
    std::uint64_t size = 0, written = 0;
    const protect::TStart start = [&](const protect::TOpened& opened) {
      const std::string name = ExtractTargetName(FFileName, opened.Extension);
      if (FCheck)
        FCheck(opened.Extension, std::to_string(opened.Size), name);
      CreateTarget(name);
      size = opened.Size;
      return protect::TWriter([&](const std::uint8_t* data, std::size_t bytes) {
        written += bytes;
        count.Part(written, size, kWalked, TThousandths::kWhole - 1);
        FTarget->WriteBuffer(data, bytes);
      });
    };
    const stealth::TSteps walked = count.PartSteps(0, kWalked);
    const bool found = FPhoto != nullptr ? stealth::OpenKeyed(*FPhoto, *FPassword, FLimits, start, walked)
                                         : stealth::OpenKeyed(stealth::GatherSamples(FPicture), FPicture.Layout(),
                                                              *FPassword, FLimits, start, walked);
    if (!found) {
      if (FPlainFileSeen)
        throw protect::EProtectionError(TErrorKind::NoProtectedFile, std::string(texts::kNoProtectedFile));
      throw protect::EProtectionError(TErrorKind::WrongPassword, std::string(texts::kNothingForPassword));
    }
    FProgress(0);
    FTarget->Commit();
    count.Reach(TThousandths::kWhole);
  }

  const std::string& FFileName;
  const TPictureBytes& FPicture;
  const TCoefficients* FPhoto;
  const TCarrierLayout& FLayout;
  const TWalkSettings& FSettings;
  const THeaderCheck& FCheck;
  const protect::TSecret* FPassword;
  const protect::TKdfLimits& FLimits;
  TReplace FReplace;
  std::function<void(std::int64_t)> FStart; // a count of steps begins; 0: uncounted work
  std::function<void(std::int64_t)> FProgress;
  std::uint64_t FPixels;
  std::uint64_t FStepsReported = 0;
  std::string FExtension, FSizeText;
  std::uint64_t FSize = 0;
  bool FSealed = false;
  bool FKeyed = false;
  bool FPlainFileSeen = false;
  std::unique_ptr<TFileStream> FTarget;
  std::exception_ptr FTargetError;
  TBytes FBytes;
};

// Where the walks find the cover's pixels.
TPictureBytes PixelsOf(const TExtractCover& cover) {
  return cover.Picture() != nullptr ? TPictureBytes(*cover.Picture()) : TPictureBytes(*cover.Source());
}

} // namespace

void KManage::Extract(const TExtractRequest& Request) {
  const TPictureBytes picture = PixelsOf(Request.Cover);
  StartProgress(static_cast<std::int64_t>(FLayout.ReadSteps(picture.Layout())));
  TExtraction(
      Request.FileName, picture, Request.Cover.Photo(), FLayout, *FWalk, Request.Check, Request.Password.get(),
      Request.Limits, FReplaceTarget,
      [this](std::int64_t steps) {
        if (steps == 0)
          StartUncounted();
        else
          StartProgress(steps);
      },
      [this](std::int64_t steps) { Progress(false, steps); })
      .Run();
}

void KManage::ExtractFile(const std::string& FileName, const TBitmap& Bitmap, const THeaderCheck& check) {
  Extract({FileName, TExtractCover(Bitmap), FPassword, FKdfLimits, check});
  Finish(nullptr, {}, {}, true);
}

void KManage::ExtractFile(const std::string& FileName, const TBitmap& Bitmap, const TCoefficients& Photo,
                          const THeaderCheck& check) {
  Extract({FileName, TExtractCover(Bitmap, &Photo), FPassword, FKdfLimits, check});
  Finish(nullptr, {}, {}, true);
}

void KManage::ExtractFile(const std::string& FileName, const TPictureSource& Picture, const THeaderCheck& check) {
  // A photo's coefficients are read only when a keyed file is looked for.
  Extract({FileName, TExtractCover(Picture, FPassword ? Picture.Photo() : nullptr), FPassword, FKdfLimits, check});
  Finish(nullptr, {}, {}, true);
}

namespace {

bool CarriesProtected(const TPictureBytes& picture) {
  constexpr std::uint64_t count = kCarrierHeaderBytes + 8; // the header and the container's magic
  const TCarrierStart start = ReadCarrierStart(CarrierLayout(), picture, count, TWalkSettings{});
  if (start.Count < count)
    return false;
  return AnsiSameText(HeaderFields(start.Bytes.data(), count).Extension, std::string(protect::kExtension)) &&
         protect::StartsLikeContainer(start.Bytes.data() + kCarrierHeaderBytes, 8);
}

} // namespace

bool CarriesProtectedFile(const TBitmap& Bitmap) { return CarriesProtected(TPictureBytes(Bitmap)); }

bool CarriesProtectedFile(const TPictureSource& Picture) { return CarriesProtected(TPictureBytes(Picture)); }

THeaderInfo KManage::ReadHeader(const TBitmap& Bitmap) { return ReadHeader(TExtractCover(Bitmap)); }

THeaderInfo KManage::ReadHeader(const TPictureSource& Picture) { return ReadHeader(TExtractCover(Picture)); }

THeaderInfo KManage::ReadHeader(const TExtractCover& Cover) {
  const TPictureBytes picture = PixelsOf(Cover);
  // The walk stops once the byte after the header is complete.
  constexpr std::uint64_t count = kCarrierHeaderBytes + 1;
  const TCarrierStart start = ReadCarrierStart(FLayout, picture, count, *FWalk);
  StartProgress(0);
  for (std::uint64_t step = FLayout.ReadStepsOfBytes(picture.Layout(), count); step > 0; --step)
    Progress(false);
  const THeaderFields fields = HeaderFields(start.Bytes.data(), start.Count);
  const bool accepted = SizeAccepted(fields.SizeText, CapacityOfPixels(FLayout, PixelCount(picture.Layout())));
  Finish(nullptr, fields.Extension, fields.SizeText, true);
  return {fields.Extension, fields.SizeText, accepted};
}

} // namespace quarvel
