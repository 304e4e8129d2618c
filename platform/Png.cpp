#include "Png.h"

#include "Errors.h"
#include "Texts.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <optional>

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

// Bytes go to and from libpng through buffers of this size: libpng asks for a few bytes at a
// time (a chunk's length, its name), which would otherwise cost a system call each.
constexpr std::int64_t kInputBuffer = std::int64_t{256} << 10;
constexpr std::size_t kOutputBuffer = std::size_t{1} << 20;

// libpng's errors end in a jump back to where setjmp was called; neither they nor warnings are
// printed: the caller says what went wrong.
void Fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void Warn(png_structp, png_const_charp) {}

// Runs one step of libpng's work where an error of libpng jumps back to; false when it did. No
// object with a destructor lives in this frame, and the step is a plain function: the jump
// skips no destructor. After a failed step the libpng struct may only be destroyed.
using TStep = void (*)(png_structp png, png_infop info, void* arg);
bool RunStep(png_structp png, png_infop info, TStep step, void* arg) {
  if (setjmp(png_jmpbuf(png)) != 0)
    return false;
  step(png, info, arg);
  return true;
}

int Location(TPngPlace place) {
  switch (place) {
  case TPngPlace::BeforePalette: return PNG_HAVE_IHDR;
  case TPngPlace::BeforePixels: return PNG_HAVE_PLTE;
  case TPngPlace::AfterPixels: return PNG_AFTER_IDAT;
  }
  return PNG_HAVE_PLTE;
}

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

// Hands libpng the chunks of one place, to be written where they stood. libpng copies them.
void AddChunks(png_structp png, png_infop info, const std::vector<TPngChunk>& chunks, bool afterPixels) {
  std::vector<png_unknown_chunk> list;
  for (const TPngChunk& chunk : chunks) {
    if ((chunk.Place == TPngPlace::AfterPixels) != afterPixels)
      continue;
    png_unknown_chunk entry{};
    std::memcpy(entry.name, chunk.Name.data(), 5);
    entry.data = const_cast<png_bytep>(chunk.Data.data());
    entry.size = chunk.Data.size();
    entry.location = static_cast<png_byte>(Location(chunk.Place));
    list.push_back(entry);
  }
  if (list.empty())
    return;
  png_unknown_chunkp known = nullptr;
  const int before = png_get_unknown_chunks(png, info, &known);
  png_set_unknown_chunks(png, info, list.data(), static_cast<int>(list.size()));
  // Set again by index: libpng may have judged the locations by its own progress instead.
  for (std::size_t i = 0; i < list.size(); ++i)
    png_set_unknown_chunk_location(png, info, before + static_cast<int>(i), list[i].location);
}

[[noreturn]] void RaiseInvalid() { throw EInvalidGraphic(std::string(texts::kInvalidPng)); }

} // namespace

// ---------------------------------------------------------------------------------------------
// Reading

struct TPngReader::TState {
  std::optional<TFileStream> File;
  const std::uint8_t* Memory = nullptr;
  std::size_t MemorySize = 0;
  std::uint64_t InputAt = 0; // the next byte of the file or the memory to give libpng
  TBytes Buffer;
  std::size_t BufferAt = 0, BufferEnd = 0;
  std::exception_ptr InputError; // an error of the file, kept across libpng's jump

  png_structp Png = nullptr;
  png_infop Info = nullptr;
  png_infop End = nullptr;
  bool Failed = false;
  bool Opened = false;
  bool Ended = false;

  TBitmapLayout Layout;
  bool Interlaced = false;
  std::uint64_t Next = 0; // the row libpng gives next
  TBytes Row;             // row Next - 1 while RowKept
  bool RowKept = false;
  TBytes Whole; // the rows of an interlaced picture, once decoded
  std::vector<TPngChunk> Chunks;
  std::vector<std::uint8_t> Palette;
  std::string Refusal;

  ~TState() { Close(); }
  void Close() { png_destroy_read_struct(&Png, &Info, &End); }

  // Gives libpng `count` bytes of the input; false at its end or on an error of the file.
  bool Fill(std::uint8_t* out, std::size_t count) noexcept {
    if (!File) {
      if (count > MemorySize - InputAt)
        return false;
      std::memcpy(out, Memory + InputAt, count);
      InputAt += count;
      return true;
    }
    while (count > 0) {
      if (BufferAt == BufferEnd) {
        try {
          BufferEnd = File->ReadAt(InputAt, Buffer.data(), Buffer.size());
        } catch (...) {
          InputError = std::current_exception();
          return false;
        }
        InputAt += BufferEnd;
        BufferAt = 0;
        if (BufferEnd == 0)
          return false;
      }
      const std::size_t n = std::min(count, BufferEnd - BufferAt);
      std::memcpy(out, Buffer.data() + BufferAt, n);
      BufferAt += n;
      out += n;
      count -= n;
    }
    return true;
  }

  [[noreturn]] void Raise() {
    Failed = true;
    if (InputError)
      std::rethrow_exception(InputError);
    if (!Refusal.empty())
      throw ECapacityError(Refusal);
    RaiseInvalid();
  }

  // A step on the picture's info, or on `end`, the info of what follows the pixels.
  void Step(TStep step, void* arg = nullptr, png_infop end = nullptr) {
    if (Failed || !RunStep(Png, end != nullptr ? end : Info, step, arg))
      Raise();
  }

  // Starts reading from the beginning and reads up to the pixels. A picture read anew must be
  // the one it was.
  void Open() {
    Close();
    InputAt = 0;
    BufferAt = BufferEnd = 0;
    Next = 0;
    RowKept = false;
    Ended = false;
    Png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, Fail, Warn);
    Info = Png ? png_create_info_struct(Png) : nullptr;
    End = Png ? png_create_info_struct(Png) : nullptr;
    if (Png == nullptr || Info == nullptr || End == nullptr)
      throw EOutOfMemory();
    png_set_read_fn(Png, this, [](png_structp png, png_bytep out, png_size_t count) {
      if (!static_cast<TState*>(png_get_io_ptr(png))->Fill(out, count))
        png_error(png, "input");
    });
    Step([](png_structp png, png_infop info, void*) {
      png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
      png_set_chunk_malloc_max(png, kMaxChunkBytes);
      png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
      png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, kKnownAncillary, kKnownAncillaryCount);
      png_read_info(png, info);
    });
    const TPngHeader header{png_get_image_width(Png, Info), png_get_image_height(Png, Info),
                            png_get_bit_depth(Png, Info), png_get_color_type(Png, Info)};
    Refusal = PngCarrierRefusal(header);
    if (!Refusal.empty())
      Raise();
    const std::uint32_t width = header.Width, height = header.Height;
    const std::uint64_t bytes = PngPixelBytes(header);
    if (bytes > kMaxPixelBytes || width > 0x7FFFFFFF || height > 0x7FFFFFFF)
      Raise();
    TBitmapLayout layout;
    layout.BytesPerPixel = header.ColourType == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : 3;
    layout.Width = static_cast<int>(width);
    layout.Height = static_cast<int>(height);
    layout.TopDown = true;
    layout.PixelOffset = 0;
    layout.Stride = std::size_t{width} * static_cast<std::size_t>(layout.BytesPerPixel);
    // Red, green and blue are the first three bytes of a pixel.
    layout.Shift = {0, 8, 16};
    layout.FileSize = bytes;
    if (Opened && (layout.Width != Layout.Width || layout.Height != Layout.Height ||
                   layout.BytesPerPixel != Layout.BytesPerPixel))
      Raise();
    Layout = layout;
    Interlaced = png_get_interlace_type(Png, Info) != PNG_INTERLACE_NONE;
    Palette.clear();
    png_colorp colours = nullptr;
    int count = 0;
    if (png_get_PLTE(Png, Info, &colours, &count) != 0)
      for (int i = 0; i < count; ++i)
        Palette.insert(Palette.end(), {colours[i].red, colours[i].green, colours[i].blue});
    Chunks.clear();
    TakeChunks(Png, Info, Chunks);
    Step([](png_structp png, png_infop info, void*) {
      png_set_interlace_handling(png);
      png_read_update_info(png, info);
    });
    Row.resize(Layout.Stride);
    Opened = true;
  }

  void ReadRow(std::uint8_t* into) {
    Step([](png_structp png, png_infop, void* row) { png_read_row(png, static_cast<png_bytep>(row), nullptr); }, into);
    ++Next;
  }

  // All rows of an interlaced picture: its passes fill them in turn.
  void ReadWhole() {
    Whole.resize(Layout.FileSize);
    std::vector<png_bytep> starts(static_cast<std::size_t>(Layout.Height));
    for (std::size_t y = 0; y < starts.size(); ++y)
      starts[y] = Whole.data() + y * Layout.Stride;
    Step([](png_structp png, png_infop, void* rows) { png_read_image(png, static_cast<png_bytepp>(rows)); },
         starts.data());
    Next = static_cast<std::uint64_t>(Layout.Height);
  }
};

TPngReader::TPngReader(const std::string& fileName) : F(std::make_unique<TState>()) {
  F->File.emplace(fileName, TFileMode::fmOpenRead);
  F->Buffer.resize(static_cast<std::size_t>(std::clamp<std::int64_t>(F->File->Size(), 64, kInputBuffer)));
  F->Open();
}

TPngReader::TPngReader(const std::uint8_t* data, std::size_t size) : F(std::make_unique<TState>()) {
  F->Memory = data;
  F->MemorySize = size;
  F->Open();
}

TPngReader::~TPngReader() = default;

const TBitmapLayout& TPngReader::Layout() const { return F->Layout; }
const std::vector<TPngChunk>& TPngReader::Chunks() const { return F->Chunks; }
const std::vector<std::uint8_t>& TPngReader::Palette() const { return F->Palette; }
bool TPngReader::Interlaced() const { return F->Interlaced; }

bool TPngReader::IsSameFileAs(const std::string& path) const { return F->File && F->File->IsSameFileAs(path); }

void TPngReader::ReadBytes(std::uint64_t offset, void* buffer, std::size_t count) const {
  TState& s = *F;
  if (s.Failed)
    s.Raise();
  if (offset > s.Layout.FileSize || count > s.Layout.FileSize - offset)
    RaiseInvalid();
  auto* out = static_cast<std::uint8_t*>(buffer);
  if (s.Interlaced) {
    if (s.Whole.empty())
      s.ReadWhole();
    std::memcpy(out, s.Whole.data() + offset, count);
    return;
  }
  const std::size_t stride = s.Layout.Stride;
  while (count > 0) {
    const std::uint64_t row = offset / stride;
    const auto at = static_cast<std::size_t>(offset % stride);
    const std::size_t n = std::min(count, stride - at);
    if (!(s.RowKept && row + 1 == s.Next)) {
      // A row behind the decoder: decoding starts anew (the walk does so at most once or twice).
      if (row < s.Next)
        s.Open();
      for (; s.Next < row; s.RowKept = true)
        s.ReadRow(s.Row.data());
      if (n == stride) {
        s.ReadRow(out);
        s.RowKept = false;
      } else {
        s.ReadRow(s.Row.data());
        s.RowKept = true;
      }
    }
    if (s.RowKept)
      std::memcpy(out, s.Row.data() + at, n);
    out += n;
    offset += n;
    count -= n;
  }
}

void TPngReader::ReadToEnd() {
  TState& s = *F;
  if (s.Ended)
    return;
  if (s.Interlaced && s.Whole.empty())
    s.ReadWhole();
  while (s.Next < static_cast<std::uint64_t>(s.Layout.Height)) {
    s.ReadRow(s.Row.data());
    s.RowKept = true;
  }
  s.Step([](png_structp png, png_infop end, void*) { png_read_end(png, end); }, nullptr, s.End);
  TakeChunks(s.Png, s.End, s.Chunks);
  s.Ended = true;
}

// ---------------------------------------------------------------------------------------------
// Writing

struct TPngWriter::TState {
  explicit TState(TOutput& out) : Out(out) {}
  ~TState() { png_destroy_write_struct(&Png, &Info); }

  TOutput& Out;
  TBytes Buffer;
  std::size_t Used = 0;
  std::exception_ptr OutputError; // an error of the output, kept across libpng's jump
  png_structp Png = nullptr;
  png_infop Info = nullptr;
  bool Failed = false;
  bool Finished = false;
  TBitmapLayout Layout;
  std::uint64_t Rows = 0; // rows written
  TBytes Row;             // the start of a row that came in parts
  std::vector<TPngChunk> Chunks;
  TPngReader* Source = nullptr;

  bool Push(const std::uint8_t* data, std::size_t count) noexcept {
    try {
      if (Used + count > Buffer.size()) {
        Out.WriteBuffer(Buffer.data(), Used);
        Used = 0;
      }
      if (count >= Buffer.size()) {
        Out.WriteBuffer(data, count);
        return true;
      }
      std::memcpy(Buffer.data() + Used, data, count);
      Used += count;
      return true;
    } catch (...) {
      OutputError = std::current_exception();
      return false;
    }
  }

  [[noreturn]] void Raise() {
    Failed = true;
    if (OutputError)
      std::rethrow_exception(OutputError);
    throw EOutOfMemory(); // libpng fails to write only when it cannot get memory
  }

  void Step(TStep step, void* arg = nullptr) {
    if (Failed || !RunStep(Png, Info, step, arg))
      Raise();
  }

  void Start(const std::vector<std::uint8_t>& palette) {
    const TBitmapLayout& layout = Layout;
    if (layout.Width <= 0 || layout.Height <= 0 || layout.PixelOffset != 0 || !layout.TopDown ||
        layout.Shift != decltype(layout.Shift){0, 8, 16} || (layout.BytesPerPixel != 3 && layout.BytesPerPixel != 4) ||
        layout.Stride != static_cast<std::size_t>(layout.Width) * static_cast<std::size_t>(layout.BytesPerPixel))
      RaiseInvalid();
    // A small picture's file is small: the buffer need not be larger.
    Buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kOutputBuffer, layout.FileSize + 4096)));
    Png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, Fail, Warn);
    Info = Png ? png_create_info_struct(Png) : nullptr;
    if (Png == nullptr || Info == nullptr)
      throw EOutOfMemory();
    png_set_write_fn(
        Png, this,
        [](png_structp png, png_bytep data, png_size_t count) {
          if (!static_cast<TState*>(png_get_io_ptr(png))->Push(data, count))
            png_error(png, "output");
        },
        [](png_structp) {});
    std::vector<png_color> colours;
    for (std::size_t i = 0; i + 2 < palette.size(); i += 3)
      colours.push_back({palette[i], palette[i + 1], palette[i + 2]});
    struct TStart {
      TState* State;
      std::vector<png_color>* Colours;
    } start{this, &colours};
    Step(
        [](png_structp png, png_infop info, void* arg) {
          const auto& [state, suggested] = *static_cast<TStart*>(arg);
          const TBitmapLayout& rows = state->Layout;
          png_set_IHDR(png, info, static_cast<png_uint_32>(rows.Width), static_cast<png_uint_32>(rows.Height), 8,
                       rows.BytesPerPixel == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                       PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
          if (!suggested->empty())
            png_set_PLTE(png, info, suggested->data(), static_cast<int>(suggested->size()));
          png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
          png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, kKnownAncillary, kKnownAncillaryCount);
          AddChunks(png, info, state->Chunks, false);
          png_write_info(png, info);
        },
        &start);
  }

  void WriteRow(const std::uint8_t* row) {
    if (Rows >= static_cast<std::uint64_t>(Layout.Height))
      RaiseInvalid();
    Step([](png_structp png, png_infop, void* data) { png_write_row(png, static_cast<png_const_bytep>(data)); },
         const_cast<std::uint8_t*>(row));
    ++Rows;
  }
};

TPngWriter::TPngWriter(TOutput& out, const TBitmapLayout& layout, const std::vector<TPngChunk>& chunks,
                       const std::vector<std::uint8_t>& palette)
    : F(std::make_unique<TState>(out)) {
  F->Layout = layout;
  F->Chunks = chunks;
  F->Start(palette);
}

TPngWriter::TPngWriter(TOutput& out, TPngReader& source) : F(std::make_unique<TState>(out)) {
  F->Layout = source.Layout();
  F->Chunks = source.Chunks();
  F->Source = &source;
  F->Start(source.Palette());
}

TPngWriter::~TPngWriter() = default;

void TPngWriter::WriteBuffer(const void* buffer, std::size_t count) {
  TState& s = *F;
  const auto* data = static_cast<const std::uint8_t*>(buffer);
  const std::size_t stride = s.Layout.Stride;
  while (count > 0) {
    if (s.Row.empty() && count >= stride) {
      s.WriteRow(data);
      data += stride;
      count -= stride;
      continue;
    }
    // A row that comes in parts is gathered first.
    const std::size_t n = std::min(count, stride - s.Row.size());
    s.Row.insert(s.Row.end(), data, data + n);
    data += n;
    count -= n;
    if (s.Row.size() == stride) {
      s.WriteRow(s.Row.data());
      s.Row.clear();
    }
  }
}

void TPngWriter::Finish() {
  TState& s = *F;
  if (s.Finished)
    return;
  if (s.Rows != static_cast<std::uint64_t>(s.Layout.Height) || !s.Row.empty())
    RaiseInvalid();
  if (s.Source != nullptr) {
    s.Source->ReadToEnd();
    s.Chunks = s.Source->Chunks();
  }
  s.Step(
      [](png_structp png, png_infop info, void* chunks) {
        AddChunks(png, info, *static_cast<const std::vector<TPngChunk>*>(chunks), true);
        png_write_end(png, info);
      },
      &s.Chunks);
  s.Out.WriteBuffer(s.Buffer.data(), s.Used);
  s.Used = 0;
  s.Finished = true;
}

void TPngWriter::Commit() {
  Finish();
  F->Out.Commit();
}

// ---------------------------------------------------------------------------------------------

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

std::uint64_t PngPixelBytes(const TPngHeader& header) {
  // (2^32 - 1)^2 pixels still fit 64 bits; their bytes may not.
  const std::uint64_t pixels = std::uint64_t{header.Width} * header.Height;
  const std::uint64_t channels = header.ColourType == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : 3;
  constexpr std::uint64_t kMost = std::numeric_limits<std::int64_t>::max();
  return pixels > kMost / channels ? kMost : pixels * channels;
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
  TPngReader reader(fileName);
  Take(reader);
}

void TPngPicture::LoadFromMemory(const std::uint8_t* data, std::size_t size) {
  TPngReader reader(data, size);
  Take(reader);
}

void TPngPicture::Take(TPngReader& reader) {
  const TBitmapLayout layout = reader.Layout();
  TBytes rows(static_cast<std::size_t>(layout.FileSize));
  reader.ReadBytes(0, rows.data(), rows.size());
  reader.ReadToEnd();
  FPixels = TBitmap::FromRows(layout, std::move(rows));
  FChunks = reader.Chunks();
  FPalette = reader.Palette();
  FInterlaced = reader.Interlaced();
}

void TPngPicture::SaveToFile(const std::string& fileName, const TBitmap& pixels) const {
  TFileStream out(fileName, TFileMode::fmCreate);
  SaveToStream(out, pixels);
  out.Commit();
}

void TPngPicture::SaveToStream(TFileStream& stream, const TBitmap& pixels) const {
  TPngWriter writer(stream, pixels.Layout(), FChunks, FPalette);
  writer.WriteBuffer(pixels.FileData(), pixels.FileSize());
  writer.Finish();
}

} // namespace quarvel
