// Valid pictures with arbitrary pixels at the carrier reader and writer. The fuzzer chooses the
// shape (up to 16384 pixels, or one row or column of that length), 24 or 32 bits, colour masks
// at unusual places, the row order and the pixel bytes; it may also plant a carrier header of
// its choice in the low bits, and hide a file of its choice. It also chooses how the engine
// walks: the portable or the fastest kernels, pieces of any size down to one pixel (so that
// small pictures cross as many piece boundaries as large ones), whether a hide is split
// between threads, and the size of the blocks in which the walks over a picture file read it.
//
// Every result is compared with a slow reading of the layout through GetPixel/SetPixel:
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
#include "Text.h"
#include "UKManage.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace quarvel;
using quarvel::fuzz::Broken;
using quarvel::fuzz::Check;

namespace {

constexpr std::uint64_t kMaxPixels = 16384;

// One folder for the whole run, emptied after every input.
class TScratch {
public:
  TScratch() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quarvel-fuzz-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr)
      Broken("no scratch folder");
    FPath = name.data();
  }
  ~TScratch() {
    Clear();
    ::rmdir(FPath.c_str());
  }
  const std::string& Path() const { return FPath; }
  std::vector<std::string> List() const {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(FPath.c_str())) {
      while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
          names.push_back(name);
      }
      ::closedir(dir);
    }
    return names;
  }
  void Clear() const {
    for (const auto& name : List())
      ::unlink((FPath + "/" + name).c_str());
  }

private:
  std::string FPath;
};

TScratch& Scratch() {
  static TScratch scratch;
  return scratch;
}

// Where the picture files and files to hide lie, apart from what the engine writes.
TScratch& InputScratch() {
  static TScratch scratch;
  return scratch;
}

std::vector<std::uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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

// A BMP file of the shape whose pixel rows, padding included, repeat `fill`.
std::vector<std::uint8_t> BuildPicture(const TShape& s, const std::uint8_t* fill, std::size_t fillSize) {
  static constexpr std::array<std::array<std::uint32_t, 3>, 4> kMasks{{{0x00FF0000, 0x0000FF00, 0x000000FF},
                                                                       {0x00FF0000, 0x0000FF00, 0x000000FF},
                                                                       {0xFF000000, 0x00000FF0, 0x00FF0000},
                                                                       {0x000000FF, 0x0000FF00, 0xFF000000}}};
  const bool masked = s.Bits == 32 && s.MaskLayout != 0;
  const std::size_t offset = 54 + (masked ? 12 : 0);
  const std::size_t stride = (static_cast<std::size_t>(s.Width) * static_cast<std::size_t>(s.Bits) + 31) / 32 * 4;
  std::vector<std::uint8_t> d(offset + stride * static_cast<std::size_t>(s.Height), 0);
  for (std::size_t i = offset; i < d.size(); ++i)
    d[i] = fillSize ? fill[(i - offset) % fillSize] : 0;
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

std::string SlowRead(const TBitmap& b, std::uint64_t first, std::uint64_t count) {
  std::string bytes;
  for (std::uint64_t k = first; k < first + count; ++k) {
    std::array<std::uint32_t, 3> colours{};
    for (std::uint64_t j = 0; j < 3; ++j) {
      const auto [x, y] = PixelAt(b, 3 * k + j);
      colours[j] = b.GetPixel(x, y);
    }
    unsigned byte = 0;
    for (unsigned slot = 0; slot < 8; ++slot)
      byte |= ((colours[slot / 3] >> (8 * (slot % 3))) & 1u) << (7 - slot);
    bytes += static_cast<char>(byte);
  }
  return bytes;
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

struct TRecorder {
  KManage& Engine;
  int Progress = 0;
  int Finished = 0;
  std::unique_ptr<TBitmap> Result;
  std::string Extension, SizeText;
  TRecorder() : Engine(SharedEngine()) {
    Engine.SetShowProgress(true);
    Engine.FOnProgress = [this](bool) { ++Progress; };
    Engine.FOnFinish = [this](std::unique_ptr<TBitmap> b, const std::string& e, const std::string& s, bool) {
      ++Finished;
      Result = std::move(b);
      Extension = e;
      SizeText = s;
    };
  }
  ~TRecorder() {
    Engine.FOnProgress = nullptr;
    Engine.FOnFinish = nullptr;
  }
  TRecorder(const TRecorder&) = delete;
  TRecorder& operator=(const TRecorder&) = delete;
};

// What one engine call reported and wrote.
struct TOutcome {
  std::string Error;
  int Progress = 0;
  int Finished = 0;
  bool Picture = false;
  std::string Extension, SizeText;
  std::vector<std::string> Names;
  std::vector<std::uint8_t> Written; // the file it wrote, when it wrote one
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
  if (o.Names.size() == 1)
    o.Written = ReadBytes(scratch.Path() + "/" + o.Names[0]);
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
  if (pixels < kCarrierHeaderPixels || !TryStrToInt(sizeText, announced))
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
  const auto bytes = ReadBytes(scratch.Path() + "/" + written);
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
  const std::vector<std::uint8_t> before(picture.FileData(), picture.FileData() + picture.FileSize());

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
  // the file does.
  const auto used = 3 * static_cast<std::uint64_t>(kCarrierHeaderBytes + n);
  const auto pixels = static_cast<std::uint64_t>(result.Width()) * static_cast<std::uint64_t>(result.Height());
  std::uint64_t pixelBits = 0;
  for (std::uint64_t p = 0; p < pixels; ++p) {
    const auto [x, y] = PixelAt(result, p);
    const std::uint32_t diff = result.GetPixel(x, y) ^ picture.GetPixel(x, y);
    const std::uint32_t allowed = p >= used ? 0 : p % 3 == 2 ? 0x000101 : 0x010101;
    Check((diff & ~allowed) == 0, "pixel " + std::to_string(p) + " changed beyond its carrier bits");
    pixelBits += static_cast<std::uint64_t>(std::popcount(diff));
  }
  std::uint64_t fileBits = 0;
  for (std::size_t i = 0; i < before.size(); ++i)
    fileBits += static_cast<std::uint64_t>(std::popcount(static_cast<unsigned>(result.FileData()[i] ^ before[i])));
  Check(fileBits == pixelBits, "bytes outside the colour values changed");

  // From the picture file to a carrier file: the same bytes and notifications, no picture.
  const std::string kept = InputFile("in" + (extension.empty() ? "" : "." + extension), payload.data(), payload.size());
  const TBitmapFile file(InputFile("picture.bmp", before.data(), before.size()));
  const TOutcome streamed = Outcome([&](KManage& e) { e.HideFile(kept, file, Scratch().Path() + "/carrier.bmp"); });
  Check(streamed.Error.empty(), "HideFile of the picture file failed: " + streamed.Error);
  Check(streamed.Finished == 1 && !streamed.Picture && streamed.Progress == hide.Progress,
        "HideFile of the picture file reported differently");
  Check(streamed.Written == std::vector<std::uint8_t>(result.FileData(), result.FileData() + result.FileSize()),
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
  TWalkSettings settings;
  settings.Kernels = (walk & 1) ? TWalkKernels::Portable : TWalkKernels::Fastest;
  switch ((walk >> 1) & 3) {
  case 0: break; // as in use
  case 1: settings.PiecePixels = 1 + pieceCode % 8; break;
  case 2: settings.PiecePixels = 1 + pieceCode % 512; break;
  default: settings.PiecePixels = 1 + pieceCode % 8192; break;
  }
  if (walk & 8)
    settings.ParallelPixels = 0;
  switch ((walk >> 4) & 3) {
  case 0: break;                          // as in use
  case 1: settings.BlockBytes = 1; break; // 16 pixels of a row per block
  case 2: settings.BlockBytes = 1 + pieceCode % 512; break;
  default: settings.BlockBytes = 1 + pieceCode % 65536; break;
  }
  SharedEngine().SetWalkSettings(settings);
  TShape shape;
  shape.Bits = (flags & 1) ? 32 : 24;
  shape.TopDown = (flags & 2) != 0;
  shape.MaskLayout = (flags >> 2) & 3;
  const bool plantHeader = (flags & 0x10) != 0;
  const bool hide = (flags & 0x20) != 0;
  if (flags & 0x40) {
    // One row or one column: the walk runs straight through memory or down a single column.
    const auto length = static_cast<int>(1 + widthCode % kMaxPixels);
    shape.Width = (heightCode & 1) ? length : 1;
    shape.Height = (heightCode & 1) ? 1 : length;
  } else {
    shape.Width = static_cast<int>(1 + widthCode % 256);
    shape.Height = static_cast<int>(1 + heightCode % 256);
    shape.Height = std::min(shape.Height, static_cast<int>(kMaxPixels) / shape.Width);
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
    const std::uint64_t capacity = pixels < kCarrierHeaderPixels ? 0 : (pixels - kCarrierHeaderPixels) / 3;
    if (capacity > 0) {
      payload.resize(1 + payloadCode % capacity);
      for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>((in.RestSize() ? in.Rest()[i % in.RestSize()] : 0) ^ (salt + i));
    }
  }

  const auto file = BuildPicture(shape, in.Rest(), in.RestSize());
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
