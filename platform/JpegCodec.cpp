// The JPEG codec: libjpeg-turbo with our glue (Jpeg.h). A photo is decoded whole, since its rows
// come out of blocks of 8 or 16 of them, and a progressive one's only with its last scan. Its
// pixels' carrier is written by the formats the table gives (a PNG with the photo's metadata, or a
// BMP); keyed, its coefficients carry and the carrier is the photo itself.
#include "Codec.h"

#include "Errors.h"
#include "Exif.h"
#include "Jpeg.h"
#include "Texts.h"

#include <cstring>
#include <future>

namespace quarvel {
namespace {

int OrientationOf(const TPictureMetadata& metadata) {
  for (const TMetadataItem& item : metadata.Items)
    if (item.Kind == TMetadataKind::Exif)
      return ExifOrientation(item.Bytes.data(), item.Bytes.size());
  return kExifAsStored;
}

// A JPEG file opened for the command line's walk, decoded whole when opened; its carrier written
// by the first of the photo's carriers, with the photo's metadata.
class TJpegSource final : public TPictureSource {
public:
  // The refusals of TJpegPicture::LoadFromFile.
  TJpegSource(const std::string& fileName, const TRowsCarrier& carrier)
      : FStream(fileName, TFileMode::fmOpenRead), FFile(ReadJpegFile(FStream)), FCarrier(carrier) {
    FPicture.LoadFromMemory(FFile.data(), FFile.size());
  }
  const TPictureFormat& Format() const override { return JpegFormat(); }
  const TPictureFormat& CarrierFormat() const override { return FCarrier.Format(); }
  const TBitmapLayout& Layout() const override { return FPicture.Pixels().Layout(); }
  void ReadBytes(std::uint64_t offset, void* buffer, std::size_t count) const override {
    const TBitmap& pixels = FPicture.Pixels();
    if (offset > pixels.FileSize() || count > pixels.FileSize() - offset)
      throw EInvalidGraphic(std::string(texts::kInvalidJpeg));
    std::memcpy(buffer, pixels.FileData() + offset, count);
  }
  bool IsSameFileAs(const std::string& path) const override { return FStream.IsSameFileAs(path); }
  std::unique_ptr<TOutput> CarrierWriter(TOutput& file) override {
    return FCarrier.Writer(file, FPicture.Pixels().Layout(), FPicture.Metadata());
  }
  std::string CarrierNotice() const override { return FCarrier.NotKept(FPicture.Metadata()); }
  // The refusals of ReadKeyedPhoto.
  const TCoefficients* Photo() const override {
    if (!FPhoto)
      FPhoto = ReadKeyedPhoto(FFile.data(), FFile.size());
    return FPhoto.get();
  }

private:
  TFileStream FStream;
  TBytes FFile; // the file as read, for its coefficients
  const TRowsCarrier& FCarrier;
  TJpegPicture FPicture;
  mutable std::unique_ptr<TJpegCoefficients> FPhoto;
};

class TLoadedJpeg final : public TLoadedCodecPicture {
public:
  TLoadedJpeg(TJpegPicture& picture, TBytes file, std::unique_ptr<TJpegCoefficients> coefficients,
              const std::vector<const TRowsCarrier*>& carriers)
      : TLoadedCodecPicture(picture.TakePixels()), FFile(std::move(file)), FMetadata(picture.Metadata()),
        FCoefficients(std::move(coefficients)), FCarriers(carriers) {}
  bool HasCoefficients() const override { return true; }
  TCoefficients* Coefficients() const override {
    if (!FCoefficients)
      FCoefficients = ReadKeyedPhoto(FFile.data(), FFile.size());
    return FCoefficients.get();
  }
  std::vector<const TPictureFormat*> CarrierFormats() const override {
    std::vector<const TPictureFormat*> formats;
    for (const TRowsCarrier* carrier : FCarriers)
      formats.push_back(&carrier->Format());
    return formats;
  }
  void SaveCarrier(const std::string& fileName, const TPictureFormat& format, const TBitmap& pixels, bool,
                   const TWriteProgress& progress) const override {
    for (const TRowsCarrier* carrier : FCarriers)
      if (&carrier->Format() == &format) {
        carrier->Save(fileName, pixels, FMetadata, progress);
        return;
      }
    throw EInvalidGraphic();
  }
  void SaveCarrier(TFileStream& out, const TBitmap& pixels, bool) const override {
    FCarriers.front()->Save(out, pixels, FMetadata);
  }
  std::string CarrierNotice() const override { return FCarriers.front()->NotKept(FMetadata); }
  int Orientation() const override { return OrientationOf(FMetadata); }

private:
  TBytes FFile; // the photo's file, for its coefficients
  TPictureMetadata FMetadata;
  mutable std::unique_ptr<TJpegCoefficients> FCoefficients;
  const std::vector<const TRowsCarrier*>& FCarriers;
};

class TJpegCodec final : public TPictureCodec {
public:
  explicit TJpegCodec(std::vector<const TRowsCarrier*> carriers) : FCarriers(std::move(carriers)) {}
  const TPictureFormat& Format() const override { return JpegFormat(); }
  bool Sniff(const std::uint8_t* head, std::size_t size) const override { return IsJpegSignature(head, size); }
  // Its header is read anew by libjpeg-turbo, which follows the markers wherever the frame lies.
  void Check(const std::string& fileName, const std::uint8_t*, std::size_t, TPictureCheck& check) const override {
    if (const std::optional<TJpegHeaderCheck> jpeg = CheckJpegHeader(fileName)) {
      check.Refusal = jpeg->Refusal;
      check.PictureBytes = static_cast<std::int64_t>(jpeg->PixelBytes);
    }
  }
  bool DecodedWhole() const override { return true; }
  std::unique_ptr<TPictureSource> Open(const std::string& fileName) const override {
    return std::make_unique<TJpegSource>(fileName, *FCarriers.front());
  }
  // The photo's rows and metadata; its coefficients for a keyed hide, read beside the rows.
  std::unique_ptr<TLoadedCodecPicture> Load(const std::string& fileName, bool withCoefficients) const override {
    TBytes file = ReadJpegFile(fileName);
    std::future<std::unique_ptr<TJpegCoefficients>> coefficients;
    if (withCoefficients)
      coefficients = std::async(std::launch::async, [&file] { return ReadKeyedPhoto(file.data(), file.size()); });
    TJpegPicture picture;
    try {
      picture.LoadFromMemory(file.data(), file.size());
    } catch (...) {
      if (coefficients.valid())
        coefficients.wait();
      throw;
    }
    std::unique_ptr<TJpegCoefficients> read = coefficients.valid() ? coefficients.get() : nullptr;
    return std::make_unique<TLoadedJpeg>(picture, std::move(file), std::move(read), FCarriers);
  }
  bool ReadCoefficientRows(const std::string& fileName, const TBlockRowSink& take) const override {
    const TBytes file = ReadJpegFile(fileName);
    ReadKeyedBlockRows(file.data(), file.size(), take);
    return true;
  }

private:
  std::vector<const TRowsCarrier*> FCarriers;
};

} // namespace

std::unique_ptr<TPictureCodec> MakeJpegCodec(std::vector<const TRowsCarrier*> carriers) {
  return std::make_unique<TJpegCodec>(std::move(carriers));
}

} // namespace quarvel
