// JPEG photos as pictures: decoded by libjpeg-turbo into RGB rows, top row first, which the
// engine walks like any other picture's, with what the photo carries besides its pixels (its
// colour profile, EXIF, XMP) as metadata for a carrier in another format. The pixels cannot carry:
// a JPEG's compression does not keep colours exactly, so the hidden bits would not survive, and
// their carrier is written in a format that keeps them (JpegCodec.cpp). The keyed mode hides in the
// photo's quantised coefficients instead, and its carrier stays a JPEG. This is only the glue;
// decoding and encoding are libjpeg-turbo's.
#pragma once

#include "Bitmap.h"
#include "Coefficients.h"
#include "FileStream.h"
#include "Metadata.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarvel {

// The JPEG format: its extensions, filter and texts.
const TPictureFormat& JpegFormat();

// What a JPEG file's header says, read without decoding the photo: why it cannot carry (empty
// when it can) and the bytes of its decoded rows. Nothing when the header cannot be read; the
// reader judges such a file.
struct TJpegHeaderCheck {
  std::string Refusal;
  std::uint64_t PixelBytes = 0;
};
std::optional<TJpegHeaderCheck> CheckJpegHeader(const std::string& fileName);

// A JPEG file's bytes, read whole (libjpeg-turbo reads a photo from memory); EFOpenError when it
// cannot be opened, EInvalidGraphic when it cannot be read.
TBytes ReadJpegFile(const std::string& fileName);
// The same from a file already open, from its current position.
TBytes ReadJpegFile(TFileStream& in);

// Whether the bytes start as a JPEG file does (a start-of-image marker, then another marker).
bool IsJpegSignature(const std::uint8_t* data, std::size_t size);
// Whether the file starts as a JPEG file does (false when it cannot be read).
bool IsJpegFile(const std::string& fileName);

// What a JPEG may cost to decode beyond its rows. The defaults hold every photo met in practice;
// tests pass smaller ones.
struct TJpegLimits {
  // libjpeg-turbo's own memory (a progressive photo's coefficients, about as much again as its
  // rows): beyond it the picture is refused rather than the memory reserved.
  std::uint64_t MaxDecoderMemory = std::uint64_t{2} << 30;
  // A progressive photo may have a scan for every few coefficients; real ones have about ten.
  // Each scan costs another pass over the picture, so many of them could keep the reader busy
  // for hours on a small file.
  int MaxScans = 500;
  // The work of all scans together, as how many times over they cover the photo's blocks (a scan
  // of one of three colour components covers a third of them). Real photos stay below 12: one
  // scan per component and a few more per frequency band. A small file of a few hundred scans of
  // a large photo would take minutes; it is refused before its decoding begins.
  int MaxScanCoverage = 20;
  // A colour profile beyond this size is left out of the carrier: real ones have a few KiB, those
  // of printers a few hundred.
  std::uint32_t MaxProfileBytes = std::uint32_t{4} << 20;
};

class TJpegPicture {
public:
  // Decodes a JPEG file to RGB rows. A kind of JPEG that cannot carry (greyscale, CMYK) or that
  // libjpeg-turbo cannot decode to RGB (12 bits, lossless) raises ECapacityError of the kind
  // UnsupportedPicture with a message that says why; damaged data (also where libjpeg-turbo
  // would only warn and paint grey) raises EInvalidGraphic ("JPEG-Bild ist ungültig"); a file
  // that cannot be opened EFOpenError. Sizes are judged before memory is reserved.
  void LoadFromFile(const std::string& fileName, const TJpegLimits& limits = {});
  // The same from a JPEG file's bytes in memory.
  void LoadFromMemory(const std::uint8_t* data, std::size_t size, const TJpegLimits& limits = {});

  // The pixels, for the engine: RGB rows without BMP headers, top row first.
  TBitmap& Pixels() { return FPixels; }
  const TBitmap& Pixels() const { return FPixels; }
  TBitmap TakePixels() { return std::move(FPixels); }
  // What the photo carries besides its pixels, for its carrier: its colour profile (joined from
  // its APP2 segments), its EXIF and its XMP (the first APP1 segment of each; XMP's extension
  // segments are left out), in the order of its segments, the profile first. A colour profile that
  // is damaged, whose own header gives another length than it has, or that is larger than
  // TJpegLimits::MaxProfileBytes is dropped.
  const TPictureMetadata& Metadata() const { return FMetadata; }

private:
  TBitmap FPixels;
  TPictureMetadata FMetadata;
};

// A JPEG photo as its quantised DCT coefficients, read and written back by libjpeg-turbo's
// coefficient interface: nothing is decoded to pixels and compressed again, so nothing is lost.
// Written back, the photo keeps its quantisation tables, its sampling, its restart interval, its
// coding (Huffman or arithmetic; sequential or progressive) and every APPn and COM segment in
// order, its scans (how many, which components, which coefficients and bits each codes) and its
// segments in the places it had them; only changed coefficients differ. Its Huffman tables are
// made for the carrier where the photo's were made for the photo, or the photo is progressive;
// other tables (the standard ones) are kept unless a changed coefficient needs a code they lack.
class TJpegCoefficients final : public TCoefficients {
public:
  // Reads the coefficients of any photo libjpeg-turbo reads (greyscale and CMYK too); damage and
  // limits as TJpegPicture::LoadFromMemory, and coefficients beyond what an encoder of 8-bit
  // photos can write back (a DC value beyond -1024 to 1023, an AC value beyond -1023 to 1023;
  // only damaged data decodes to them) are damage too. A change must keep them within that range.
  void LoadFromMemory(const std::uint8_t* data, std::size_t size, const TJpegLimits& limits = {});
  std::uint32_t Width() const override { return FWidth; }
  std::uint32_t Height() const override { return FHeight; }
  // The photo's components, in the order of its frame header.
  std::vector<TCoefficientPlane>& Planes() override { return FComponents; }
  const std::vector<TCoefficientPlane>& Planes() const override { return FComponents; }
  // The photo with the coefficients as they are now, as a JPEG file's bytes.
  std::vector<std::uint8_t> Save() const override;

private:
  enum class TTables { Source, Made };
  // How one try at Save writes: with the source's Huffman tables or tables made for the photo
  // (`DefinedOnce`: the source defines each of its tables once); these coefficients or the source's
  // own; the source's scans or libjpeg-turbo's.
  struct TWriting {
    TTables Tables;
    bool Changed;
    bool PhotoScans;
    bool DefinedOnce = false;
  };
  // One try at Save; false when the source's tables lack a code these coefficients need, the
  // source's scans cannot be read, or the encoder refused the tables or the scans.
  bool Write(const TWriting& how, std::vector<std::uint8_t>& bytes) const;
  // Whether a photo written from these coefficients reads back with every one of them.
  bool ReadsBackAsThese(const std::vector<std::uint8_t>& bytes) const;
  std::vector<std::uint8_t> FFile;
  bool FSequentialHuffman = false;
  TJpegLimits FLimits;
  std::uint32_t FWidth = 0, FHeight = 0;
  std::vector<TCoefficientPlane> FComponents;
};

// A photo's coefficients for the keyed mode, which hides in them. A photo whose pixels can be read
// may still have coefficients that cannot be (beyond their range, or more of them than
// TJpegLimits::MaxDecoderMemory allows): that refuses only the keyed mode, as ECapacityError of
// the kind KeyedUnsupported with the reason; the photo itself stays a picture like any other.
std::unique_ptr<TJpegCoefficients> ReadKeyedPhoto(const std::uint8_t* data, std::size_t size,
                                                  const TJpegLimits& limits = {});

// Reads a photo's coefficients as ReadKeyedPhoto does, with its refusals, and hands them to `take`
// (each component's rows in turn, top first) instead of keeping them: what only counts them needs
// no copy of them.
void ReadKeyedBlockRows(const std::uint8_t* data, std::size_t size, const TBlockRowSink& take,
                        const TJpegLimits& limits = {});

} // namespace quarvel
