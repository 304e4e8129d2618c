// JPEG files for tests: photos written by libjpeg-turbo itself, of any size a test needs, and a
// file's segments as a reader of markers sees them.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace quarvel::test {

// A photo of width x height pixels as libjpeg-turbo's encoder writes it with its standard
// settings (4:2:0, standard Huffman tables) at `quality`: smooth colour fields under fine grain,
// as a camera's picture is, the grain from `seed`; the top left `black` x `black` pixels pure black
// (a black border, a night sky).
std::vector<std::uint8_t> GrainyPhoto(int width, int height, int quality, std::uint32_t seed, int black = 0);

// A colour photo of 48 x 32 pixels, arithmetic-coded, whose first block's first AC coefficient is
// `value`: the arithmetic coding can write values that the Huffman coding of 8-bit photos cannot
// (beyond -1023 to 1023), which libjpeg-turbo decodes to pixels all the same.
std::vector<std::uint8_t> ArithmeticPhotoWithCoefficient(int value);

// The photo with `profile` as its colour profile, in APP2 segments right after its start as
// libjpeg-turbo writes them, whatever the profile holds.
std::vector<std::uint8_t> WithProfile(const std::vector<std::uint8_t>& photo, const std::vector<std::uint8_t>& profile);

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
