#include "Jpeg.h"

#include "Errors.h"
#include "FileStream.h"
#include "Texts.h"

// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>
#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace quarvel {
namespace {

// The headers of the APP1 segments we carry over.
constexpr std::string_view kExifHeader{"Exif\0\0", 6};
constexpr std::string_view kXmpHeader{"http://ns.adobe.com/xap/1.0/\0", 29};
// The header of each APP2 segment that holds a part of the colour profile.
constexpr std::string_view kProfileHeader{"ICC_PROFILE\0", 12};

// The decoder with what its error handler needs: libjpeg-turbo ends an error by calling
// error_exit, which must not return; ours jumps back to where the step began. Warnings about the
// data (libjpeg-turbo would decode on and paint grey) end the decoding the same way.
struct TDecoder {
  jpeg_decompress_struct Info{};
  jpeg_error_mgr Errors{};
  jpeg_progress_mgr Progress{};
  std::jmp_buf Jump{};
  bool Created = false;
  bool TooManyScans = false;
  bool ReadingProfile = false; // a damaged ICC profile is left out, not the photo refused
  int MaxScans = 0;
  TBytes Rows;

  ~TDecoder() {
    if (Created)
      jpeg_destroy_decompress(&Info);
  }
};

TDecoder& DecoderOf(j_common_ptr common) {
  // Info is the first member: the struct libjpeg-turbo hands back is the decoder's.
  return *reinterpret_cast<TDecoder*>(common);
}

// Every error jumps to the jump buffer the struct's client data points to.
[[noreturn]] void ErrorExit(j_common_ptr common) { std::longjmp(*static_cast<std::jmp_buf*>(common->client_data), 1); }

void EmitMessage(j_common_ptr common, int level) {
  if (level >= 0)
    return; // traces
  const int code = common->err->msg_code;
  // Warnings that say nothing about the pixels.
  if (code == JWRN_JFIF_MAJOR || code == JWRN_ADOBE_XFORM || DecoderOf(common).ReadingProfile)
    return;
  std::longjmp(DecoderOf(common).Jump, 1);
}

void OutputMessage(j_common_ptr) {}

void IgnoreMessage(j_common_ptr, int) {}

void CountScans(j_common_ptr common) {
  TDecoder& decoder = DecoderOf(common);
  if (decoder.Info.input_scan_number > decoder.MaxScans) {
    decoder.TooManyScans = true;
    std::longjmp(decoder.Jump, 1);
  }
}

// Error handling as the decoder needs it, before the decoder is created.
void Prepare(TDecoder& d, const TJpegLimits& limits) {
  d.Info.err = jpeg_std_error(&d.Errors);
  d.Errors.error_exit = ErrorExit;
  d.Errors.emit_message = EmitMessage;
  d.Errors.output_message = OutputMessage;
  d.Info.client_data = &d.Jump;
  d.MaxScans = limits.MaxScans;
  d.Progress.progress_monitor = CountScans;
}

// The steps that call libjpeg-turbo, each where an error jumps back to: false when one did. No
// object with a destructor lives in their frames, so the jump skips none.
// `everyMarker`: all APPn and COM segments are kept to be written again, not only EXIF, XMP and
// the colour profile.
bool ReadHeader(TDecoder& d, const std::uint8_t* data, std::size_t size, bool everyMarker = false) {
  if (setjmp(d.Jump) != 0)
    return false;
  jpeg_create_decompress(&d.Info);
  d.Created = true;
  // Creating clears everything but the error handler and the client data.
  d.Info.progress = &d.Progress;
  jpeg_mem_src(&d.Info, data, static_cast<unsigned long>(size));
  if (everyMarker) {
    for (int app = 0; app < 16; ++app)
      jpeg_save_markers(&d.Info, JPEG_APP0 + app, 0xFFFF);
    jpeg_save_markers(&d.Info, JPEG_COM, 0xFFFF);
  } else {
    jpeg_save_markers(&d.Info, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&d.Info, JPEG_APP0 + 2, 0xFFFF);
  }
  jpeg_read_header(&d.Info, TRUE);
  return true;
}

// A profile that is not there or damaged leaves *profile null.
bool ReadProfile(TDecoder& d, JOCTET** profile, unsigned* length) {
  if (setjmp(d.Jump) != 0)
    return false;
  d.ReadingProfile = true;
  if (jpeg_read_icc_profile(&d.Info, profile, length) != TRUE)
    *profile = nullptr;
  d.ReadingProfile = false;
  return true;
}

bool Decode(TDecoder& d, long maxMemory) {
  if (setjmp(d.Jump) != 0)
    return false;
  d.Info.out_color_space = JCS_RGB;
  d.Info.mem->max_memory_to_use = maxMemory;
  jpeg_start_decompress(&d.Info);
  const std::size_t stride = static_cast<std::size_t>(d.Info.output_width) * 3;
  while (d.Info.output_scanline < d.Info.output_height) {
    JSAMPROW row = d.Rows.data() + static_cast<std::size_t>(d.Info.output_scanline) * stride;
    jpeg_read_scanlines(&d.Info, &row, 1);
  }
  jpeg_finish_decompress(&d.Info);
  return true;
}

[[noreturn]] void RaiseInvalid() { throw EInvalidGraphic(std::string(texts::kInvalidJpeg)); }

[[noreturn]] void RaiseNotACarrier(std::string_view why) {
  throw ECapacityError(texts::FormatText(texts::kJpegNotACarrier, {std::string(why)}), TErrorKind::UnsupportedPicture);
}

// What went wrong in a step, as the user is told it.
[[noreturn]] void RaiseFailure(const TDecoder& d, std::uint64_t maxMemory) {
  if (d.TooManyScans)
    RaiseInvalid();
  switch (d.Errors.msg_code) {
  case JERR_BAD_PRECISION: RaiseNotACarrier(texts::kJpegPrecision);
  case JERR_SOF_UNSUPPORTED:
  case JERR_ARITH_NOTIMPL: RaiseNotACarrier(texts::kJpegProcess);
  case JERR_CONVERSION_NOTIMPL: RaiseNotACarrier(texts::kJpegCmyk);
  case JERR_NO_BACKING_STORE:
    throw ECapacityError(texts::FormatText(texts::kJpegTooMuchMemory, {texts::SizeText(maxMemory)}),
                         TErrorKind::UnsupportedPicture);
  case JERR_OUT_OF_MEMORY: throw EOutOfMemory();
  default: RaiseInvalid();
  }
}

bool StartsWith(const jpeg_saved_marker_ptr marker, std::string_view header) {
  return marker->data_length >= header.size() && std::memcmp(marker->data, header.data(), header.size()) == 0;
}

// Whether the photo has segments of a colour profile, sound or not.
bool HasProfileSegments(const jpeg_decompress_struct& info) {
  for (jpeg_saved_marker_ptr marker = info.marker_list; marker != nullptr; marker = marker->next)
    if (marker->marker == JPEG_APP0 + 2 && StartsWith(marker, kProfileHeader))
      return true;
  return false;
}

// A profile is kept only as a reader of the PNG can use it: libjpeg-turbo joins the segments in
// their order, whatever they hold, so a profile whose own header (its first four bytes, big-endian)
// gives another length than it has is damaged, and one beyond `maxBytes` is no real profile.
bool IsSoundProfile(const std::uint8_t* profile, unsigned length, std::uint32_t maxBytes) {
  if (length < 4 || length > maxBytes)
    return false;
  const std::uint32_t stated =
      std::uint32_t{profile[0]} << 24 | std::uint32_t{profile[1]} << 16 | std::uint32_t{profile[2]} << 8 | profile[3];
  return stated == length;
}

} // namespace

const TPictureFormat& JpegFormat() {
  static const TPictureFormat format{"jpg", texts::kJpegFilter, texts::kNoHiddenFileInPicture, "jpeg",
                                     texts::kJpegCarrierLossy};
  return format;
}

namespace {

// The bytes of a photo's decoded rows, 3 a pixel. Neither side exceeds 65,535, so the product
// cannot overflow.
std::uint64_t RgbRowBytes(const jpeg_decompress_struct& info) {
  return std::uint64_t{info.image_width} * info.image_height * 3;
}

bool ReadFileHeader(TDecoder& d, std::FILE* file) {
  if (setjmp(d.Jump) != 0)
    return false;
  jpeg_create_decompress(&d.Info);
  d.Created = true;
  jpeg_stdio_src(&d.Info, file);
  jpeg_read_header(&d.Info, TRUE);
  return true;
}

} // namespace

std::optional<TJpegHeaderCheck> CheckJpegHeader(const std::string& fileName) {
  std::FILE* file = std::fopen(fileName.c_str(), "rb");
  if (file == nullptr)
    return std::nullopt;
  std::optional<TJpegHeaderCheck> check;
  {
    TDecoder d;
    Prepare(d, {});
    if (ReadFileHeader(d, file)) {
      check.emplace();
      check->PixelBytes = RgbRowBytes(d.Info);
      if (d.Info.jpeg_color_space == JCS_GRAYSCALE || d.Info.num_components == 1)
        check->Refusal = texts::FormatText(texts::kJpegNotACarrier, {texts::kJpegGrey});
      else if (d.Info.num_components != 3 || d.Info.jpeg_color_space == JCS_CMYK || d.Info.jpeg_color_space == JCS_YCCK)
        check->Refusal = texts::FormatText(texts::kJpegNotACarrier, {texts::kJpegCmyk});
    }
  }
  std::fclose(file);
  return check;
}

bool IsJpegSignature(const std::uint8_t* data, std::size_t size) {
  return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

bool IsJpegFile(const std::string& fileName) {
  try {
    TFileStream in(fileName, TFileMode::fmOpenRead);
    std::uint8_t head[3] = {};
    return IsJpegSignature(head, in.Read(head, sizeof head));
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

std::uint64_t ComponentBlocks(const jpeg_decompress_struct& info, int c) {
  return std::uint64_t{info.comp_info[c].width_in_blocks} * info.comp_info[c].height_in_blocks;
}

std::uint64_t PhotoBlocks(const jpeg_decompress_struct& info) {
  std::uint64_t blocks = 0;
  for (int c = 0; c < info.num_components; ++c)
    blocks += ComponentBlocks(info, c);
  return blocks;
}

// All of a photo's coefficients in memory, as a multi-scan photo keeps them until its last scan
// is in and as the coefficient reader holds them: judged before libjpeg-turbo reserves them (its
// own limit is kept only by newer versions).
void CheckCoefficientMemory(const TDecoder& d, std::uint64_t maxMemory) {
  if (PhotoBlocks(d.Info) * DCTSIZE2 * sizeof(JCOEF) > maxMemory)
    throw ECapacityError(texts::FormatText(texts::kJpegTooMuchMemory, {texts::SizeText(maxMemory)}),
                         TErrorKind::UnsupportedPicture);
}

// The blocks a scan with these components decodes: each component's blocks (an interleaved scan
// pads them to whole MCUs, which changes little). A component the frame lacks is counted as the
// largest one, since the decoder refuses such a scan only when it meets it.
std::uint64_t ScanBlocks(const jpeg_decompress_struct& info, const std::uint8_t* ids, int count) {
  std::uint64_t blocks = 0, largest = 0;
  for (int c = 0; c < info.num_components; ++c)
    largest = std::max(largest, ComponentBlocks(info, c));
  for (int i = 0; i < count; ++i) {
    std::uint64_t these = largest;
    for (int c = 0; c < info.num_components; ++c)
      if (info.comp_info[c].component_id == ids[i])
        these = ComponentBlocks(info, c);
    blocks += these;
  }
  return blocks;
}

// A segment of a JPEG file as the walk over its markers finds it: its marker's code, where the
// marker starts, how many bytes of contents follow the two bytes of its length, and where the
// next marker may start (for a scan header, after the scan's entropy-coded data).
struct TSegment {
  std::uint8_t Code = 0;
  std::size_t At = 0;
  std::size_t Length = 0;
  std::size_t End = 0;
  const std::uint8_t* Contents(const std::uint8_t* data) const { return data + At + 4; }
  std::size_t HeaderEnd() const { return At + 4 + Length; }
};

// Walks a file's segments after the start-of-image marker in file order, handing each to `visit`
// until it returns false, the end-of-image marker comes, or the structure breaks off. A scan's
// data is skipped: a marker stands where 0xFF is followed by neither 0x00 (a stuffed byte), 0xFF
// (fill) nor a restart marker. Returns where the end-of-image marker starts, or nothing when the
// walk did not reach it.
template <class Visit>
std::optional<std::size_t> WalkSegments(const std::uint8_t* data, std::size_t size, const Visit& visit) {
  std::size_t at = 2;
  while (at + 1 < size) {
    if (data[at] != 0xFF)
      return std::nullopt;
    const std::uint8_t code = data[at + 1];
    if (code == 0xFF) { // fill before a marker
      ++at;
      continue;
    }
    if (code == 0xD9)
      return at;
    if (at + 4 > size)
      return std::nullopt;
    const std::size_t length = std::size_t{data[at + 2]} << 8 | data[at + 3];
    if (length < 2 || at + 2 + length > size)
      return std::nullopt;
    TSegment segment{code, at, length - 2, at + 2 + length};
    if (code == 0xDA) {
      // The scan's data, up to the marker after it.
      for (std::size_t next = segment.End;; ++next) {
        const void* mark = std::memchr(data + next, 0xFF, size - next);
        if (mark == nullptr)
          return std::nullopt;
        next = static_cast<std::size_t>(static_cast<const std::uint8_t*>(mark) - data);
        if (next + 1 >= size)
          return std::nullopt;
        const std::uint8_t after = data[next + 1];
        if (after != 0x00 && after != 0xFF && (after < 0xD0 || after > 0xD7)) {
          segment.End = next;
          break;
        }
      }
    }
    if (!visit(segment))
      return std::nullopt;
    at = segment.End;
  }
  return std::nullopt;
}

// The work of decoding every scan, judged from the file's markers before any scan is decoded: the
// blocks each scan covers, added up, against maxCoverage times the photo's blocks. Where the
// structure breaks off, the count ends: the decoder judges the rest.
void CheckScanWork(const TDecoder& d, const std::uint8_t* data, std::size_t size, int maxCoverage) {
  const jpeg_decompress_struct& info = d.Info;
  const std::uint64_t budget = PhotoBlocks(info) * static_cast<std::uint64_t>(std::max(maxCoverage, 0));
  std::uint64_t work = 0;
  WalkSegments(data, size, [&](const TSegment& segment) {
    if (segment.Code != 0xDA)
      return true;
    const std::uint8_t* contents = segment.Contents(data);
    const int count = segment.Length >= 1 ? contents[0] : 0;
    if (segment.Length < 1 + 2 * static_cast<std::size_t>(count))
      return false;
    // Every second byte after the count is a component's id.
    std::uint8_t ids[4] = {};
    const int kept = std::min(count, 4);
    for (int i = 0; i < kept; ++i)
      ids[i] = contents[1 + 2 * static_cast<std::size_t>(i)];
    work += ScanBlocks(info, ids, kept);
    if (work > budget)
      throw ECapacityError(texts::FormatText(texts::kJpegTooMuchWork, {std::to_string(maxCoverage)}),
                           TErrorKind::UnsupportedPicture);
    return true;
  });
}

} // namespace

TBytes ReadJpegFile(TFileStream& in) {
  const std::int64_t size = in.Size();
  if (size < 0 || static_cast<std::uint64_t>(size) > std::numeric_limits<std::size_t>::max() / 2)
    RaiseInvalid();
  TBytes bytes(static_cast<std::size_t>(size));
  if (in.Read(bytes.data(), bytes.size()) != bytes.size())
    RaiseInvalid();
  return bytes;
}

TBytes ReadJpegFile(const std::string& fileName) {
  TFileStream in(fileName, TFileMode::fmOpenRead);
  return ReadJpegFile(in);
}

void TJpegPicture::LoadFromFile(const std::string& fileName, const TJpegLimits& limits) {
  const TBytes bytes = ReadJpegFile(fileName);
  LoadFromMemory(bytes.data(), bytes.size(), limits);
}

void TJpegPicture::LoadFromMemory(const std::uint8_t* data, std::size_t size, const TJpegLimits& limits) {
  if (!IsJpegSignature(data, size))
    RaiseInvalid();
  const std::uint64_t maxMemory =
      std::min<std::uint64_t>(limits.MaxDecoderMemory, static_cast<std::uint64_t>(std::numeric_limits<long>::max()));
  TDecoder d;
  Prepare(d, limits);
  if (!ReadHeader(d, data, size))
    RaiseFailure(d, maxMemory);

  // Which photos carry: three channels of 8 bits (YCbCr or RGB), decoded to RGB.
  if (d.Info.jpeg_color_space == JCS_GRAYSCALE || d.Info.num_components == 1)
    RaiseNotACarrier(texts::kJpegGrey);
  if (d.Info.jpeg_color_space == JCS_CMYK || d.Info.jpeg_color_space == JCS_YCCK || d.Info.num_components != 3)
    RaiseNotACarrier(texts::kJpegCmyk);
  const std::uint64_t width = d.Info.image_width, height = d.Info.image_height, rowBytes = RgbRowBytes(d.Info);
  if (rowBytes == 0 || rowBytes > kMaxPixelBytes)
    RaiseInvalid();

  // A photo in several scans is held as its coefficients until the last one is in.
  if (d.Info.progressive_mode || d.Info.comps_in_scan < d.Info.num_components)
    CheckCoefficientMemory(d, maxMemory);
  CheckScanWork(d, data, size, limits.MaxScanCoverage);

  TPictureMetadata metadata;
  JOCTET* profile = nullptr;
  unsigned profileLength = 0;
  if (!ReadProfile(d, &profile, &profileLength))
    RaiseFailure(d, maxMemory);
  if (profile != nullptr && IsSoundProfile(profile, profileLength, limits.MaxProfileBytes)) {
    try {
      metadata.Items.push_back(
          {TMetadataKind::ColourProfile, std::vector<std::uint8_t>(profile, profile + profileLength)});
    } catch (...) {
      std::free(profile);
      throw;
    }
  } else if (HasProfileSegments(d.Info)) {
    metadata.Dropped.push_back(TMetadataKind::ColourProfile);
  }
  std::free(profile);
  bool exif = false, xmp = false;
  for (jpeg_saved_marker_ptr marker = d.Info.marker_list; marker != nullptr; marker = marker->next) {
    if (marker->marker != JPEG_APP0 + 1)
      continue;
    // The first of each; a second EXIF would contradict the first, and XMP's extension segments
    // ("ExtendedXMP") are left out.
    if (!exif && StartsWith(marker, kExifHeader)) {
      exif = true;
      metadata.Items.push_back({TMetadataKind::Exif, std::vector<std::uint8_t>(marker->data + kExifHeader.size(),
                                                                               marker->data + marker->data_length)});
    } else if (!xmp && StartsWith(marker, kXmpHeader)) {
      xmp = true;
      metadata.Items.push_back({TMetadataKind::Xmp, std::vector<std::uint8_t>(marker->data + kXmpHeader.size(),
                                                                              marker->data + marker->data_length)});
    }
  }

  d.Rows.resize(static_cast<std::size_t>(rowBytes));
  if (!Decode(d, static_cast<long>(maxMemory)))
    RaiseFailure(d, maxMemory);
  if (d.Info.output_width != width || d.Info.output_height != height || d.Info.out_color_components != 3)
    RaiseInvalid();

  TBitmapLayout layout;
  layout.Width = static_cast<int>(width);
  layout.Height = static_cast<int>(height);
  layout.TopDown = true;
  layout.BytesPerPixel = 3;
  layout.PixelOffset = 0;
  layout.Stride = static_cast<std::size_t>(width) * 3;
  layout.Shift = {0, 8, 16};
  layout.FileSize = d.Rows.size();
  FPixels = TBitmap::FromRows(layout, std::move(d.Rows));
  FMetadata = std::move(metadata);
}

// ---------------------------------------------------------------------------------------------
// Coefficients

namespace {

// The range of a quantised coefficient of an 8-bit photo: AC values take at most 10 bits of
// magnitude in the entropy coding; a DC value is the level-shifted mean of its block times 8
// (-1024 for a black block at quality 100), and within this range its differences keep within 11
// bits.
constexpr int kLeastDc = -1024;
constexpr int kLeastAc = -1023;
constexpr int kMostCoefficient = 1023;

// The encoder that writes a photo's coefficients again, into memory libjpeg-turbo reserves.
struct TEncoder {
  jpeg_compress_struct Info{};
  jpeg_error_mgr Errors{};
  bool Created = false;
  unsigned char* Buffer = nullptr;
  unsigned long Size = 0;

  ~TEncoder() {
    if (Created)
      jpeg_destroy_compress(&Info);
    std::free(Buffer);
  }
};

bool ReadBlocks(TDecoder& d, jvirt_barray_ptr** arrays) {
  if (setjmp(d.Jump) != 0)
    return false;
  *arrays = jpeg_read_coefficients(&d.Info);
  return true;
}

// Puts `coefficients` into the decoder's arrays of component c, to be written again.
bool PutBlocks(TDecoder& d, jvirt_barray_ptr array, int c, const std::int16_t* coefficients) {
  if (setjmp(d.Jump) != 0)
    return false;
  const jpeg_component_info& component = d.Info.comp_info[c];
  const std::size_t rowValues = std::size_t{component.width_in_blocks} * DCTSIZE2;
  for (JDIMENSION row = 0; row < component.height_in_blocks; ++row) {
    JBLOCKARRAY blocks =
        (*d.Info.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&d.Info), array, row, 1, TRUE);
    std::memcpy(blocks[0][0], coefficients + row * rowValues, rowValues * sizeof(JCOEF));
  }
  return true;
}

bool StartsWith(const jpeg_saved_marker_ptr marker, int code, std::string_view header) {
  return marker->marker == code && StartsWith(marker, header);
}

// The natural position of each coefficient in the order the entropy coding takes them (zigzag).
constexpr std::array<std::uint8_t, DCTSIZE2> kZigzag{0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                                     12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                                     35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                                     58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Whether the source's own Huffman tables have a code for every symbol these coefficients need:
// then the photo is written with them, and its tables and its size stay as they were. A changed
// coefficient may need a symbol that a table made for the source left out; libjpeg-turbo would
// write such a symbol without a code, so it is looked for first. Only a sequential Huffman photo
// whose tables are each defined once keeps them: the decoder holds only a table's last definition,
// and libjpeg-turbo's progressive coding makes its own tables for every scan.
bool SourceTablesFit(const jpeg_decompress_struct& info, const std::vector<TCoefficientPlane>& components,
                     bool definedOnce) {
  if (info.progressive_mode || info.arith_code || !definedOnce)
    return false;
  for (int c = 0; c < info.num_components; ++c) {
    const jpeg_component_info& component = info.comp_info[c];
    const JHUFF_TBL* table = info.ac_huff_tbl_ptrs[component.ac_tbl_no];
    if (table == nullptr || info.dc_huff_tbl_ptrs[component.dc_tbl_no] == nullptr)
      return false;
    std::array<bool, 256> coded{};
    for (int length = 1, at = 0; length <= 16; ++length)
      for (int i = 0; i < table->bits[length] && at < 256; ++i, ++at)
        coded[table->huffval[at]] = true;
    const std::vector<std::int16_t>& values = components[static_cast<std::size_t>(c)].Coefficients;
    for (std::size_t block = 0; block < values.size(); block += DCTSIZE2) {
      unsigned run = 0;
      for (std::size_t k = 1; k < DCTSIZE2; ++k) {
        const int value = values[block + kZigzag[k]];
        if (value == 0) {
          ++run;
          continue;
        }
        if (run > 15 && !coded[0xF0])
          return false;
        run %= 16;
        const unsigned magnitude = static_cast<unsigned>(value < 0 ? -value : value);
        const auto size = static_cast<unsigned>(std::bit_width(magnitude));
        if (!coded[run << 4 | size])
          return false;
        run = 0;
      }
      if (run > 0 && !coded[0x00])
        return false;
    }
  }
  return true;
}

// Hands the source's Huffman tables to the encoder, in the slots its components use.
void UseSourceTables(const jpeg_decompress_struct& source, jpeg_compress_struct& target) {
  for (int slot = 0; slot < NUM_HUFF_TBLS; ++slot) {
    const std::array<std::pair<JHUFF_TBL* const*, JHUFF_TBL**>, 2> pairs{
        std::pair{&source.dc_huff_tbl_ptrs[slot], &target.dc_huff_tbl_ptrs[slot]},
        std::pair{&source.ac_huff_tbl_ptrs[slot], &target.ac_huff_tbl_ptrs[slot]}};
    for (const auto& [from, to] : pairs) {
      if (*from == nullptr)
        continue;
      *to = jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(&target));
      std::memcpy((*to)->bits, (*from)->bits, sizeof((*to)->bits));
      std::memcpy((*to)->huffval, (*from)->huffval, sizeof((*to)->huffval));
    }
  }
  for (int c = 0; c < source.num_components; ++c) {
    target.comp_info[c].dc_tbl_no = source.comp_info[c].dc_tbl_no;
    target.comp_info[c].ac_tbl_no = source.comp_info[c].ac_tbl_no;
  }
}

// A photo's scans as its scan headers state them, in the encoder's terms, and the Huffman table
// (or arithmetic conditioning) each component's DC and AC values are coded with, -1 where no scan
// says. libjpeg-turbo's encoder gives a component one DC and one AC table for all its scans.
struct TScanScript {
  std::vector<jpeg_scan_info> Scans;
  std::array<int, MAX_COMPONENTS> DcTable{}, AcTable{};
};

// The scan script of the photo `data`, whose header `info` has read; nothing when a scan header is
// not one an encoder could write (the encoder judges the rest, and refuses what it cannot write).
std::optional<TScanScript> ScanScriptOf(const jpeg_decompress_struct& info, const std::uint8_t* data,
                                        std::size_t size) {
  TScanScript script;
  script.DcTable.fill(-1);
  script.AcTable.fill(-1);
  bool sound = true;
  const auto end = WalkSegments(data, size, [&](const TSegment& segment) {
    if (segment.Code != 0xDA)
      return true;
    const std::uint8_t* contents = segment.Contents(data);
    const int count = segment.Length >= 1 ? contents[0] : 0;
    if (count < 1 || count > MAX_COMPS_IN_SCAN || segment.Length != 1 + 2 * static_cast<std::size_t>(count) + 3) {
      sound = false;
      return false;
    }
    jpeg_scan_info scan{};
    scan.comps_in_scan = count;
    const std::uint8_t* after = contents + 1 + 2 * count;
    scan.Ss = after[0];
    scan.Se = after[1];
    scan.Ah = after[2] >> 4;
    scan.Al = after[2] & 15;
    for (int i = 0; i < count; ++i) {
      const std::uint8_t id = contents[1 + 2 * i], tables = contents[2 + 2 * i];
      int index = -1;
      for (int c = 0; c < info.num_components && c < MAX_COMPONENTS; ++c)
        if (info.comp_info[c].component_id == id)
          index = c;
      if (index < 0) {
        sound = false;
        return false;
      }
      scan.component_index[i] = index;
      const auto slot = static_cast<std::size_t>(index);
      // A scan that codes DC values for the first time names their table, one that codes AC values
      // theirs; a refinement of DC values and the other half of each selector are not read.
      if (scan.Ss == 0 && scan.Ah == 0 && script.DcTable[slot] < 0)
        script.DcTable[slot] = tables >> 4;
      if (scan.Se > 0 && script.AcTable[slot] < 0)
        script.AcTable[slot] = tables & 15;
    }
    script.Scans.push_back(scan);
    return true;
  });
  if (!sound || !end || script.Scans.empty())
    return std::nullopt;
  return script;
}

bool IsTableSegment(std::uint8_t code) { return code == 0xDB || code == 0xC4; }

// The tables of a DQT or DHT segment, each as where it starts in the contents and its size; its
// first byte names it (precision or class, and slot). Nothing when the segment is not made of
// whole tables.
std::optional<std::vector<std::pair<std::size_t, std::size_t>>> TablesOf(const std::uint8_t* data,
                                                                         const TSegment& segment) {
  const std::uint8_t* contents = segment.Contents(data);
  std::vector<std::pair<std::size_t, std::size_t>> tables;
  for (std::size_t at = 0; at < segment.Length;) {
    std::size_t length = 0;
    if (segment.Code == 0xDB) {
      length = 1 + (contents[at] >> 4 == 0 ? 64 : 128);
    } else {
      if (segment.Length - at < 17)
        return std::nullopt;
      length = 17;
      for (std::size_t i = 1; i <= 16; ++i)
        length += contents[at + i];
    }
    if (length > segment.Length - at)
      return std::nullopt;
    tables.emplace_back(at, length);
    at += length;
  }
  if (tables.empty())
    return std::nullopt;
  return tables;
}

// Every Huffman table a file defines, as the number of scans before it and its bytes (class and
// slot first), sorted: what an encoder chose, whatever segments it put the tables in. Nothing
// when the file's structure or a table cannot be read.
std::optional<std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>>> HuffmanTablesOf(const std::uint8_t* data,
                                                                                              std::size_t size) {
  std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> found;
  std::size_t scans = 0;
  bool sound = true;
  const auto end = WalkSegments(data, size, [&](const TSegment& segment) {
    scans += segment.Code == 0xDA ? 1 : 0;
    if (segment.Code != 0xC4)
      return true;
    const auto tables = TablesOf(data, segment);
    if (!tables) {
      sound = false;
      return false;
    }
    for (const auto& [at, length] : *tables)
      found.emplace_back(scans,
                         std::vector<std::uint8_t>(segment.Contents(data) + at, segment.Contents(data) + at + length));
    return true;
  });
  if (!sound || !end)
    return std::nullopt;
  std::sort(found.begin(), found.end());
  return found;
}

// A file cut at its scans: the segments before each scan (and after the last one), the scans with
// their data, and where its end-of-image marker starts.
struct TFileParts {
  std::vector<std::vector<TSegment>> Gaps{1};
  std::vector<TSegment> Scans;
  std::size_t Tail = 0;
};

std::optional<TFileParts> PartsOf(const std::uint8_t* data, std::size_t size) {
  TFileParts parts;
  const auto tail = WalkSegments(data, size, [&](const TSegment& segment) {
    if (segment.Code == 0xDA) {
      parts.Scans.push_back(segment);
      parts.Gaps.emplace_back();
    } else {
      parts.Gaps.back().push_back(segment);
    }
    return true;
  });
  if (!tail)
    return std::nullopt;
  parts.Tail = *tail;
  return parts;
}

// The carrier's segments in the photo's layout: libjpeg-turbo writes each table in a segment of
// its own and the Huffman tables after the frame header, where a camera puts both quantisation
// tables into one DQT segment and all Huffman tables into one DHT before the frame. Between the
// same two scans, the carrier's segments are put in the photo's order, and its tables grouped into
// segments as the photo's were; a table is still defined before the scan that needs it, and the
// scans with their data are not touched. Nothing when the two do not pair up segment for segment
// and table for table; then the carrier stays as written.
std::optional<std::vector<std::uint8_t>> InPhotoLayout(const std::vector<std::uint8_t>& carrier,
                                                       const std::vector<std::uint8_t>& photo) {
  const auto ours = PartsOf(carrier.data(), carrier.size()), theirs = PartsOf(photo.data(), photo.size());
  if (!ours || !theirs || ours->Gaps.size() != theirs->Gaps.size())
    return std::nullopt;
  std::vector<std::uint8_t> out(carrier.begin(), carrier.begin() + 2);
  const auto put = [&out](const std::uint8_t* from, std::size_t count) { out.insert(out.end(), from, from + count); };
  for (std::size_t gap = 0; gap < ours->Gaps.size(); ++gap) {
    // The carrier's tables in this gap by marker and first byte, and its other segments in order.
    std::map<std::pair<std::uint8_t, std::uint8_t>, std::pair<const std::uint8_t*, std::size_t>> tables;
    std::vector<const TSegment*> others;
    for (const TSegment& segment : ours->Gaps[gap]) {
      if (!IsTableSegment(segment.Code)) {
        others.push_back(&segment);
        continue;
      }
      const auto parts = TablesOf(carrier.data(), segment);
      if (!parts)
        return std::nullopt;
      for (const auto& [at, length] : *parts) {
        const std::uint8_t* table = segment.Contents(carrier.data()) + at;
        if (!tables.emplace(std::pair{segment.Code, table[0]}, std::pair{table, length}).second)
          return std::nullopt;
      }
    }
    for (const TSegment& segment : theirs->Gaps[gap]) {
      if (!IsTableSegment(segment.Code)) {
        const auto same = std::find_if(others.begin(), others.end(),
                                       [&segment](const TSegment* other) { return other->Code == segment.Code; });
        if (same == others.end())
          return std::nullopt;
        put(carrier.data() + (*same)->At, (*same)->HeaderEnd() - (*same)->At);
        others.erase(same);
        continue;
      }
      const auto parts = TablesOf(photo.data(), segment);
      if (!parts)
        return std::nullopt;
      std::vector<std::uint8_t> contents;
      for (const auto& [at, length] : *parts) {
        const auto table = tables.find({segment.Code, segment.Contents(photo.data())[at]});
        if (table == tables.end())
          return std::nullopt;
        contents.insert(contents.end(), table->second.first, table->second.first + table->second.second);
        tables.erase(table);
      }
      if (contents.size() + 2 > 0xFFFF)
        return std::nullopt;
      const std::uint8_t head[] = {0xFF, segment.Code, static_cast<std::uint8_t>((contents.size() + 2) >> 8),
                                   static_cast<std::uint8_t>(contents.size() + 2)};
      put(head, sizeof head);
      put(contents.data(), contents.size());
    }
    if (!tables.empty() || !others.empty())
      return std::nullopt;
    if (gap < ours->Scans.size())
      put(carrier.data() + ours->Scans[gap].At, ours->Scans[gap].End - ours->Scans[gap].At);
  }
  put(carrier.data() + ours->Tail, carrier.size() - ours->Tail);
  return out;
}

// Writes the coefficients in `arrays` with the source's parameters and markers.
// With `script` the photo's own scans; without, libjpeg-turbo's (one interleaved scan, or its own
// progression for a progressive photo).
bool Encode(TDecoder& d, TEncoder& e, jvirt_barray_ptr* arrays, bool sourceTables, const TScanScript* script) {
  if (setjmp(d.Jump) != 0)
    return false;
  jpeg_create_compress(&e.Info);
  e.Created = true;
  jpeg_mem_dest(&e.Info, &e.Buffer, &e.Size);
  jpeg_copy_critical_parameters(&d.Info, &e.Info);
  // The header segments libjpeg-turbo writes itself, as the source had them.
  e.Info.write_JFIF_header = d.Info.saw_JFIF_marker;
  e.Info.write_Adobe_marker = d.Info.saw_Adobe_marker;
  e.Info.restart_interval = d.Info.restart_interval;
  e.Info.arith_code = d.Info.arith_code;
  if (sourceTables)
    UseSourceTables(d.Info, e.Info);
  else if (!d.Info.arith_code)
    e.Info.optimize_coding = TRUE; // Huffman tables made for this photo, as a careful writer makes them
  if (script != nullptr) {
    e.Info.scan_info = script->Scans.data();
    e.Info.num_scans = static_cast<int>(script->Scans.size());
    for (int c = 0; c < e.Info.num_components && c < MAX_COMPONENTS; ++c) {
      const std::size_t index = static_cast<std::size_t>(c);
      if (script->DcTable[index] >= 0)
        e.Info.comp_info[c].dc_tbl_no = script->DcTable[index];
      if (script->AcTable[index] >= 0)
        e.Info.comp_info[c].ac_tbl_no = script->AcTable[index];
    }
  } else if (d.Info.progressive_mode) {
    jpeg_simple_progression(&e.Info);
  }
  jpeg_write_coefficients(&e.Info, arrays);
  for (jpeg_saved_marker_ptr marker = d.Info.marker_list; marker != nullptr; marker = marker->next) {
    if (e.Info.write_JFIF_header && StartsWith(marker, JPEG_APP0, std::string_view("JFIF\0", 5)))
      continue;
    if (e.Info.write_Adobe_marker && StartsWith(marker, JPEG_APP0 + 14, "Adobe"))
      continue;
    jpeg_write_marker(&e.Info, marker->marker, marker->data, marker->data_length);
  }
  jpeg_finish_compress(&e.Info);
  jpeg_finish_decompress(&d.Info);
  return true;
}

} // namespace

namespace {

// Hands each row of blocks of component c to `take`, as the decoder holds them.
bool VisitBlocks(TDecoder& d, jvirt_barray_ptr array, int c, const TBlockRowSink& take) {
  if (setjmp(d.Jump) != 0)
    return false;
  const jpeg_component_info& component = d.Info.comp_info[c];
  const std::size_t rowValues = std::size_t{component.width_in_blocks} * DCTSIZE2;
  for (JDIMENSION row = 0; row < component.height_in_blocks; ++row) {
    JBLOCKARRAY blocks =
        (*d.Info.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&d.Info), array, row, 1, FALSE);
    take(static_cast<std::size_t>(c), blocks[0][0], rowValues);
  }
  return true;
}

// Reads a photo's coefficients, with every check and refusal of TJpegCoefficients::LoadFromMemory,
// and hands them to `take` a row of blocks at a time: each component's rows in turn, top first.
// The decoder keeps the photo's header for the caller.
void ReadBlockRows(TDecoder& d, const std::uint8_t* data, std::size_t size, const TJpegLimits& limits,
                   const TBlockRowSink& take) {
  if (!IsJpegSignature(data, size))
    RaiseInvalid();
  const std::uint64_t maxMemory = std::min<std::uint64_t>(limits.MaxDecoderMemory, kMaxPixelBytes);
  Prepare(d, limits);
  if (!ReadHeader(d, data, size, true))
    RaiseFailure(d, maxMemory);
  CheckCoefficientMemory(d, maxMemory);
  CheckScanWork(d, data, size, limits.MaxScanCoverage);
  jvirt_barray_ptr* arrays = nullptr;
  if (!ReadBlocks(d, &arrays))
    RaiseFailure(d, maxMemory);
  // What an encoder of 8-bit photos can write: damaged data may decode to more, and such a photo
  // could not be written back.
  const TBlockRowSink checked = [&take](std::size_t c, const std::int16_t* values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
      if (values[i] < (i % DCTSIZE2 == 0 ? kLeastDc : kLeastAc) || values[i] > kMostCoefficient)
        RaiseInvalid();
    take(c, values, count);
  };
  for (int c = 0; c < d.Info.num_components; ++c)
    if (!VisitBlocks(d, arrays[c], c, checked))
      RaiseFailure(d, maxMemory);
}

// The refusals of reading a photo's coefficients, as the keyed mode's: the photo stays a picture.
template <class Read> void ReadForKeyedMode(const Read& read) {
  try {
    read();
  } catch (const EInvalidGraphic&) {
    throw ECapacityError(texts::FormatText(texts::kJpegNotKeyed, {texts::kJpegCoefficientsBeyondRange}),
                         TErrorKind::KeyedUnsupported);
  } catch (const ECapacityError& refusal) {
    throw ECapacityError(texts::FormatText(texts::kJpegNotKeyed, {refusal.what()}), TErrorKind::KeyedUnsupported);
  }
}

} // namespace

void TJpegCoefficients::LoadFromMemory(const std::uint8_t* data, std::size_t size, const TJpegLimits& limits) {
  TDecoder d;
  std::vector<TCoefficientPlane> components;
  std::size_t filled = 0;
  ReadBlockRows(d, data, size, limits, [&](std::size_t c, const std::int16_t* values, std::size_t count) {
    if (components.empty())
      components.resize(static_cast<std::size_t>(d.Info.num_components));
    TCoefficientPlane& component = components[c];
    if (component.Coefficients.empty()) {
      const jpeg_component_info& info = d.Info.comp_info[c];
      component.WidthInBlocks = static_cast<int>(info.width_in_blocks);
      component.HeightInBlocks = static_cast<int>(info.height_in_blocks);
      component.Coefficients.resize(std::size_t{info.width_in_blocks} * info.height_in_blocks * DCTSIZE2);
      filled = 0;
    }
    std::memcpy(component.Coefficients.data() + filled, values, count * sizeof(std::int16_t));
    filled += count;
  });
  FFile.assign(data, data + size);
  FSequentialHuffman = !d.Info.progressive_mode && !d.Info.arith_code;
  FLimits = limits;
  FWidth = d.Info.image_width;
  FHeight = d.Info.image_height;
  FComponents = std::move(components);
}

void ReadKeyedBlockRows(const std::uint8_t* data, std::size_t size, const TBlockRowSink& take,
                        const TJpegLimits& limits) {
  ReadForKeyedMode([&] {
    TDecoder d;
    ReadBlockRows(d, data, size, limits, take);
  });
}

std::unique_ptr<TJpegCoefficients> ReadKeyedPhoto(const std::uint8_t* data, std::size_t size,
                                                  const TJpegLimits& limits) {
  auto photo = std::make_unique<TJpegCoefficients>();
  ReadForKeyedMode([&] { photo->LoadFromMemory(data, size, limits); });
  return photo;
}

std::vector<std::uint8_t> TJpegCoefficients::Save() const {
  // The carrier is written as the photo's own program wrote the photo: with its scans, its
  // segments in their places, and Huffman tables of its kind. Tables that were made for the photo
  // (its writer optimised them: libjpeg-turbo's tables for its coefficients are the same) are made
  // for the carrier too, or the carrier alone would be a file whose tables are not the best for
  // it. Other tables (the standard ones most writers use, a camera's own) are kept where they
  // code every changed coefficient. Each try is read back: the encoder also codes blocks that no
  // reader sees (those that fill the last row and column of MCUs), with values of its own that a
  // table made for the source may lack a code for, and it would write them without one; a script
  // whose scans do not bring back every bit of every coefficient would lose changes.
  const auto photoTables = HuffmanTablesOf(FFile.data(), FFile.size());
  // The source's tables as the decoder holds them serve every scan only when no table was
  // defined again with other contents.
  bool definedOnce = photoTables.has_value();
  std::map<std::uint8_t, const std::vector<std::uint8_t>*> byName;
  for (std::size_t i = 0; definedOnce && i < photoTables->size(); ++i) {
    const std::vector<std::uint8_t>& table = (*photoTables)[i].second;
    definedOnce = *byName.emplace(table[0], &table).first->second == table;
  }
  std::vector<std::uint8_t> bytes;
  bool madeForPhoto = false;
  if (FSequentialHuffman && photoTables && Write({TTables::Made, false, true}, bytes))
    madeForPhoto = HuffmanTablesOf(bytes.data(), bytes.size()) == photoTables;
  const auto kept = [this](std::vector<std::uint8_t>& written) {
    if (auto relaid = InPhotoLayout(written, FFile); relaid && ReadsBackAsThese(*relaid)) {
      written = std::move(*relaid);
      return true;
    }
    return ReadsBackAsThese(written);
  };
  if (!madeForPhoto && Write({TTables::Source, true, true, definedOnce}, bytes) && kept(bytes))
    return bytes;
  if (Write({TTables::Made, true, true}, bytes) && kept(bytes))
    return bytes;
  // Where the encoder refuses the photo's scans or they do not bring every coefficient back:
  // libjpeg-turbo's own scans, as before.
  if (Write({TTables::Source, true, false, definedOnce}, bytes) && ReadsBackAsThese(bytes))
    return bytes;
  Write({TTables::Made, true, false}, bytes);
  return bytes;
}

bool TJpegCoefficients::ReadsBackAsThese(const std::vector<std::uint8_t>& bytes) const {
  TJpegCoefficients again;
  try {
    again.LoadFromMemory(bytes.data(), bytes.size(), FLimits);
  } catch (const EInvalidGraphic&) {
    return false;
  }
  if (again.FComponents.size() != FComponents.size())
    return false;
  for (std::size_t c = 0; c < FComponents.size(); ++c)
    if (again.FComponents[c].Coefficients != FComponents[c].Coefficients)
      return false;
  return true;
}

bool TJpegCoefficients::Write(const TWriting& how, std::vector<std::uint8_t>& bytes) const {
  // The source is read again for what the encoder copies from it (tables, sampling, markers);
  // its coefficients are then replaced by these.
  const std::uint64_t maxMemory = std::min<std::uint64_t>(FLimits.MaxDecoderMemory, kMaxPixelBytes);
  TDecoder d;
  Prepare(d, FLimits);
  jvirt_barray_ptr* arrays = nullptr;
  if (!ReadHeader(d, FFile.data(), FFile.size(), true) || !ReadBlocks(d, &arrays))
    RaiseFailure(d, maxMemory);
  if (static_cast<std::size_t>(d.Info.num_components) != FComponents.size())
    throw std::logic_error("TJpegCoefficients: components changed");
  for (int c = 0; c < d.Info.num_components; ++c) {
    const TCoefficientPlane& component = FComponents[static_cast<std::size_t>(c)];
    if (component.Coefficients.size() !=
        std::size_t{d.Info.comp_info[c].width_in_blocks} * d.Info.comp_info[c].height_in_blocks * DCTSIZE2)
      throw std::logic_error("TJpegCoefficients: blocks changed");
    if (how.Changed && !PutBlocks(d, arrays[c], c, component.Coefficients.data()))
      RaiseFailure(d, maxMemory);
  }
  const bool sourceTables = how.Tables == TTables::Source;
  if (sourceTables && !SourceTablesFit(d.Info, FComponents, how.DefinedOnce))
    return false;
  std::optional<TScanScript> script;
  if (how.PhotoScans && !(script = ScanScriptOf(d.Info, FFile.data(), FFile.size())))
    return false;
  TEncoder e;
  e.Info.err = jpeg_std_error(&e.Errors);
  e.Errors.error_exit = ErrorExit;
  e.Errors.emit_message = IgnoreMessage;
  e.Errors.output_message = OutputMessage;
  e.Info.client_data = &d.Jump;
  if (!Encode(d, e, arrays, sourceTables, script ? &*script : nullptr)) {
    if (e.Errors.msg_code == JERR_OUT_OF_MEMORY || d.Errors.msg_code == JERR_OUT_OF_MEMORY)
      throw EOutOfMemory();
    if (sourceTables || script)
      return false;
    RaiseFailure(d, maxMemory);
  }
  bytes.assign(e.Buffer, e.Buffer + e.Size);
  return true;
}

} // namespace quarvel
