#include "UKManage.h"

#include "CarrierBlocks.h"
#include "CarrierWalk.h"
#include "Errors.h"
#include "FileStream.h"
#include "Png.h"
#include "Text.h"
#include "Texts.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>

namespace quarvel {

namespace {

// Pixel p of the walk: column p / height, row p % height.
const std::uint8_t* WalkPixel(const TCarrierPixels& px, std::uint64_t p) {
  return PixelAddress(px, p / px.Height, p % px.Height);
}

// The low bits of red, green and blue of one pixel as bits 2, 1 and 0.
unsigned LowBits(const TCarrierPixels& px, const std::uint8_t* pixel) {
  return ((pixel[px.Red.Offset] & px.Red.Mask) ? 4u : 0u) | ((pixel[px.Green.Offset] & px.Green.Mask) ? 2u : 0u) |
         ((pixel[px.Blue.Offset] & px.Blue.Mask) ? 1u : 0u);
}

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

// Reads carrier bytes 1 to `count` straight from the pixels, in walk order, as a walk that
// handles one pixel at a time would, and tells `leaveColumn` each time the walk leaves a
// column: `afterDecision` is false when the column ended with a carrier byte's first or second
// pixel (the walk notices right away) and true when it ended with a third pixel (the walk
// notices after the byte was decided). `decide` gets each complete byte with its number from
// 1. The pixels of an incomplete last byte are still walked, for their column ends.
template <class Decide, class Leave>
void WalkHeaderBytes(const TCarrierPixels& rows, std::uint64_t count, Decide&& decide, Leave&& leaveColumn) {
  const std::uint64_t pixels = rows.Width * rows.Height;
  const std::uint64_t stop = std::min(pixels, 3 * count);
  for (std::uint64_t k = 0; 3 * k < stop; ++k) {
    unsigned byte = 0;
    bool thirdEndsColumn = false;
    for (unsigned j = 0; j < 3; ++j) {
      const std::uint64_t p = 3 * k + j;
      if (p >= stop)
        return; // the picture ended inside this byte
      const unsigned bits = LowBits(rows, WalkPixel(rows, p));
      byte |= j == 0 ? bits << 5 : j == 1 ? bits << 2 : (bits >> 1);
      const bool endsColumn = (p + 1) % rows.Height == 0;
      if (j < 2 && endsColumn)
        leaveColumn(false);
      else if (endsColumn)
        thirdEndsColumn = true;
    }
    decide(static_cast<unsigned char>(byte), k + 1);
    if (thirdEndsColumn)
      leaveColumn(true);
  }
}

} // namespace

namespace {

std::int64_t CapacityOfPixels(std::int64_t pixels) {
  return pixels < kCarrierHeaderPixels ? 0 : (pixels - kCarrierHeaderPixels) / 3;
}

bool SizeAccepted(const std::string& sizeText, std::int64_t capacity) {
  std::int64_t size;
  return TryStrToInt64(sizeText, size) && size <= capacity;
}

} // namespace

std::int64_t CarrierCapacity(const TBitmapLayout& layout) {
  return CapacityOfPixels(static_cast<std::int64_t>(layout.Width) * layout.Height);
}

std::int64_t CarrierCapacity(const TBitmap& bitmap) { return CarrierCapacity(bitmap.Layout()); }

bool HeaderSizeAccepted(const std::string& sizeText, const TBitmapLayout& layout) {
  return SizeAccepted(sizeText, CarrierCapacity(layout));
}

bool HeaderAnnouncesFile(const std::string& sizeText, const TBitmapLayout& layout) {
  std::int64_t size;
  return TryStrToInt64(sizeText, size) && size >= 0 && size <= CarrierCapacity(layout);
}

bool HeaderSizeAccepted(const std::string& sizeText, const TBitmap& bitmap) {
  return HeaderSizeAccepted(sizeText, bitmap.Layout());
}

TPictureCheck CheckPictureFile(const std::string& fileName) {
  TPictureCheck check;
  const std::string ext = ExtractFileExt(fileName);
  if (!AnsiSameText(ext, ".bmp") && !AnsiSameText(ext, ".png")) {
    check.Refusal = texts::kNotAPictureName;
    return check;
  }
  TFileStream in(fileName, TFileMode::fmOpenRead);
  check.FileSize = in.Size();
  check.PictureBytes = check.FileSize;
  std::array<std::uint8_t, 54> head{};
  const std::size_t got = in.Read(head.data(), head.size());
  check.Png = IsPngSignature(head.data(), got);
  if (!check.Png) {
    if (BitmapBitCount(head.data(), got) < 24)
      check.Refusal = texts::kTooFewBits;
    return check;
  }
  if (const std::optional<TPngHeader> png = ReadPngHeader(head.data(), got)) {
    check.Refusal = PngCarrierRefusal(*png);
    check.PictureBytes = static_cast<std::int64_t>(PngPixelBytes(*png));
  }
  return check;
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

KManage::KManage() : FConvert(std::make_unique<KConvert>()) {
  for (int i = 0; i < 256; ++i)
    FBitStrings[static_cast<std::size_t>(i)] = FConvert->IntToBin(i);
}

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

// Checks the file to hide against the picture's capacity and reads it into its carrier stream;
// with a password, the stream carries the file's container. Every refusal comes before anything
// is written, and a protected hide's before the slow key derivation.
TBytes KManage::CarrierStreamOf(const std::string& fileName, const std::int64_t capacity) const {
  const std::string extension = HiddenExtension(fileName);
  if (!FPassword) {
    if (extension.size() > kExtensionFieldBytes)
      throw ECapacityError(std::string(texts::kExtensionTooLong));
    TBytes stream = HiddenFileBytes(fileName, capacity, true, kCarrierHeaderBytes, kStreamSlack);
    CompleteStream(stream, extension, stream.size() - kCarrierHeaderBytes - kStreamSlack);
    return stream;
  }
  if (FPassword->Empty())
    throw protect::EProtectionError(TErrorKind::PasswordEmpty, std::string(texts::kPasswordEmpty));
  if (extension.size() > protect::kMaxExtensionBytes)
    throw ECapacityError(std::string(texts::kExtensionTooLongProtected));
  const protect::TSealPlan plan = protect::PlanSeal(extension, HiddenFileBytes(fileName, capacity, false));
  const std::uint64_t sealed = plan.ContainerSize();
  if (sealed > static_cast<std::uint64_t>(kMaxHiddenFileSize))
    throw ECapacityError(std::string(texts::kFileTooLarge));
  if (sealed > static_cast<std::uint64_t>(capacity))
    throw ECapacityError(
        texts::FormatText(texts::kPictureTooSmallProtected, {std::to_string(sealed), std::to_string(capacity)}));
  TBytes stream = protect::Seal(plan, *FPassword, FKdfLimits, kCarrierHeaderBytes, kStreamSlack);
  CompleteStream(stream, std::string(protect::kExtension), static_cast<std::size_t>(sealed));
  return stream;
}

namespace {

// Hide notifications follow carrier bytes: one after each header byte, then one after every
// tenth data byte except the last one. Told how far the walk has come, this sends the ones due.
class THideSteps {
public:
  THideSteps(std::uint64_t dataBytes, std::function<void(std::int64_t)> notify)
      : FData(dataBytes), FNotify(std::move(notify)) {}
  void operator()(std::uint64_t pixelsDone) {
    const std::uint64_t bytes = pixelsDone / 3;
    FNotify(static_cast<std::int64_t>(Steps(bytes) - Steps(FSent)));
    FSent = bytes;
  }

private:
  std::uint64_t Steps(std::uint64_t bytes) const {
    const std::uint64_t headerSteps = std::min<std::uint64_t>(bytes, kCarrierHeaderBytes);
    const std::uint64_t dataBytes = bytes > kCarrierHeaderBytes ? std::min(bytes - kCarrierHeaderBytes, FData - 1) : 0;
    return headerSteps + dataBytes / 10;
  }
  std::uint64_t FData;
  std::function<void(std::int64_t)> FNotify;
  std::uint64_t FSent = 0; // complete carrier bytes reported
};

std::uint64_t StreamDataBytes(const TBytes& stream) { return stream.size() - kCarrierHeaderBytes - kStreamSlack; }

} // namespace

void KManage::HideFile(const std::string& FileName, const TBitmap& Bitmap) {
  const TBytes stream = CarrierStreamOf(FileName, CarrierCapacity(Bitmap));
  HideInto(std::make_unique<TBitmap>(Bitmap), stream);
}

void KManage::HideFile(const std::string& FileName, TBitmap&& Bitmap) {
  const TBytes stream = CarrierStreamOf(FileName, CarrierCapacity(Bitmap));
  // The result takes the caller's bytes over; once the caller's picture lets go of them, the
  // result is their only holder and the walk writes them in place instead of into a copy.
  auto result = std::make_unique<TBitmap>(Bitmap);
  Bitmap = TBitmap();
  HideInto(std::move(result), stream);
}

void KManage::HideInto(std::unique_ptr<TBitmap> result, const TBytes& stream) {
  Hide(stream, TPictureBytes(*result), nullptr);
  if (FOnFinish)
    FOnFinish(std::move(result), std::string(), std::string(), false);
}

void KManage::Hide(const TBytes& stream, const TPictureBytes& picture, TOutput* output) {
  const std::uint64_t n = StreamDataBytes(stream);
  StartProgress(HideProgressSteps(static_cast<std::int64_t>(n)));
  WriteCarrierBlocks(picture, output, stream.data(), 0, 3 * (kCarrierHeaderBytes + n),
                     THideSteps(n, [this](std::int64_t steps) { Progress(true, steps); }), FWalk);
}

void KManage::HideFile(const std::string& FileName, const TBitmapFile& Picture, const std::string& OutputName) {
  const TBytes stream = CarrierStreamOf(FileName, CarrierCapacity(Picture.Layout()));
  TFileStream out(OutputName, TFileMode::fmCreate);
  HideIntoFile(stream, Picture, out);
}

void KManage::HideFile(const std::string& FileName, const TPictureSource& Picture, TOutput& Output) {
  HideIntoFile(CarrierStreamOf(FileName, CarrierCapacity(Picture.Layout())), Picture, Output);
}

void KManage::HideIntoFile(const TBytes& stream, const TPictureSource& picture, TOutput& output) {
  Hide(stream, TPictureBytes(picture), &output);
  output.Commit();
  if (FOnFinish)
    FOnFinish(nullptr, std::string(), std::string(), false);
}

namespace {

// An extraction: the header is read from the first 42 pixels of the walk, the hidden file from
// the blocks that hold the rest. `progress` is told how many steps were made since it was told
// last.
void Extract(const std::string& FileName, const TPictureBytes& picture, const TWalkSettings& settings,
             const std::function<void(std::int64_t)>& progress, bool notify, const THeaderCheck& check,
             const protect::TSecret* password, TReplace replace) {
  const TWalkStart head = ReadWalkStart(picture, kCarrierHeaderPixels);
  const TCarrierPixels& start = head.Pixels;
  const std::uint64_t pixels = start.Width * start.Height;
  const std::int64_t capacity = CapacityOfPixels(static_cast<std::int64_t>(pixels));

  // Every column the walk leaves is reported once, in order. A picture one pixel high has a
  // column per pixel: without a listener the count is merely moved on.
  std::uint64_t columnsReported = 0;
  auto reportColumnsBefore = [&](std::uint64_t pixelsDone) {
    const std::uint64_t columns = std::min(start.Width, start.Height == 0 ? 0 : pixelsDone / start.Height);
    if (columns <= columnsReported)
      return;
    if (notify)
      progress(static_cast<std::int64_t>(columns - columnsReported));
    columnsReported = columns;
  };

  std::string extension, sizeText;
  std::uint64_t size = 0;
  // With a password, a hidden .qvx file may be a container, whose own name is known only once it
  // is open: its target waits until then.
  bool mayBeSealed = false;
  WalkHeaderBytes(
      start, kCarrierHeaderBytes,
      [&](unsigned char byte, std::uint64_t number) {
        std::string& field = number <= kExtensionFieldBytes ? extension : sizeText;
        if (byte != kPadChar)
          field += static_cast<char>(byte);
        if (number < kCarrierHeaderBytes)
          return;
        mayBeSealed = password != nullptr && AnsiSameText(extension, std::string(protect::kExtension));
        // With a password, only what a container authenticates is ever written: a plain file
        // could be anybody's.
        if (password != nullptr && !mayBeSealed)
          throw protect::EProtectionError(TErrorKind::NoProtectedFile, std::string(texts::kNoProtectedFile));
        if (check && !mayBeSealed)
          check(extension, sizeText, ExtractTargetName(FileName, extension));
        const std::int32_t announced = StrToInt(sizeText);
        if (announced < 0)
          throw ERangeError();
        if (announced > capacity)
          throw ECapacityError(std::string(texts::kAnnouncedTooLarge));
        size = static_cast<std::uint64_t>(announced);
      },
      [&](bool) {
        ++columnsReported;
        progress(1);
      });

  if (pixels < kCarrierHeaderPixels) {
    // The header never completed: there is no size to trust and nothing to write.
    reportColumnsBefore(pixels);
    if (check)
      check(extension, sizeText, ExtractTargetName(FileName, extension));
    throw EConvertError(sizeText);
  }

  // The target is created before the walk, and an error of it is raised only when the walk has
  // ended, as if the file had been written afterwards: the notifications before it stay the
  // same. The target itself appears only with the last byte. The blocks come in the order the
  // picture stores its rows, not in the order of the walk, so the bytes are gathered whole.
  std::unique_ptr<TFileStream> target;
  std::exception_ptr targetError;
  auto createTarget = [&](const std::string& name) {
    CheckTargetName(FileName);
    target = std::make_unique<TFileStream>(name, TFileMode::fmCreate, TTempKind::Unnamed, replace);
  };
  if (!mayBeSealed) {
    try {
      createTarget(ExtractTargetName(FileName, extension));
    } catch (const std::exception&) {
      targetError = std::current_exception();
    }
  }
  const std::uint64_t first = kCarrierHeaderPixels;
  TBytes bytes;
  try {
    bytes.assign(static_cast<std::size_t>(size) + 16, 0);
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory();
  }
  ReadCarrierBlocks(picture, first, first + 3 * size, bytes.data(), reportColumnsBefore, settings);
  reportColumnsBefore(pixels);
  if (mayBeSealed && protect::StartsLikeContainer(bytes.data(), static_cast<std::size_t>(size))) {
    protect::Open(bytes.data(), static_cast<std::size_t>(size), *password, [&](const protect::TOpened& opened) {
      const std::string name = ExtractTargetName(FileName, opened.Extension);
      if (check)
        check(opened.Extension, sizeText, name);
      createTarget(name);
      return [&](const std::uint8_t* data, std::size_t count) { target->WriteBuffer(data, count); };
    });
    target->Commit();
    return;
  }
  if (mayBeSealed)
    throw protect::EProtectionError(TErrorKind::NoProtectedFile, std::string(texts::kNoProtectedFile));
  if (targetError)
    std::rethrow_exception(targetError);
  target->WriteBuffer(bytes.data(), static_cast<std::size_t>(size));
  target->Commit();
}

} // namespace

void KManage::ExtractFile(const std::string& FileName, const TBitmap& Bitmap, const THeaderCheck& check) {
  ExtractFrom(FileName, TPictureBytes(Bitmap), check);
}

void KManage::ExtractFile(const std::string& FileName, const TPictureSource& Picture, const THeaderCheck& check) {
  ExtractFrom(FileName, TPictureBytes(Picture), check);
}

void KManage::ExtractFrom(const std::string& FileName, const TPictureBytes& picture, const THeaderCheck& check) {
  StartProgress(picture.Layout().Width);
  Extract(
      FileName, picture, FWalk, [this](std::int64_t steps) { Progress(false, steps); }, Notifies(), check,
      FPassword.get(), FReplaceTarget);
  if (FOnFinish)
    FOnFinish(nullptr, std::string(), std::string(), true);
}

namespace {

bool CarriesProtected(const TPictureBytes& picture) {
  constexpr std::uint64_t bytes = kCarrierHeaderBytes + 8; // the header and the container's magic
  const TWalkStart head = ReadWalkStart(picture, 3 * bytes);
  std::string carried;
  WalkHeaderBytes(
      head.Pixels, bytes, [&](unsigned char byte, std::uint64_t) { carried += static_cast<char>(byte); }, [](bool) {});
  if (carried.size() < bytes)
    return false;
  std::string extension;
  for (std::size_t i = 0; i < kExtensionFieldBytes; ++i)
    if (carried[i] != kPadChar)
      extension += carried[i];
  return AnsiSameText(extension, std::string(protect::kExtension)) &&
         protect::StartsLikeContainer(reinterpret_cast<const std::uint8_t*>(carried.data()) + kCarrierHeaderBytes, 8);
}

} // namespace

bool CarriesProtectedFile(const TBitmap& Bitmap) { return CarriesProtected(TPictureBytes(Bitmap)); }

bool CarriesProtectedFile(const TPictureSource& Picture) { return CarriesProtected(TPictureBytes(Picture)); }

THeaderInfo KManage::ReadHeader(const TBitmap& Bitmap) { return ReadHeaderOf(TPictureBytes(Bitmap)); }

THeaderInfo KManage::ReadHeader(const TPictureSource& Picture) { return ReadHeaderOf(TPictureBytes(Picture)); }

THeaderInfo KManage::ReadHeaderOf(const TPictureBytes& picture) {
  const TWalkStart head = ReadWalkStart(picture, 3 * (kCarrierHeaderBytes + 1));
  const TCarrierPixels& rows = head.Pixels;
  StartProgress(0);
  std::string extension, sizeText;
  // The walk stops once carrier byte 15 is complete; a column that ends with a byte's third
  // pixel is left without a notification.
  WalkHeaderBytes(
      rows, kCarrierHeaderBytes + 1,
      [&](unsigned char byte, std::uint64_t number) {
        if (number > kCarrierHeaderBytes || byte == kPadChar)
          return;
        (number <= kExtensionFieldBytes ? extension : sizeText) += static_cast<char>(byte);
      },
      [&](bool afterDecision) {
        if (!afterDecision)
          Progress(false);
      });
  const bool accepted = SizeAccepted(sizeText, CapacityOfPixels(static_cast<std::int64_t>(rows.Width * rows.Height)));
  if (FOnFinish)
    FOnFinish(nullptr, extension, sizeText, true);
  return {extension, sizeText, accepted};
}

} // namespace quarvel
