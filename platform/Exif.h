// The orientation a photo's EXIF asks viewers to show it in. A camera stores the rows as its
// sensor read them and, held upright or upside down, writes the orientation tag (0x0112) instead
// of turning the pixels; every viewer turns the picture as the tag says. Only that tag is read,
// from the TIFF structure EXIF is (a JPEG's APP1 "Exif" segment after its six-byte name, a PNG's
// eXIf chunk), each offset checked against the bytes at hand before it is followed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarvel {

// The tag's values: 1 as stored, 2 mirrored left to right, 3 turned by 180 degrees, 4 mirrored
// top to bottom, 5 mirrored along the diagonal from the top left, 6 turned a quarter clockwise,
// 7 mirrored along the other diagonal, 8 turned a quarter counter-clockwise.
inline constexpr int kExifAsStored = 1;

// The orientation (1 to 8) that the first image directory of `data` gives; kExifAsStored when it
// gives none or another value, or when the bytes are not EXIF as it is written (a viewer shows
// such a photo as stored too).
int ExifOrientation(const std::uint8_t* data, std::size_t size);

} // namespace quarvel
