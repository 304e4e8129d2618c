#include "Png.h"

#include "Errors.h"
#include "Texts.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <limits>
#include <memory>

namespace quarvel {

namespace {

constexpr std::array<std::uint8_t, 8> kSignature{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Every ancillary chunk that libpng knows: read and written as they are, as if unknown, so that
// their bytes come back exactly (libpng would otherwise decode and encode them anew, or drop
// what it does not like).
constexpr png_byte kKnownAncillary[] = "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0"
                                       "sBIT\0sCAL\0sPLT\0sRGB\0sTER\0tEXt\0tIME\0tRNS\0zTXt\0";
constexpr int kKnownAncillaryCount = 19;

// The largest picture in memory, as for BMP files: 4 GiB of rows.
constexpr std::uint64_t kMaxPixelBytes = std::numeric_limits<std::uint32_t>::max();
// A single ancillary chunk (a colour profile, Exif data) may be this large.
constexpr png_alloc_size_t kMaxChunkBytes = png_alloc_size_t{64} << 20;

struct TMemoryReader {
  const std::uint8_t* Data;
  std::size_t Size;
  std::size_t At = 0;
};

void ReadFromMemory(png_structp png, png_bytep out, png_size_t count) {
  auto* reader = static_cast<TMemoryReader*>(png_get_io_ptr(png));
  if (count > reader->Size - reader->At)
    png_error(png, "truncated");
  std::memcpy(out, reader->Data + reader->At, count);
  reader->At += count;
}

void WriteToMemory(png_structp png, png_bytep data, png_size_t count) {
  auto* out = static_cast<TBytes*>(png_get_io_ptr(png));
  // Growing a vector may throw: no exception may cross libpng's frames, and the jump must not
  // leave from inside a handler.
  bool grown = true;
  try {
    out->insert(out->end(), data, data + count);
  } catch (...) {
    grown = false;
  }
  if (!grown)
    png_error(png, "out of memory");
}

void FlushNothing(png_structp) {}

// libpng's errors end in a jump back to where setjmp was called; neither they nor warnings are
// printed: the caller says what went wrong.
void Fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void Warn(png_structp, png_const_charp) {}

// What a read found, gathered in a place that survives the jump of an error.
struct TReadResult {
  std::string Refusal;
  bool Failed = false;
  png_uint_32 Width = 0, Height = 0;
  int Channels = 0;
  bool Interlaced = false;
  TBytes Rows;
  std::vector<png_bytep> RowStarts; // kept here: a local changed after setjmp is lost by the jump
  std::vector<TPngChunk> Chunks;
  std::vector<std::uint8_t> Palette;
};

void TakeChunks(png_structp png, png_infop info, std::vector<TPngChunk>& chunks) {
  png_unknown_chunkp list = nullptr;
  const int count = png_get_unknown_chunks(png, info, &list);
  for (int i = 0; i < count; ++i) {
    TPngChunk chunk;
    std::memcpy(chunk.Name.data(), list[i].name, 4);
    chunk.Data.assign(list[i].data, list[i].data + list[i].size);
    chunk.Place = (list[i].location & PNG_AFTER_IDAT) != 0  ? TPngPlace::AfterPixels
                  : (list[i].location & PNG_HAVE_PLTE) != 0 ? TPngPlace::BeforePixels
                                                            : TPngPlace::BeforePalette;
    chunks.push_back(std::move(chunk));
  }
}

// The read itself; a function of its own so that nothing with a destructor lives in the frame
// that setjmp returns to.
void ReadPng(const std::uint8_t* data, std::size_t size, TReadResult& result) {
  TMemoryReader reader{data, size};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, Fail, Warn);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  png_infop end = png ? png_create_info_struct(png) : nullptr;
  if (png == nullptr || info == nullptr || end == nullptr) {
    png_destroy_read_struct(&png, &info, &end);
    result.Failed = true;
    return;
  }
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_read_struct(&png, &info, &end);
    result.Failed = true;
    return;
  }
  png_set_read_fn(png, &reader, ReadFromMemory);
  png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
  png_set_chunk_malloc_max(png, kMaxChunkBytes);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, kKnownAncillary, kKnownAncillaryCount);
  png_read_info(png, info);

  const int colour = png_get_color_type(png, info);
  result.Refusal = PngCarrierRefusal({0, 0, png_get_bit_depth(png, info), colour});
  result.Width = png_get_image_width(png, info);
  result.Height = png_get_image_height(png, info);
  result.Channels = colour == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : 3;
  const std::uint64_t bytes = std::uint64_t{result.Width} * result.Height * static_cast<unsigned>(result.Channels);
  if (!result.Refusal.empty() || bytes > kMaxPixelBytes || result.Width > 0x7FFFFFFF || result.Height > 0x7FFFFFFF) {
    result.Failed = result.Refusal.empty();
    png_destroy_read_struct(&png, &info, &end);
    return;
  }
  result.Interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  png_colorp palette = nullptr;
  int colours = 0;
  if (png_get_PLTE(png, info, &palette, &colours) != 0)
    for (int i = 0; i < colours; ++i)
      result.Palette.insert(result.Palette.end(), {palette[i].red, palette[i].green, palette[i].blue});
  png_set_interlace_handling(png);
  png_read_update_info(png, info);

  const std::size_t stride = std::size_t{result.Width} * static_cast<std::size_t>(result.Channels);
  bool reserved = true;
  try {
    result.Rows.resize(stride * result.Height);
    result.RowStarts.resize(result.Height);
  } catch (...) {
    reserved = false;
  }
  if (!reserved)
    png_error(png, "out of memory");
  for (png_uint_32 y = 0; y < result.Height; ++y)
    result.RowStarts[y] = result.Rows.data() + y * stride;
  png_read_image(png, result.RowStarts.data());
  png_read_end(png, end);
  try {
    TakeChunks(png, info, result.Chunks);
    TakeChunks(png, end, result.Chunks);
  } catch (...) {
    result.Failed = true;
  }
  png_destroy_read_struct(&png, &info, &end);
}

int Location(TPngPlace place) {
  switch (place) {
  case TPngPlace::BeforePalette: return PNG_HAVE_IHDR;
  case TPngPlace::BeforePixels: return PNG_HAVE_PLTE;
  case TPngPlace::AfterPixels: return PNG_AFTER_IDAT;
  }
  return PNG_HAVE_PLTE;
}

bool WritePng(const TBitmap& pixels, const std::vector<TPngChunk>& chunks, std::vector<png_unknown_chunk>& unknown,
              std::vector<png_color>& colours, TBytes& out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, Fail, Warn);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (png == nullptr || info == nullptr) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  const TBitmapLayout& layout = pixels.Layout();
  png_set_write_fn(png, &out, WriteToMemory, FlushNothing);
  png_set_IHDR(png, info, static_cast<png_uint_32>(layout.Width), static_cast<png_uint_32>(layout.Height), 8,
               layout.BytesPerPixel == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!colours.empty())
    png_set_PLTE(png, info, colours.data(), static_cast<int>(colours.size()));
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, kKnownAncillary, kKnownAncillaryCount);
  if (!unknown.empty()) {
    png_set_unknown_chunks(png, info, unknown.data(), static_cast<int>(unknown.size()));
    for (std::size_t i = 0; i < unknown.size(); ++i)
      png_set_unknown_chunk_location(png, info, static_cast<int>(i), Location(chunks[i].Place));
  }
  png_write_info(png, info);
  const std::uint8_t* data = pixels.FileData();
  for (int y = 0; y < layout.Height; ++y)
    png_write_row(png, data + static_cast<std::size_t>(y) * layout.Stride);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

} // namespace

bool IsPngSignature(const std::uint8_t* data, std::size_t size) {
  return size >= kSignature.size() && std::memcmp(data, kSignature.data(), kSignature.size()) == 0;
}

bool IsPngFile(const std::string& fileName) {
  try {
    TFileStream in(fileName, TFileMode::fmOpenRead);
    std::array<std::uint8_t, 8> head{};
    return IsPngSignature(head.data(), in.Read(head.data(), head.size()));
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<TPngHeader> ReadPngHeader(const std::uint8_t* data, std::size_t size) {
  // The signature, IHDR's length and name, then width, height, bit depth and colour type.
  constexpr std::size_t kHeaderEnd = 8 + 8 + 10;
  if (size < kHeaderEnd || !IsPngSignature(data, size) || std::memcmp(data + 12, "IHDR", 4) != 0)
    return std::nullopt;
  TPngHeader header;
  header.Width = png_get_uint_32(data + 16);
  header.Height = png_get_uint_32(data + 20);
  header.BitDepth = data[24];
  header.ColourType = data[25];
  return header;
}

std::string PngCarrierRefusal(const TPngHeader& header) {
  std::string_view why;
  if (header.ColourType == PNG_COLOR_TYPE_PALETTE)
    why = texts::kPngPalette;
  else if (header.ColourType == PNG_COLOR_TYPE_GRAY || header.ColourType == PNG_COLOR_TYPE_GRAY_ALPHA)
    why = texts::kPngGrey;
  else if (header.BitDepth == 16)
    why = texts::kPngSixteenBits;
  else if (header.BitDepth != 8)
    why = texts::kPngFewBits;
  return why.empty() ? std::string() : texts::FormatText(texts::kPngNotACarrier, {std::string(why)});
}

void TPngPicture::LoadFromFile(const std::string& fileName) {
  const TBytes file = ReadWholeFile(fileName);
  LoadFromMemory(file.data(), file.size());
}

void TPngPicture::LoadFromMemory(const std::uint8_t* data, std::size_t size) {
  if (!IsPngSignature(data, size))
    throw EInvalidGraphic(std::string(texts::kInvalidPng));
  TReadResult result;
  ReadPng(data, size, result);
  if (!result.Refusal.empty())
    throw ECapacityError(result.Refusal);
  if (result.Failed)
    throw EInvalidGraphic(std::string(texts::kInvalidPng));

  TBitmapLayout layout;
  layout.Width = static_cast<int>(result.Width);
  layout.Height = static_cast<int>(result.Height);
  layout.TopDown = true;
  layout.BytesPerPixel = result.Channels;
  layout.PixelOffset = 0;
  layout.Stride = static_cast<std::size_t>(result.Width) * static_cast<std::size_t>(result.Channels);
  // Red, green and blue are the first three bytes of a pixel.
  layout.Shift = {0, 8, 16};
  layout.FileSize = result.Rows.size();
  FPixels = TBitmap::FromRows(layout, std::move(result.Rows));
  FChunks = std::move(result.Chunks);
  FPalette = std::move(result.Palette);
  FInterlaced = result.Interlaced;
}

void TPngPicture::SaveToFile(const std::string& fileName, const TBitmap& pixels) const {
  TFileStream out(fileName, TFileMode::fmCreate);
  SaveToStream(out, pixels);
  out.Commit();
}

void TPngPicture::SaveToStream(TFileStream& stream, const TBitmap& pixels) const {
  // Only rows as the reader gives them: top row first, red first, no padding.
  const TBitmapLayout& layout = pixels.Layout();
  if (pixels.Empty() || layout.PixelOffset != 0 || !layout.TopDown ||
      layout.Shift != decltype(layout.Shift){0, 8, 16} || (layout.BytesPerPixel != 3 && layout.BytesPerPixel != 4) ||
      layout.Stride != static_cast<std::size_t>(layout.Width) * static_cast<std::size_t>(layout.BytesPerPixel))
    throw EInvalidGraphic(std::string(texts::kInvalidPng));
  // libpng keeps pointers to these while it writes.
  std::vector<TPngChunk> chunks = FChunks;
  std::vector<png_unknown_chunk> unknown(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    std::memcpy(unknown[i].name, chunks[i].Name.data(), 5);
    unknown[i].data = chunks[i].Data.data();
    unknown[i].size = chunks[i].Data.size();
    unknown[i].location = static_cast<png_byte>(Location(chunks[i].Place));
  }
  std::vector<png_color> colours;
  for (std::size_t i = 0; i + 2 < FPalette.size(); i += 3)
    colours.push_back({FPalette[i], FPalette[i + 1], FPalette[i + 2]});
  TBytes out;
  out.reserve(pixels.FileSize() + pixels.FileSize() / 64 + (std::size_t{1} << 16));
  if (!WritePng(pixels, chunks, unknown, colours, out))
    throw EOutOfMemory();
  stream.WriteBuffer(out.data(), out.size());
}

} // namespace quarvel
