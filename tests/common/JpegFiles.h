// JPEG files for tests: photos written by libjpeg-turbo itself, of any size a test needs, and a
// file's segments as a reader of markers sees them.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace quarvel::test {

// How a program sets libjpeg-turbo up to write a photo, beyond its standard settings (4:2:0,
// one interleaved scan, standard Huffman tables), as cjpeg's options do.
struct TJpegWriting {
  bool Optimize = false;    // -optimize: Huffman tables made for the photo
  bool Arithmetic = false;  // -arithmetic
  bool Progressive = false; // -progressive: libjpeg-turbo's own progression
  // -scans: a script of its own, each scan as its components' indexes followed by Ss, Se, Ah, Al.
  std::vector<std::vector<int>> Scans;
  int RestartRows = 0; // -restart
};

// A photo of width x height pixels as libjpeg-turbo's encoder writes it with `writing` at
// `quality`: smooth colour fields under fine grain, as a camera's picture is, the grain from
// `seed`; the top left `black` x `black` pixels pure black (a black border, a night sky).
std::vector<std::uint8_t> GrainyPhoto(int width, int height, int quality, std::uint32_t seed, int black = 0,
                                      const TJpegWriting& writing = {});

// The photo's coefficients written again by libjpeg-turbo as `writing` says, with Huffman tables
// made for them unless it is arithmetic-coded (as `jpegtran -optimize` does, with the scans
// `writing` gives).
std::vector<std::uint8_t> Optimized(const std::vector<std::uint8_t>& photo, const TJpegWriting& writing);

// The photo with its table segments as a camera writes them: its quantisation tables in one DQT
// segment and its Huffman tables in one DHT segment, both before the frame header, and the
// restart interval before them.
std::vector<std::uint8_t> InCameraLayout(const std::vector<std::uint8_t>& photo);

// A colour photo of 48 x 32 pixels, arithmetic-coded, whose first block's first AC coefficient is
// `value`: the arithmetic coding can write values that the Huffman coding of 8-bit photos cannot
// (beyond -1023 to 1023), which libjpeg-turbo decodes to pixels all the same.
std::vector<std::uint8_t> ArithmeticPhotoWithCoefficient(int value);

// The photo with `profile` as its colour profile, in APP2 segments right after its start as
// libjpeg-turbo writes them, whatever the profile holds.
std::vector<std::uint8_t> WithProfile(const std::vector<std::uint8_t>& photo, const std::vector<std::uint8_t>& profile);

// The tables a DQT (0xDB) or DHT (0xC4) segment's contents hold, each whole (its first byte
// names it: precision or class, and slot); a table cut short by the segment's end as far as it goes.
std::vector<std::vector<std::uint8_t>> JpegTables(int marker, const std::vector<std::uint8_t>& contents);

// EXIF as a camera writes it (a TIFF structure, as it follows "Exif\0\0" in a JPEG's APP1 segment
// and fills a PNG's eXIf chunk): a first directory that holds a few tags, the orientation among
// them with `orientation`, in Motorola (big-endian) or Intel byte order.
std::vector<std::uint8_t> ExifWithOrientation(int orientation, bool bigEndian);

// The photo with `exif` in an APP1 segment after its first segment (JFIF's), where a camera
// writes it.
std::vector<std::uint8_t> WithExif(const std::vector<std::uint8_t>& photo, const std::vector<std::uint8_t>& exif);

// The segments of a JPEG file before its first scan, as (marker, contents without the length);
// `all`: every segment of the file, those between and after its scans too (a scan's
// entropy-coded data left out).
std::vector<std::pair<int, std::vector<std::uint8_t>>> JpegSegments(const std::vector<std::uint8_t>& file,
                                                                    bool all = false);

} // namespace quarvel::test
