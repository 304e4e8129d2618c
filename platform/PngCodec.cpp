// The PNG codec: libpng's reader and writer with our glue (Png.h). A PNG keeps colours exactly
// and has a place for a photo's colour profile, EXIF and XMP, so it also carries the rows of
// another format's pictures with their metadata.
#include "Codec.h"

#include "Errors.h"
#include "Exif.h"
#include "Png.h"

#include <zlib.h>

#include <cstring>
#include <optional>
#include <string_view>

namespace quarvel {
namespace {

// Ties PNG to the codec interface in two roles: a loaded PNG that is saved again with changed
// pixels, and a container for rows that came from another format. In the second role each metadata
// item becomes a chunk, which goes either to a writer fed row by row or to a picture without
// pixels that gets its bitmap at save time. Metadata kinds that were dropped travel separately, as
// chunk names for the user's notice. TPngCodec is the entry point: it recognises and checks a
// file, opens or loads it, and hands out the rows carrier.
TPngChunk Chunk(const char* name, std::vector<std::uint8_t> data, TPngPlace place) {
  TPngChunk chunk;
  // Copies four letters and no terminator, while Orientation() reads Name up to a zero byte, so it
  // relies on one following them.
  std::memcpy(chunk.Name.data(), name, 4);
  chunk.Data = std::move(data);
  chunk.Place = place;
  return chunk;
}

// iCCP: a profile name, its end, the compression method (0, zlib) and the compressed profile.
TPngChunk ProfileChunk(const std::vector<std::uint8_t>& profile) {
  // The length is given because a view made from the bare literal would stop at the first zero: 11
  // letters, the name's end and the method byte make 13.
  static constexpr std::string_view kName{"ICC Profile\0\0", 13};
  std::vector<std::uint8_t> data(kName.begin(), kName.end());
  // The worst-case size, so that compress2 cannot run out of room. The call takes it as the
  // capacity and puts the real size in its place.
  uLongf packed = compressBound(static_cast<uLong>(profile.size()));
  data.resize(kName.size() + packed);
  if (compress2(data.data() + kName.size(), &packed, profile.data(), static_cast<uLong>(profile.size()),
                Z_BEST_COMPRESSION) != Z_OK)
    throw EOutOfMemory();
  // Cuts off the unused tail: if the profile packed to 2000 bytes, the chunk is 13 + 2000 = 2013
  // bytes long.
  data.resize(kName.size() + packed);
  return Chunk("iCCP", std::move(data), TPngPlace::BeforePalette);
}

// iTXt "XML:com.adobe.xmp", uncompressed, without language or translated keyword.
TPngChunk XmpChunk(const std::vector<std::uint8_t>& xmp) {
  // 17 letters and five zeros make 22: the keyword's end, the compression flag and method, then
  // the ends of the empty language and the empty translated keyword.
  static constexpr std::string_view kHead{"XML:com.adobe.xmp\0\0\0\0\0", 22};
  std::vector<std::uint8_t> data(kHead.begin(), kHead.end());
  data.insert(data.end(), xmp.begin(), xmp.end());
  return Chunk("iTXt", std::move(data), TPngPlace::BeforePixels);
}

// These names must stay the same as those PngChunksOf writes, or the notice would name other
// chunks than the ones concerned.
const char* ChunkName(TMetadataKind kind) {
  switch (kind) {
  case TMetadataKind::ColourProfile: return "iCCP";
  case TMetadataKind::Exif: return "eXIf";
  case TMetadataKind::Xmp: return "iTXt";
  }
  return "";
}

} // namespace

// Gives one chunk per item in the order of the items; two items of one kind give two chunks, as
// nothing is merged here.
std::vector<TPngChunk> PngChunksOf(const TPictureMetadata& metadata) {
  std::vector<TPngChunk> chunks;
  for (const TMetadataItem& item : metadata.Items) {
    switch (item.Kind) {
    case TMetadataKind::ColourProfile: chunks.push_back(ProfileChunk(item.Bytes)); break;
    case TMetadataKind::Exif: chunks.push_back(Chunk("eXIf", item.Bytes, TPngPlace::BeforePixels)); break;
    case TMetadataKind::Xmp: chunks.push_back(XmpChunk(item.Bytes)); break;
    }
  }
  return chunks;
}

std::vector<std::string> PngChunkNamesOf(const std::vector<TMetadataKind>& kinds) {
  std::vector<std::string> names;
  for (const TMetadataKind kind : kinds)
    names.emplace_back(ChunkName(kind));
  return names;
}

namespace {

// The bitmap is left empty because both Save methods of the carrier pass the rows separately.
TPngPicture PictureOfMetadata(const TPictureMetadata& metadata) {
  return TPngPicture::FromRows(TBitmap(), PngChunksOf(metadata), PngChunkNamesOf(metadata.Dropped));
}

// Makes the PNG writer only when the first row arrives, so that a hide refused before it begins
// writes nothing.
class TPngRowsWriter : public TOutput {
public:
  // Keeps references to the file and the metadata, so both must outlive this writer; the layout is
  // copied.
  TPngRowsWriter(TOutput& file, const TBitmapLayout& layout, const TPictureMetadata& metadata)
      : FFile(file), FLayout(layout), FMetadata(metadata) {}
  void WriteBuffer(const void* buffer, std::size_t count) override { Writer().WriteBuffer(buffer, count); }
  // Goes through Writer() too, so a commit without any rows before it still makes the PNG writer.
  void Commit() override { Writer().Commit(); }

private:
  TPngWriter& Writer() {
    if (!FWriter) {
      // Built into a member rather than a local, so the chunks stay alive as long as the writer
      // that is given them.
      FChunks = PngChunksOf(FMetadata);
      FWriter.emplace(FFile, FLayout, FChunks, FNoPalette);
    }
    return *FWriter;
  }
  TOutput& FFile;
  TBitmapLayout FLayout;
  const TPictureMetadata& FMetadata;
  std::vector<TPngChunk> FChunks;
  const std::vector<std::uint8_t> FNoPalette;
  // Declared after the chunks and the palette, so it is destroyed before them.
  std::optional<TPngWriter> FWriter;
};

class TPngRowsCarrier final : public TRowsCarrier {
public:
  const TPictureFormat& Format() const override { return PngFormat(); }
  std::unique_ptr<TOutput> Writer(TOutput& file, const TBitmapLayout& layout,
                                  const TPictureMetadata& metadata) const override {
    return std::make_unique<TPngRowsWriter>(file, layout, metadata);
  }
  void Save(const std::string& fileName, const TBitmap& rows, const TPictureMetadata& metadata,
            const TWriteProgress& progress) const override {
    PictureOfMetadata(metadata).SaveToFile(fileName, rows, progress);
  }
  void Save(TFileStream& out, const TBitmap& rows, const TPictureMetadata& metadata) const override {
    PictureOfMetadata(metadata).SaveToStream(out, rows);
  }
  std::string NotKept(const TPictureMetadata& metadata) const override {
    return NotKeptMessage(PngChunkNamesOf(metadata.Dropped));
  }
};

class TLoadedPng final : public TLoadedCodecPicture {
public:
  // The base is initialised before FPicture, so the pixels are taken out before the rest of the
  // picture is moved.
  explicit TLoadedPng(TPngPicture picture) : TLoadedCodecPicture(picture.TakePixels()), FPicture(std::move(picture)) {}
  std::vector<const TPictureFormat*> CarrierFormats() const override { return {&PngFormat()}; }
  // Keyed, the pixel data is written as the picture's own writer wrote it: the faster writer's
  // would tell a carrier from the picture.
  void SaveCarrier(const std::string& fileName, const TPictureFormat&, const TBitmap& pixels, bool keyed,
                   const TWriteProgress& progress) const override {
    if (keyed)
      FPicture.SaveToFile(fileName, pixels, FPicture.WriterSettings(), progress);
    else
      FPicture.SaveToFile(fileName, pixels, progress);
  }
  void SaveCarrier(TFileStream& out, const TBitmap& pixels, bool keyed) const override {
    if (keyed)
      FPicture.SaveToStream(out, pixels, FPicture.WriterSettings());
    else
      FPicture.SaveToStream(out, pixels);
  }
  std::string CarrierNotice() const override { return NotKeptMessage(FPicture.DroppedChunks()); }
  // The first eXIf chunk decides; a picture without one counts as stored the right way.
  int Orientation() const override {
    for (const TPngChunk& chunk : FPicture.Chunks())
      if (std::string_view(chunk.Name.data()) == "eXIf")
        return ExifOrientation(chunk.Data.data(), chunk.Data.size());
    return kExifAsStored;
  }

private:
  TPngPicture FPicture;
};

class TPngCodec final : public TPictureCodec {
public:
  const TPictureFormat& Format() const override { return PngFormat(); }
  bool Sniff(const std::uint8_t* head, std::size_t size) const override { return IsPngSignature(head, size); }
  // The compressed file says little about how much the picture holds: its rows' bytes do.
  void Check(const std::string&, const std::uint8_t* head, std::size_t size, TPictureCheck& check) const override {
    // A head that cannot be read as a PNG header leaves the check as it came.
    if (const std::optional<TPngHeader> png = ReadPngHeader(head, size)) {
      check.Refusal = PngCarrierRefusal(*png);
      check.PictureBytes = static_cast<std::int64_t>(PngPixelBytes(*png));
    }
  }
  std::unique_ptr<TPictureSource> Open(const std::string& fileName) const override {
    return std::make_unique<TPngReader>(fileName);
  }
  std::unique_ptr<TLoadedCodecPicture> Load(const std::string& fileName, bool) const override {
    TPngPicture picture;
    picture.LoadFromFile(fileName);
    return std::make_unique<TLoadedPng>(std::move(picture));
  }
  // The carrier is a member, so the pointer is valid for as long as this codec lives and the
  // caller must not delete it.
  const TRowsCarrier* RowsCarrier() const override { return &FRowsCarrier; }

private:
  TPngRowsCarrier FRowsCarrier;
};

} // namespace

std::unique_ptr<TPictureCodec> MakePngCodec() { return std::make_unique<TPngCodec>(); }

} // namespace quarvel
