/*
 * Makes JPEG files in memory with libjpeg and rearranges existing ones segment by segment.
 * GrainyPhoto encodes a computed picture, while ArithmeticPhotoWithCoefficient and Optimized carry
 * the quantised coefficients of a JPEG into a new file without decoding to pixels. InCameraLayout,
 * WithProfile and WithExif work on the bytes alone and copy the compressed scan data unchanged.
 * JpegSegments is the parser that InCameraLayout and WithExif build on. The functions share no
 * state, and their input files are left as they were.
 */
#include "JpegFiles.h"

#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string_view>

namespace quarvel::test {

namespace {

// The encoder's settings for `writing`, after its defaults.
void SetUp(jpeg_compress_struct& info, const TJpegWriting& writing, std::vector<jpeg_scan_info>& script) {
  info.optimize_coding = writing.Optimize ? TRUE : FALSE;
  info.arith_code = writing.Arithmetic ? TRUE : FALSE;
  info.restart_in_rows = writing.RestartRows;
  // Needs the components and colour space already set, since the library derives its scans from
  // them. Scans listed in `writing` replace this script below.
  if (writing.Progressive)
    jpeg_simple_progression(&info);
  for (const std::vector<int>& scan : writing.Scans) {
    jpeg_scan_info one{};
    // A scan lists its component indexes and then four numbers, Ss, Se, Ah and Al. {0, 1, 2, 0, 0,
    // 0, 1} has 7 entries, so 3 components, and the four numbers start at index 3.
    one.comps_in_scan = static_cast<int>(scan.size()) - 4;
    for (int i = 0; i < one.comps_in_scan; ++i)
      one.component_index[i] = scan[static_cast<std::size_t>(i)];
    const auto at = static_cast<std::size_t>(one.comps_in_scan);
    one.Ss = scan[at];
    one.Se = scan[at + 1];
    one.Ah = scan[at + 2];
    one.Al = scan[at + 3];
    script.push_back(one);
  }
  // The encoder keeps only a pointer, so it is taken once the vector has stopped growing, and the
  // caller has to keep `script` alive until compression is finished.
  if (!script.empty()) {
    info.scan_info = script.data();
    info.num_scans = static_cast<int>(script.size());
  }
}

} // namespace

// The same arguments give the same picture with one standard library; the numbers
// std::normal_distribution draws may differ between libraries.
std::vector<std::uint8_t> GrainyPhoto(int width, int height, int quality, std::uint32_t seed, int black,
                                      const TJpegWriting& writing) {
  std::mt19937 random(seed);
  std::normal_distribution<double> grain(0.0, 4.0);
  std::vector<std::uint8_t> rows(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  std::uint8_t* at = rows.data();
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) {
        // A smooth wave between 38 and 218, shifted for each channel so that the three colours
        // differ.
        const double field = 128 + 90 * std::sin((x + 37 * c) / 97.0) * std::cos((y - 23 * c) / 71.0);
        // Black samples draw no random number, so a change of `black` also changes the grain in
        // the rest of the picture.
        const double value = x < black && y < black ? 0.0 : field + grain(random);
        *at++ = static_cast<std::uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, value))));
      }
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  // Has to be set before the create call, which already reports errors through it. The standard
  // handler ends the process on a fatal error, so no exception reaches the caller.
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // With a null buffer the library allocates the memory itself. Pointer and size are final only
  // after jpeg_finish_compress, and jpeg_destroy_compress does not release the buffer, hence the
  // free below.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // Reads the input colour space set above and resets the coding options, so quality and SetUp
  // have to follow it.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  std::vector<jpeg_scan_info> script;
  SetUp(info, writing, script);
  jpeg_start_compress(&info, TRUE);
  for (int y = 0; y < height; ++y) {
    JSAMPROW row = rows.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 3;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::vector<std::uint8_t> file(buffer, buffer + size);
  std::free(buffer);
  return file;
}

std::vector<std::uint8_t> ArithmeticPhotoWithCoefficient(int value) {
  const std::vector<std::uint8_t> photo = GrainyPhoto(48, 32, 90, 7);
  jpeg_decompress_struct source{};
  jpeg_error_mgr sourceErrors{};
  source.err = jpeg_std_error(&sourceErrors);
  jpeg_create_decompress(&source);
  jpeg_mem_src(&source, photo.data(), static_cast<unsigned long>(photo.size()));
  jpeg_read_header(&source, TRUE);
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&source);
  // Asks for one row of blocks of the first component; the last TRUE declares it writable, so the
  // library keeps the change.
  JBLOCKARRAY first = (*source.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&source), arrays[0], 0, 1, TRUE);
  // Row 0, block 0, coefficient 1: the lowest horizontal frequency of the top left block. The
  // value is in quantised units.
  first[0][0][1] = static_cast<JCOEF>(value);
  jpeg_compress_struct target{};
  jpeg_error_mgr targetErrors{};
  target.err = jpeg_std_error(&targetErrors);
  jpeg_create_compress(&target);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&target, &buffer, &size);
  // Takes over size, sampling and quantisation tables, without which the coefficients would mean
  // other colours. It also resets the coding options, so arith_code is set afterwards.
  jpeg_copy_critical_parameters(&source, &target);
  target.arith_code = TRUE;
  // The blocks are read from the source's arrays as late as jpeg_finish_compress, so the source
  // may be destroyed only after that.
  jpeg_write_coefficients(&target, arrays);
  jpeg_finish_compress(&target);
  jpeg_destroy_compress(&target);
  jpeg_finish_decompress(&source);
  jpeg_destroy_decompress(&source);
  std::vector<std::uint8_t> file(buffer, buffer + size);
  std::free(buffer);
  return file;
}

// Recodes the photo without loss: the coefficients stay the same and only their coding and scan
// order change. Application segments such as Exif are not carried over, because the source is
// never told to save them.
std::vector<std::uint8_t> Optimized(const std::vector<std::uint8_t>& photo, const TJpegWriting& writing) {
  jpeg_decompress_struct source{};
  jpeg_error_mgr sourceErrors{};
  source.err = jpeg_std_error(&sourceErrors);
  jpeg_create_decompress(&source);
  jpeg_mem_src(&source, photo.data(), static_cast<unsigned long>(photo.size()));
  jpeg_read_header(&source, TRUE);
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&source);
  jpeg_compress_struct target{};
  jpeg_error_mgr targetErrors{};
  target.err = jpeg_std_error(&targetErrors);
  jpeg_create_compress(&target);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&target, &buffer, &size);
  jpeg_copy_critical_parameters(&source, &target);
  std::vector<jpeg_scan_info> script;
  SetUp(target, writing, script);
  // Comes after SetUp on purpose of order: it overrides writing.Optimize, which has no effect
  // here.
  target.optimize_coding = writing.Arithmetic ? FALSE : TRUE; // arithmetic coding adapts by itself
  jpeg_write_coefficients(&target, arrays);
  jpeg_finish_compress(&target);
  jpeg_destroy_compress(&target);
  jpeg_finish_decompress(&source);
  jpeg_destroy_decompress(&source);
  std::vector<std::uint8_t> file(buffer, buffer + size);
  std::free(buffer);
  return file;
}

// Merges the quantisation tables into one segment and the Huffman tables into another, and places
// both, after any restart interval, directly before the frame header. Other segments keep their
// order.
std::vector<std::uint8_t> InCameraLayout(const std::vector<std::uint8_t>& photo) {
  std::vector<std::uint8_t> quantisation, huffman, restart, file(photo.begin(), photo.begin() + 2);
  // Ends with the first scan's header, so tables between later scans are not merged; they stay in
  // the tail copied at the end.
  const auto segments = JpegSegments(photo);
  for (const auto& [marker, contents] : segments) {
    auto& to = marker == 0xDB ? quantisation : marker == 0xC4 ? huffman : restart;
    if (marker == 0xDB || marker == 0xC4 || marker == 0xDD)
      to.insert(to.end(), contents.begin(), contents.end());
  }
  const auto put = [&file](int marker, const std::vector<std::uint8_t>& contents) {
    if (contents.empty())
      return;
    // A segment's length counts its own two bytes: two 65-byte tables make 130 + 2 = 132, written
    // as 0x00 0x84.
    const std::size_t length = contents.size() + 2;
    file.insert(file.end(), {0xFF, static_cast<std::uint8_t>(marker), static_cast<std::uint8_t>(length >> 8),
                             static_cast<std::uint8_t>(length)});
    file.insert(file.end(), contents.begin(), contents.end());
  };
  for (const auto& [marker, contents] : segments) {
    if (marker == 0xDB || marker == 0xC4 || marker == 0xDD || marker == 0xDA)
      continue;
    // 0xC4 lies in this range but was skipped above, so a Huffman segment cannot set off the
    // tables.
    if (marker >= 0xC0 && marker <= 0xCF) {
      put(0xDD, restart);
      put(0xDB, quantisation);
      put(0xC4, huffman);
    }
    put(marker, contents);
  }
  const std::uint8_t scan[] = {0xFF, 0xDA};
  file.insert(file.end(), std::search(photo.begin(), photo.end(), std::begin(scan), std::end(scan)), photo.end());
  return file;
}

std::vector<std::uint8_t> WithProfile(const std::vector<std::uint8_t>& photo,
                                      const std::vector<std::uint8_t>& profile) {
  constexpr std::size_t kPart = 65519; // a segment's most bytes after its header
  // Rounds up: 70000 bytes make two parts, of 65519 and 4481 bytes. An empty profile makes none
  // and the photo comes back unchanged.
  const std::size_t parts = (profile.size() + kPart - 1) / kPart;
  std::vector<std::uint8_t> file(photo.begin(), photo.begin() + 2);
  for (std::size_t part = 0; part < parts; ++part) {
    const std::size_t from = part * kPart, count = std::min(kPart, profile.size() - from);
    // 2 for the length field, 14 for the zero-terminated name, part number and part count. A full
    // part reaches 65535, the most the field can hold. Part numbers start at 1 and have one byte,
    // so at most 255 parts fit.
    const std::size_t length = 2 + 14 + count;
    const std::uint8_t head[] = {0xFF,
                                 0xE2,
                                 static_cast<std::uint8_t>(length >> 8),
                                 static_cast<std::uint8_t>(length),
                                 'I',
                                 'C',
                                 'C',
                                 '_',
                                 'P',
                                 'R',
                                 'O',
                                 'F',
                                 'I',
                                 'L',
                                 'E',
                                 0,
                                 static_cast<std::uint8_t>(part + 1),
                                 static_cast<std::uint8_t>(parts)};
    file.insert(file.end(), std::begin(head), std::end(head));
    file.insert(file.end(), profile.begin() + static_cast<std::ptrdiff_t>(from),
                profile.begin() + static_cast<std::ptrdiff_t>(from + count));
  }
  file.insert(file.end(), photo.begin() + 2, photo.end());
  return file;
}

// Returns each marker with its contents, without marker and length bytes. Without `all` the list
// ends at the first scan header. A byte other than 0xFF where a marker is due ends the walk
// quietly; a bad length throws.
std::vector<std::pair<int, std::vector<std::uint8_t>>> JpegSegments(const std::vector<std::uint8_t>& file, bool all) {
  std::vector<std::pair<int, std::vector<std::uint8_t>>> segments;
  for (std::size_t at = 2; at + 4 <= file.size() && file[at] == 0xFF;) {
    const int marker = file[at + 1];
    // The end marker has no length field, so it has to be caught before one is read.
    if (marker == 0xD9)
      break;
    const std::size_t length = std::size_t{file[at + 2]} << 8 | file[at + 3];
    if (length < 2 || at + 2 + length > file.size())
      throw std::runtime_error("JpegSegments: a segment runs beyond the file");
    segments.emplace_back(marker,
                          std::vector<std::uint8_t>(file.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                                    file.begin() + static_cast<std::ptrdiff_t>(at + 2 + length)));
    at += 2 + length;
    if (marker != 0xDA)
      continue;
    if (!all)
      break;
    // The scan's data ends where 0xFF is followed by neither 0x00 (a stuffed byte) nor a restart
    // marker (libjpeg-turbo writes no fill bytes).
    while (at + 1 < file.size() && (file[at] != 0xFF || file[at + 1] == 0x00 || (file[at + 1] & 0xF8) == 0xD0))
      ++at;
  }
  return segments;
}

std::vector<std::vector<std::uint8_t>> JpegTables(int marker, const std::vector<std::uint8_t>& contents) {
  std::vector<std::vector<std::uint8_t>> tables;
  for (std::size_t at = 0; at < contents.size();) {
    // A quantisation table is one byte of precision and number plus 64 values, of two bytes each
    // when the high four bits are set: 65 or 129 bytes.
    std::size_t length = 1 + ((contents[at] >> 4) != 0 ? 128 : 64);
    if (marker == 0xC4) {
      // A Huffman table has one byte of class and number, 16 counts, and as many symbols as the
      // counts add up to; 12 symbols make 29 bytes.
      length = 17;
      for (std::size_t i = 1; i <= 16 && at + i < contents.size(); ++i)
        length += contents[at + i];
    }
    // A table cut short is returned as far as it goes instead of reading past the contents.
    const std::size_t end = std::min(at + length, contents.size());
    tables.emplace_back(contents.begin() + static_cast<std::ptrdiff_t>(at),
                        contents.begin() + static_cast<std::ptrdiff_t>(end));
    at = end;
  }
  return tables;
}

std::vector<std::uint8_t> ExifWithOrientation(int orientation, bool bigEndian) {
  std::vector<std::uint8_t> exif;
  auto put = [&](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      // 42 in two bytes becomes 2A 00 in little-endian order and 00 2A in big-endian.
      const int shift = 8 * (bigEndian ? bytes - 1 - i : i);
      exif.push_back(static_cast<std::uint8_t>(value >> shift));
    }
  };
  exif.push_back(bigEndian ? 'M' : 'I');
  exif.push_back(bigEndian ? 'M' : 'I');
  put(42, 2);
  put(8, 4); // the first directory right after the header
  // Its entries in ascending order of tag: the camera's make (ASCII, kept beyond the directory),
  // the orientation (SHORT), the resolution unit (SHORT).
  put(3, 2);
  put(0x010F, 2);
  put(2, 2);
  put(6, 4);
  // Six characters do not fit the entry's four-byte value field, so it holds their offset: header
  // 8, entry count 2, three entries of 12 and the next-directory field 4 make 50. Adding an entry
  // moves this offset.
  put(8 + 2 + 3 * 12 + 4, 4);
  put(0x0112, 2);
  put(3, 2);
  put(1, 4);
  // A SHORT fills the first two bytes of the value field in either byte order, with two zero bytes
  // behind. Orientation 6 in big-endian is 00 06 00 00; written as one four-byte number it would
  // land in the wrong half.
  put(static_cast<std::uint32_t>(orientation), 2);
  put(0, 2);
  put(0x0128, 2);
  put(3, 2);
  put(1, 4);
  put(2, 2);
  put(0, 2);
  put(0, 4); // no further directory
  for (const char c : std::string_view("Kamera", 6))
    exif.push_back(static_cast<std::uint8_t>(c));
  return exif;
}

std::vector<std::uint8_t> WithExif(const std::vector<std::uint8_t>& photo, const std::vector<std::uint8_t>& exif) {
  // Throws std::out_of_range if the photo has no segment.
  const auto first = JpegSegments(photo).at(0);
  // Start marker 2, marker and length 4, then the contents: behind a first segment with 14 bytes
  // of contents the Exif data goes in at offset 20.
  const auto after = photo.begin() + static_cast<std::ptrdiff_t>(2 + 4 + first.second.size());
  std::vector<std::uint8_t> file(photo.begin(), after);
  const std::size_t length = 2 + 6 + exif.size();
  if (length > 0xFFFF)
    throw std::runtime_error("WithExif: too long for one segment");
  file.insert(file.end(), {0xFF, 0xE1, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
  // The explicit 6 keeps the two zero bytes, at which a plain string conversion would stop.
  for (const char c : std::string_view("Exif\0\0", 6))
    file.push_back(static_cast<std::uint8_t>(c));
  file.insert(file.end(), exif.begin(), exif.end());
  file.insert(file.end(), after, photo.end());
  return file;
}

} // namespace quarvel::test
