#include "Picture.h"

#include "Errors.h"
#include "Exif.h"
#include "Jpeg.h"
#include "Png.h"
#include "Text.h"
#include "Texts.h"

#include <array>
#include <future>
#include <string_view>

namespace quarvel {

const std::vector<const TPictureFormat*>& PictureFormats() {
  static const std::vector<const TPictureFormat*> formats{&BitmapFormat(), &PngFormat(), &JpegFormat()};
  return formats;
}

std::string PictureOpenFilter() {
  // "Bilder (*.bmp *.png *.jpg *.jpeg)|*.bmp;*.png;*.jpg;*.jpeg", then each format's own filter.
  std::string shown, patterns, each;
  for (const TPictureFormat* format : PictureFormats()) {
    for (const std::string_view extension : {format->Extension, format->Alias}) {
      if (extension.empty())
        continue;
      const std::string pattern = "*." + std::string(extension);
      shown += (shown.empty() ? "" : " ") + pattern;
      patterns += (patterns.empty() ? "" : ";") + pattern;
    }
    each += "|" + std::string(format->Filter);
  }
  return std::string(texts::kPicturesFilterName) + " (" + shown + ")|" + patterns + each;
}

namespace {

const TPictureFormat* FormatNamed(const std::string& name) {
  const std::string ext = ExtractFileExt(name);
  for (const TPictureFormat* format : PictureFormats())
    if (AnsiSameText(ext, "." + std::string(format->Extension)) ||
        (!format->Alias.empty() && AnsiSameText(ext, "." + std::string(format->Alias))))
      return format;
  return nullptr;
}

} // namespace

bool NamesOtherFormat(const TPictureFormat& own, const std::string& name) {
  const TPictureFormat* named = FormatNamed(name);
  return named != nullptr && named != &own;
}

bool NamesJpeg(const std::string& name) { return FormatNamed(name) == &JpegFormat(); }

TPictureCheck CheckPictureFile(const std::string& fileName) {
  TPictureCheck check;
  if (FormatNamed(fileName) == nullptr) {
    check.Refusal = texts::kNotAPictureName;
    return check;
  }
  TFileStream in(fileName, TFileMode::fmOpenRead);
  check.FileSize = in.Size();
  check.PictureBytes = check.FileSize;
  std::array<std::uint8_t, 54> head{};
  const std::size_t got = in.Read(head.data(), head.size());
  if (IsJpegSignature(head.data(), got)) {
    if (const std::optional<TJpegHeaderCheck> jpeg = CheckJpegHeader(fileName)) {
      check.Refusal = jpeg->Refusal;
      check.PictureBytes = static_cast<std::int64_t>(jpeg->PixelBytes);
    }
    return check;
  }
  if (!IsPngSignature(head.data(), got)) {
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

bool IsDecodedWhole(const std::string& fileName) { return IsJpegFile(fileName); }

std::unique_ptr<TPictureSource> OpenPictureFile(const std::string& fileName) {
  if (IsPngFile(fileName))
    return std::make_unique<TPngReader>(fileName);
  if (IsJpegFile(fileName))
    return std::make_unique<TJpegSource>(fileName);
  return std::make_unique<TBitmapFile>(fileName);
}

TLoadedPicture TLoadedPicture::Load(const std::string& fileName, bool withPhoto) {
  TLoadedPicture picture;
  if (IsPngFile(fileName)) {
    picture.FFormat = &PngFormat();
    picture.FPng = std::make_unique<TPngPicture>();
    picture.FPng->LoadFromFile(fileName);
    picture.FPixels = picture.FPng->TakePixels();
  } else if (IsJpegFile(fileName)) {
    // The photo's rows, and its chunks for the PNG its carrier is; its coefficients for a keyed
    // hide, read beside the rows.
    picture.FFormat = &JpegFormat();
    picture.FPhotoFile = ReadJpegFile(fileName);
    const TBytes& file = picture.FPhotoFile;
    std::future<std::unique_ptr<TJpegCoefficients>> photo;
    if (withPhoto)
      photo = std::async(std::launch::async, [&file] { return ReadKeyedPhoto(file.data(), file.size()); });
    TJpegPicture jpeg;
    try {
      jpeg.LoadFromMemory(file.data(), file.size());
    } catch (...) {
      if (photo.valid())
        photo.wait();
      throw;
    }
    if (photo.valid())
      picture.FPhoto = photo.get();
    picture.FPixels = jpeg.TakePixels();
    picture.FPng = std::make_unique<TPngPicture>(TPngPicture::FromRows(TBitmap(), jpeg.Chunks(), jpeg.DroppedChunks()));
  } else {
    picture.FFormat = &BitmapFormat();
    picture.FPixels.LoadFromFile(fileName);
  }
  return picture;
}

TJpegCoefficients* TLoadedPicture::Photo() {
  return const_cast<TJpegCoefficients*>(static_cast<const TLoadedPicture&>(*this).Photo());
}

const TJpegCoefficients* TLoadedPicture::Photo() const {
  if (!FPhoto && IsPhoto())
    FPhoto = ReadKeyedPhoto(FPhotoFile.data(), FPhotoFile.size());
  return FPhoto.get();
}

const TPictureFormat& TLoadedPicture::CarrierFormat() const {
  if (FPhotoCarries)
    return JpegFormat();
  return FFormat == &JpegFormat() ? PngFormat() : *FFormat;
}

std::string TLoadedPicture::CarrierFilter() const {
  if (FFormat == &JpegFormat() && !FPhotoCarries)
    return std::string(PngFormat().Filter) + "|" + std::string(BitmapFormat().Filter);
  return std::string(FFormat->Filter);
}

bool TLoadedPicture::TakesCarrierName(const std::string& name) const {
  const TPictureFormat* named = FormatNamed(name);
  return named == nullptr || named == &CarrierFormat() ||
         (FFormat == &JpegFormat() && !FPhotoCarries && named == &BitmapFormat());
}

namespace {

// A BMP file of 24 bits with these rows' colours: a JPEG photo's carrier saved as BMP. The
// colours are the same, so the file reads back from it as from the PNG.
TBitmap BitmapOfRows(const TBitmap& rows) {
  const TBitmapLayout& from = rows.Layout();
  if (rows.Empty() || from.BytesPerPixel != 3)
    throw EInvalidGraphic();
  TBitmap bitmap(from.Width, from.Height, TPixelFormat::pf24bit);
  const TBitmapLayout& to = bitmap.Layout();
  const auto width = static_cast<std::size_t>(from.Width);
  for (int y = 0; y < from.Height; ++y) {
    const std::uint8_t* source = rows.ScanLine(y);
    std::uint8_t* target = bitmap.MutableScanLine(y);
    for (std::size_t x = 0; x < width; ++x)
      for (std::size_t c = 0; c < 3; ++c)
        target[x * 3 + to.Shift[c] / 8] = source[x * 3 + from.Shift[c] / 8];
  }
  return bitmap;
}

} // namespace

TLoadedPicture::TLoadedPicture(TLoadedPicture&&) noexcept = default;
TLoadedPicture& TLoadedPicture::operator=(TLoadedPicture&&) noexcept = default;
TLoadedPicture::~TLoadedPicture() = default;

void TLoadedPicture::SaveCarrier(const std::string& fileName, const TBitmap& pixels,
                                 const TWriteProgress& progress) const {
  if (FPhotoCarries) {
    // libjpeg-turbo writes the photo whole and tells nothing on the way: told as 0 of 0 (work
    // without a count) before, and as 0 of its size before the file is written.
    if (progress)
      progress(0, 0);
    const std::vector<std::uint8_t> bytes = FPhoto->Save();
    if (progress)
      progress(0, bytes.size());
    WriteWholeFile(fileName, bytes.data(), bytes.size());
    if (progress)
      progress(bytes.size(), bytes.size());
    return;
  }
  if (FFormat == &JpegFormat() && FormatNamed(fileName) == &BitmapFormat()) {
    BitmapOfRows(pixels).SaveToFile(fileName, progress);
    return;
  }
  if (FPng && FKeyed) {
    FPng->SaveToFile(fileName, pixels, FPng->WriterSettings(), progress);
    return;
  }
  if (FPng) {
    FPng->SaveToFile(fileName, pixels, progress);
    return;
  }
  pixels.SaveToFile(fileName, progress);
}

void TLoadedPicture::SaveCarrier(TFileStream& out, const TBitmap& pixels) const {
  if (FPhotoCarries) {
    const std::vector<std::uint8_t> bytes = FPhoto->Save();
    out.WriteBuffer(bytes.data(), bytes.size());
    return;
  }
  if (FPng && FKeyed) {
    FPng->SaveToStream(out, pixels, FPng->WriterSettings());
    return;
  }
  if (FPng) {
    FPng->SaveToStream(out, pixels);
    return;
  }
  if (pixels.Empty())
    throw EInvalidGraphic();
  out.WriteBuffer(pixels.FileData(), pixels.FileSize());
}

int TLoadedPicture::Orientation() const {
  if (FPng)
    for (const TPngChunk& chunk : FPng->Chunks())
      if (std::string_view(chunk.Name.data()) == "eXIf")
        return ExifOrientation(chunk.Data.data(), chunk.Data.size());
  return kExifAsStored;
}

std::string TLoadedPicture::CarrierNotice() const {
  return FPng && !FPhotoCarries ? NotKeptMessage(FPng->DroppedChunks()) : std::string();
}

TOutput& TCarrierFile::Target() {
  if (FOpen != nullptr)
    return *FOpen;
  if (!FFile)
    FFile.emplace(FName, TFileMode::fmCreate);
  return *FFile;
}

} // namespace quarvel
