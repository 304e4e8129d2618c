#include "Bitmap.h"

#include "Errors.h"
#include "Picture.h"
#include "Texts.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <thread>

namespace quarvel {

namespace {

constexpr std::size_t kFileHeaderSize = 14;
// The largest header with its colour masks: a 124-byte V5 header behind the file header.
constexpr std::size_t kMaxHeaderBytes = kFileHeaderSize + 124 + 16;

std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t U32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void PutU16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void PutU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A mask of exactly 8 contiguous bits gives its position; anything else cannot carry a byte.
bool EightBitShift(std::uint32_t mask, unsigned& shift) {
  for (unsigned s = 0; s <= 24; ++s) {
    if (mask == (0xFFu << s)) {
      shift = s;
      return true;
    }
  }
  return false;
}

// Checks every header field in file order before it is used. `avail` bytes of the file are
// at hand, `fileSize` is the file's full length.
TBitmapLayout ParseLayout(const std::uint8_t* d, std::size_t avail, std::uint64_t fileSize) {
  if (avail < kFileHeaderSize + 4 || d[0] != 'B' || d[1] != 'M')
    throw EInvalidGraphic();
  const std::uint64_t pixelOffset = U32(d + 10);
  const std::uint32_t headerSize = U32(d + 14);

  TBitmapLayout layout;
  std::uint32_t compression = 0;
  std::uint64_t headerEnd = kFileHeaderSize + headerSize;
  std::int64_t width = 0;
  std::int64_t height = 0;
  unsigned planes = 0;
  unsigned bitCount = 0;
  if (headerSize == 12) {
    if (avail < headerEnd)
      throw EInvalidGraphic();
    width = U16(d + 18);
    height = U16(d + 20); // always stored bottom-up
    planes = U16(d + 22);
    bitCount = U16(d + 24);
  } else if (headerSize == 40 || headerSize == 52 || headerSize == 56 || headerSize == 64 || headerSize == 108 ||
             headerSize == 124) {
    if (avail < headerEnd)
      throw EInvalidGraphic();
    width = static_cast<std::int32_t>(U32(d + 18));
    height = static_cast<std::int32_t>(U32(d + 22));
    planes = U16(d + 26);
    bitCount = U16(d + 28);
    compression = U32(d + 30);
  } else {
    throw EInvalidGraphic();
  }

  if (planes != 1 || (bitCount != 24 && bitCount != 32))
    throw EInvalidGraphic();
  // 0: plain rows; 3 and 6: 32-bit pixels with colour masks. In the 64-byte OS/2 header the
  // same numbers mean compressions we do not read.
  const bool masked = compression == 3 || compression == 6;
  if (compression != 0 && !(masked && bitCount == 32 && headerSize != 64))
    throw EInvalidGraphic();
  // The most negative height has no positive counterpart.
  if (width <= 0 || height == 0 || height == std::numeric_limits<std::int32_t>::min())
    throw EInvalidGraphic();

  layout.BytesPerPixel = static_cast<int>(bitCount / 8);
  if (masked) {
    // A 40-byte header is followed by the masks; larger headers hold them at the same place.
    if (headerSize == 40)
      headerEnd += compression == 3 ? 12 : 16;
    if (avail < std::max<std::uint64_t>(headerEnd, 66))
      throw EInvalidGraphic();
    std::array<std::uint32_t, 3> masks{U32(d + 54), U32(d + 58), U32(d + 62)};
    for (int c = 0; c < 3; ++c) {
      unsigned shift = 0;
      if (!EightBitShift(masks[static_cast<std::size_t>(c)], shift))
        throw EInvalidGraphic();
      layout.Shift[static_cast<std::size_t>(c)] = shift;
    }
    // Channels that share bits would change each other.
    if ((masks[0] & masks[1]) != 0 || (masks[0] & masks[2]) != 0 || (masks[1] & masks[2]) != 0)
      throw EInvalidGraphic();
  }

  layout.Width = static_cast<int>(width);
  layout.TopDown = height < 0;
  layout.Height = static_cast<int>(height < 0 ? -height : height);
  const std::uint64_t stride = ((static_cast<std::uint64_t>(width) * bitCount + 31) / 32) * 4;
  const auto rows = static_cast<std::uint64_t>(layout.Height);
  // Pixel rows must lie behind the headers and wholly inside the file; the division keeps the
  // check free of overflow for any header values.
  if (pixelOffset < headerEnd || pixelOffset > fileSize || stride > (fileSize - pixelOffset) / rows)
    throw EInvalidGraphic();
  layout.PixelOffset = static_cast<std::size_t>(pixelOffset);
  layout.Stride = static_cast<std::size_t>(stride);
  layout.FileSize = fileSize;
  return layout;
}

} // namespace

struct TBitmap::TData {
  TBytes Bytes; // the whole file
  TBitmapLayout Layout;
  bool RowsOnly = false; // the bytes are rows from elsewhere, no BMP file
};

TBitmap TBitmap::FromRows(const TBitmapLayout& layout, TBytes bytes) {
  TBitmap picture;
  picture.FData->Bytes = std::move(bytes);
  picture.FData->Layout = layout;
  picture.FData->RowsOnly = true;
  return picture;
}

TBitmap::TBitmap() : FData(std::make_shared<TData>()) { FData->Layout = TBitmapLayout{}; }

TBitmap::TBitmap(int width, int height, TPixelFormat format) : TBitmap() {
  if (width < 0 || height < 0)
    throw ERangeError();
  if (width == 0 || height == 0)
    return;
  const unsigned bitCount = format == TPixelFormat::pf32bit ? 32 : 24;
  const std::uint64_t stride = ((static_cast<std::uint64_t>(width) * bitCount + 31) / 32) * 4;
  const std::uint64_t size = 54 + stride * static_cast<std::uint64_t>(height);
  if (size > std::numeric_limits<std::uint32_t>::max())
    throw EOutOfMemory();
  try {
    FData->Bytes.assign(static_cast<std::size_t>(size), 0);
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory();
  }
  std::uint8_t* d = FData->Bytes.data();
  d[0] = 'B';
  d[1] = 'M';
  PutU32(d + 2, static_cast<std::uint32_t>(size));
  PutU32(d + 10, 54);
  PutU32(d + 14, 40);
  PutU32(d + 18, static_cast<std::uint32_t>(width));
  PutU32(d + 22, static_cast<std::uint32_t>(height));
  PutU16(d + 26, 1);
  PutU16(d + 28, bitCount);
  PutU32(d + 34, static_cast<std::uint32_t>(size - 54));
  PutU32(d + 38, 2835); // 72 dpi
  PutU32(d + 42, 2835);
  FData->Layout = ParseLayout(d, FData->Bytes.size(), FData->Bytes.size());
}

int TBitmap::Width() const { return FData->Layout.Width; }
int TBitmap::Height() const { return FData->Layout.Height; }
TPixelFormat TBitmap::PixelFormat() const {
  return FData->Layout.BytesPerPixel == 4 ? TPixelFormat::pf32bit : TPixelFormat::pf24bit;
}
int TBitmap::BytesPerPixel() const { return FData->Layout.BytesPerPixel; }

TChannelBit TBitmap::LowBit(TChannel channel) const { return FData->Layout.LowBit(channel); }
const TBitmapLayout& TBitmap::Layout() const { return FData->Layout; }

const std::uint8_t* TBitmap::ScanLine(int y) const {
  const TBitmapLayout& layout = FData->Layout;
  const std::size_t fileRow = static_cast<std::size_t>(layout.TopDown ? y : layout.Height - 1 - y);
  return FData->Bytes.data() + layout.PixelOffset + fileRow * layout.Stride;
}

std::uint8_t* TBitmap::MutableFileData() {
  Detach();
  return FData->Bytes.data();
}

std::uint8_t* TBitmap::MutableScanLine(int y) {
  Detach();
  return const_cast<std::uint8_t*>(ScanLine(y));
}

std::ptrdiff_t TBitmap::LineStep() const {
  const auto stride = static_cast<std::ptrdiff_t>(FData->Layout.Stride);
  return FData->Layout.TopDown ? stride : -stride;
}

void TBitmap::Detach() {
  if (FData.use_count() == 1)
    return;
  auto copy = std::make_shared<TData>();
  copy->Layout = FData->Layout;
  copy->RowsOnly = FData->RowsOnly;
  try {
    copy->Bytes.resize(FData->Bytes.size());
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory();
  }
  std::memcpy(copy->Bytes.data(), FData->Bytes.data(), FData->Bytes.size());
  FData = std::move(copy);
}

std::uint32_t TBitmap::GetPixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= Width() || y >= Height())
    throw ERangeError();
  const TBitmapLayout& layout = FData->Layout;
  const std::uint32_t word =
      layout.Word(ScanLine(y) + static_cast<std::size_t>(x) * static_cast<std::size_t>(layout.BytesPerPixel));
  return std::uint32_t{layout.Sample(word, 0)} | std::uint32_t{layout.Sample(word, 1)} << 8 |
         std::uint32_t{layout.Sample(word, 2)} << 16;
}

void TBitmap::SetPixel(int x, int y, std::uint32_t color) {
  if (x < 0 || y < 0 || x >= Width() || y >= Height())
    throw ERangeError();
  const TBitmapLayout& layout = FData->Layout;
  std::uint8_t* p = MutableScanLine(y) + static_cast<std::size_t>(x) * static_cast<std::size_t>(layout.BytesPerPixel);
  std::uint32_t word = layout.Word(p);
  for (std::size_t c = 0; c < 3; ++c)
    word = layout.WithSample(word, c, static_cast<std::uint8_t>(color >> (8 * c)));
  layout.PutWord(p, word);
}

void TBitmap::LoadFromMemory(const std::uint8_t* data, std::size_t size) {
  const TBitmapLayout layout = ParseLayout(data, size, size);
  auto fresh = std::make_shared<TData>();
  try {
    fresh->Bytes.resize(size);
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory();
  }
  std::memcpy(fresh->Bytes.data(), data, size);
  fresh->Layout = layout;
  FData = std::move(fresh);
}

TBitmapLayout ReadBitmapLayout(TFileStream& in) {
  const auto fileSize = static_cast<std::uint64_t>(in.Size());
  std::array<std::uint8_t, kMaxHeaderBytes> head{};
  const std::size_t got =
      in.Read(head.data(), static_cast<std::size_t>(std::min<std::uint64_t>(head.size(), fileSize)));
  return ParseLayout(head.data(), got, fileSize);
}

const TPictureFormat& BitmapFormat() {
  static const TPictureFormat format{"bmp", texts::kBitmapFilter, texts::kNoHiddenFile};
  return format;
}

const TPictureFormat& TBitmapFile::Format() const { return BitmapFormat(); }

// A BMP carrier is the picture's file with other pixels: the walk hands over every byte of it.
std::unique_ptr<TOutput> TBitmapFile::CarrierWriter(TOutput& file) { return std::make_unique<TCarrierFile>(file); }

TBitmapFile::TBitmapFile(const std::string& fileName)
    : FStream(fileName, TFileMode::fmOpenRead), FLayout(ReadBitmapLayout(FStream)) {}

void TBitmapFile::ReadBytes(std::uint64_t offset, void* buffer, std::size_t count) const {
  if (FStream.ReadAt(offset, buffer, count) != count)
    throw EInvalidGraphic();
}

namespace {
// Pictures from this size on are read on two threads.
constexpr std::size_t kParallelLoadBytes = std::size_t{64} << 20;
} // namespace

void TBitmap::LoadFromFile(const std::string& fileName) {
  TFileStream in(fileName, TFileMode::fmOpenRead);
  // Judge the headers before reserving memory for the whole file.
  const TBitmapLayout layout = ReadBitmapLayout(in);
  auto fresh = std::make_shared<TData>();
  try {
    fresh->Bytes.resize(static_cast<std::size_t>(layout.FileSize));
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory();
  } catch (const std::length_error&) {
    throw EOutOfMemory();
  }
  // A file that shrank since its size was taken is no longer the picture its header describes.
  // Most of a large load is the system clearing and filling fresh memory; two threads, each
  // reading half of the file, do that in about half the time.
  const std::size_t size = fresh->Bytes.size();
  std::uint8_t* bytes = fresh->Bytes.data();
  if (size < kParallelLoadBytes) {
    if (in.ReadAt(0, bytes, size) != size)
      throw EInvalidGraphic();
  } else {
    const std::size_t half = size / 2;
    std::size_t secondGot = 0;
    std::exception_ptr secondError;
    std::thread second([&] {
      try {
        secondGot = in.ReadAt(half, bytes + half, size - half);
      } catch (...) {
        secondError = std::current_exception();
      }
    });
    std::size_t firstGot = 0;
    std::exception_ptr firstError;
    try {
      firstGot = in.ReadAt(0, bytes, half);
    } catch (...) {
      firstError = std::current_exception();
    }
    second.join();
    for (const std::exception_ptr& error : {firstError, secondError})
      if (error)
        std::rethrow_exception(error);
    if (firstGot != half || secondGot != size - half)
      throw EInvalidGraphic();
  }
  fresh->Layout = layout;
  FData = std::move(fresh);
}

void TBitmap::SaveToFile(const std::string& fileName, const TWriteProgress& progress) const {
  if (Empty() || FData->RowsOnly)
    throw EInvalidGraphic();
  if (!progress) {
    WriteWholeFile(fileName, FData->Bytes.data(), FData->Bytes.size());
    return;
  }
  // A large picture takes a moment to write: a piece at a time, to say how far it is.
  constexpr std::size_t kPiece = std::size_t{16} << 20;
  TFileStream out(fileName, TFileMode::fmCreate);
  const std::size_t size = FData->Bytes.size();
  for (std::size_t done = 0; done < size;) {
    const std::size_t now = std::min(kPiece, size - done);
    out.WriteBuffer(FData->Bytes.data() + done, now);
    done += now;
    progress(done, size);
  }
  out.Commit();
}

const std::uint8_t* TBitmap::FileData() const { return FData->Bytes.data(); }
std::size_t TBitmap::FileSize() const { return FData->Bytes.size(); }

int BitmapBitCount(const std::uint8_t* data, std::size_t size) {
  if (size < kFileHeaderSize + 4)
    throw EInvalidGraphic();
  const std::size_t at = U32(data + 14) == 12 ? 24 : 28;
  if (size < at + 2)
    throw EInvalidGraphic();
  return U16(data + at);
}

} // namespace quarvel
