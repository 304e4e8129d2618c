// PNG pictures: the public PNG test suite, the chunks a carrier keeps, mends, drops or refuses,
// colour-keyed pictures, the bounds on chunks, and hostile files.
#include "Png.h"
#include "Errors.h"
#include "TestFiles.h"

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <zlib.h>

namespace quarvel::test {
namespace {

using namespace std::string_literals;

const std::string kCorpus = QUARVEL_PNG_CORPUS_DIR;

// The chunks of a PNG file in order: name and contents.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> ChunksOf(const std::vector<std::uint8_t>& file) {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> chunks;
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::size_t length =
        std::size_t{file[at]} << 24 | std::size_t{file[at + 1]} << 16 | std::size_t{file[at + 2]} << 8 | file[at + 3];
    const std::string name(file.begin() + static_cast<std::ptrdiff_t>(at + 4),
                           file.begin() + static_cast<std::ptrdiff_t>(at + 8));
    chunks.emplace_back(name, std::vector<std::uint8_t>(file.begin() + static_cast<std::ptrdiff_t>(at + 8),
                                                        file.begin() + static_cast<std::ptrdiff_t>(at + 8 + length)));
    at += 12 + length;
  }
  return chunks;
}

// Every chunk but the pixel data, and IHDR without its interlace byte (a saved picture is not
// interlaced).
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> KeptChunksOf(const std::vector<std::uint8_t>& file) {
  auto chunks = ChunksOf(file);
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> kept;
  for (auto& [name, data] : chunks) {
    if (name == "IDAT")
      continue;
    if (name == "IHDR" && data.size() == 13)
      data[12] = 0;
    kept.emplace_back(name, data);
  }
  return kept;
}

// The file names that the corpus README lists after `heading`.
std::vector<std::string> Listed(const std::string& heading) {
  std::ifstream readme(kCorpus + "/README.md");
  std::string line;
  bool found = false;
  std::vector<std::string> names;
  while (std::getline(readme, line)) {
    if (line.rfind(heading, 0) == 0) {
      found = true;
      continue;
    }
    if (!found)
      continue;
    if (line.empty())
      break;
    std::stringstream words(line);
    for (std::string word; words >> word;) {
      while (!word.empty() && (word.back() == ',' || word.back() == '.'))
        word.pop_back();
      if (word.size() > 4 && word.substr(word.size() - 4) == ".png")
        names.push_back(word);
    }
  }
  return names;
}

std::vector<std::string> AllPngs() {
  std::vector<std::string> names;
  if (DIR* dir = opendir((kCorpus + "/pngsuite").c_str())) {
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name.size() > 4 && name.substr(name.size() - 4) == ".png")
        names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

using TChunkList = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;

// A PNG file made of the given chunks, with correct CRCs.
std::vector<std::uint8_t> Forge(const TChunkList& chunks) {
  std::vector<std::uint8_t> file{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  for (const auto& [name, data] : chunks) {
    const auto n = static_cast<std::uint32_t>(data.size());
    file.insert(file.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                             static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    std::vector<std::uint8_t> body(name.begin(), name.end());
    body.insert(body.end(), data.begin(), data.end());
    file.insert(file.end(), body.begin(), body.end());
    const auto crc = static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size())));
    file.insert(file.end(), {static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                             static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)});
  }
  return file;
}

std::vector<std::uint8_t> Header(std::uint32_t w, std::uint32_t h, std::uint8_t colour = 2,
                                 std::uint8_t interlace = 0) {
  return {static_cast<std::uint8_t>(w >> 24),
          static_cast<std::uint8_t>(w >> 16),
          static_cast<std::uint8_t>(w >> 8),
          static_cast<std::uint8_t>(w),
          static_cast<std::uint8_t>(h >> 24),
          static_cast<std::uint8_t>(h >> 16),
          static_cast<std::uint8_t>(h >> 8),
          static_cast<std::uint8_t>(h),
          8,
          colour,
          0,
          0,
          interlace};
}

std::vector<std::uint8_t> Deflated(const std::vector<std::uint8_t>& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> out(size);
  compress(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
  out.resize(size);
  return out;
}

// A zlib stream built piece by piece, each piece ended by its own flush mode.
class TDeflater {
public:
  TDeflater() { deflateInit(&FStream, 6); }
  ~TDeflater() { deflateEnd(&FStream); }
  TDeflater(const TDeflater&) = delete;
  TDeflater& operator=(const TDeflater&) = delete;
  void Add(const std::uint8_t* data, std::size_t size, int flush) {
    FStream.next_in = const_cast<Bytef*>(data);
    FStream.avail_in = static_cast<uInt>(size);
    std::uint8_t out[1 << 16];
    do {
      FStream.next_out = out;
      FStream.avail_out = sizeof out;
      deflate(&FStream, flush);
      FBytes.insert(FBytes.end(), out, out + (sizeof out - FStream.avail_out));
    } while (FStream.avail_out == 0);
  }
  // `count` zero bytes, flushed at the end.
  void AddZeros(std::size_t count, int flush) {
    const std::vector<std::uint8_t> zeros(std::size_t{1} << 20, 0);
    for (; count > zeros.size(); count -= zeros.size())
      Add(zeros.data(), zeros.size(), Z_NO_FLUSH);
    Add(zeros.data(), count, flush);
  }
  const std::vector<std::uint8_t>& Bytes() const { return FBytes; }

private:
  z_stream FStream{};
  std::vector<std::uint8_t> FBytes;
};

// The stream cut into IDAT chunks of `size` bytes.
TChunkList IdatChunks(const std::vector<std::uint8_t>& stream, std::size_t size) {
  TChunkList chunks;
  for (std::size_t at = 0; at < stream.size(); at += size)
    chunks.emplace_back("IDAT", std::vector<std::uint8_t>(
                                    stream.begin() + static_cast<std::ptrdiff_t>(at),
                                    stream.begin() + static_cast<std::ptrdiff_t>(std::min(stream.size(), at + size))));
  return chunks;
}

// A picture's pixels, `channels` bytes each, row by row from the top.
struct TPixels {
  std::uint32_t Width = 0, Height = 0;
  int Channels = 3;
  std::vector<std::uint8_t> Bytes;
  std::uint8_t* At(std::uint32_t x, std::uint32_t y) {
    return Bytes.data() + (std::size_t{y} * Width + x) * static_cast<std::size_t>(Channels);
  }
};

// The rows as a PNG stores them before compression: each with filter byte 0, in the passes of
// Adam7 when interlaced.
std::vector<std::uint8_t> Filtered(const TPixels& p, bool interlaced) {
  struct TPass {
    std::uint32_t X0, Y0, DX, DY;
  };
  const std::vector<TPass> passes = interlaced
                                        ? std::vector<TPass>{{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                                             {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}
                                        : std::vector<TPass>{{0, 0, 1, 1}};
  const auto channels = static_cast<std::size_t>(p.Channels);
  std::vector<std::uint8_t> raw;
  for (const TPass& pass : passes) {
    if (pass.X0 >= p.Width || pass.Y0 >= p.Height)
      continue;
    for (std::uint32_t y = pass.Y0; y < p.Height; y += pass.DY) {
      raw.push_back(0);
      for (std::uint32_t x = pass.X0; x < p.Width; x += pass.DX) {
        const std::size_t at = (std::size_t{y} * p.Width + x) * channels;
        raw.insert(raw.end(), p.Bytes.begin() + static_cast<std::ptrdiff_t>(at),
                   p.Bytes.begin() + static_cast<std::ptrdiff_t>(at + channels));
      }
    }
  }
  return raw;
}

// A PNG file of these pixels with `before` chunks before the pixel data and `after` behind it.
std::vector<std::uint8_t> PictureFile(const TPixels& p, const TChunkList& before, const TChunkList& after = {},
                                      bool interlaced = false) {
  TChunkList chunks{{"IHDR", Header(p.Width, p.Height, p.Channels == 4 ? 6 : 2, interlaced ? 1 : 0)}};
  chunks.insert(chunks.end(), before.begin(), before.end());
  const TChunkList idat = IdatChunks(Deflated(Filtered(p, interlaced)), 200);
  chunks.insert(chunks.end(), idat.begin(), idat.end());
  chunks.insert(chunks.end(), after.begin(), after.end());
  chunks.emplace_back("IEND", std::vector<std::uint8_t>{});
  return Forge(chunks);
}

std::vector<std::uint8_t> Text(const std::string& text) { return {text.begin(), text.end()}; }

// Pixels that change from one to the next, so that rows differ.
TPixels Noise(std::uint32_t width, std::uint32_t height, int channels, std::uint32_t seed) {
  TPixels p{width, height, channels,
            RandomBytes(std::size_t{width} * height * static_cast<std::size_t>(channels), seed)};
  return p;
}

std::vector<std::uint8_t> BytesOf(const TBitmap& b) { return {b.FileData(), b.FileData() + b.FileSize()}; }

// The chunks a carrier of the file `original` holds: the file's, but sBIT saying 8 bits for red,
// green and blue (alpha's as it was, 8 for the alpha a colour key becomes), and an RGB picture's
// colour key turned into an alpha channel (no tRNS, colour type 6).
TChunkList MendedChunksOf(const std::vector<std::uint8_t>& original) {
  TChunkList kept = KeptChunksOf(original);
  const bool keyed = std::any_of(kept.begin(), kept.end(), [&](const auto& c) {
    return c.first == "tRNS" && c.second.size() == 6 && kept.front().second[9] == 2;
  });
  TChunkList mended;
  for (auto [name, data] : kept) {
    if (name == "IHDR" && keyed)
      data[9] = 6;
    if (name == "tRNS" && keyed)
      continue;
    if (name == "sBIT")
      data = data.size() == 4 ? std::vector<std::uint8_t>{8, 8, 8, data[3]}
             : keyed          ? std::vector<std::uint8_t>{8, 8, 8, 8}
                              : std::vector<std::uint8_t>{8, 8, 8};
    mended.emplace_back(name, data);
  }
  return mended;
}

// A carrier holds its picture's pixels: red, green and blue as they were (or as `changed` says),
// alpha as it was, or of a colour-keyed picture 0 exactly where the picture showed the key.
void ExpectCarrierPixels(const TPngPicture& picture, const TPngPicture& carrier,
                         const std::optional<std::array<std::uint8_t, 3>>& key,
                         const std::vector<std::uint8_t>* changed = nullptr) {
  const TBitmap& a = picture.Pixels();
  const TBitmap& b = carrier.Pixels();
  ASSERT_EQ(a.Layout().Width, b.Layout().Width);
  ASSERT_EQ(a.Layout().Height, b.Layout().Height);
  ASSERT_EQ(b.BytesPerPixel(), key || a.BytesPerPixel() == 4 ? 4 : 3);
  const auto pixels = static_cast<std::size_t>(a.Layout().Width) * static_cast<std::size_t>(a.Layout().Height);
  const auto from = static_cast<std::size_t>(a.BytesPerPixel()), to = static_cast<std::size_t>(b.BytesPerPixel());
  const std::uint8_t* rgb = changed != nullptr ? changed->data() : a.FileData();
  std::size_t wrong = 0;
  for (std::size_t p = 0; p < pixels; ++p) {
    const std::uint8_t* in = a.FileData() + p * from;
    const std::uint8_t* out = b.FileData() + p * to;
    bool right = std::equal(out, out + 3, rgb + p * from);
    if (to == 4) {
      const std::uint8_t alpha =
          key ? (in[0] == (*key)[0] && in[1] == (*key)[1] && in[2] == (*key)[2] ? 0 : 255) : in[3];
      right = right && out[3] == alpha;
    }
    wrong += right ? 0 : 1;
  }
  EXPECT_EQ(wrong, 0u) << "of " << pixels << " pixels";
}

TEST(PngCorpusTest, EachFileIsACarrierOrRefusedWithItsReason) {
  const auto all = AllPngs();
  if (all.empty())
    GTEST_SKIP() << "PNG test suite not found at " << kCorpus;
  const auto carriers = Listed("**Carriers");
  const auto invalid = Listed("**Refused, invalid");
  ASSERT_EQ(carriers.size(), 32u);
  ASSERT_EQ(invalid.size(), 14u);
  const TTempDir dir;
  int refused = 0;
  for (const std::string& name : all) {
    SCOPED_TRACE(name);
    const std::string path = kCorpus + "/pngsuite/" + name;
    TPngPicture picture;
    if (std::find(carriers.begin(), carriers.end(), name) != carriers.end()) {
      ASSERT_NO_THROW(picture.LoadFromFile(path));
      // Written back unchanged: the same pixels (tbrn2c08's colour key as alpha) and every other
      // chunk with its contents, in order, as mended (sBIT of cs5n2c08 and the cd*n2c08 files).
      picture.SaveToFile(dir.File("out.png"));
      TPngPicture again;
      again.LoadFromFile(dir.File("out.png"));
      const auto original = ReadFileBytes(path);
      std::optional<std::array<std::uint8_t, 3>> key;
      if (picture.ColourKeyed())
        for (const auto& [chunk, data] : ChunksOf(original))
          if (chunk == "tRNS")
            key = std::array<std::uint8_t, 3>{data[1], data[3], data[5]};
      ExpectCarrierPixels(picture, again, key);
      EXPECT_EQ(KeptChunksOf(ReadFileBytes(dir.File("out.png"))), MendedChunksOf(original));
      EXPECT_EQ(picture.DroppedChunks(), std::vector<std::string>{});
    } else if (std::find(invalid.begin(), invalid.end(), name) != invalid.end()) {
      // Damaged: refused as damaged, or for its kind where that is read first (a grey picture).
      try {
        picture.LoadFromFile(path);
        ADD_FAILURE() << "loaded";
      } catch (const EInvalidGraphic& error) {
        EXPECT_STREQ(error.what(), "PNG-Bild ist ungültig");
        EXPECT_EQ(error.Kind(), TErrorKind::InvalidPicture);
      } catch (const ECapacityError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Das PNG-Bild ", 0), 0u) << error.what();
        EXPECT_EQ(error.Kind(), TErrorKind::UnsupportedPicture);
      }
    } else {
      ++refused;
      try {
        picture.LoadFromFile(path);
        ADD_FAILURE() << "loaded";
      } catch (const ECapacityError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Das PNG-Bild ", 0), 0u) << error.what();
        // Sound, and still no carrier: no other file would fit better.
        EXPECT_EQ(error.Kind(), TErrorKind::UnsupportedPicture);
      }
    }
  }
  EXPECT_EQ(refused, 129);
}

// ---------------------------------------------------------------------------------------------
// Colour keys: an RGB picture with tRNS names one colour transparent. A carrier's low bits move
// pixels into and out of that colour, so the carrier is RGBA, transparent exactly where the
// picture was, however the pixels were changed.

constexpr std::array<std::uint8_t, 3> kKey{10, 20, 30};
const std::vector<std::uint8_t> kKeyChunk{0, 10, 0, 20, 0, 30};

// Every third pixel shows the key, every third one differs from it in low bits only.
TPixels KeyedPixels(std::uint32_t width, std::uint32_t height) {
  TPixels p = Noise(width, height, 3, 7);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* px = p.At(x, y);
      if ((x + y) % 3 == 2)
        continue;
      const std::uint8_t flips = (x + y) % 3 == 0 ? 0 : static_cast<std::uint8_t>(1 + (x * 5 + y) % 7);
      for (std::size_t c = 0; c < 3; ++c)
        px[c] = static_cast<std::uint8_t>(kKey[c] ^ ((flips >> c) & 1));
    }
  return p;
}

// What a walk does to rows: bit 0 of red, green and blue flipped by a pattern.
void ChangeLowBits(std::uint8_t* rows, std::uint64_t firstPixel, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint64_t p = firstPixel + i;
    const auto flips = static_cast<std::uint8_t>((p * 3 + p / 7) % 8);
    for (std::size_t c = 0; c < 3; ++c)
      rows[i * 3 + c] ^= static_cast<std::uint8_t>((flips >> c) & 1);
  }
}

struct TKeyCase {
  const char* Name;
  bool Interlaced;
  bool Streamed; // the command line's way (TPngReader into TPngWriter), or the window's (TPngPicture)
};

void PrintTo(const TKeyCase& c, std::ostream* os) { *os << c.Name; }

class PngColourKey : public ::testing::TestWithParam<TKeyCase> {};

TEST_P(PngColourKey, CarrierIsTransparentWherePictureWas) {
  const TKeyCase& c = GetParam();
  const TTempDir dir;
  const TPixels pixels = KeyedPixels(23, 17);
  const std::string picturePath = dir.File("picture.png"), carrierPath = dir.File("carrier.png");
  WriteFileBytes(picturePath, PictureFile(pixels, {{"sBIT", {5, 5, 5}}, {"tRNS", kKeyChunk}}, {}, c.Interlaced));
  const std::size_t count = std::size_t{pixels.Width} * pixels.Height;
  std::vector<std::uint8_t> changed = pixels.Bytes;
  ChangeLowBits(changed.data(), 0, count);
  if (c.Streamed) {
    // As the command line does it: the first block read before the writer is made, then block
    // after block read, changed, written.
    TPngReader reader(picturePath);
    EXPECT_TRUE(reader.ColourKeyed());
    ASSERT_EQ(reader.Layout().BytesPerPixel, 3);
    const std::size_t stride = std::size_t{pixels.Width} * 3;
    std::vector<std::uint8_t> rows(stride * pixels.Height);
    const std::size_t firstBlock = stride * 5;
    reader.ReadBytes(0, rows.data(), firstBlock);
    TFileStream out(carrierPath, TFileMode::fmCreate);
    TPngWriter writer(out, reader);
    reader.ReadBytes(firstBlock, rows.data() + firstBlock, rows.size() - firstBlock);
    EXPECT_EQ(rows, pixels.Bytes);
    ChangeLowBits(rows.data(), 0, count);
    writer.WriteBuffer(rows.data(), firstBlock);
    writer.WriteBuffer(rows.data() + firstBlock, rows.size() - firstBlock);
    writer.Commit();
  } else {
    TPngPicture picture;
    picture.LoadFromFile(picturePath);
    EXPECT_TRUE(picture.ColourKeyed());
    TBitmap rows = picture.TakePixels();
    ASSERT_EQ(BytesOf(rows), pixels.Bytes);
    ChangeLowBits(rows.MutableFileData(), 0, count);
    picture.SaveToFile(carrierPath, rows);
  }
  // The change moved pixels both into and out of the key, so a kept tRNS would be wrong.
  std::size_t into = 0, outOf = 0;
  for (std::size_t p = 0; p < count; ++p) {
    const bool was = std::equal(kKey.begin(), kKey.end(), pixels.Bytes.begin() + static_cast<std::ptrdiff_t>(p * 3));
    const bool is = std::equal(kKey.begin(), kKey.end(), changed.begin() + static_cast<std::ptrdiff_t>(p * 3));
    into += !was && is;
    outOf += was && !is;
  }
  ASSERT_GT(into, 0u);
  ASSERT_GT(outOf, 0u);

  TPngPicture picture, carrier;
  picture.LoadFromFile(picturePath);
  carrier.LoadFromFile(carrierPath);
  ExpectCarrierPixels(picture, carrier, kKey, &changed);
  EXPECT_FALSE(carrier.ColourKeyed());
  const TChunkList expected{{"IHDR", Header(pixels.Width, pixels.Height, 6)}, {"sBIT", {8, 8, 8, 8}}, {"IEND", {}}};
  EXPECT_EQ(KeptChunksOf(ReadFileBytes(carrierPath)), expected);
  EXPECT_EQ(picture.DroppedChunks(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(platform, PngColourKey,
                         ::testing::Values(TKeyCase{"Streamed", false, true}, TKeyCase{"InMemory", false, false},
                                           TKeyCase{"StreamedInterlaced", true, true},
                                           TKeyCase{"InMemoryInterlaced", true, false}),
                         [](const auto& row) { return std::string(row.param.Name); });

// A tRNS chunk that is no colour key of an RGB picture means nothing to libpng, which ignores
// it; the carrier leaves it out and says so. An RGB picture's first valid key counts.
TEST(PngColourKeyTest, OnlyAnRgbPicturesFirstKeyBeforeThePixelsCounts) {
  struct TCase {
    const char* Name;
    int Channels;
    TChunkList Before, After;
    std::optional<std::array<std::uint8_t, 3>> Key;
    std::vector<std::string> Dropped;
  };
  const std::vector<TCase> cases{
      // libpng compares an 8-bit pixel with the low byte of each sample.
      {"high bytes set", 3, {{"tRNS", {1, 10, 2, 20, 3, 30}}}, {}, kKey, {}},
      {"wrong length", 3, {{"tRNS", {0, 10, 0, 20}}}, {}, std::nullopt, {"tRNS"}},
      {"second key", 3, {{"tRNS", kKeyChunk}, {"tRNS", {0, 1, 0, 2, 0, 3}}}, {}, kKey, {"tRNS"}},
      {"after the pixels", 3, {}, {{"tRNS", kKeyChunk}}, std::nullopt, {"tRNS"}},
      {"RGBA picture", 4, {{"tRNS", kKeyChunk}}, {}, std::nullopt, {"tRNS"}},
  };
  const TTempDir dir;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TPixels pixels = KeyedPixels(9, 6);
    if (c.Channels == 4) {
      const TPixels rgb = pixels;
      pixels = Noise(9, 6, 4, 3);
      for (std::size_t p = 0; p < 54; ++p)
        std::copy_n(rgb.Bytes.begin() + static_cast<std::ptrdiff_t>(p * 3), 3,
                    pixels.Bytes.begin() + static_cast<std::ptrdiff_t>(p * 4));
    }
    WriteFileBytes(dir.File("picture.png"), PictureFile(pixels, c.Before, c.After));
    TPngPicture picture;
    picture.LoadFromFile(dir.File("picture.png"));
    EXPECT_EQ(picture.ColourKeyed(), c.Key.has_value());
    EXPECT_EQ(picture.DroppedChunks(), c.Dropped);
    picture.SaveToFile(dir.File("carrier.png"));
    TPngPicture carrier;
    carrier.LoadFromFile(dir.File("carrier.png"));
    ExpectCarrierPixels(picture, carrier, c.Key);
    for (const auto& chunk : ChunksOf(ReadFileBytes(dir.File("carrier.png"))))
      EXPECT_NE(chunk.first, "tRNS");
  }
}

// The marks of which pixels showed the key are handed from the reader to a writer made from it;
// a writer made too late finds them gone and says so instead of writing a wrong alpha channel.
TEST(PngColourKeyTest, WriterMadeAfterTheReaderLetTheMarksGoIsRefused) {
  const TTempDir dir;
  const TPixels pixels = KeyedPixels(64, 40);
  WriteFileBytes(dir.File("picture.png"), PictureFile(pixels, {{"tRNS", kKeyChunk}}));
  TPngLimits limits;
  limits.KeyMarksAhead = 64; // 512 pixels: 8 rows
  TPngReader reader(dir.File("picture.png"), limits);
  std::vector<std::uint8_t> rows(pixels.Bytes.size());
  reader.ReadBytes(0, rows.data(), rows.size());
  TFileStream out(dir.File("carrier.png"), TFileMode::fmCreate);
  TPngWriter writer(out, reader);
  EXPECT_THROW(writer.WriteBuffer(rows.data(), rows.size()), std::logic_error);
}

// ---------------------------------------------------------------------------------------------
// The chunks a carrier keeps, mends, drops and refuses.

struct TChunkFate {
  std::string Name;
  std::vector<std::uint8_t> Data;
  bool AfterPixels = false;
  std::optional<std::vector<std::uint8_t>> Kept; // what the carrier holds; nothing: dropped
};

TChunkFate Kept(std::string name, std::vector<std::uint8_t> data, bool after = false) {
  return {std::move(name), data, after, data};
}
TChunkFate Mended(std::string name, std::vector<std::uint8_t> data, std::vector<std::uint8_t> kept) {
  return {std::move(name), std::move(data), false, std::move(kept)};
}
TChunkFate Dropped(std::string name, std::vector<std::uint8_t> data = {1, 2, 3}, bool after = false) {
  return {std::move(name), std::move(data), after, std::nullopt};
}

struct TTableCase {
  const char* Name;
  int Channels;
  std::vector<TChunkFate> Chunks;
};

void PrintTo(const TTableCase& c, std::ostream* os) { *os << c.Name; }

class PngChunkTable : public ::testing::TestWithParam<TTableCase> {};

// Each chunk comes back with its contents and place, mended, or left out and named; both the
// command line's way and the window's. The reader also reads the picture a second time (a walk
// that starts again at the top) without finding anything twice.
TEST_P(PngChunkTable, EachChunkIsKeptMendedOrDroppedAndNamed) {
  const TTableCase& c = GetParam();
  const TTempDir dir;
  const TPixels pixels = Noise(11, 7, c.Channels, 5);
  TChunkList before, after;
  TChunkList expected{{"IHDR", Header(pixels.Width, pixels.Height, c.Channels == 4 ? 6 : 2)}};
  std::vector<std::string> dropped;
  for (const TChunkFate& f : c.Chunks) {
    (f.AfterPixels ? after : before).emplace_back(f.Name, f.Data);
    if (!f.Kept && std::find(dropped.begin(), dropped.end(), f.Name) == dropped.end())
      dropped.push_back(f.Name);
  }
  for (const bool afterPixels : {false, true})
    for (const TChunkFate& f : c.Chunks)
      if (f.Kept && f.AfterPixels == afterPixels)
        expected.emplace_back(f.Name, *f.Kept);
  expected.emplace_back("IEND", std::vector<std::uint8_t>{});
  const std::string path = dir.File("picture.png");
  WriteFileBytes(path, PictureFile(pixels, before, after));

  TPngPicture picture;
  picture.LoadFromFile(path);
  EXPECT_EQ(picture.DroppedChunks(), dropped);
  picture.SaveToFile(dir.File("window.png"));
  EXPECT_EQ(KeptChunksOf(ReadFileBytes(dir.File("window.png"))), expected);

  {
    TPngReader reader(path);
    std::vector<std::uint8_t> rows(pixels.Bytes.size());
    reader.ReadBytes(rows.size() / 2, rows.data(), rows.size() / 2);
    TFileStream out(dir.File("cli.png"), TFileMode::fmCreate);
    TPngWriter writer(out, reader);
    reader.ReadBytes(0, rows.data(), rows.size());
    writer.WriteBuffer(rows.data(), rows.size());
    writer.Commit();
    EXPECT_EQ(rows, pixels.Bytes);
    EXPECT_EQ(reader.DroppedChunks(), dropped);
  }
  EXPECT_EQ(KeptChunksOf(ReadFileBytes(dir.File("cli.png"))), expected);
  TPngPicture carrier;
  carrier.LoadFromFile(dir.File("cli.png"));
  EXPECT_EQ(BytesOf(carrier.Pixels()), pixels.Bytes);
}

// An animation of 600 frames: acTL, then a frame control and frame data per frame after the
// default picture.
std::vector<TChunkFate> Animation(int frames) {
  std::vector<TChunkFate> chunks{Dropped("acTL", {0, 0, 2, 88, 0, 0, 0, 0})};
  chunks.push_back(Dropped("fcTL", std::vector<std::uint8_t>(26, 0)));
  for (int i = 1; i < frames; ++i) {
    chunks.push_back(Dropped("fcTL", std::vector<std::uint8_t>(26, static_cast<std::uint8_t>(i)), true));
    chunks.push_back(Dropped("fdAT", {0, 0, 0, static_cast<std::uint8_t>(i), 1, 2, 3}, true));
  }
  return chunks;
}

std::vector<TChunkFate> ManyTexts(int count) {
  std::vector<TChunkFate> chunks;
  for (int i = 0; i < count; ++i)
    chunks.push_back(Kept("tEXt", Text("Zeile\0"s + std::to_string(i)), i % 2 == 1));
  return chunks;
}

INSTANTIATE_TEST_SUITE_P(
    platform, PngChunkTable,
    ::testing::Values(TTableCase{"Rgb",
                                 3,
                                 {Kept("iCCP", Text("Profil\0\0xyz"s)), Kept("gAMA", {0, 0, 0xB1, 0x8F}),
                                  Mended("sBIT", {5, 6, 7}, {8, 8, 8}), Kept("tIME", {7, 234, 1, 2, 3, 4, 5}),
                                  Dropped("iDOT"), Dropped("caBX"), Kept("prVt", Text("sicher"s)), Dropped("prVT"),
                                  Kept("bKGD", {0, 1, 0, 2, 0, 3}), Kept("tEXt", Text("Autor\0Quarvel"s), true),
                                  Dropped("dSIG", {9}, true), Dropped("caBX", {4}, true),
                                  Kept("zTXt", Text("k\0\0x"s), true), Kept("quUx", {}, true)}},
                      TTableCase{"Rgba",
                                 4,
                                 {Mended("sBIT", {5, 5, 5, 3}, {8, 8, 8, 3}), Dropped("sBIT", {0, 8, 8, 8}),
                                  Dropped("sBIT", {8, 8, 8}), Kept("eXIf", Text("MM\0*"s)), Dropped("orNT", {1})}},
                      TTableCase{"Animation", 3, Animation(600)}, TTableCase{"TwoThousandTexts", 3, ManyTexts(2000)}),
    [](const auto& row) { return std::string(row.param.Name); });

// A critical chunk we do not know means we do not understand the picture: refused, naming it,
// before or after the pixel data.
TEST(PngChunkTableTest, UnknownCriticalChunkIsRefusedWithItsName) {
  const TTempDir dir;
  const TPixels pixels = Noise(5, 4, 3, 1);
  const std::string message = "Das PNG-Bild hat einen kritischen Block \"CRIt\", den Quarvel nicht kennt; ohne ihn "
                              "lässt sich das Bild nicht sicher lesen.";
  for (const bool after : {false, true}) {
    SCOPED_TRACE(after ? "after the pixels" : "before the pixels");
    const TChunkList chunk{{"CRIt", {1, 2}}};
    WriteFileBytes(dir.File("p.png"), PictureFile(pixels, after ? TChunkList{} : chunk, after ? chunk : TChunkList{}));
    EXPECT_EQ(ErrorOf([&] { TPngPicture().LoadFromFile(dir.File("p.png")); }), message);
    // The command line's way finds a chunk after the pixels when it writes the carrier's end.
    EXPECT_EQ(ErrorOf([&] {
                TPngReader reader(dir.File("p.png"));
                std::vector<std::uint8_t> rows(pixels.Bytes.size());
                reader.ReadBytes(0, rows.data(), rows.size());
                reader.ReadToEnd();
              }),
              message);
  }
}

// ---------------------------------------------------------------------------------------------
// Bounds: a picture beyond them is refused, naming the bound; nothing is lost unseen.

TEST(PngLimitsTest, PictureBeyondABoundIsRefusedNamingIt) {
  struct TCase {
    const char* Name;
    TPngLimits Limits;
    TChunkList Before, After;
    std::string Message; // empty: read
  };
  TPngLimits fewChunks;
  fewChunks.MaxChunks = 10;
  TPngLimits smallChunks;
  smallChunks.MaxChunkBytes = 1000;
  TPngLimits fewBytes;
  fewBytes.MaxChunksBytes = std::uint64_t{2} << 20;
  const std::vector<std::uint8_t> mib(std::size_t{1} << 20, 'x');
  const TChunkList tenTexts(10, {"tEXt", Text("a\0b"s)});
  TChunkList elevenTexts = tenTexts;
  elevenTexts.emplace_back("iTXt", Text("c\0\0\0\0\0d"s));
  const std::vector<TCase> cases{
      {"ten chunks", fewChunks, tenTexts, {}, ""},
      {"eleven chunks",
       fewChunks,
       {{"acTL", {0, 0, 0, 1, 0, 0, 0, 0}}},
       tenTexts,
       "Das PNG-Bild hat mehr als 10 Zusatzblöcke (Texte, Farbprofile, Bilder einer Animation und Ähnliches); so "
       "viele nimmt Quarvel nicht an."},
      {"eleven chunks before the pixels",
       fewChunks,
       elevenTexts,
       {},
       "Das PNG-Bild hat mehr als 10 Zusatzblöcke (Texte, Farbprofile, Bilder einer Animation und Ähnliches); so "
       "viele nimmt Quarvel nicht an."},
      {"chunk at the bound", smallChunks, {{"iCCP", std::vector<std::uint8_t>(1000, 1)}}, {}, ""},
      {"chunk beyond the bound",
       smallChunks,
       {},
       {{"zTXt", std::vector<std::uint8_t>(1001, 1)}},
       "Das PNG-Bild hat einen Block \"zTXt\" mit mehr als 1000 Bytes; einen so großen Zusatzblock nimmt Quarvel "
       "nicht an."},
      // A dropped chunk is not held, so it may be larger.
      {"dropped chunk beyond the bound", smallChunks, {{"caBX", std::vector<std::uint8_t>(5000, 1)}}, {}, ""},
      {"chunks at the bound together", fewBytes, {{"tEXt", mib}}, {{"tEXt", mib}}, ""},
      {"chunks beyond the bound together",
       fewBytes,
       {{"tEXt", mib}, {"iCCP", mib}},
       {{"tEXt", {1}}},
       "Das PNG-Bild hat Zusatzblöcke mit zusammen mehr als 2 MiB; so viel nimmt Quarvel nicht an."},
  };
  const TTempDir dir;
  const TPixels pixels = Noise(4, 3, 3, 2);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteFileBytes(dir.File("p.png"), PictureFile(pixels, c.Before, c.After));
    TPngPicture picture;
    EXPECT_EQ(ErrorOf([&] { picture.LoadFromFile(dir.File("p.png"), c.Limits); }), c.Message);
    if (!c.Message.empty()) {
      EXPECT_THROW(picture.LoadFromFile(dir.File("p.png"), c.Limits), ECapacityError);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The compressed pixel data past the last row is not inflated: the rows bound the work whatever
// follows them. It is still checked against its CRCs, and the file must still end properly.

TEST(PngTest, DataPastTheLastRowIsCheckedButNotInflated) {
  const TPixels pixels = Noise(100, 100, 3, 4);
  const std::vector<std::uint8_t> raw = Filtered(pixels, false);
  // The rows' data, flushed so that what follows starts on a byte of its own.
  auto rowsThen = [&](const std::function<void(TDeflater&)>& rest) {
    TDeflater z;
    z.Add(raw.data(), raw.size(), Z_SYNC_FLUSH);
    rest(z);
    return z.Bytes();
  };
  // 64 MB of zeros after the rows, and the stream never ends: a reader that inflated past the
  // rows would work through all of it and then find the stream cut.
  const auto bomb = rowsThen([](TDeflater& z) { z.AddZeros(std::size_t{64} << 20, Z_SYNC_FLUSH); });
  const auto cut = rowsThen([](TDeflater&) {});
  // Zeros past the rows, then bytes that are no deflate data at all.
  auto garbage = bomb;
  garbage.insert(garbage.end(), 300, 0xFF);
  auto withEnd = [](const std::vector<std::uint8_t>& stream, const TChunkList& between, bool end = true) {
    TChunkList chunks{{"IHDR", Header(100, 100)}};
    const TChunkList idat = IdatChunks(stream, 8192);
    chunks.insert(chunks.end(), idat.begin(), idat.end());
    chunks.insert(chunks.end(), between.begin(), between.end());
    if (end)
      chunks.emplace_back("IEND", std::vector<std::uint8_t>{});
    return Forge(chunks);
  };
  auto badLastCrc = withEnd(bomb, {});
  badLastCrc[badLastCrc.size() - 12 - 1] ^= 1; // the CRC of the last IDAT
  auto badCrcAfter = withEnd(cut, {{"tEXt", Text("a\0b"s)}});
  badCrcAfter[badCrcAfter.size() - 12 - 5] ^= 1; // a letter of tEXt's contents
  TChunkList idatAfterText{{"tEXt", Text("a\0b"s)}, {"IDAT", {1, 2, 3}}};
  struct TCase {
    const char* Name;
    std::vector<std::uint8_t> File;
    bool Reads;
  };
  const std::vector<TCase> cases{
      {"zeros past the rows", withEnd(bomb, {{"tEXt", Text("nach\0den Zeilen"s)}}), true},
      {"stream cut after the rows", withEnd(cut, {}), true},
      {"broken deflate data past the rows", withEnd(garbage, {}), true},
      {"bad CRC in the pixel data past the rows", badLastCrc, false},
      {"bad CRC in a chunk after the pixel data", badCrcAfter, false},
      {"pixel data after another chunk", withEnd(cut, idatAfterText), false},
      {"no IEND", withEnd(bomb, {}, false), false},
  };
  const TTempDir dir;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_LT(c.File.size(), std::size_t{200} << 10);
    WriteFileBytes(dir.File("p.png"), c.File);
    TPngPicture picture;
    const std::string error = ErrorOf([&] { picture.LoadFromFile(dir.File("p.png")); });
    const std::string streamed = ErrorOf([&] {
      TPngReader reader(c.File.data(), c.File.size());
      std::vector<std::uint8_t> rows(pixels.Bytes.size());
      reader.ReadBytes(0, rows.data(), rows.size());
      EXPECT_EQ(rows, pixels.Bytes);
      reader.ReadToEnd();
    });
    if (c.Reads) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(streamed, "");
      EXPECT_EQ(BytesOf(picture.Pixels()), pixels.Bytes);
    } else {
      EXPECT_EQ(error, "PNG-Bild ist ungültig");
      EXPECT_EQ(streamed, "PNG-Bild ist ungültig");
    }
  }
}

TEST(PngTest, HostileFilesAreRefused) {
  const TTempDir dir;
  // Two rows of two RGB pixels, each row starting with filter byte 0.
  const std::vector<std::uint8_t> pixels{0, 1, 2, 3, 4, 5, 6, 0, 7, 8, 9, 10, 11, 12};
  const auto good = Forge({{"IHDR", Header(2, 2)}, {"IDAT", Deflated(pixels)}, {"IEND", {}}});
  struct TCase {
    const char* Name;
    std::vector<std::uint8_t> File;
  };
  auto badCrc = good;
  badCrc[good.size() - 20] ^= 1; // inside the IDAT chunk
  // A text chunk whose length claims a megabyte the file does not have.
  auto longer = Forge({{"IHDR", Header(2, 2)}, {"tEXt", Text("a\0b"s)}, {"IDAT", Deflated(pixels)}, {"IEND", {}}});
  longer[8 + 25 + 1] = 0x10;
  const std::vector<TCase> cases{
      {"huge dimensions", Forge({{"IHDR", Header(0x7FFFFFFF, 0x7FFFFFFF)}, {"IDAT", Deflated(pixels)}, {"IEND", {}}})},
      {"bad CRC", badCrc},
      {"truncated", std::vector<std::uint8_t>(good.begin(), good.end() - 20)},
      {"no pixel data", Forge({{"IHDR", Header(2, 2)}, {"IEND", {}}})},
      {"chunk before the header",
       Forge({{"tEXt", Text("a\0b"s)}, {"IHDR", Header(2, 2)}, {"IDAT", Deflated(pixels)}, {"IEND", {}}})},
      {"chunk longer than the file", longer},
      // A megabyte of zeros where 14 bytes belong: read no further than the picture needs.
      {"zlib bomb",
       Forge({{"IHDR", Header(2, 2)}, {"IDAT", Deflated(std::vector<std::uint8_t>(1 << 26, 0))}, {"IEND", {}}})},
      {"signature only", std::vector<std::uint8_t>(good.begin(), good.begin() + 8)}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteFileBytes(dir.File("x.png"), c.File);
    TPngPicture picture;
    try {
      picture.LoadFromFile(dir.File("x.png"));
      // A bomb may be read as the picture it starts with, no more.
      EXPECT_EQ(std::string(c.Name), "zlib bomb");
      EXPECT_EQ(picture.Pixels().FileSize(), 12u);
    } catch (const EInvalidGraphic& error) {
      EXPECT_STREQ(error.what(), "PNG-Bild ist ungültig");
    }
  }
  TPngPicture picture;
  WriteFileBytes(dir.File("ok.png"), good);
  picture.LoadFromFile(dir.File("ok.png"));
  EXPECT_EQ(picture.Pixels().GetPixel(1, 0), 0x060504u); // red in the lowest byte
  EXPECT_EQ(picture.Pixels().GetPixel(0, 1), 0x090807u);
  EXPECT_THROW(picture.Pixels().SaveToFile(dir.File("as.bmp")), EInvalidGraphic);
}

} // namespace
} // namespace quarvel::test
