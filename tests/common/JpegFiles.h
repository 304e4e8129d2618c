// JPEG files for tests: photos written by libjpeg-turbo itself, of any size a test needs, and a
// file's segments as a reader of markers sees them.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace quarvel::test {

// A photo of width x height pixels as libjpeg-turbo's encoder writes it with its standard
// settings (4:2:0, standard Huffman tables) at `quality`: smooth colour fields under fine grain,
// as a camera's picture is, the grain from `seed`.
std::vector<std::uint8_t> GrainyPhoto(int width, int height, int quality, std::uint32_t seed);

// EXIF as a camera writes it (a TIFF structure, as it follows "Exif\0\0" in a JPEG's APP1 segment
// and fills a PNG's eXIf chunk): a first directory that holds a few tags, the orientation among
// them with `orientation`, in Motorola (big-endian) or Intel byte order.
std::vector<std::uint8_t> ExifWithOrientation(int orientation, bool bigEndian);

// The photo with `exif` in an APP1 segment after its first segment (JFIF's), where a camera
// writes it.
std::vector<std::uint8_t> WithExif(const std::vector<std::uint8_t>& photo, const std::vector<std::uint8_t>& exif);

// The segments of a JPEG file before its first scan, as (marker, contents without the length).
std::vector<std::pair<int, std::vector<std::uint8_t>>> JpegSegments(const std::vector<std::uint8_t>& file);

} // namespace quarvel::test
