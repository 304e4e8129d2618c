// The fast walks against the literal one-bit-at-a-time procedure, on random pictures of many
// shapes, both pixel formats, both row orders and several colour mask layouts; with every
// kernel the processor offers, and cut into many small pieces as well as into the usual ones.
// The walks over a picture file, read a block at a time, must agree as well: with the usual
// blocks and with blocks of a single row, which cut even these pictures into many. Those tiny
// blocks read the file's bytes from memory and write the carrier there: the engine walks them
// the same way, and a real file would cost a system call for each of the many blocks.
#include "BmpBuilder.h"
#include "CarrierBlocks.h"
#include "CarrierWalk.h"
#include "Errors.h"
#include "LiteralWalk.h"
#include "MemoryFiles.h"
#include "Picture.h"
#include "Png.h"
#include "Recorder.h"
#include "TestFiles.h"
#include "UKManage.h"

#include <gtest/gtest.h>
#include <optional>
#include <unistd.h>

namespace quarvel::test {
namespace {

// Colour masks of 32-bit pictures: the usual order; the channels in other bytes; and masks that
// do not begin at a byte boundary, so that the low bits are not bit 0 of their bytes.
enum TMasks { mkUsual, mkShuffled, mkOffByte };

struct TShape {
  int Width;
  int Height;
  int Bits;
  bool TopDown;
  TMasks Masks = mkUsual;
};

std::string ShapeName(const testing::TestParamInfo<TShape>& info) {
  const TShape& s = info.param;
  return std::to_string(s.Width) + "x" + std::to_string(s.Height) + "_" + std::to_string(s.Bits) +
         (s.TopDown ? "_topdown" : "_bottomup") +
         (s.Masks == mkShuffled  ? "_shuffled"
          : s.Masks == mkOffByte ? "_offbyte"
                                 : "");
}

TBitmap Picture(const TShape& shape, std::uint32_t seed) {
  TBmpLayout layout;
  layout.Width = shape.Width;
  layout.Height = shape.Height;
  layout.Bits = shape.Bits;
  layout.TopDown = shape.TopDown;
  layout.Seed = seed;
  // Bytes around the pixels, which a carrier file must keep.
  layout.PaletteEntries = shape.Width % 3;
  layout.TrailingBytes = static_cast<std::size_t>(shape.Height % 7);
  if (shape.Bits == 32) {
    layout.HeaderSize = 124;
    layout.Compression = 3;
    if (shape.Masks == mkShuffled)
      layout.Masks = {0x000000FF, 0xFF000000, 0x0000FF00, 0x00FF0000};
    else if (shape.Masks == mkOffByte)
      layout.Masks = {0x00000FF0, 0x000FF000, 0x0FF00000, 0};
  }
  return LoadBmp(BuildBmp(layout));
}

// The ways the walks can run: each kernel, with the usual pieces and with pieces so small that
// even these pictures are cut into many bands and column slices, and a hide on two threads.
// Pictures in memory are walked in blocks of rows too: with two threads, in blocks of at most
// 100 bytes, so that even these pictures have many blocks for the threads to share.
struct TSetting {
  const char* Name; // for the test's name
  TWalkSettings Settings;
  std::size_t MemoryBlockBytes;
};

std::vector<TSetting> Settings() {
  std::vector<TSetting> settings{{"portable", {TWalkKernels::Portable, kPiecePixels, kParallelPixels}, 0},
                                 {"portable_smallpieces_twothreads", {TWalkKernels::Portable, 37, 0}, 100}};
  if (FastWalkKernelsAvailable()) {
    settings.push_back({"fast", {TWalkKernels::Fastest, kPiecePixels, kParallelPixels}, 0});
    settings.push_back({"fast_smallpieces_twothreads", {TWalkKernels::Fastest, 53, 0}, 100});
  }
  return settings;
}

// The walk settings every recorder hands its engine: a kernel setting and a block size.
TWalkSettings gWalk;

void UseBlockBytes(std::size_t bytes) { gWalk.BlockBytes = bytes == 0 ? kFileBlockBytes : bytes; }

// Block sizes of the file walks: the usual ones, and a single row (16 pixels of a picture one
// pixel high). The usual blocks read and write real files, the others the same bytes in memory.
constexpr std::size_t kBlockBytes[] = {0, 1, 100};
// Those of the walks over a PNG file: with blocks of 100 bytes, the decoder still gives many
// blocks of a few rows, or rows in stretches.
constexpr std::size_t kPngBlockBytes[] = {0, 100};

// Usual blocks; rows cut into stretches of 16 pixels; several short rows per block and longer
// ones cut.
std::string BlockName(std::size_t bytes) {
  return bytes == 0 ? "file, usual blocks" : "file in memory, blocks of at most " + std::to_string(bytes) + " bytes";
}

// Runs an engine operation and records what it reported, as the literal walk does.
struct TRunner {
  TRecorder Recorder;
  KManage& Engine = Recorder.Engine;
  explicit TRunner(bool showProgress) : Recorder(showProgress) {}
  template <class F> TRun Do(F&& f) {
    Recorder.Clear();
    Engine.SetWalkSettings(gWalk);
    TRun run;
    try {
      f(Engine);
    } catch (const std::exception& error) {
      run.Error = error.what();
    }
    run.Events = Recorder.Events;
    run.Extension = Recorder.Extension;
    run.SizeText = Recorder.SizeText;
    if (Recorder.Result)
      run.Result = *Recorder.Result;
    return run;
  }
};

std::vector<std::uint8_t> Bytes(const TBitmap& b) { return {b.FileData(), b.FileData() + b.FileSize()}; }

using TExtraction = std::function<void(KManage&, const std::string& target)>;

// Extraction of any picture: the engine must agree with the literal walk, apart from the two
// cases where it refuses to write a file the picture never held.
void ExpectExtractionLike(const TBitmap& picture, bool showProgress, const TTempDir& dir, const TExtraction& extract) {
  TRunner engine(showProgress);
  const TRun literal = LiteralExtract(engine.Engine, picture);
  const std::string target = dir.File("out");
  const TRun fast = engine.Do([&](KManage& e) { extract(e, target); });
  const std::int64_t pixels = static_cast<std::int64_t>(picture.Width()) * picture.Height();
  const std::string written = ExtractTargetName(target, literal.Extension);

  if (!literal.Error.empty()) {
    EXPECT_EQ(fast.Error, literal.Error);
    EXPECT_EQ(fast.Events, literal.Events);
  } else if (pixels < 42) {
    EXPECT_EQ(fast.Error, EConvertError(literal.SizeText).what());
    EXPECT_EQ(fast.Events + 'F', literal.Events);
  } else if (static_cast<std::int64_t>(literal.Bytes.size()) > CarrierCapacity(picture)) {
    EXPECT_EQ(fast.Error, "Die im Bild angegebene Dateigröße ist größer, als das Bild fassen kann!");
    EXPECT_EQ(fast.Events, literal.Events.substr(0, literal.EventsAtHeader));
  } else {
    ASSERT_EQ(fast.Error, "");
    EXPECT_EQ(fast.Events, literal.Events);
    EXPECT_EQ(ReadFileBytes(written), literal.Bytes);
  }
  if (!fast.Error.empty()) {
    EXPECT_FALSE(FileExists(written)) << "a refused extraction left " << written;
  }
  unlink(written.c_str());
}

// The picture as a file, for the walks that read it a block at a time.
std::string PictureFile(const TBitmap& picture, const TTempDir& dir) {
  const std::string path = dir.File("picture.bmp");
  WriteFileBytes(path, Bytes(picture));
  return path;
}

// The picture's pixels as a PNG file's rows hold them: top row first; red, green, blue and, of a
// 32-bit picture, its fourth byte as alpha. Nothing for colour layouts a PNG cannot have.
std::optional<std::vector<std::uint8_t>> PngRows(const TBitmap& picture) {
  const TBitmapLayout& layout = picture.Layout();
  if (layout.Shift != std::array<unsigned, 3>{16, 8, 0} || picture.Empty())
    return std::nullopt;
  const auto bpp = static_cast<std::size_t>(layout.BytesPerPixel);
  std::vector<std::uint8_t> rows;
  for (int y = 0; y < picture.Height(); ++y) {
    const std::uint8_t* row = picture.ScanLine(y);
    for (std::size_t x = 0; x < static_cast<std::size_t>(picture.Width()); ++x) {
      const std::uint8_t* pixel = row + x * bpp;
      rows.insert(rows.end(), {pixel[2], pixel[1], pixel[0]});
      if (bpp == 4)
        rows.push_back(pixel[3]);
    }
  }
  return rows;
}

// The same picture as a PNG file's bytes, for the walks that decode it as they go; nothing when
// a PNG cannot hold it.
std::vector<std::uint8_t> PngBytes(const TBitmap& picture) {
  const auto rows = PngRows(picture);
  if (!rows)
    return {};
  TBitmapLayout layout;
  layout.Width = picture.Width();
  layout.Height = picture.Height();
  layout.TopDown = true;
  layout.BytesPerPixel = picture.Layout().BytesPerPixel;
  layout.Stride = static_cast<std::size_t>(layout.Width) * static_cast<std::size_t>(layout.BytesPerPixel);
  layout.Shift = {0, 8, 16};
  layout.FileSize = rows->size();
  TMemoryOutput out;
  TPngWriter writer(out, layout, {}, {});
  writer.WriteBuffer(rows->data(), rows->size());
  writer.Commit();
  return out.Bytes();
}

// The picture file in both formats a walk reads a block at a time: as files for the usual
// blocks, so that the path through a real file stays tested, and as the same bytes in memory for
// the tiny ones.
struct TPictureFiles {
  TPictureFiles(const TBitmap& picture, const TTempDir& dir)
      : Picture(picture), BmpPath(PictureFile(picture, dir)), Png(PngBytes(picture)) {
    if (!Png.empty()) {
      PngPath = dir.File("picture.png");
      WriteFileBytes(PngPath, Png);
    }
  }
  bool HasPng() const { return !Png.empty(); }
  std::unique_ptr<TPictureSource> Bmp(std::size_t block) const {
    if (block == 0)
      return std::make_unique<TBitmapFile>(BmpPath);
    return std::make_unique<TBitmapInMemory>(Picture);
  }
  std::unique_ptr<TPngReader> PngReader(std::size_t block) const {
    if (block == 0)
      return std::make_unique<TPngReader>(PngPath);
    return std::make_unique<TPngReader>(Png.data(), Png.size());
  }

  const TBitmap& Picture;
  std::string BmpPath;
  std::vector<std::uint8_t> Png;
  std::string PngPath; // "" when a PNG cannot hold the picture
};

void ExpectSameExtraction(const TBitmap& picture, bool showProgress, const TTempDir& dir) {
  ExpectExtractionLike(picture, showProgress, dir,
                       [&](KManage& e, const std::string& target) { e.ExtractFile(target, picture); });
  const TPictureFiles files(picture, dir);
  for (const std::size_t block : kBlockBytes) {
    SCOPED_TRACE(BlockName(block));
    UseBlockBytes(block);
    ExpectExtractionLike(picture, showProgress, dir,
                         [&](KManage& e, const std::string& target) { e.ExtractFile(target, *files.Bmp(block)); });
  }
  for (const std::size_t block : kPngBlockBytes) {
    if (!files.HasPng())
      break;
    SCOPED_TRACE("PNG " + BlockName(block));
    UseBlockBytes(block);
    ExpectExtractionLike(picture, showProgress, dir, [&](KManage& e, const std::string& target) {
      e.ExtractFile(target, *files.PngReader(block));
    });
  }
}

void ExpectSameHeader(const TBitmap& picture, bool showProgress, const TTempDir& dir) {
  TRunner engine(showProgress);
  const TRun literal = LiteralReadHeader(engine.Engine, picture);
  const TPictureFiles files(picture, dir);
  std::vector<std::pair<std::string, std::function<void(KManage&)>>> readers{
      {"picture in memory", [&](KManage& e) { e.ReadHeader(picture); }},
      {"picture file", [&](KManage& e) { e.ReadHeader(TBitmapFile(files.BmpPath)); }}};
  if (files.HasPng())
    readers.emplace_back("PNG file", [&](KManage& e) { e.ReadHeader(TPngReader(files.PngPath)); });
  for (const auto& [name, read] : readers) {
    SCOPED_TRACE(name);
    const TRun fast = engine.Do(read);
    EXPECT_EQ(fast.Error, literal.Error);
    EXPECT_EQ(fast.Events, literal.Events);
    EXPECT_EQ(fast.Extension, literal.Extension);
    EXPECT_EQ(fast.SizeText, literal.SizeText);
  }
}

// A file to hide in the shape's picture.
struct TPayload {
  std::string Name;      // the file's name, which gives the extension
  std::string Extension; // without the dot
  std::vector<std::uint8_t> Data;
};

// One shape, walked with each setting in turn (one test process per shape and verb keeps the
// run short); each test takes one verb.
class EquivalenceTest : public testing::TestWithParam<TShape> {
protected:
  void SetUp() override {
    Shape = GetParam();
    Source = Picture(Shape, Seed());
  }
  // Runs `body` once with each setting.
  template <class Body> void ForEachSetting(Body&& body) {
    for (const TSetting& setting : Settings()) {
      SCOPED_TRACE(setting.Name);
      Setting = setting;
      gWalk = setting.Settings;
      body();
    }
  }
  std::uint32_t Seed() const { return static_cast<std::uint32_t>(Shape.Width * 131 + Shape.Height); }

  // One byte, the whole capacity, one short of it, half of it, and one that ends exactly at the
  // end of a column. Names repeat: a test writes each file just before it hides it.
  std::vector<TPayload> Payloads() const {
    const std::int64_t capacity = CarrierCapacity(Source);
    std::vector<std::int64_t> sizes{1, capacity, capacity - 1, capacity / 2 + 1};
    for (std::int64_t n = 1; n <= capacity; ++n) {
      if ((42 + 3 * n) % Shape.Height == 0) {
        sizes.push_back(n);
        break;
      }
    }
    const std::vector<std::string> names{"data.txt", "noextension", "data.class", "x.b"};
    std::vector<TPayload> payloads;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const std::int64_t n = sizes[i];
      if (n < 1 || capacity < 1)
        continue;
      TPayload payload;
      payload.Name = names[i % names.size()];
      const auto dot = payload.Name.rfind('.');
      payload.Extension = dot == std::string::npos ? "" : payload.Name.substr(dot + 1);
      payload.Data =
          RandomBytes(static_cast<std::size_t>(n), static_cast<std::uint32_t>(n * 7) + static_cast<std::uint32_t>(i));
      payloads.push_back(std::move(payload));
    }
    return payloads;
  }

  // The pictures a reader meets: the picture itself (random low bits, no hidden file), and the
  // carrier of each payload as the literal walk makes it.
  std::vector<std::pair<std::string, TBitmap>> PicturesToRead() const {
    std::vector<std::pair<std::string, TBitmap>> pictures{{"picture without a hidden file", Source}};
    const TRecorder literalEngine;
    for (const TPayload& payload : Payloads()) {
      const TRun literal = LiteralHide(literalEngine.Engine, payload.Extension, payload.Data, Source);
      pictures.emplace_back("carrier of " + std::to_string(payload.Data.size()) + " bytes as " + payload.Name,
                            *literal.Result);
    }
    return pictures;
  }

  // Runs `read` on each picture to read, with each setting, progress on and off.
  template <class Read> void ForEachRead(Read&& read) {
    const auto pictures = PicturesToRead();
    ForEachSetting([&] {
      for (const auto& [name, picture] : pictures) {
        SCOPED_TRACE(name);
        for (const bool showProgress : {true, false}) {
          SCOPED_TRACE(showProgress ? "progress on" : "progress off");
          read(picture, showProgress);
        }
      }
    });
  }
  void ExpectSameHides();

  TTempDir Dir;
  TShape Shape{};
  TSetting Setting{};
  TBitmap Source;
};

TEST_P(EquivalenceTest, HeaderMatchesTheLiteralWalk) {
  ForEachRead([&](const TBitmap& picture, bool showProgress) { ExpectSameHeader(picture, showProgress, Dir); });
}

TEST_P(EquivalenceTest, ExtractionMatchesTheLiteralWalk) {
  ForEachRead([&](const TBitmap& picture, bool showProgress) {
    UseBlockBytes(Setting.MemoryBlockBytes);
    ExpectSameExtraction(picture, showProgress, Dir);
  });
}

TEST_P(EquivalenceTest, HideMatchesTheLiteralWalk) {
  ForEachSetting([&] { ExpectSameHides(); });
}

void EquivalenceTest::ExpectSameHides() {
  for (const TPayload& payload : Payloads()) {
    SCOPED_TRACE("payload " + std::to_string(payload.Data.size()) + " bytes as " + payload.Name);
    const std::string path = Dir.File(payload.Name);
    WriteFileBytes(path, payload.Data);
    TRunner engine(true);
    const TRun literal = LiteralHide(engine.Engine, payload.Extension, payload.Data, Source);
    UseBlockBytes(Setting.MemoryBlockBytes);
    const TRun fast = engine.Do([&](KManage& e) { e.HideFile(path, Source); });
    ASSERT_EQ(fast.Error, "");
    EXPECT_EQ(fast.Events, literal.Events);
    ASSERT_TRUE(fast.Result.has_value());
    EXPECT_EQ(Bytes(*fast.Result), Bytes(*literal.Result));
    EXPECT_EQ(fast.Result->Width(), Source.Width());
    EXPECT_EQ(fast.Result->Height(), Source.Height());
    EXPECT_EQ(fast.Result->PixelFormat(), Source.PixelFormat());
    EXPECT_EQ(Bytes(Source), Bytes(Picture(Shape, Seed()))) << "the given picture changed";

    // Handed over, the picture is written in place and comes out the same.
    TBitmap own = Source;
    own.MutableScanLine(0);
    const std::uint8_t* ownBytes = own.FileData();
    const TRun inPlace = engine.Do([&](KManage& e) { e.HideFile(path, std::move(own)); });
    ASSERT_EQ(inPlace.Error, "");
    EXPECT_EQ(inPlace.Events, literal.Events);
    ASSERT_TRUE(inPlace.Result.has_value());
    EXPECT_EQ(Bytes(*inPlace.Result), Bytes(*literal.Result));
    EXPECT_EQ(inPlace.Result->FileData(), ownBytes) << "the handed-over picture was copied";
    EXPECT_TRUE(own.Empty());

    // From a picture file into a carrier file, which holds every byte of the literal result.
    // With tiny blocks, both lie in memory; the carrier counts only once it was committed, as a
    // carrier file appears only then.
    const TPictureFiles files(Source, Dir);
    const std::string output = Dir.File("carrier.bmp");
    for (const std::size_t block : kBlockBytes) {
      SCOPED_TRACE(BlockName(block));
      UseBlockBytes(block);
      TMemoryOutput inMemory;
      const TRun streamed = engine.Do([&](KManage& e) {
        const std::unique_ptr<TPictureSource> picture = files.Bmp(block);
        if (block == 0) {
          TCarrierFile out(output);
          e.Hide(path, *picture, *picture->CarrierWriter(out));
        } else {
          e.Hide(path, *picture, *picture->CarrierWriter(inMemory));
        }
      });
      ASSERT_EQ(streamed.Error, "");
      EXPECT_EQ(streamed.Events, literal.Events);
      EXPECT_FALSE(streamed.Result.has_value());
      if (block == 0) {
        EXPECT_EQ(ReadFileBytes(output), Bytes(*literal.Result));
        unlink(output.c_str());
      } else {
        EXPECT_TRUE(inMemory.Committed());
        EXPECT_EQ(inMemory.Bytes(), Bytes(*literal.Result));
      }
    }

    // From a PNG picture into a PNG carrier, decoded and compressed as the walk goes.
    const std::string pngOutput = Dir.File("carrier.png");
    for (const std::size_t block : kPngBlockBytes) {
      if (!files.HasPng())
        break;
      SCOPED_TRACE("PNG " + BlockName(block));
      UseBlockBytes(block);
      TMemoryOutput inMemory;
      const TRun streamed = engine.Do([&](KManage& e) {
        const std::unique_ptr<TPngReader> reader = files.PngReader(block);
        if (block == 0) {
          TFileStream out(pngOutput, TFileMode::fmCreate);
          TPngWriter writer(out, *reader);
          e.Hide(path, *reader, writer);
        } else {
          TPngWriter writer(inMemory, *reader);
          e.Hide(path, *reader, writer);
        }
      });
      ASSERT_EQ(streamed.Error, "");
      EXPECT_EQ(streamed.Events, literal.Events);
      TPngPicture carrier;
      if (block == 0) {
        carrier.LoadFromFile(pngOutput);
        unlink(pngOutput.c_str());
      } else {
        ASSERT_TRUE(inMemory.Committed());
        carrier.LoadFromMemory(inMemory.Bytes().data(), inMemory.Bytes().size());
      }
      EXPECT_EQ(Bytes(carrier.Pixels()), PngRows(*literal.Result).value());
    }
  }
}

std::vector<TShape> Shapes() {
  // clang-format off
  const std::vector<std::pair<int, int>> sizes{
      {1, 1},   {2, 2},  {3, 5},  {1, 41}, {6, 7},  {1, 44},  {5, 9},   {1, 45},  {1, 46}, {1, 200},
      {45, 1},  {200, 1}, {2, 30}, {2, 31}, {3, 20}, {10, 10}, {10, 7},  {7, 10},  {13, 9}, {5, 11},
      {33, 17}, {64, 3}, {17, 64}, {4, 11}, {9, 2},  {31, 13}, {300, 2}, {2, 300},
      // Rows of 32 bytes and more in several chunks, groups of 16 rows with a remainder, and
      // pictures a little taller or wider than one group.
      {11, 16}, {8, 33}, {11, 47}, {40, 50}, {23, 37}, {97, 19}, {12, 160}, {70, 5}, {1, 300}, {300, 1},
      // Bands in several blocks of rows.
      {11, 5000}, {24, 3000}};
  // clang-format on
  std::vector<TShape> shapes;
  for (const auto& [w, h] : sizes) {
    for (const int bits : {24, 32}) {
      for (const bool topDown : {false, true})
        shapes.push_back({w, h, bits, topDown});
    }
  }
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{40, 50}, {1, 300}, {300, 1}, {9, 20}, {3, 5}}) {
    for (const TMasks masks : {mkShuffled, mkOffByte})
      shapes.push_back({w, h, 32, false, masks});
  }
  return shapes;
}

INSTANTIATE_TEST_SUITE_P(Shapes, EquivalenceTest, testing::ValuesIn(Shapes()), ShapeName);

} // namespace
} // namespace quarvel::test
