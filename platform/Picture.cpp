/*
 * Picks a codec by a file's first bytes and passes the work on to it, so that no format is handled
 * by name here. The codecs are built once and live until the program ends, and formats are
 * therefore compared by address. A file's extension decides only whether it is accepted and which
 * carrier format is written, not how it is read. A loaded picture keeps its codec's object, and
 * its saving takes one of two ways: from the coefficients, where these carry, or from the pixels
 * the caller hands back.
 */
#include "Picture.h"

#include "Codec.h"
#include "Errors.h"
#include "Exif.h"
#include "Text.h"
#include "Texts.h"

#include <algorithm>
#include <array>
#include <exception>
#include <string_view>

namespace quarvel {

// The photo codec borrows the row carriers of the other two, so both must be built before it;
// statics are destroyed in reverse order, which keeps them alive as long as it needs them. The
// table's order counts twice: it is the order of the dialogs, and its first entry takes the files
// that no codec recognises.
const std::vector<const TPictureCodec*>& PictureCodecs() {
  static const std::unique_ptr<TPictureCodec> bitmap = MakeBitmapCodec();
  static const std::unique_ptr<TPictureCodec> png = MakePngCodec();
  // A photo's carrier is a PNG, which keeps its metadata; a BMP for those who ask for one.
  static const std::unique_ptr<TPictureCodec> jpeg = MakeJpegCodec({png->RowsCarrier(), bitmap->RowsCarrier()});
  static const std::vector<const TPictureCodec*> codecs{bitmap.get(), png.get(), jpeg.get()};
  return codecs;
}

const std::vector<const TPictureFormat*>& PictureFormats() {
  static const std::vector<const TPictureFormat*> formats = [] {
    std::vector<const TPictureFormat*> all;
    for (const TPictureCodec* codec : PictureCodecs())
      all.push_back(&codec->Format());
    return all;
  }();
  return formats;
}

std::string PictureOpenFilter() {
  // "Bilder (*.bmp *.png *.jpg *.jpeg)|*.bmp;*.png;*.jpg;*.jpeg", then each format's own filter.
  std::string shown, patterns, each;
  for (const TPictureFormat* format : PictureFormats()) {
    for (const std::string_view extension : {format->Extension, format->Alias}) {
      // A format without a second extension has an empty alias, which would add a bare "*." to the
      // filter.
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

// The alias is tested for emptiness first, since an empty one would match an extension that is
// just a dot. The result is null for a name without a known extension.
const TPictureFormat* FormatNamed(const std::string& name) {
  const std::string ext = ExtractFileExt(name);
  for (const TPictureFormat* format : PictureFormats())
    if (AnsiSameText(ext, "." + std::string(format->Extension)) ||
        (!format->Alias.empty() && AnsiSameText(ext, "." + std::string(format->Alias))))
      return format;
  return nullptr;
}

const TPictureCodec& CodecOfHead(const std::uint8_t* head, std::size_t size) {
  for (const TPictureCodec* codec : PictureCodecs())
    if (codec->Sniff(head, size))
      return *codec;
  return *PictureCodecs().front();
}

// The codec a file's signature tells; the table's first for a file that cannot be read, whose
// reader then says why.
const TPictureCodec& CodecOfFile(const std::string& fileName) {
  std::array<std::uint8_t, kHeadBytes> head{};
  std::size_t got = 0;
  try {
    TFileStream in(fileName, TFileMode::fmOpenRead);
    // A file may be shorter than the buffer; the codecs are given the count really read, so the
    // zeros behind it are not taken for data.
    got = in.Read(head.data(), head.size());
  } catch (const std::exception&) {
    return *PictureCodecs().front();
  }
  return CodecOfHead(head.data(), got);
}

} // namespace

int TLoadedCodecPicture::Orientation() const { return kExifAsStored; }

bool NamesOtherFormat(const TPictureFormat& own, const std::string& name) {
  const TPictureFormat* named = FormatNamed(name);
  return named != nullptr && named != &own;
}

// The named format's own text is the answer: a PNG carrier named "a.jpg" gets the JPEG's, while
// one named "a.bmp" gets the BMP's, which is empty for a format that loses nothing.
std::string CarrierNameRefusal(const TPictureFormat& carrier, const std::string& name) {
  const TPictureFormat* named = FormatNamed(name);
  if (named == nullptr || named == &carrier)
    return {};
  return std::string(named->Lossy);
}

// A name that is refused returns before the file is opened, so both sizes stay -1. After that the
// signature alone chooses the codec: a PNG named "a.jpg" is checked as a PNG.
TPictureCheck CheckPictureFile(const std::string& fileName) {
  TPictureCheck check;
  if (FormatNamed(fileName) == nullptr) {
    check.Refusal = texts::kNotAPictureName;
    return check;
  }
  TFileStream in(fileName, TFileMode::fmOpenRead);
  check.FileSize = in.Size();
  // The file's size stands unless the codec replaces it, as the photo codec does with the size of
  // the decoded rows when it can read the header.
  check.PictureBytes = check.FileSize;
  std::array<std::uint8_t, kHeadBytes> head{};
  const std::size_t got = in.Read(head.data(), head.size());
  CodecOfHead(head.data(), got).Check(fileName, head.data(), got, check);
  return check;
}

bool IsDecodedWhole(const std::string& fileName) { return CodecOfFile(fileName).DecodedWhole(); }

std::unique_ptr<TPictureSource> OpenPictureFile(const std::string& fileName) {
  return CodecOfFile(fileName).Open(fileName);
}

bool ReadCoefficientRows(const std::string& fileName, const TBlockRowSink& take) {
  return CodecOfFile(fileName).ReadCoefficientRows(fileName, take);
}

TLoadedPicture TLoadedPicture::Load(const std::string& fileName, bool withCoefficients) {
  const TPictureCodec& codec = CodecOfFile(fileName);
  TLoadedPicture picture;
  picture.FFormat = &codec.Format();
  picture.F = codec.Load(fileName, withCoefficients);
  return picture;
}

// Defined here because the header only declares the class that F owns, and destroying it needs the
// full type.
TLoadedPicture::TLoadedPicture(TLoadedPicture&&) noexcept = default;
TLoadedPicture& TLoadedPicture::operator=(TLoadedPicture&&) noexcept = default;
TLoadedPicture::~TLoadedPicture() = default;

TCoefficients* TLoadedPicture::Coefficients() { return F->Coefficients(); }

const TCoefficients* TLoadedPicture::Coefficients() const { return F->Coefficients(); }

bool TLoadedPicture::HasCoefficients() const { return F->HasCoefficients(); }

TBitmap TLoadedPicture::TakePixels() { return F->TakePixels(); }

// The first entry is the default, which CarrierFormat returns and SaveCarrier falls back to.
std::vector<const TPictureFormat*> TLoadedPicture::CarrierFormats() const {
  if (FCoefficientsCarry)
    return {FFormat};
  return F->CarrierFormats();
}

std::string TLoadedPicture::CarrierFilter() const {
  std::string filter;
  for (const TPictureFormat* format : CarrierFormats())
    filter += (filter.empty() ? "" : "|") + std::string(format->Filter);
  return filter;
}

bool TLoadedPicture::TakesCarrierName(const std::string& name) const {
  const TPictureFormat* named = FormatNamed(name);
  const std::vector<const TPictureFormat*> formats = CarrierFormats();
  return named == nullptr || std::find(formats.begin(), formats.end(), named) != formats.end();
}

void TLoadedPicture::SaveCarrier(const std::string& fileName, const TBitmap& pixels,
                                 const TWriteProgress& progress) const {
  if (FCoefficientsCarry) {
    // The coefficients' format writes the picture whole and tells nothing on the way: told as 0
    // of 0 (work without a count) before, and as 0 of its size before the file is written.
    if (progress)
      progress(0, 0);
    // The whole photo is encoded before the target is touched, so a failure in encoding leaves an
    // existing file as it was.
    const std::vector<std::uint8_t> bytes = F->Coefficients()->Save();
    if (progress)
      progress(0, bytes.size());
    WriteWholeFile(fileName, bytes.data(), bytes.size());
    if (progress)
      progress(bytes.size(), bytes.size());
    return;
  }
  const std::vector<const TPictureFormat*> formats = F->CarrierFormats();
  const TPictureFormat* named = FormatNamed(fileName);
  // A name without a picture extension gives null, which is not in the list either, so the default
  // is written. For a photo's pixels "a.bmp" gives a BMP, but "a.jpg" a PNG under that name;
  // TakesCarrierName tells beforehand that such a name does not fit.
  const bool offered = std::find(formats.begin(), formats.end(), named) != formats.end();
  // FKeyed can be true here only for a picture without coefficients, as SetKeyed sends the others
  // through the branch above.
  F->SaveCarrier(fileName, offered ? *named : *formats.front(), pixels, FKeyed, progress);
}

void TLoadedPicture::SaveCarrier(TFileStream& out, const TBitmap& pixels) const {
  if (FCoefficientsCarry) {
    const std::vector<std::uint8_t> bytes = F->Coefficients()->Save();
    out.WriteBuffer(bytes.data(), bytes.size());
    return;
  }
  F->SaveCarrier(out, pixels, FKeyed);
}

int TLoadedPicture::Orientation() const { return F->Orientation(); }

// A carrier made from coefficients keeps the photo's own segments, so there is no loss to report.
std::string TLoadedPicture::CarrierNotice() const { return FCoefficientsCarry ? std::string() : F->CarrierNotice(); }

// An output the caller opened comes first and is not owned. Otherwise the file is created once and
// then reused, since creating it again would start it anew. Commit comes through here too, so
// committing without a write still creates the file, empty.
TOutput& TCarrierFile::Target() {
  if (FOpen != nullptr)
    return *FOpen;
  if (!FFile)
    FFile.emplace(FName, TFileMode::fmCreate);
  return *FFile;
}

} // namespace quarvel
