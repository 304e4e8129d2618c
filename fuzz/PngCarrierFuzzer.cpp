// Hides and extracts through PNG pictures the way the command line does: the picture's file is
// opened by a TPngReader, whose rows are decoded as the engine's two-thread walk asks for them,
// block after block, and the carrier is compressed by a TPngWriter as its rows come (made with the
// first block, as quarvel-cli makes it); the extraction reads the carrier the same way.
//
// The fuzzer chooses the picture: its size (up to 4096 pixels, or for a share of inputs up to
// 131072, whose file outgrows the reader's buffer), RGB or RGBA, interlaced or not, for RGB a
// colour key in a tRNS chunk (which the pixels show here and there, and now and then one low bit
// away from it), its pixel bytes (the fuzzer's own, repeated, or drawn from a seed it gives), a
// suggested palette, chunks besides the pixels (tEXt, sBIT, a private chunk that is safe to copy
// and one that is not, before the palette, before or after the pixel data), and how libpng cuts
// the pixel data into IDAT chunks; libpng writes it. It also chooses the file to hide (extension
// and bytes, at most one byte more than the picture holds) and how the engine walks: kernels,
// pieces, blocks. Large pictures are cut into fewer blocks and pieces than small ones, so that a
// run stays short.
//
// Promises:
// - the carrier's rows are the picture's with the low bits of red, green and blue that the
//   layout gives the header and the file, and nothing else changed: alpha as it was, or, for a
//   colour-keyed picture, an RGBA carrier whose alpha is 0 exactly where the picture showed the
//   key (whatever the low bits made of it) and 255 elsewhere;
// - the carrier keeps every chunk that may be kept, with its contents and place (sBIT saying 8
//   bits, tRNS gone into the alpha), and the suggested palette; the chunk that is unsafe to copy
//   is left out and named;
// - ExtractFile from the carrier writes the file back, byte for byte, under its extension;
// - a file too large for the picture is refused, and nothing is written.
//
// For a share of inputs the picture's file is damaged (bytes changed, CRCs mended or not, the
// file cut short) before the hide: the hide either succeeds or raises an error of ours, and
// leaves nothing behind but the carrier when it succeeds; a carrier it wrote reads back and
// gives the file back.
#include "CarrierWalk.h"
#include "Errors.h"
#include "FileStream.h"
#include "FuzzSupport.h"
#include "Picture.h"
#include "Png.h"
#include "UKManage.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

using namespace quarvel;
using namespace quarvel::fuzz;

namespace {

using TBuffer = std::vector<std::uint8_t>;

constexpr std::uint64_t kSmallPixels = 4096;
constexpr std::uint64_t kLargePixels = 131072;
// The pixels of the carrier header, three a byte, as the pixel-by-pixel walk takes them.
constexpr std::uint64_t kHeaderPixels = 3 * kCarrierHeaderBytes;

TBuffer ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct TChunkPlan {
  std::string Name;
  TBuffer Data;
  TPngPlace Place = TPngPlace::BeforePalette;
};

struct TPicturePlan {
  std::uint32_t Width = 1, Height = 1;
  bool Alpha = false;
  bool Interlaced = false;
  bool Keyed = false;
  std::array<std::uint8_t, 3> Key{};
  TBuffer Palette; // a suggested palette, 3 bytes a colour
  std::vector<TChunkPlan> Chunks;
  std::size_t IdatBytes = 8192; // how libpng cuts the pixel data into IDAT chunks
  int Level = 0;                // zlib's: 0 stores the rows, 1 compresses them
  TBuffer Rows;                 // top row first, 3 or 4 bytes a pixel
  std::size_t BytesPerPixel() const { return Alpha ? 4 : 3; }
};

// libpng's errors jump back to the step that called it; its warnings are of no interest here.
void Fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void Warn(png_structp, png_const_charp) {}

void WriteChunks(png_structp png, const TPicturePlan& plan, TPngPlace place) {
  for (const TChunkPlan& chunk : plan.Chunks)
    if (chunk.Place == place)
      png_write_chunk(png, reinterpret_cast<png_const_bytep>(chunk.Name.data()), chunk.Data.data(), chunk.Data.size());
}

// The whole file, in one step that libpng's errors jump out of: nothing with a destructor lives
// in this frame.
bool WriteSteps(png_structp png, png_infop info, const TPicturePlan& plan, png_bytepp rows,
                std::vector<png_color>& colours) {
  if (setjmp(png_jmpbuf(png)) != 0)
    return false;
  png_set_IHDR(png, info, plan.Width, plan.Height, 8, plan.Alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
               plan.Interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // The fastest settings: the picture is the input here, not what is measured. Stored or
  // barely compressed, a large picture costs little more than its bytes.
  png_set_compression_level(png, plan.Level);
  png_set_filter(png, 0, PNG_FILTER_NONE);
  png_set_compression_buffer_size(png, plan.IdatBytes);
  if (!colours.empty())
    png_set_PLTE(png, info, colours.data(), static_cast<int>(colours.size()));
  if (plan.Keyed) {
    png_color_16 key{};
    key.red = plan.Key[0];
    key.green = plan.Key[1];
    key.blue = plan.Key[2];
    png_set_tRNS(png, info, nullptr, 0, &key);
  }
  png_write_info_before_PLTE(png, info);
  WriteChunks(png, plan, TPngPlace::BeforePalette);
  png_write_info(png, info);
  WriteChunks(png, plan, TPngPlace::BeforePixels);
  png_write_image(png, rows);
  WriteChunks(png, plan, TPngPlace::AfterPixels);
  png_write_end(png, nullptr);
  return true;
}

TBuffer WritePicture(const TPicturePlan& plan) {
  TBuffer file;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, Fail, Warn);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (png == nullptr || info == nullptr)
    Broken("libpng has no memory");
  png_set_write_fn(
      png, &file,
      [](png_structp p, png_bytep data, png_size_t count) {
        auto& out = *static_cast<TBuffer*>(png_get_io_ptr(p));
        out.insert(out.end(), data, data + count);
      },
      [](png_structp) {});
  std::vector<png_bytep> rows(plan.Height);
  const std::size_t stride = plan.Width * plan.BytesPerPixel();
  for (std::size_t y = 0; y < rows.size(); ++y)
    rows[y] = const_cast<png_bytep>(plan.Rows.data() + y * stride);
  std::vector<png_color> colours;
  for (std::size_t i = 0; i + 2 < plan.Palette.size(); i += 3)
    colours.push_back({plan.Palette[i], plan.Palette[i + 1], plan.Palette[i + 2]});
  const bool written = WriteSteps(png, info, plan, rows.data(), colours);
  png_destroy_write_struct(&png, &info);
  if (!written)
    Broken("libpng could not write the picture");
  return file;
}

// Damages the file as the fuzzer says: bytes changed, then maybe every CRC made to match again
// (so that the damage reaches libpng and the chunk rules instead of the CRC check), maybe cut.
void Damage(TBuffer& file, quarvel::fuzz::TInput& in) {
  const std::uint8_t how = in.Byte();
  const unsigned changes = 1 + how % 4u;
  for (unsigned i = 0; i < changes && !file.empty(); ++i) {
    // Mostly in the first 64 KiB, where the header, the chunks and the start of the pixel data lie.
    const std::uint32_t at = in.U16() | (how & 0x40 ? static_cast<std::uint32_t>(in.Byte()) << 16 : 0u);
    file[at % file.size()] ^= static_cast<std::uint8_t>(in.Byte() | 1u);
  }
  if (how & 0x10) {
    for (std::size_t at = 8; at + 12 <= file.size();) {
      const std::uint64_t length = std::uint64_t{file[at]} << 24 | std::uint64_t{file[at + 1]} << 16 |
                                   std::uint64_t{file[at + 2]} << 8 | file[at + 3];
      if (length > file.size() - at - 12)
        break;
      const auto crc = static_cast<std::uint32_t>(crc32(0, file.data() + at + 4, static_cast<uInt>(length + 4)));
      for (std::size_t i = 0; i < 4; ++i)
        file[at + 8 + length + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
      at += 12 + length;
    }
  }
  if (how & 0x20)
    file.resize(in.U16() % (file.size() + 1));
}

// One engine for the whole run, as the command line has one per run and the window one for all.
KManage& SharedEngine() {
  static KManage engine;
  return engine;
}

// The carrier stream: the header (extension and size, padded with '/') and the file.
TBuffer CarrierStream(const std::string& extension, const std::string& payload) {
  std::string header = extension;
  header.resize(kExtensionFieldBytes, kPadChar);
  header += std::to_string(payload.size());
  header.resize(kCarrierHeaderBytes, kPadChar);
  TBuffer stream(header.begin(), header.end());
  stream.insert(stream.end(), payload.begin(), payload.end());
  return stream;
}

// The carrier's rows as the layout says they must be: pixel q of the walk lies in column q / h,
// row q % h, and takes stream bits from 8 (q / 3) + 3 (q % 3) on, into red, green and (but in
// every third pixel) blue.
QUARVEL_FUZZ_UNCOVERED TBuffer ExpectedCarrierRows(const TPicturePlan& plan, const TBuffer& stream) {
  const std::size_t inBytes = plan.BytesPerPixel();
  const std::size_t outBytes = plan.Alpha || plan.Keyed ? 4 : 3;
  const std::uint64_t pixels = std::uint64_t{plan.Width} * plan.Height;
  TBuffer rows(static_cast<std::size_t>(pixels) * outBytes);
  for (std::size_t p = 0; p < pixels; ++p) {
    const std::uint8_t* from = plan.Rows.data() + p * inBytes;
    std::uint8_t* to = rows.data() + p * outBytes;
    std::memcpy(to, from, 3);
    if (plan.Alpha)
      to[3] = from[3];
    else if (plan.Keyed)
      to[3] = from[0] == plan.Key[0] && from[1] == plan.Key[1] && from[2] == plan.Key[2] ? 0 : 255;
  }
  const std::uint64_t used = 3 * static_cast<std::uint64_t>(stream.size());
  for (std::uint64_t q = 0; q < used; ++q) {
    const std::uint64_t x = q / plan.Height, y = q % plan.Height;
    std::uint8_t* to = rows.data() + (y * plan.Width + x) * outBytes;
    const std::uint64_t bit = 8 * (q / 3) + 3 * (q % 3);
    for (std::uint64_t c = 0; c < (q % 3 == 2 ? 2u : 3u); ++c) {
      const std::uint64_t b = bit + c;
      to[c] = static_cast<std::uint8_t>((to[c] & ~1u) | ((stream[b / 8] >> (7 - b % 8)) & 1u));
    }
  }
  return rows;
}

std::string ChunkName(const TPngChunk& chunk) { return std::string(chunk.Name.data(), 4); }

// The chunks the carrier must have, in file order: every chunk but the unsafe one and tRNS, sBIT
// saying 8 bits for red, green and blue (and for the alpha a colour key turns into).
std::vector<TChunkPlan> KeptChunks(const TPicturePlan& plan) {
  std::vector<TChunkPlan> kept;
  for (const TChunkPlan& chunk : plan.Chunks) {
    if (chunk.Name == "fzTU")
      continue;
    TChunkPlan k = chunk;
    if (k.Name == "sBIT")
      k.Data = plan.Alpha ? TBuffer{8, 8, 8, chunk.Data[3]} : plan.Keyed ? TBuffer{8, 8, 8, 8} : TBuffer{8, 8, 8};
    // Without a palette, what stands before the pixel data stands before the palette's place.
    if (k.Place == TPngPlace::BeforePixels && plan.Palette.empty())
      k.Place = TPngPlace::BeforePalette;
    kept.push_back(std::move(k));
  }
  // libpng's writer and ours write the places in order; within a place, the order of the plan.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const TChunkPlan& a, const TChunkPlan& b) { return a.Place < b.Place; });
  return kept;
}

// Reads the hidden file back out of the carrier as quarvel-cli does and compares it.
void CheckExtraction(const std::string& carrierPath, const std::string& extension, const std::string& payload) {
  const TScratch& scratch = Scratch();
  const std::string target = scratch.Path() + "/out";
  bool heard = false;
  try {
    TPngReader carrier(carrierPath);
    SharedEngine().ExtractFile(target, carrier, [&](const std::string& e, const std::string& s, const std::string&) {
      heard = true;
      Check(e == extension && s == std::to_string(payload.size()),
            "the carrier's header says '" + e + "' / '" + s + "'");
    });
  } catch (const std::exception& error) {
    Broken(std::string("ExtractFile from the carrier failed: ") + error.what());
  }
  Check(heard, "the extraction's check never heard the header");
  const std::string written = ExtractTargetName("out", extension);
  const std::vector<std::string> names = scratch.List();
  Check(names.size() == 2 && std::count(names.begin(), names.end(), written) == 1,
        "the extraction left other files than '" + written + "'");
  const TBuffer bytes = ReadBytes(scratch.Path() + "/" + written);
  Check(bytes.size() == payload.size() &&
            std::equal(bytes.begin(), bytes.end(), payload.begin(),
                       [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }),
        "the extracted file differs from the hidden one (" + std::to_string(bytes.size()) + " bytes, hidden " +
            std::to_string(payload.size()) + ")");
  ::unlink((scratch.Path() + "/" + written).c_str());
}

// Checks every byte of the carrier against the layout, its chunks and palette, and reads the file back.
void CheckCarrier(const TPicturePlan& plan, const TPngReader& picture, const std::string& carrierPath,
                  const std::string& extension, const std::string& payload) {
  Check(picture.DroppedChunks() ==
            (std::find_if(plan.Chunks.begin(), plan.Chunks.end(),
                          [](const TChunkPlan& c) { return c.Name == "fzTU"; }) != plan.Chunks.end()
                 ? std::vector<std::string>{"fzTU"}
                 : std::vector<std::string>{}),
        "the picture's dropped chunks are not the unsafe one alone");
  try {
    TPngReader carrier(carrierPath);
    const TBitmapLayout& layout = carrier.Layout();
    const std::size_t bytesPerPixel = plan.Alpha || plan.Keyed ? 4 : 3;
    Check(layout.Width == static_cast<int>(plan.Width) && layout.Height == static_cast<int>(plan.Height) &&
              layout.BytesPerPixel == static_cast<int>(bytesPerPixel),
          "the carrier has another size or kind than the picture");
    Check(!carrier.Interlaced() && !carrier.ColourKeyed(), "the carrier is interlaced or colour-keyed");
    TBuffer rows(static_cast<std::size_t>(layout.FileSize));
    carrier.ReadBytes(0, rows.data(), rows.size());
    const TBuffer expected = ExpectedCarrierRows(plan, CarrierStream(extension, payload));
    if (rows != expected) {
      const auto at =
          static_cast<std::size_t>(std::mismatch(rows.begin(), rows.end(), expected.begin()).first - rows.begin());
      const std::size_t p = at / bytesPerPixel;
      Broken("carrier pixel " + std::to_string(p % plan.Width) + "," + std::to_string(p / plan.Width) + " byte " +
             std::to_string(at % bytesPerPixel) + " is " + std::to_string(rows[at]) + ", the layout says " +
             std::to_string(expected[at]));
    }
    carrier.ReadToEnd();
    const std::vector<TChunkPlan> kept = KeptChunks(plan);
    const std::vector<TPngChunk>& chunks = carrier.Chunks();
    Check(chunks.size() == kept.size(), "the carrier has " + std::to_string(chunks.size()) + " chunks, " +
                                            std::to_string(kept.size()) + " were to be kept");
    for (std::size_t i = 0; i < kept.size(); ++i)
      Check(ChunkName(chunks[i]) == kept[i].Name && chunks[i].Data == kept[i].Data && chunks[i].Place == kept[i].Place,
            "carrier chunk " + std::to_string(i) + " (" + ChunkName(chunks[i]) + ") is not the kept " + kept[i].Name);
    Check(carrier.DroppedChunks().empty(), "the carrier has chunks to drop");
    Check(carrier.Palette() == plan.Palette, "the carrier's suggested palette differs");
  } catch (const EQuarvelError& error) {
    Broken(std::string("the carrier does not read: ") + error.what());
  }
  CheckExtraction(carrierPath, extension, payload);
}

// The picture from the fuzzer's choices.
TPicturePlan PlanPicture(quarvel::fuzz::TInput& in, std::uint8_t flags, bool large) {
  TPicturePlan plan;
  const std::uint32_t widthCode = in.U16();
  const std::uint32_t heightCode = in.U16();
  const std::uint8_t chunkFlags = in.Byte();
  const std::uint64_t most = large ? kLargePixels : kSmallPixels;
  const std::uint32_t side = large ? 4096 : 256;
  plan.Width = 1 + widthCode % side;
  plan.Height = 1 + heightCode % side;
  plan.Height = static_cast<std::uint32_t>(std::min<std::uint64_t>(plan.Height, most / plan.Width));
  plan.Alpha = (flags & 0x01) != 0;
  plan.Interlaced = (flags & 0x02) != 0;
  plan.Keyed = !plan.Alpha && (flags & 0x04) != 0;
  if (chunkFlags & 0x80)
    plan.IdatBytes = 6 + in.U16() % 4096;
  plan.Level = chunkFlags & 0x40 ? 1 : 0;

  // The chunks, each where the fuzzer puts it.
  auto place = [&](unsigned code) {
    return code % 3 == 0 ? TPngPlace::BeforePalette : code % 3 == 1 ? TPngPlace::BeforePixels : TPngPlace::AfterPixels;
  };
  const std::uint8_t places = in.Byte();
  if (chunkFlags & 0x01) {
    const std::string text = "Comment";
    TBuffer data(text.begin(), text.end());
    data.push_back(0);
    const unsigned length = in.Byte() % 32u;
    for (unsigned i = 0; i < length; ++i)
      data.push_back(static_cast<std::uint8_t>(' ' + in.Byte() % 95u));
    plan.Chunks.push_back({"tEXt", std::move(data), place(places)});
  }
  if (chunkFlags & 0x02) {
    // Significant bits belong before the palette.
    TBuffer bits{static_cast<std::uint8_t>(1 + in.Byte() % 8u), static_cast<std::uint8_t>(1 + in.Byte() % 8u),
                 static_cast<std::uint8_t>(1 + in.Byte() % 8u)};
    if (plan.Alpha)
      bits.push_back(static_cast<std::uint8_t>(1 + in.Byte() % 8u));
    plan.Chunks.push_back({"sBIT", std::move(bits), TPngPlace::BeforePalette});
  }
  if (chunkFlags & 0x04) {
    TBuffer data(in.Byte() % 64u);
    for (auto& b : data)
      b = in.Byte();
    plan.Chunks.push_back({"fzTs", std::move(data), place(places / 3u)});
  }
  if (chunkFlags & 0x08)
    plan.Chunks.push_back({"fzTU", TBuffer{1, 2, 3}, place(places / 9u)});
  if (chunkFlags & 0x10) {
    plan.Palette.resize(3 * (1 + in.Byte() % 256u));
    for (auto& b : plan.Palette)
      b = in.Byte();
  }
  // libpng writes the chunks of one place in the order it is given them.
  std::stable_sort(plan.Chunks.begin(), plan.Chunks.end(),
                   [](const TChunkPlan& a, const TChunkPlan& b) { return a.Place < b.Place; });

  if (plan.Keyed) {
    for (auto& k : plan.Key)
      k = in.Byte();
  }
  const unsigned keyEvery = 1 + in.Byte() % 16u;

  // The pixels: drawn from a seed, or the fuzzer's bytes over and over.
  const std::size_t bytesPerPixel = plan.BytesPerPixel();
  plan.Rows.resize(std::size_t{plan.Width} * plan.Height * bytesPerPixel);
  if (flags & 0x10) {
    std::uint64_t seed = 0;
    for (int i = 0; i < 8; ++i)
      seed = seed << 8 | in.Byte();
    quarvel::fuzz::FillRandom(plan.Rows.data(), plan.Rows.size(), seed);
  } else if (in.RestSize() > 0) {
    for (std::size_t i = 0; i < plan.Rows.size(); ++i)
      plan.Rows[i] = in.Rest()[i % in.RestSize()];
  }
  if (plan.Keyed) {
    // The key here and there, and now and then a pixel one low bit away from it, which a hide may
    // turn into the key: it must stay opaque.
    for (std::size_t p = 0, n = 0; p < std::size_t{plan.Width} * plan.Height; p += keyEvery, ++n) {
      std::uint8_t* pixel = plan.Rows.data() + p * 3;
      std::memcpy(pixel, plan.Key.data(), 3);
      if (n % 3 == 2)
        pixel[n % 2] ^= 1;
    }
  }
  return plan;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quarvel::fuzz::TInput in(data, size);
  const std::uint8_t flags = in.Byte();
  const std::uint8_t walk = in.Byte();
  const std::uint32_t pieceCode = in.U16();
  const std::uint32_t blockCode = in.U16();
  const bool damaged = (flags & 0x20) != 0;

  // The file to hide: up to one byte more than the picture holds, to see that refused too.
  static constexpr char kNameChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string extension;
  const unsigned length = in.Byte() % (kExtensionFieldBytes + 1);
  for (unsigned i = 0; i < length; ++i)
    extension += kNameChars[in.Byte() % (sizeof kNameChars - 1)];
  const std::uint32_t payloadCode = in.U16();
  const std::uint8_t salt = in.Byte();

  // Large pictures take two bits, so that most inputs stay small and fast.
  TPicturePlan plan = PlanPicture(in, flags, (flags & 0x08) != 0 && (walk & 0x40) != 0);
  TBuffer file = WritePicture(plan);
  if (damaged)
    Damage(file, in);

  const std::uint64_t pixels = std::uint64_t{plan.Width} * plan.Height;
  const std::uint64_t capacity = pixels < kHeaderPixels ? 0 : (pixels - kHeaderPixels) / 3;
  const std::string payload =
      PayloadOf(in, static_cast<std::size_t>(1 + (std::uint64_t{payloadCode} * (capacity + 1) >> 16)), salt);

  TWalkSettings settings = WalkSettingsOf(walk, pieceCode, 65536);
  // Each piece costs a kernel its start: a large picture is cut into at most 256 of them, pieces
  // of a few pixels are for small ones.
  settings.PiecePixels = std::max<std::uint64_t>(settings.PiecePixels, plan.Width * plan.Height / 256);
  const std::size_t rowBytes = std::size_t{plan.Width} * plan.BytesPerPixel();
  switch ((walk >> 4) & 3) {
  case 0: break;                                            // as in use: one block for pictures this small
  case 1: settings.BlockBytes = 1 + blockCode % 256; break; // stretches of rows
  case 2: settings.BlockBytes = rowBytes * (1 + blockCode % 8); break;
  default: settings.BlockBytes = 1 + (std::uint64_t{blockCode} * plan.Rows.size() >> 16); break;
  }
  // Every block costs the walk a new start in each of its columns, and both threads a turn: a
  // large picture in thin blocks would only cost time. At most 128 blocks, and blocks times
  // columns below 4096; pictures of fewer pixels still take blocks of a few pixels.
  settings.BlockBytes = std::max({settings.BlockBytes, plan.Rows.size() / 128, plan.Rows.size() * plan.Width / 4096});
  KManage& engine = SharedEngine();
  engine.SetWalkSettings(settings);

  const TScratch& scratch = Scratch();
  const std::string source = InputScratch().Path() + "/in" + (extension.empty() ? "" : "." + extension);
  std::ofstream(source, std::ios::binary | std::ios::trunc)
      .write(payload.data(), static_cast<std::streamsize>(payload.size()));
  const std::string carrierPath = scratch.Path() + "/carrier.png";

  // The picture is read from its file, as the command line reads it: through the reader's own
  // buffer, which a large picture's file outgrows.
  const std::string picturePath = InputScratch().Path() + "/picture.png";
  std::ofstream(picturePath, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  std::optional<TPngReader> picture;
  bool hidden = false;
  try {
    picture.emplace(picturePath);
    TCarrierFile output(carrierPath);
    engine.Hide(source, *picture, *picture->CarrierWriter(output));
    hidden = true;
  } catch (const ECapacityError& error) {
    // Too large a file; or a damaged picture of a kind that cannot carry or beyond a bound.
    Check(damaged || payload.size() > capacity, std::string("the hide was refused: ") + error.what());
  } catch (const EQuarvelError& error) {
    Check(damaged, std::string("the hide failed: ") + error.what());
  } catch (const std::exception& error) {
    Broken(std::string("the hide raised an error not of ours: ") + error.what());
  }
  const std::vector<std::string> names = scratch.List();
  if (!hidden) {
    Check(names.empty(), "a refused hide left " + (names.empty() ? std::string() : names[0]));
    return 0;
  }
  Check(names.size() == 1 && names[0] == "carrier.png", "the hide left other files than the carrier");
  Check(payload.size() <= capacity || damaged, "a file larger than the picture's capacity was hidden");
  if (damaged) {
    // Whatever the damaged file turned out to be, the carrier is one of ours and reads back.
    const TBitmapLayout& layout = picture->Layout();
    try {
      TPngReader carrier(carrierPath);
      Check(carrier.Layout().Width == layout.Width && carrier.Layout().Height == layout.Height,
            "the carrier has another size than the picture");
    } catch (const EQuarvelError& error) {
      Broken(std::string("the carrier of a damaged picture does not read: ") + error.what());
    }
    CheckExtraction(carrierPath, extension, payload);
  } else {
    CheckCarrier(plan, *picture, carrierPath, extension, payload);
  }
  scratch.Clear();
  return 0;
}
