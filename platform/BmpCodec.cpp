// The BMP codec: our own reader and writer (Bitmap.h), which keep the file as it was but for the
// changed pixels. A BMP also carries the rows of a photo for those who ask for one.
#include "Codec.h"

#include "Errors.h"
#include "Texts.h"

namespace quarvel {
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

// Takes the rows as a walk writes them and writes the BMP once they are all in: a BMP stores its
// rows bottom-up, so the first row written is the last to come.
class TBitmapRowsWriter : public TOutput {
public:
  TBitmapRowsWriter(TOutput& file, const TBitmapLayout& layout) : FFile(file), FLayout(layout) {}
  void WriteBuffer(const void* buffer, std::size_t count) override {
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    FRows.insert(FRows.end(), bytes, bytes + count);
  }
  void Commit() override {
    if (FRows.size() != FLayout.FileSize)
      throw EInvalidGraphic();
    const TBitmap bitmap = BitmapOfRows(TBitmap::FromRows(FLayout, std::move(FRows)));
    FFile.WriteBuffer(bitmap.FileData(), bitmap.FileSize());
    FFile.Commit();
  }

private:
  TOutput& FFile;
  TBitmapLayout FLayout;
  TBytes FRows;
};

class TBitmapRowsCarrier final : public TRowsCarrier {
public:
  const TPictureFormat& Format() const override { return BitmapFormat(); }
  std::unique_ptr<TOutput> Writer(TOutput& file, const TBitmapLayout& layout, const TPictureMetadata&) const override {
    return std::make_unique<TBitmapRowsWriter>(file, layout);
  }
  void Save(const std::string& fileName, const TBitmap& rows, const TPictureMetadata&,
            const TWriteProgress& progress) const override {
    BitmapOfRows(rows).SaveToFile(fileName, progress);
  }
  void Save(TFileStream& out, const TBitmap& rows, const TPictureMetadata&) const override {
    const TBitmap bitmap = BitmapOfRows(rows);
    out.WriteBuffer(bitmap.FileData(), bitmap.FileSize());
  }
  // A BMP has no place for metadata; it is offered after a format that keeps it, for those who
  // want a BMP all the same, and nothing is said.
  std::string NotKept(const TPictureMetadata&) const override { return {}; }
};

class TLoadedBitmap final : public TLoadedCodecPicture {
public:
  explicit TLoadedBitmap(TBitmap pixels) : TLoadedCodecPicture(std::move(pixels)) {}
  std::vector<const TPictureFormat*> CarrierFormats() const override { return {&BitmapFormat()}; }
  // The pixels are the whole file: they are written as they are.
  void SaveCarrier(const std::string& fileName, const TPictureFormat&, const TBitmap& pixels, bool,
                   const TWriteProgress& progress) const override {
    pixels.SaveToFile(fileName, progress);
  }
  void SaveCarrier(TFileStream& out, const TBitmap& pixels, bool) const override {
    if (pixels.Empty())
      throw EInvalidGraphic();
    out.WriteBuffer(pixels.FileData(), pixels.FileSize());
  }
};

class TBitmapCodec final : public TPictureCodec {
public:
  const TPictureFormat& Format() const override { return BitmapFormat(); }
  bool Sniff(const std::uint8_t* head, std::size_t size) const override {
    return size >= 2 && head[0] == 'B' && head[1] == 'M';
  }
  void Check(const std::string&, const std::uint8_t* head, std::size_t size, TPictureCheck& check) const override {
    if (BitmapBitCount(head, size) < 24)
      check.Refusal = texts::kTooFewBits;
  }
  std::unique_ptr<TPictureSource> Open(const std::string& fileName) const override {
    return std::make_unique<TBitmapFile>(fileName);
  }
  std::unique_ptr<TLoadedCodecPicture> Load(const std::string& fileName, bool) const override {
    TBitmap pixels;
    pixels.LoadFromFile(fileName);
    return std::make_unique<TLoadedBitmap>(std::move(pixels));
  }
  const TRowsCarrier* RowsCarrier() const override { return &FRowsCarrier; }

private:
  TBitmapRowsCarrier FRowsCarrier;
};

} // namespace

std::unique_ptr<TPictureCodec> MakeBitmapCodec() { return std::make_unique<TBitmapCodec>(); }

} // namespace quarvel
