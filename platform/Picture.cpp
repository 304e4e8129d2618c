#include "Picture.h"

#include "Errors.h"
#include "Png.h"
#include "Text.h"
#include "Texts.h"

#include <array>

namespace quarvel {

const std::vector<const TPictureFormat*>& PictureFormats() {
  static const std::vector<const TPictureFormat*> formats{&BitmapFormat(), &PngFormat()};
  return formats;
}

std::string PictureOpenFilter() {
  // "Bilder (*.bmp *.png)|*.bmp;*.png", then each format's own filter.
  std::string shown, patterns, each;
  for (const TPictureFormat* format : PictureFormats()) {
    const std::string pattern = "*." + std::string(format->Extension);
    shown += (shown.empty() ? "" : " ") + pattern;
    patterns += (patterns.empty() ? "" : ";") + pattern;
    each += "|" + std::string(format->Filter);
  }
  return std::string(texts::kPicturesFilterName) + " (" + shown + ")|" + patterns + each;
}

namespace {

const TPictureFormat* FormatNamed(const std::string& name) {
  const std::string ext = ExtractFileExt(name);
  for (const TPictureFormat* format : PictureFormats())
    if (AnsiSameText(ext, "." + std::string(format->Extension)))
      return format;
  return nullptr;
}

} // namespace

bool NamesOtherFormat(const TPictureFormat& own, const std::string& name) {
  const TPictureFormat* named = FormatNamed(name);
  return named != nullptr && named != &own;
}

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

std::unique_ptr<TPictureSource> OpenPictureFile(const std::string& fileName) {
  if (IsPngFile(fileName))
    return std::make_unique<TPngReader>(fileName);
  return std::make_unique<TBitmapFile>(fileName);
}

TLoadedPicture TLoadedPicture::Load(const std::string& fileName) {
  TLoadedPicture picture;
  if (IsPngFile(fileName)) {
    picture.FFormat = &PngFormat();
    picture.FPng = std::make_unique<TPngPicture>();
    picture.FPng->LoadFromFile(fileName);
    picture.FPixels = picture.FPng->TakePixels();
  } else {
    picture.FFormat = &BitmapFormat();
    picture.FPixels.LoadFromFile(fileName);
  }
  return picture;
}

TLoadedPicture::TLoadedPicture(TLoadedPicture&&) noexcept = default;
TLoadedPicture& TLoadedPicture::operator=(TLoadedPicture&&) noexcept = default;
TLoadedPicture::~TLoadedPicture() = default;

void TLoadedPicture::SaveCarrier(const std::string& fileName, const TBitmap& pixels,
                                 const TWriteProgress& progress) const {
  if (FPng) {
    FPng->SaveToFile(fileName, pixels, progress);
    return;
  }
  pixels.SaveToFile(fileName, progress);
}

void TLoadedPicture::SaveCarrier(TFileStream& out, const TBitmap& pixels) const {
  if (FPng) {
    FPng->SaveToStream(out, pixels);
    return;
  }
  if (pixels.Empty())
    throw EInvalidGraphic();
  out.WriteBuffer(pixels.FileData(), pixels.FileSize());
}

std::string TLoadedPicture::CarrierNotice() const {
  return FPng ? NotKeptMessage(FPng->DroppedChunks()) : std::string();
}

TOutput& TCarrierFile::Target() {
  if (FOpen != nullptr)
    return *FOpen;
  if (!FFile)
    FFile.emplace(FName, TFileMode::fmCreate);
  return *FFile;
}

} // namespace quarvel
