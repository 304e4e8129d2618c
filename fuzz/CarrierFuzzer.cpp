// Valid pictures with arbitrary pixels at the carrier reader and writer. The fuzzer chooses the
// shape (up to 16384 pixels, or one row or column of that length), 24 or 32 bits, colour masks
// at unusual places, the row order and the pixel bytes; it may also plant a carrier header of
// its choice in the low bits, and hide a file of its choice. It also chooses how the engine
// walks: the portable or the fastest kernels, pieces of any size down to one pixel (so that
// small pictures cross as many piece boundaries as large ones), whether a hide is split
// between threads, and the size of the blocks in which the walks over a picture file read it.
//
// A share of inputs chooses a picture of a real size instead: up to 2048 x 2048 pixels, or one
// row or column of up to 4 MPixel, whose pixels are drawn from a seed in the input (so that the
// input stays short), with a file of up to 256 KiB. Such a picture file is read and written in
// several of the 8 MiB blocks in use, by both threads, and walked in the pieces of up to 1 MPixel
// in use (the fuzzer's pieces and blocks are kept from getting small there: thousands of them
// would only cost time). Its calls are followed in bulk, as the command line follows them, and
// the slow reading visits only the pixels the walk reaches, row by row, so that a large run takes
// about half a second.
//
// Every result is compared with a slow reading of the layout through GetPixel/SetPixel (a large
// picture's colours are read straight from its bytes):
// - ReadHeader never fails and gives the texts of the complete header bytes, pad characters
//   left out;
// - ExtractFile writes exactly the announced bytes under the announced extension, or raises
//   the conversion, range or capacity error that the size text calls for and leaves no file;
// - HideFile changes only the low bits that carry the header and the file, and ExtractFile
//   gives the file back;
// - the same three operations on the picture as a file report and write exactly the same.
#include "Bitmap.h"
#include "CarrierBlocks.h"
#include "CarrierWalk.h"
#include "Errors.h"
#include "FuzzSupport.h"
#include "Picture.h"
#include "Text.h"
#include "UKManage.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

using namespace quarvel;
using namespace quarvel::fuzz;

namespace {

constexpr std::uint64_t kMaxPixels = 16384;
// The pixels of the carrier header, three a byte, as the pixel-by-pixel walk takes them.
constexpr std::uint64_t kHeaderPixels = 3 * kCarrierHeaderBytes;
// A picture of a real size: up to 2048 x 2048 pixels, and files of up to 256 KiB in it.
constexpr int kLargeSide = 2048;
constexpr std::uint64_t kMaxLargePixels = std::uint64_t{kLargeSide} * kLargeSide;
constexpr std::uint64_t kMaxLargePayload = std::uint64_t{1} << 18;

// Buffers for the files and pictures of an input, which keep their memory from input to input:
// a large picture's many MiB, taken anew each time, would cost a run more in page faults than
// the engine's work.
std::vector<std::uint8_t>& KeptBuffer(std::size_t which) {
  static std::array<std::vector<std::uint8_t>, 3> buffers;
  return buffers[which];
}
enum : std::size_t { kPictureBuffer, kBeforeBuffer, kReadBuffer };

// A whole file in one read, into the buffer kept for reading.
const std::vector<std::uint8_t>& ReadBytes(const std::string& path) {
  std::vector<std::uint8_t>& bytes = KeptBuffer(kReadBuffer);
  bytes.clear();
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in)
    return bytes;
  bytes.resize(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// What a call wrote, to compare it with what another call wrote without keeping both.
std::size_t Digest(const std::uint8_t* data, std::size_t size) {
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(data), size));
}

void Put32(std::vector<std::uint8_t>& d, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i)
    d[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

struct TShape {
  int Width = 1;
  int Height = 1;
  int Bits = 24;
  bool TopDown = false;
  int MaskLayout = 0; // 32 bits only: 0 none, 1 the usual masks, 2 and 3 unusual places
};

// A BMP file of the shape whose pixel rows, padding included, repeat `fill`, or, with a seed,
// are drawn from it; in the buffer kept for pictures.
const std::vector<std::uint8_t>& BuildPicture(const TShape& s, const std::uint8_t* fill, std::size_t fillSize,
                                              const std::optional<std::uint64_t>& seed = std::nullopt) {
  static constexpr std::array<std::array<std::uint32_t, 3>, 4> kMasks{{{0x00FF0000, 0x0000FF00, 0x000000FF},
                                                                       {0x00FF0000, 0x0000FF00, 0x000000FF},
                                                                       {0xFF000000, 0x00000FF0, 0x00FF0000},
                                                                       {0x000000FF, 0x0000FF00, 0xFF000000}}};
  const bool masked = s.Bits == 32 && s.MaskLayout != 0;
  const std::size_t offset = 54 + (masked ? 12 : 0);
  const std::size_t stride = (static_cast<std::size_t>(s.Width) * static_cast<std::size_t>(s.Bits) + 31) / 32 * 4;
  std::vector<std::uint8_t>& d = KeptBuffer(kPictureBuffer);
  d.assign(offset + stride * static_cast<std::size_t>(s.Height), 0);
  if (seed) {
    quarvel::fuzz::FillRandom(d.data() + offset, d.size() - offset, *seed);
  } else {
    for (std::size_t i = offset; i < d.size(); ++i)
      d[i] = fillSize ? fill[(i - offset) % fillSize] : 0;
  }
  d[0] = 'B';
  d[1] = 'M';
  Put32(d, 2, static_cast<std::uint32_t>(d.size()));
  Put32(d, 10, static_cast<std::uint32_t>(offset));
  Put32(d, 14, 40);
  Put32(d, 18, static_cast<std::uint32_t>(s.Width));
  Put32(d, 22, static_cast<std::uint32_t>(s.TopDown ? -s.Height : s.Height));
  d[26] = 1;
  d[28] = static_cast<std::uint8_t>(s.Bits);
  if (masked) {
    Put32(d, 30, 3);
    for (std::size_t c = 0; c < 3; ++c)
      Put32(d, 54 + 4 * c, kMasks[static_cast<std::size_t>(s.MaskLayout)][c]);
  }
  return d;
}

// The layout, read and written one bit at a time through the colour values: pixel p lies in
// column p / height, row p % height; carrier byte k takes pixels 3k to 3k + 2, its bits 7..5 in
// red, green, blue of the first, 4..2 of the second, 1..0 in red and green of the third.
std::pair<int, int> PixelAt(const TBitmap& b, std::uint64_t p) {
  const auto h = static_cast<std::uint64_t>(b.Height());
  return {static_cast<int>(p / h), static_cast<int>(p % h)};
}

// The colours of pixel (x, y), as GetPixel gives them (red in the lowest byte). A small picture
// is read through GetPixel itself. A large one is read straight from its bytes where the layout
// the reader found puts them: its millions of pixels through GetPixel, which checks its bounds on
// every call, would cost a run seconds.
class TColours {
public:
  explicit TColours(const TBitmap& b)
      : FBitmap(b), FLayout(b.Layout()), FData(b.FileData()),
        FDirect(static_cast<std::uint64_t>(b.Width()) * static_cast<std::uint64_t>(b.Height()) > kMaxPixels) {}
  // Inlined into the loops that call it, which are left out of the coverage feedback.
  __attribute__((always_inline)) std::uint32_t operator()(int x, int y) const {
    if (!FDirect)
      return FBitmap.GetPixel(x, y);
    const std::uint8_t* at = FData + FLayout.RowOffset(static_cast<std::uint64_t>(y)) +
                             static_cast<std::size_t>(x) * static_cast<std::size_t>(FLayout.BytesPerPixel);
    std::uint32_t word = 0;
    for (int i = FLayout.BytesPerPixel; i-- > 0;)
      word = word << 8 | at[i];
    return (word >> FLayout.Shift[0] & 0xFFu) | (word >> FLayout.Shift[1] & 0xFFu) << 8 |
           (word >> FLayout.Shift[2] & 0xFFu) << 16;
  }

private:
  const TBitmap& FBitmap;
  const TBitmapLayout& FLayout;
  const std::uint8_t* FData;
  bool FDirect;
};

// The low bits of red, green and blue (bits 0, 1, 2) of the walk's pixels [0, count), in walk
// order. They are read row by row from the top, in the order the rows lie in memory: a large
// picture read down its columns would miss the cache on every pixel.
QUARVEL_FUZZ_UNCOVERED std::vector<std::uint8_t> LowBitsInWalkOrder(const TBitmap& b, std::uint64_t count) {
  const TColours colour(b);
  std::vector<std::uint8_t> bits(static_cast<std::size_t>(count));
  const auto h = static_cast<std::uint64_t>(b.Height());
  const std::uint64_t columns = std::min(static_cast<std::uint64_t>(b.Width()), (count + h - 1) / h);
  for (std::uint64_t y = 0; y < h; ++y) {
    for (std::uint64_t x = 0; x < columns && x * h + y < count; ++x) {
      const std::uint32_t c = colour(static_cast<int>(x), static_cast<int>(y));
      bits[x * h + y] = static_cast<std::uint8_t>((c & 1u) | (c >> 7 & 2u) | (c >> 14 & 4u));
    }
  }
  return bits;
}

QUARVEL_FUZZ_UNCOVERED std::string SlowRead(const TBitmap& b, std::uint64_t first, std::uint64_t count) {
  const std::vector<std::uint8_t> bits = LowBitsInWalkOrder(b, 3 * (first + count));
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t k = first; k < first + count; ++k) {
    unsigned byte = 0;
    for (unsigned slot = 0; slot < 8; ++slot)
      byte |= ((bits[3 * k + slot / 3] >> (slot % 3)) & 1u) << (7 - slot);
    bytes += static_cast<char>(byte);
  }
  return bytes;
}

// How many bits of the colours of the walk's pixels [0, used) differ between the two pictures, row
// by row as above; `wrong` gets the first pixel that differs beyond its carrier bits (red, green
// and blue of two pixels, red and green of every third), or stays as it is.
QUARVEL_FUZZ_UNCOVERED std::uint64_t CarrierBitsChanged(const TBitmap& result, const TBitmap& picture,
                                                        std::uint64_t used, std::uint64_t& wrong) {
  const TColours after(result), was(picture);
  const auto h = static_cast<std::uint64_t>(result.Height());
  const std::uint64_t columns = std::min(static_cast<std::uint64_t>(result.Width()), (used + h - 1) / h);
  std::uint64_t changed = 0;
  for (std::uint64_t y = 0; y < h; ++y) {
    for (std::uint64_t x = 0; x < columns && x * h + y < used; ++x) {
      const std::uint64_t p = x * h + y;
      const std::uint32_t diff =
          after(static_cast<int>(x), static_cast<int>(y)) ^ was(static_cast<int>(x), static_cast<int>(y));
      const std::uint32_t allowed = p % 3 == 2 ? 0x000101 : 0x010101;
      if ((diff & ~allowed) != 0)
        wrong = std::min(wrong, p);
      changed += static_cast<std::uint64_t>(std::popcount(diff));
    }
  }
  return changed;
}

// How many bits differ between two files of `size` bytes.
QUARVEL_FUZZ_UNCOVERED std::uint64_t BitsChanged(const std::uint8_t* a, const std::uint8_t* b, std::size_t size) {
  std::uint64_t changed = 0;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t x = 0, y = 0;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    changed += static_cast<std::uint64_t>(std::popcount(x ^ y));
  }
  for (; i < size; ++i)
    changed += static_cast<std::uint64_t>(std::popcount(static_cast<unsigned>(a[i] ^ b[i])));
  return changed;
}

void SlowWrite(TBitmap& b, const std::uint8_t* bytes, std::uint64_t count) {
  const auto pixels = static_cast<std::uint64_t>(b.Width()) * static_cast<std::uint64_t>(b.Height());
  for (std::uint64_t k = 0; k < count; ++k) {
    for (unsigned slot = 0; slot < 8; ++slot) {
      const std::uint64_t p = 3 * k + slot / 3;
      if (p >= pixels)
        return;
      const auto [x, y] = PixelAt(b, p);
      const unsigned shift = 8 * (slot % 3);
      const std::uint32_t bit = (bytes[k] >> (7 - slot)) & 1u;
      b.SetPixel(x, y, (b.GetPixel(x, y) & ~(1u << shift)) | (bit << shift));
    }
  }
}

std::string WithoutPads(const std::string& field) {
  std::string out;
  for (const char c : field) {
    if (c != kPadChar)
      out += c;
  }
  return out;
}

// Records the notifications of one call. The engine is one for the whole run, as the window
// keeps one for all its calls: what a call leaves behind must not change the next one.
KManage& SharedEngine() {
  static KManage engine;
  return engine;
}

// Whether the calls of this input are followed in bulk (FOnProgressCount, as the command line
// follows them) instead of one notification per step (FOnProgress, as the window does): a
// picture one pixel high and millions wide would send millions.
bool gBulkProgress = false;

struct TRecorder {
  KManage& Engine;
  std::int64_t Progress = 0;
  int Finished = 0;
  std::unique_ptr<TBitmap> Result;
  std::string Extension, SizeText;
  TRecorder() : Engine(SharedEngine()) {
    Engine.SetShowProgress(true);
    if (gBulkProgress) {
      Engine.FOnProgressCount = [this](std::int64_t done, std::int64_t) {
        Check(done > Progress, "progress in bulk did not move on");
        Progress = done;
      };
    } else {
      Engine.FOnProgress = [this](bool) { ++Progress; };
    }
    Engine.FOnFinish = [this](std::unique_ptr<TBitmap> b, const std::string& e, const std::string& s, bool) {
      ++Finished;
      Result = std::move(b);
      Extension = e;
      SizeText = s;
    };
  }
  ~TRecorder() {
    Engine.FOnProgress = nullptr;
    Engine.FOnProgressCount = nullptr;
    Engine.FOnFinish = nullptr;
  }
  TRecorder(const TRecorder&) = delete;
  TRecorder& operator=(const TRecorder&) = delete;
};

// What one engine call reported and wrote.
struct TOutcome {
  std::string Error;
  std::int64_t Progress = 0;
  int Finished = 0;
  bool Picture = false;
  std::string Extension, SizeText;
  std::vector<std::string> Names;
  // The file it wrote, when it wrote one: its size and digest.
  std::size_t WrittenSize = 0, WrittenDigest = 0;
  bool operator==(const TOutcome&) const = default;
};

TOutcome Outcome(const std::function<void(KManage&)>& call) {
  TOutcome o;
  {
    TRecorder r;
    try {
      call(r.Engine);
    } catch (const std::exception& error) {
      o.Error = error.what();
    }
    o.Progress = r.Progress;
    o.Finished = r.Finished;
    o.Picture = r.Result != nullptr;
    o.Extension = r.Extension;
    o.SizeText = r.SizeText;
  }
  const TScratch& scratch = Scratch();
  o.Names = scratch.List();
  if (o.Names.size() == 1) {
    const std::vector<std::uint8_t>& written = ReadBytes(scratch.Path() + "/" + o.Names[0]);
    o.WrittenSize = written.size();
    o.WrittenDigest = Digest(written.data(), written.size());
  }
  scratch.Clear();
  return o;
}

std::string InputFile(const std::string& name, const void* data, std::size_t size) {
  const std::string path = InputScratch().Path() + "/" + name;
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return path;
}

// Reading the header and the file from the picture as a file, a block at a time, must give
// what reading them from the picture in memory gives.
void CheckFileReadBack(const TBitmap& picture) {
  const TBitmapFile file(InputFile("picture.bmp", picture.FileData(), picture.FileSize()));
  Check(Outcome([&](KManage& e) { e.ReadHeader(picture); }) == Outcome([&](KManage& e) { e.ReadHeader(file); }),
        "ReadHeader of the picture file differs");
  const std::string target = Scratch().Path() + "/out";
  Check(Outcome([&](KManage& e) { e.ExtractFile(target, picture); }) ==
            Outcome([&](KManage& e) { e.ExtractFile(target, file); }),
        "ExtractFile of the picture file differs");
}

// Reads the picture's header and its file, and compares both with the slow reading.
void CheckReadBack(const TBitmap& picture) {
  CheckFileReadBack(picture);
  const auto pixels = static_cast<std::uint64_t>(picture.Width()) * static_cast<std::uint64_t>(picture.Height());
  const std::uint64_t complete = std::min<std::uint64_t>(pixels / 3, kCarrierHeaderBytes);
  const std::string head = SlowRead(picture, 0, complete);
  const std::string extension = WithoutPads(head.substr(0, std::min<std::size_t>(head.size(), 5)));
  const std::string sizeText = WithoutPads(head.size() > 5 ? head.substr(5) : std::string());

  TRecorder header;
  try {
    header.Engine.ReadHeader(picture);
  } catch (const std::exception& error) {
    Broken(std::string("ReadHeader failed: ") + error.what());
  }
  Check(header.Finished == 1, "ReadHeader did not finish once");
  Check(header.Extension == extension && header.SizeText == sizeText,
        "ReadHeader gives '" + header.Extension + "' / '" + header.SizeText + "', the pixels hold '" + extension +
            "' / '" + sizeText + "'");

  // What the size text calls for.
  enum { Writes, Convert, Range, Capacity } expected = Writes;
  std::int32_t announced = 0;
  if (pixels < kHeaderPixels || !TryStrToInt(sizeText, announced))
    expected = Convert;
  else if (announced < 0)
    expected = Range;
  else if (announced > CarrierCapacity(picture))
    expected = Capacity;

  const TScratch& scratch = Scratch();
  const std::string target = scratch.Path() + "/out";
  TRecorder extract;
  try {
    extract.Engine.ExtractFile(target, picture);
  } catch (const EConvertError& error) {
    Check(expected == Convert, std::string("ExtractFile: unexpected ") + error.what());
    const std::string message = "'" + sizeText + "' ist kein gültiger Integerwert";
    Check(std::string(error.what()) == message.c_str(), "conversion message");
  } catch (const ERangeError&) {
    Check(expected == Range, "ExtractFile: unexpected range error for '" + sizeText + "'");
  } catch (const ECapacityError&) {
    Check(expected == Capacity, "ExtractFile: unexpected capacity error for '" + sizeText + "'");
  } catch (const std::exception& error) {
    Broken(std::string("ExtractFile raised an unknown error: ") + error.what());
  }
  const auto names = scratch.List();
  if (expected != Writes) {
    Check(names.empty(), "a refused extraction left a file");
    Check(extract.Finished == 0, "a refused extraction reported its end");
    return;
  }
  Check(extract.Finished == 1, "the extraction did not report its end once");
  Check(extract.Progress == picture.Width(), "extraction progress is not one step per column");
  const std::string written = ExtractFileName(ExtractTargetName(target, extension));
  Check(names.size() == 1 && names[0] == written, "the extracted file is not '" + written + "' alone");
  const std::vector<std::uint8_t>& bytes = ReadBytes(scratch.Path() + "/" + written);
  const std::string expectedBytes = SlowRead(picture, kCarrierHeaderBytes, static_cast<std::uint64_t>(announced));
  Check(bytes.size() == static_cast<std::size_t>(announced),
        "the extracted file has " + std::to_string(bytes.size()) + " bytes, the header announces " + sizeText);
  Check(std::equal(bytes.begin(), bytes.end(), expectedBytes.begin(),
                   [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }),
        "the extracted bytes differ");
  scratch.Clear();
}

// Hides `payload` under the extension and checks every bit of the result.
void CheckHide(const TBitmap& picture, const std::string& extension, const std::string& payload) {
  const TScratch& scratch = Scratch();
  const std::string source = scratch.Path() + "/in" + (extension.empty() ? "" : "." + extension);
  std::ofstream(source, std::ios::binary).write(payload.data(), static_cast<std::streamsize>(payload.size()));
  std::vector<std::uint8_t>& before = KeptBuffer(kBeforeBuffer);
  before.assign(picture.FileData(), picture.FileData() + picture.FileSize());

  TRecorder hide;
  try {
    hide.Engine.HideFile(source, picture);
  } catch (const std::exception& error) {
    Broken(std::string("HideFile failed: ") + error.what());
  }
  scratch.Clear();
  Check(hide.Finished == 1 && hide.Result, "the hide handed over no picture");
  const auto n = static_cast<std::int64_t>(payload.size());
  Check(hide.Progress == HideProgressSteps(n), "hide progress steps");
  Check(std::memcmp(picture.FileData(), before.data(), before.size()) == 0, "the hide changed the given picture");

  const TBitmap& result = *hide.Result;
  Check(result.FileSize() == before.size(), "the carrier's size differs");
  std::string header = extension;
  header.resize(kExtensionFieldBytes, kPadChar);
  header += std::to_string(n);
  header.resize(kCarrierHeaderBytes, kPadChar);
  Check(SlowRead(result, 0, kCarrierHeaderBytes) == header, "carrier header");
  Check(SlowRead(result, kCarrierHeaderBytes, payload.size()) == payload, "hidden bytes");

  // Only low bits of carrier pixels change, the blue of every third one not; nothing else in
  // the file does. The bits that differ in the carrier pixels' colours must be all the bits that
  // differ in the file, so the pixels beyond the carrier need not be visited one by one.
  const auto used = 3 * static_cast<std::uint64_t>(kCarrierHeaderBytes + n);
  std::uint64_t wrong = used;
  const std::uint64_t pixelBits = CarrierBitsChanged(result, picture, used, wrong);
  if (wrong < used)
    Broken("pixel " + std::to_string(wrong) + " changed beyond its carrier bits");
  const std::uint64_t fileBits = BitsChanged(result.FileData(), before.data(), before.size());
  Check(fileBits == pixelBits, "bytes outside the carrier bits changed");

  // From the picture file to a carrier file: the same bytes and notifications, no picture.
  const std::string kept = InputFile("in" + (extension.empty() ? "" : "." + extension), payload.data(), payload.size());
  TBitmapFile file(InputFile("picture.bmp", before.data(), before.size()));
  const TOutcome streamed = Outcome([&](KManage& e) {
    TCarrierFile out(Scratch().Path() + "/carrier.bmp");
    e.Hide(kept, file, *file.CarrierWriter(out));
  });
  Check(streamed.Error.empty(), "Hide from the picture file failed: " + streamed.Error);
  Check(streamed.Finished == 1 && !streamed.Picture && streamed.Progress == hide.Progress,
        "Hide from the picture file reported differently");
  Check(streamed.WrittenSize == result.FileSize() &&
            streamed.WrittenDigest == Digest(result.FileData(), result.FileSize()),
        "the carrier file differs from the carrier in memory");

  CheckReadBack(result);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quarvel::fuzz::TInput in(data, size);
  const std::uint32_t widthCode = in.U16();
  const std::uint32_t heightCode = in.U16();
  const std::uint8_t flags = in.Byte();
  const std::uint8_t walk = in.Byte();
  const std::uint32_t pieceCode = in.U16();
  TShape shape;
  shape.Bits = (flags & 1) ? 32 : 24;
  shape.TopDown = (flags & 2) != 0;
  shape.MaskLayout = (flags >> 2) & 3;
  const bool plantHeader = (flags & 0x10) != 0;
  const bool hide = (flags & 0x20) != 0;
  // Large pictures take two bits, so that most inputs stay small and fast.
  const bool large = (flags & 0x80) != 0 && (walk & 0x40) != 0;
  if (flags & 0x40) {
    // One row or one column: the walk runs straight through memory or down a single column.
    const std::uint64_t code = large ? (std::uint64_t{widthCode} << 15 | heightCode >> 1) : widthCode;
    const auto length = static_cast<int>(1 + code % (large ? kMaxLargePixels : kMaxPixels));
    shape.Width = (heightCode & 1) ? length : 1;
    shape.Height = (heightCode & 1) ? 1 : length;
  } else if (large) {
    shape.Width = static_cast<int>(1 + widthCode % kLargeSide);
    shape.Height = static_cast<int>(1 + heightCode % kLargeSide);
  } else {
    shape.Width = static_cast<int>(1 + widthCode % 256);
    shape.Height = static_cast<int>(1 + heightCode % 256);
    shape.Height = std::min(shape.Height, static_cast<int>(kMaxPixels) / shape.Width);
  }

  std::optional<std::uint64_t> seed;
  if (large) {
    seed = 0;
    for (int i = 0; i < 8; ++i)
      *seed = *seed << 8 | in.Byte();
  }

  std::array<std::uint8_t, kCarrierHeaderBytes> planted{};
  if (plantHeader) {
    for (auto& b : planted)
      b = in.Byte();
  }
  std::string extension;
  std::string payload;
  if (hide) {
    static constexpr char kNameChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    const unsigned length = in.Byte() % (kExtensionFieldBytes + 1);
    for (unsigned i = 0; i < length; ++i)
      extension += kNameChars[in.Byte() % (sizeof kNameChars - 1)];
    const std::uint32_t payloadCode = in.U16();
    const std::uint8_t salt = in.Byte();
    const auto pixels = static_cast<std::uint64_t>(shape.Width) * static_cast<std::uint64_t>(shape.Height);
    const std::uint64_t capacity = pixels < kHeaderPixels ? 0 : (pixels - kHeaderPixels) / 3;
    if (capacity > 0) {
      // A large picture's file spans the range of sizes up to the largest; a small one's wraps.
      payload = PayloadOf(
          in, large ? 1 + (payloadCode * std::min(capacity, kMaxLargePayload) >> 16) : 1 + payloadCode % capacity,
          salt);
    }
  }

  const std::vector<std::uint8_t>& file = BuildPicture(shape, in.Rest(), in.RestSize(), seed);

  TWalkSettings settings = WalkSettingsOf(walk, pieceCode, 8192);
  switch ((walk >> 4) & 3) {
  case 0: break;                          // as in use
  case 1: settings.BlockBytes = 1; break; // 16 pixels of a row per block
  case 2: settings.BlockBytes = 1 + pieceCode % 512; break;
  default: settings.BlockBytes = 1 + pieceCode % 65536; break;
  }
  if (large) {
    // Pieces and blocks of a few pixels are for small pictures: in a large one they would only
    // cost time, each a new start of a kernel or a turn of both threads. At most about 64 blocks.
    settings.PiecePixels = std::max<std::uint64_t>(settings.PiecePixels, 4096);
    settings.BlockBytes = std::max<std::size_t>(settings.BlockBytes, file.size() / 64);
  }
  SharedEngine().SetWalkSettings(settings);
  gBulkProgress = large;
  TBitmap picture;
  try {
    picture.LoadFromMemory(file.data(), file.size());
  } catch (const std::exception& error) {
    Broken(std::string("a valid picture was refused: ") + error.what());
  }
  if (plantHeader)
    SlowWrite(picture, planted.data(), planted.size());

  CheckReadBack(picture);
  if (!payload.empty())
    CheckHide(picture, extension, payload);
  return 0;
}
