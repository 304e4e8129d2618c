// What a picture carries besides its pixels, in a form no format owns: a picture whose carrier is
// written in another format (a JPEG photo's, a PNG) hands it over as this, and the carrier's
// format stores each item its own way (for PNG: iCCP, eXIf, an iTXt chunk).
#pragma once

#include <cstdint>
#include <vector>

namespace quarvel {

enum class TMetadataKind : std::uint8_t {
  ColourProfile, // an ICC profile, uncompressed
  Exif,          // the TIFF structure of EXIF, without a format's own name before it
  Xmp,           // the XMP packet, UTF-8
};

struct TMetadataItem {
  TMetadataKind Kind;
  std::vector<std::uint8_t> Bytes;
};

struct TPictureMetadata {
  // In the order the picture had them, so that the carrier keeps that order where its format lets
  // it; each kind at most once.
  std::vector<TMetadataItem> Items;
  // What the picture had but cannot be kept (a damaged colour profile), each kind once: the
  // carrier's format names it to the user in its own words.
  std::vector<TMetadataKind> Dropped;
};

} // namespace quarvel
