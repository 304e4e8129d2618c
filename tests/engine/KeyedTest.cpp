#include "BmpBuilder.h"
#include "Jpeg.h"
#include "JpegFiles.h"
#include "KeyedCarrier.h"
#include "Recorder.h"
#include "TestFiles.h"
#include "UKManage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace quarvel::test {
namespace {

using protect::TSecret;

const TRaised kNothing{"Mit diesem Passwort ist in dem Bild keine Datei zu finden: Das Passwort ist falsch, oder das "
                       "Bild trägt keine versteckte Datei.",
                       TErrorKind::WrongPassword};
const TRaised kWrong{"Das Passwort ist falsch oder die versteckte Datei ist beschädigt.", TErrorKind::WrongPassword};

TEST(KeyedDrawsTest, KeyStreamIsChaCha20AndDrawsStayBelowTheirBound) {
  // RFC 8439's ChaCha20 with a zero key, nonce and counter starts 76 b8 e0 ad a0 f1 3d 90.
  const std::array<std::uint8_t, 32> zero{};
  stealth::TDraws words(zero.data());
  EXPECT_EQ(words.Next(), 0xade0b876u);
  EXPECT_EQ(words.Next(), 0x903df1a0u);

  std::array<std::uint8_t, 32> seed{};
  seed[0] = 7;
  stealth::TDraws draws(seed.data());
  for (const std::uint32_t bound : {1u, 2u, 3u, 1000u, 0x80000001u, 0xffffffffu})
    for (int i = 0; i < 2000; ++i)
      ASSERT_LT(draws.Below(bound), bound) << bound;
  // Without bias: each of three values about a third of the time.
  std::array<int, 3> counts{};
  for (int i = 0; i < 30000; ++i)
    ++counts[draws.Below(3)];
  for (const int count : counts)
    EXPECT_NEAR(count, 10000, 400);
}

TEST(KeyedWalkTest, VisitsEverySampleOfTheKeptTilesOnce) {
  std::array<std::uint8_t, 32> seed{};
  seed[5] = 1;
  const stealth::TKeyedWalk walk(seed.data(), 20, {7, 3});
  ASSERT_EQ(walk.Size(), 18 * stealth::kTileSamples);
  std::set<std::uint64_t> seen;
  for (std::uint64_t i = 0; i < walk.Size(); ++i) {
    const std::uint64_t tile = walk[i] / stealth::kTileSamples;
    ASSERT_TRUE(tile < 20 && tile != 3 && tile != 7) << walk[i];
    seen.insert(walk[i]);
  }
  EXPECT_EQ(seen.size(), walk.Size());
  // The first tile walked is not the first in the picture, and another seed walks elsewhere.
  seed[5] = 2;
  const stealth::TKeyedWalk other(seed.data(), 20, {7, 3});
  int same = 0;
  for (std::uint64_t i = 0; i < 100; ++i)
    same += walk[i] == other[i] ? 1 : 0;
  EXPECT_LT(same, 5);
}

// The engine's keyed hide and extraction, with the cheapest key derivation.
struct TKeyedProbe : TRecorder {
  explicit TKeyedProbe(const std::string& password, bool keyed = true) {
    Engine.SetPassword(std::make_shared<const TSecret>(password));
    Engine.SetKdfLimits(protect::SmallestLimits());
    Engine.SetKeyed(keyed);
  }
};

TBitmap KeyedCarrier(const std::string& file, const TBitmap& picture, const std::string& password = "Passwort") {
  TKeyedProbe hide(password);
  hide.Engine.HideFile(file, picture);
  EXPECT_TRUE(hide.Result);
  return hide.Result ? *hide.Result : TBitmap();
}

// The samples (red, green, blue of each pixel) that differ between two pictures of one shape;
// none may differ by more than one, and nothing else of a pixel may change.
std::vector<std::pair<int, int>> ChangedSamples(const TBitmap& before, const TBitmap& after) {
  std::vector<std::pair<int, int>> changed; // (row, sample in the row)
  for (int y = 0; y < before.Height(); ++y)
    for (int x = 0; x < before.Width(); ++x) {
      const std::uint32_t a = before.GetPixel(x, y), b = after.GetPixel(x, y);
      EXPECT_EQ(a & 0xff000000u, b & 0xff000000u) << "beyond the colours at " << x << "," << y;
      for (int c = 0; c < 3; ++c) {
        const int va = static_cast<int>(a >> (8 * c) & 0xff), vb = static_cast<int>(b >> (8 * c) & 0xff);
        EXPECT_LE(std::abs(va - vb), 1) << x << "," << y;
        if (va != vb)
          changed.emplace_back(y, 3 * x + c);
      }
    }
  return changed;
}

TEST(KeyedManageTest, FilesComeBackFromOneByteToAFullLoad) {
  for (const TPixelFormat format : {TPixelFormat::pf24bit, TPixelFormat::pf32bit}) {
    const TBitmap picture = RandomBitmap(200, 150, format, 3);
    const std::int64_t capacity = KeyedCapacity(picture.Layout());
    ASSERT_GT(capacity, 9000);
    for (const std::int64_t size : {std::int64_t{1}, std::int64_t{1000}, capacity}) {
      SCOPED_TRACE(std::to_string(size) + (format == TPixelFormat::pf24bit ? " in 24 bits" : " in 32 bits"));
      const TTempDir dir;
      const auto bytes = RandomBytes(static_cast<std::size_t>(size), static_cast<std::uint32_t>(size));
      WriteFileBytes(dir.File("geheim.bin"), bytes);
      const TBitmap carrier = KeyedCarrier(dir.File("geheim.bin"), picture);
      const auto changed = ChangedSamples(picture, carrier);

      TKeyedProbe extract("Passwort");
      extract.Engine.ExtractFile(dir.File("zurueck"), carrier);
      EXPECT_EQ(ReadFileBytes(dir.File("zurueck.bin")), bytes);
      EXPECT_EQ(extract.Finished(), 1);
      if (size == 1) {
        // 16 bytes of salt and 24 of header in blocks of 15 samples for 4 bits, the 56 sealed
        // bytes in blocks of 2047 for 11: at most one change a block, spread over the picture.
        EXPECT_LE(changed.size(), 32u + 48 + 41);
        EXPECT_LT(std::min_element(changed.begin(), changed.end())->first, 150 / 4);
        EXPECT_GT(std::max_element(changed.begin(), changed.end())->first, 3 * 150 / 4);
      }
    }
  }
}

// The BMP layouts a keyed hide meets: both row orders, 24 and 32 bits, and 32-bit colour masks
// in other bytes or not starting at a byte, whose samples straddle two bytes. docs/stealth-format.md
// reads a sample where the bit fields say: the builder's own reading of the file's bytes
// (ExpectedPixel) gathers them so, and the carrier opens from those samples.
struct TKeyedLayout {
  const char* Name;
  TBmpLayout Layout;
};

void PrintTo(const TKeyedLayout& layout, std::ostream* os) { *os << layout.Name; }

class KeyedLayoutTest : public testing::TestWithParam<TKeyedLayout> {};

std::vector<std::uint8_t> DocumentSamples(const TBmpLayout& layout, const std::vector<std::uint8_t>& file) {
  std::vector<std::uint8_t> samples;
  for (int y = 0; y < layout.Height; ++y)
    for (int x = 0; x < layout.Width; ++x)
      for (int c = 0; c < 3; ++c)
        samples.push_back(static_cast<std::uint8_t>(ExpectedPixel(layout, file, x, y) >> (8 * c)));
  return samples;
}

TEST_P(KeyedLayoutTest, SamplesMoveByOneAndTheDocumentsReadingOpensTheCarrier) {
  const TBmpLayout& layout = GetParam().Layout;
  const std::vector<std::uint8_t> file = BuildBmp(layout);
  const TBitmap picture = LoadBmp(file);
  const TTempDir dir;
  const auto bytes = RandomBytes(static_cast<std::size_t>(KeyedCapacity(picture.Layout())), 21);
  WriteFileBytes(dir.File("voll.bin"), bytes);
  const TBitmap carrier = KeyedCarrier(dir.File("voll.bin"), picture);
  const std::vector<std::uint8_t> carrierFile(carrier.FileData(), carrier.FileData() + carrier.FileSize());
  const std::vector<std::uint8_t> before = DocumentSamples(layout, file), after = DocumentSamples(layout, carrierFile);
  ASSERT_EQ(before.size(), after.size());
  for (std::size_t i = 0; i < before.size(); ++i)
    ASSERT_LE(std::abs(before[i] - after[i]), 1) << "sample " << i;

  std::vector<std::uint8_t> opened;
  const TBytes samples(after.begin(), after.end());
  EXPECT_TRUE(stealth::OpenKeyed(samples, carrier.Layout(), TSecret(std::string("Passwort")), protect::SmallestLimits(),
                                 [&](const protect::TOpened&) {
                                   return [&](const std::uint8_t* data, std::size_t size) {
                                     opened.insert(opened.end(), data, data + size);
                                   };
                                 }));
  EXPECT_EQ(opened, bytes);
}

TBmpLayout MaskedLayout(std::array<std::uint32_t, 4> masks) {
  return {.Width = 70, .Height = 45, .Bits = 32, .HeaderSize = 124, .Compression = 3, .Masks = masks, .Seed = 22};
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, KeyedLayoutTest,
    testing::Values(TKeyedLayout{"Bits24_BottomUp", {.Width = 70, .Height = 45, .Seed = 22}},
                    TKeyedLayout{"Bits24_TopDown", {.Width = 71, .Height = 45, .TopDown = true, .Seed = 22}},
                    TKeyedLayout{"Bits32_UsualMasks", MaskedLayout({0x00FF0000, 0x0000FF00, 0x000000FF, 0})},
                    TKeyedLayout{"Bits32_MasksInOtherBytes", MaskedLayout({0x000000FF, 0xFF000000, 0x0000FF00, 0})},
                    TKeyedLayout{"Bits32_MasksOffTheByte", MaskedLayout({0x0FF00000, 0x000FF000, 0x00000FF0, 0})}),
    [](const testing::TestParamInfo<TKeyedLayout>& row) { return std::string(row.param.Name); });

TEST(KeyedManageTest, ValuesAtTheEndsMoveInward) {
  TBitmap picture(120, 100, TPixelFormat::pf24bit);
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 120; ++x)
      picture.SetPixel(x, y, (x + y) % 2 == 0 ? 0x000000u : 0xffffffu);
  const TTempDir dir;
  const auto bytes = RandomBytes(static_cast<std::size_t>(KeyedCapacity(picture.Layout())), 5);
  WriteFileBytes(dir.File("voll.bin"), bytes);
  const TBitmap carrier = KeyedCarrier(dir.File("voll.bin"), picture);
  std::set<std::uint32_t> values;
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 120; ++x)
      for (int c = 0; c < 3; ++c)
        values.insert(carrier.GetPixel(x, y) >> (8 * c) & 0xff);
  EXPECT_EQ(values, (std::set<std::uint32_t>{0, 1, 254, 255}));
  TKeyedProbe extract("Passwort");
  extract.Engine.ExtractFile(dir.File("zurueck"), carrier);
  EXPECT_EQ(ReadFileBytes(dir.File("zurueck.bin")), bytes);
}

TEST(KeyedManageTest, WithoutThePasswordACarrierIsAnUntouchedPicture) {
  const TBitmap picture = RandomBitmap(120, 100, TPixelFormat::pf24bit, 8);
  const TTempDir dir;
  WriteFileBytes(dir.File("a.txt"), RandomBytes(2000, 9));
  const TBitmap carrier = KeyedCarrier(dir.File("a.txt"), picture);
  for (const TBitmap* shown : {&picture, &carrier}) {
    TRecorder reader;
    EXPECT_FALSE(reader.Engine.ReadHeader(*shown).Accepted);
    EXPECT_FALSE(CarriesProtectedFile(*shown));
    EXPECT_NE(ErrorOf([&] { reader.Engine.ExtractFile(dir.File("raus"), *shown); }), "");
  }
  EXPECT_EQ(dir.List(), std::vector<std::string>{"a.txt"});
}

TEST(KeyedManageTest, WrongPasswordChangedOrCutCarrierWriteNothing) {
  const TBitmap picture = RandomBitmap(120, 100, TPixelFormat::pf24bit, 11);
  const TTempDir dir;
  WriteFileBytes(dir.File("a.bin"), RandomBytes(static_cast<std::size_t>(KeyedCapacity(picture.Layout())), 12));
  const TBitmap carrier = KeyedCarrier(dir.File("a.bin"), picture, "richtig");
  // Every low bit of a row in the middle: a full load uses nearly every sample.
  TBitmap changed = carrier;
  for (int x = 0; x < 120; ++x)
    changed.SetPixel(x, 50, changed.GetPixel(x, 50) ^ 0x010101u);
  // The carrier without its top rows.
  TBitmap cut(120, 90, TPixelFormat::pf24bit);
  for (int y = 0; y < 90; ++y)
    for (int x = 0; x < 120; ++x)
      cut.SetPixel(x, y, carrier.GetPixel(x, y + 10));
  struct TCase {
    const char* Name;
    std::string Password;
    const TBitmap* Carrier;
    std::vector<TRaised> Expected;
  };
  const TCase cases[] = {{"wrong password", "falsch", &carrier, {kNothing}},
                         {"picture without a file", "richtig", &picture, {kNothing}},
                         // Depending on whether the row held salt samples or the stream's.
                         {"changed row", "richtig", &changed, {kNothing, kWrong}},
                         {"cut carrier", "richtig", &cut, {kNothing}}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TKeyedProbe extract(c.Password);
    const TRaised raised = RaisedBy([&] { extract.Engine.ExtractFile(dir.File("raus"), *c.Carrier); });
    EXPECT_NE(std::find(c.Expected.begin(), c.Expected.end(), raised), c.Expected.end()) << raised.Message;
    EXPECT_EQ(dir.List(), std::vector<std::string>{"a.bin"});
  }
}

TEST(KeyedManageTest, TwoCarriersOfOnePictureChangeDifferentSamples) {
  const TBitmap picture = RandomBitmap(120, 100, TPixelFormat::pf24bit, 13);
  const TTempDir dir;
  WriteFileBytes(dir.File("a.bin"), RandomBytes(300, 14));
  const auto first = ChangedSamples(picture, KeyedCarrier(dir.File("a.bin"), picture));
  const auto second = ChangedSamples(picture, KeyedCarrier(dir.File("a.bin"), picture));
  std::vector<std::pair<int, int>> shared;
  std::set_intersection(first.begin(), first.end(), second.begin(), second.end(), std::back_inserter(shared));
  EXPECT_LT(shared.size(), first.size() / 4);
}

// The refusal names the file's bytes and the same capacity that `info` and the window show for a
// file of this extension (here of three letters, which leaves two bytes more than five).
std::string TooSmallKeyed(std::int64_t needed, std::int64_t capacity) {
  return "Das Bild ist zu klein, um die Datei unauffällig zu verstecken! Sie braucht auch komprimiert " +
         std::to_string(needed) + " Bytes, das Bild fasst unauffällig höchstens " + std::to_string(capacity) +
         " Bytes.";
}

TEST(KeyedManageTest, WhatDoesNotFitIsRefusedBeforeTheKeyDerivation) {
  const TBitmap picture = RandomBitmap(120, 100, TPixelFormat::pf24bit, 15);
  const std::int64_t capacity = KeyedCapacity(picture.Layout(), 3);
  EXPECT_EQ(capacity, KeyedCapacity(picture.Layout()) + 2);
  const TTempDir dir;
  const auto big = RandomBytes(static_cast<std::size_t>(capacity) + 1, 16);
  WriteFileBytes(dir.File("gross.txt"), big);
  TKeyedProbe hide("Passwort");
  // A derivation with these limits would ask for far more memory than there is.
  hide.Engine.SetKdfLimits({1, std::uint64_t{1} << 42});
  TBitmap mine = picture;
  const TRaised raised = RaisedBy([&] { hide.Engine.HideFile(dir.File("gross.txt"), std::move(mine)); });
  EXPECT_EQ(raised, (TRaised{TooSmallKeyed(capacity + 1, capacity), TErrorKind::Capacity}));
  EXPECT_FALSE(mine.Empty());
  EXPECT_EQ(hide.Finished(), 0);
  // Too small for the salt and the header: nothing fits.
  EXPECT_EQ(KeyedCapacity(TBitmap(20, 20, TPixelFormat::pf24bit).Layout()), 0);
}

// A keyed hide that would take more memory than there is is refused before it allocates any,
// naming what it would need; at exactly what it needs, it runs.
TEST(KeyedManageTest, MoreMemoryThanThereIsIsRefusedFirst) {
  const TBitmap picture = RandomBitmap(600, 600, TPixelFormat::pf24bit, 23);
  const TTempDir dir;
  WriteFileBytes(dir.File("a.bin"), RandomBytes(1000, 24)); // random: stored as it is
  const std::uint64_t needed = KeyedHideMemory(3 * 600 * 600, 1000, protect::SmallestLimits());
  ASSERT_GT(needed, std::uint64_t{1} << 20);
  ASSERT_LT(needed, std::uint64_t{2} << 20);
  TKeyedProbe refused("Passwort");
  refused.Engine.SetMemoryLimit(needed - 1);
  TBitmap mine = picture;
  EXPECT_EQ(RaisedBy([&] { refused.Engine.HideFile(dir.File("a.bin"), std::move(mine)); }),
            (TRaised{"Zum unauffälligen Verstecken in diesem Bild braucht Quarvel etwa 2 MiB Arbeitsspeicher, "
                     "verfügbar sind nur 1 MiB.",
                     TErrorKind::OutOfMemory}));
  EXPECT_FALSE(mine.Empty());
  EXPECT_EQ(refused.Finished(), 0);

  TKeyedProbe runs("Passwort");
  runs.Engine.SetMemoryLimit(needed);
  runs.Engine.HideFile(dir.File("a.bin"), picture);
  EXPECT_EQ(runs.Finished(), 1);
}

// docs/stealth-format.md publishes this carrier: with the format's own key derivation, it opens.
TEST(KeyedManageTest, PublishedTestVectorOpens) {
  const TTempDir dir;
  TRecorder extract;
  extract.Engine.SetPassword(std::make_shared<const TSecret>(std::string("Quarvel 1.0 Testvektor")));
  extract.Engine.ExtractFile(dir.File("geheim"),
                             LoadBmp(ReadFileBytes(std::string(QUARVEL_FIXTURES_DIR) + "/keyed-vector.bmp")));
  const std::string text = "Geheime Nachricht, zum Test des Formats.\n";
  EXPECT_EQ(ReadFileBytes(dir.File("geheim.txt")), std::vector<std::uint8_t>(text.begin(), text.end()));
  // The picture it was made from is the formula's (a colour word holds blue, green and red from
  // its high byte down), and carries nothing for the password.
  const TBitmap cover = LoadBmp(ReadFileBytes(std::string(QUARVEL_FIXTURES_DIR) + "/keyed-cover.bmp"));
  for (unsigned y = 0; y < 64; ++y)
    for (unsigned x = 0; x < 64; ++x)
      ASSERT_EQ(cover.GetPixel(static_cast<int>(x), static_cast<int>(y)),
                ((3 * x + y) & 255) << 16 | ((2 * y + x) & 255) << 8 | ((x * y + 7) & 255));
  EXPECT_EQ(RaisedBy([&] { extract.Engine.ExtractFile(dir.File("nichts"), cover); }), kNothing);
}

TEST(KeyedManageTest, APasswordStillOpensAVisibleContainerFirst) {
  const TTempDir dir;
  const auto bytes = RandomBytes(700, 17);
  WriteFileBytes(dir.File("a.pdf"), bytes);
  TKeyedProbe hide("Passwort", false);
  hide.Engine.HideFile(dir.File("a.pdf"), RandomBitmap(120, 100, TPixelFormat::pf24bit, 18));
  ASSERT_TRUE(hide.Result);
  ASSERT_TRUE(CarriesProtectedFile(*hide.Result));
  TKeyedProbe extract("Passwort");
  extract.Engine.ExtractFile(dir.File("zurueck"), *hide.Result);
  EXPECT_EQ(ReadFileBytes(dir.File("zurueck.pdf")), bytes);
}

// ---------------------------------------------------------------------------------------------
// JPEG photos, which stay JPEG: their coefficients carry.

std::vector<std::uint8_t> Fixture(const std::string& name) {
  return ReadFileBytes(std::string(QUARVEL_FIXTURES_DIR) + "/" + name);
}

TJpegCoefficients PhotoOf(const std::vector<std::uint8_t>& file) {
  TJpegCoefficients photo;
  photo.LoadFromMemory(file.data(), file.size());
  return photo;
}

TBitmap PixelsOf(const std::vector<std::uint8_t>& file) {
  TJpegPicture picture;
  picture.LoadFromMemory(file.data(), file.size());
  return picture.TakePixels();
}

// The carrier file of a keyed hide of `file` in the photo.
std::vector<std::uint8_t> KeyedPhoto(const std::string& file, const std::vector<std::uint8_t>& photoFile,
                                     const std::string& password = "Passwort") {
  TJpegCoefficients photo = PhotoOf(photoFile);
  TKeyedProbe hide(password);
  hide.Engine.HideFile(file, photo);
  EXPECT_EQ(hide.Finished(), 1);
  return photo.Save();
}

// The coefficients that differ between a photo and its carrier, after checking that each moved
// by at most one, that block's first never moved, and that none became 0 or stopped being 0.
std::size_t ChangedCoefficients(const TJpegCoefficients& before, const TJpegCoefficients& after) {
  std::size_t changed = 0;
  EXPECT_EQ(before.Planes().size(), after.Planes().size());
  for (std::size_t c = 0; c < before.Planes().size(); ++c) {
    const auto& a = before.Planes()[c].Coefficients;
    const auto& b = after.Planes()[c].Coefficients;
    EXPECT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
      if (a[i] == b[i])
        continue;
      ++changed;
      EXPECT_NE(i % 64, 0u) << "a block's first coefficient changed";
      EXPECT_EQ(std::abs(a[i] - b[i]), 1) << c << " " << i;
      EXPECT_TRUE(a[i] != 0 && b[i] != 0) << c << " " << i;
    }
  }
  return changed;
}

// The segments before the scan, but the scan header, with each table of a DQT or DHT segment as
// a segment of its own (a writer may put several into one), tables after the rest in sorted
// order; Huffman tables only `withHuffman`.
std::vector<std::pair<int, std::vector<std::uint8_t>>> SegmentsBeforeTheScan(const std::vector<std::uint8_t>& file,
                                                                             bool withHuffman) {
  std::vector<std::pair<int, std::vector<std::uint8_t>>> segments, tables;
  for (const auto& [marker, contents] : JpegSegments(file)) {
    if (marker == 0xDA || (marker == 0xC4 && !withHuffman))
      continue;
    if (marker != 0xC4 && marker != 0xDB) {
      segments.emplace_back(marker, contents);
      continue;
    }
    for (std::vector<std::uint8_t>& table : JpegTables(marker, contents))
      tables.emplace_back(marker, std::move(table));
  }
  std::sort(tables.begin(), tables.end());
  segments.insert(segments.end(), tables.begin(), tables.end());
  return segments;
}

// Writers as they come: ImageMagick (sequential and progressive), cjpeg with restart markers and
// tables made for the photo, cjpeg's arithmetic coding, Pillow with EXIF, ICC profile and XMP.
// From one byte to a full load, the file comes back from the carrier's coefficients, and with a
// small load every segment before the scan stays byte for byte and the file keeps its size. The
// Huffman tables stay where they code every changed coefficient: the standard ones, which Pillow
// writes, always; tables made for a small photo (by ImageMagick, cjpeg -optimize) lack codes a
// change needs, and a progressive photo is written with libjpeg-turbo's own scans, so these get
// tables made for the carrier.
TEST(KeyedPhotoTest, EveryWriterRoundTripsKeepingItsSegments) {
  const struct {
    const char* Name;
    bool KeepsHuffmanTables;
  } writers[] = {{"im-keyed.jpg", false},
                 {"im-keyed-progressive.jpg", false},
                 {"cjpeg-keyed-restart.jpg", false},
                 {"cjpeg-keyed-arithmetic.jpg", true},
                 {"pil-keyed-exif.jpg", true}};
  for (const auto& [name, keepsTables] : writers) {
    const std::vector<std::uint8_t> source = Fixture(name);
    const TJpegCoefficients photo = PhotoOf(source);
    const std::int64_t capacity = KeyedCapacity(photo);
    ASSERT_GT(capacity, 200) << name;
    for (const std::int64_t size : {std::int64_t{1}, capacity}) {
      SCOPED_TRACE(std::string(name) + ", " + std::to_string(size) + " bytes");
      const TTempDir dir;
      const auto bytes = RandomBytes(static_cast<std::size_t>(size), static_cast<std::uint32_t>(size));
      WriteFileBytes(dir.File("geheim.bin"), bytes);
      const std::vector<std::uint8_t> carrier = KeyedPhoto(dir.File("geheim.bin"), source);
      const TJpegCoefficients carried = PhotoOf(carrier);
      const std::size_t changed = ChangedCoefficients(photo, carried);
      EXPECT_GT(changed, 0u);

      TKeyedProbe extract("Passwort");
      extract.Engine.ExtractFile(dir.File("zurueck"), PixelsOf(carrier), carried);
      EXPECT_EQ(ReadFileBytes(dir.File("zurueck.bin")), bytes);

      if (size == 1) {
        EXPECT_EQ(SegmentsBeforeTheScan(carrier, keepsTables), SegmentsBeforeTheScan(source, keepsTables));
        EXPECT_NEAR(static_cast<double>(carrier.size()), static_cast<double>(source.size()),
                    0.02 * static_cast<double>(source.size()));
      }
    }
  }
}

// What a file's structure says about the program that wrote it: every segment in file order by
// its marker, each table segment with the tables it holds (by their first byte: class or
// precision, and slot), each scan header whole (its components, tables, coefficients and bits).
std::vector<std::pair<int, std::vector<std::uint8_t>>> Layout(const std::vector<std::uint8_t>& file) {
  std::vector<std::pair<int, std::vector<std::uint8_t>>> layout;
  for (const auto& [marker, contents] : JpegSegments(file, true)) {
    std::vector<std::uint8_t> seen;
    if (marker == 0xDA)
      seen = contents;
    if (marker == 0xDB || marker == 0xC4)
      for (const std::vector<std::uint8_t>& table : JpegTables(marker, contents))
        seen.push_back(table[0]);
    layout.emplace_back(marker, seen);
  }
  return layout;
}

// A file's Huffman tables, each with the number of scans before it, in the order of its DHT
// segments' contents.
std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> HuffmanTables(const std::vector<std::uint8_t>& file) {
  std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> tables;
  std::size_t scans = 0;
  for (const auto& [marker, contents] : JpegSegments(file, true)) {
    scans += marker == 0xDA ? 1 : 0;
    if (marker == 0xC4)
      for (std::vector<std::uint8_t>& table : JpegTables(marker, contents))
        tables.emplace_back(scans, std::move(table));
  }
  std::sort(tables.begin(), tables.end());
  return tables;
}

// Photos as common writers write them, made here through libjpeg-turbo with those writers'
// settings: cjpeg plain (standard Huffman tables), -optimize, -progressive, scan scripts of their
// own (progressive as a phone's, sequential one component a scan), a camera's segment layout,
// arithmetic coding. A keyed carrier cannot be told from such a photo by its structure: its scans
// and its segments are the photo's, and where the photo's Huffman tables were made for it
// (writing its coefficients again with tables made for them gives the same tables), the
// carrier's are made for the carrier; standard tables stay. The carrier opens with the password.
TEST(KeyedPhotoTest, CarrierIsWrittenAsThePhotosWriterWroteIt) {
  const TJpegWriting plain;
  TJpegWriting optimize, progressive, phone, oneComponentAScan, arithmetic, restart;
  optimize.Optimize = true;
  progressive.Progressive = true;
  arithmetic.Arithmetic = true;
  phone.Scans = {{0, 1, 2, 0, 0, 0, 0}, {0, 1, 8, 0, 0}, {1, 1, 63, 0, 0}, {2, 1, 63, 0, 0}, {0, 9, 63, 0, 0}};
  oneComponentAScan.Scans = {{0, 0, 63, 0, 0}, {1, 0, 63, 0, 0}, {2, 0, 63, 0, 0}};
  TJpegWriting oneComponentAScanOptimized = oneComponentAScan;
  oneComponentAScanOptimized.Optimize = true;
  restart.Optimize = true;
  restart.RestartRows = 2;
  const struct {
    const char* Name;
    TJpegWriting Writing;
    bool Camera;
    bool TablesMadeForPhoto;
  } writers[] = {
      {"cjpeg", plain, false, false},
      {"cjpeg -optimize", optimize, false, true},
      {"cjpeg -progressive", progressive, false, true},
      {"cjpeg -scans, progressive", phone, false, true},
      {"cjpeg -scans, a scan per component", oneComponentAScan, false, false},
      {"cjpeg -scans -optimize, a scan per component", oneComponentAScanOptimized, false, true},
      {"camera", plain, true, false},
      {"camera, tables made for the photo, restart markers", restart, true, true},
      {"cjpeg -arithmetic", arithmetic, false, true},
  };
  for (const auto& writer : writers) {
    SCOPED_TRACE(writer.Name);
    std::vector<std::uint8_t> photo = GrainyPhoto(320, 240, 85, 61, 0, writer.Writing);
    if (writer.Camera)
      photo = InCameraLayout(photo);
    const bool madeForPhoto = HuffmanTables(photo) == HuffmanTables(Optimized(photo, writer.Writing));
    EXPECT_EQ(madeForPhoto, writer.TablesMadeForPhoto);

    const TTempDir dir;
    const auto bytes = RandomBytes(300, 62);
    WriteFileBytes(dir.File("geheim.bin"), bytes);
    const std::vector<std::uint8_t> carrier = KeyedPhoto(dir.File("geheim.bin"), photo);
    EXPECT_GT(ChangedCoefficients(PhotoOf(photo), PhotoOf(carrier)), 0u);
    EXPECT_EQ(Layout(carrier), Layout(photo));
    if (madeForPhoto)
      EXPECT_EQ(HuffmanTables(carrier), HuffmanTables(Optimized(carrier, writer.Writing)));
    else
      EXPECT_EQ(HuffmanTables(carrier), HuffmanTables(photo));

    TKeyedProbe extract("Passwort");
    extract.Engine.ExtractFile(dir.File("zurueck"), PixelsOf(carrier), PhotoOf(carrier));
    EXPECT_EQ(ReadFileBytes(dir.File("zurueck.bin")), bytes);
  }
}

// A photo of a camera's size with a small file: its pixels as a viewer shows them stay within
// one of the photo's nearly everywhere, and the file keeps its size.
TEST(KeyedPhotoTest, SmallLoadLeavesThePhotoAsItWas) {
  const std::vector<std::uint8_t> source = GrainyPhoto(3000, 2000, 90, 41);
  const TTempDir dir;
  WriteFileBytes(dir.File("notiz.txt"), RandomBytes(100, 42));
  const std::vector<std::uint8_t> carrier = KeyedPhoto(dir.File("notiz.txt"), source);
  const TBitmap a = PixelsOf(source), b = PixelsOf(carrier);
  ASSERT_EQ(a.FileSize(), b.FileSize());
  std::size_t beyondOne = 0;
  const std::size_t pixels = a.FileSize() / 3;
  for (std::size_t p = 0; p < pixels; ++p)
    for (std::size_t c = 0; c < 3; ++c)
      if (std::abs(a.FileData()[3 * p + c] - b.FileData()[3 * p + c]) > 1) {
        ++beyondOne;
        break;
      }
  EXPECT_LT(static_cast<double>(beyondOne), 0.001 * static_cast<double>(pixels));
  EXPECT_NEAR(static_cast<double>(carrier.size()), static_cast<double>(source.size()),
              0.02 * static_cast<double>(source.size()));
  EXPECT_EQ(SegmentsBeforeTheScan(carrier, true), SegmentsBeforeTheScan(source, true));
}

// A file that fills a part of the room changes coefficients in every component and every quarter
// of the photo, not in runs of blocks that leave areas untouched.
TEST(KeyedPhotoTest, PartOfTheRoomIsSpreadOverTheWholePhoto) {
  const std::vector<std::uint8_t> source = GrainyPhoto(1200, 800, 85, 46);
  const TJpegCoefficients before = PhotoOf(source);
  const TTempDir dir;
  WriteFileBytes(dir.File("teil.bin"), RandomBytes(static_cast<std::size_t>(KeyedCapacity(before) / 10), 47));
  const TJpegCoefficients after = PhotoOf(KeyedPhoto(dir.File("teil.bin"), source));
  for (std::size_t c = 0; c < before.Planes().size(); ++c) {
    const auto& a = before.Planes()[c].Coefficients;
    const auto& z = after.Planes()[c].Coefficients;
    std::array<int, 4> quarters{};
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i] != z[i])
        ++quarters[4 * i / a.size()];
    for (const int changed : quarters)
      EXPECT_GT(changed, 0) << "component " << c;
  }
}

// Without the password a JPEG carrier answers as the photo does; a wrong password, a photo
// without a file and a photo whose coefficients changed write nothing.
TEST(KeyedPhotoTest, WithoutThePasswordACarrierIsAnUntouchedPhoto) {
  const std::vector<std::uint8_t> source = Fixture("im-keyed.jpg");
  const TTempDir dir;
  WriteFileBytes(dir.File("a.bin"), RandomBytes(static_cast<std::size_t>(KeyedCapacity(PhotoOf(source))), 43));
  const std::vector<std::uint8_t> carrier = KeyedPhoto(dir.File("a.bin"), source, "richtig");
  TJpegCoefficients changed = PhotoOf(carrier);
  // A row of blocks in the middle of the brightness, each carrying coefficient one further out.
  TCoefficientPlane& luma = changed.Planes()[0];
  for (std::size_t i = 64 * static_cast<std::size_t>(luma.WidthInBlocks) * 7;
       i < 64 * static_cast<std::size_t>(luma.WidthInBlocks) * 8; ++i)
    if (i % 64 != 0 && luma.Coefficients[i] != 0)
      luma.Coefficients[i] = static_cast<std::int16_t>(luma.Coefficients[i] + (luma.Coefficients[i] > 0 ? 1 : -1));
  struct TCase {
    const char* Name;
    std::string Password;
    std::vector<std::uint8_t> Carrier;
    std::vector<TRaised> Expected;
  };
  const TCase cases[] = {{"wrong password", "falsch", carrier, {kNothing}},
                         {"photo without a file", "richtig", source, {kNothing}},
                         {"changed coefficients", "richtig", changed.Save(), {kNothing, kWrong}}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TBitmap pixels = PixelsOf(c.Carrier);
    TRecorder reader;
    EXPECT_FALSE(reader.Engine.ReadHeader(pixels).Accepted);
    TKeyedProbe extract(c.Password);
    const TRaised raised = RaisedBy([&] { extract.Engine.ExtractFile(dir.File("raus"), pixels, PhotoOf(c.Carrier)); });
    EXPECT_NE(std::find(c.Expected.begin(), c.Expected.end(), raised), c.Expected.end()) << raised.Message;
    EXPECT_EQ(dir.List(), std::vector<std::string>{"a.bin"});
  }
}

TEST(KeyedPhotoTest, WhatDoesNotFitIsRefusedBeforeTheKeyDerivation) {
  const std::vector<std::uint8_t> source = Fixture("im-keyed.jpg");
  TJpegCoefficients photo = PhotoOf(source);
  const std::int64_t capacity = KeyedCapacity(photo, 3);
  const TTempDir dir;
  const auto big = RandomBytes(static_cast<std::size_t>(capacity) + 1, 44);
  WriteFileBytes(dir.File("gross.txt"), big);
  TKeyedProbe hide("Passwort");
  hide.Engine.SetKdfLimits({1, std::uint64_t{1} << 42});
  const TRaised raised = RaisedBy([&] { hide.Engine.HideFile(dir.File("gross.txt"), photo); });
  EXPECT_EQ(raised, (TRaised{TooSmallKeyed(capacity + 1, capacity), TErrorKind::Capacity}));
  EXPECT_EQ(photo.Save(), PhotoOf(source).Save());
  EXPECT_EQ(hide.Finished(), 0);
}

// docs/stealth-format.md publishes this carrier too: with the format's own key derivation, it
// opens, and the photo it was made from carries nothing for the password.
TEST(KeyedPhotoTest, PublishedTestVectorOpens) {
  const TTempDir dir;
  const std::vector<std::uint8_t> carrier = Fixture("keyed-vector.jpg");
  TRecorder extract;
  extract.Engine.SetPassword(std::make_shared<const TSecret>(std::string("Quarvel 1.0 Testvektor")));
  extract.Engine.ExtractFile(dir.File("geheim"), PixelsOf(carrier), PhotoOf(carrier));
  const std::string text = "Geheime Nachricht, zum Test des Formats.\n";
  EXPECT_EQ(ReadFileBytes(dir.File("geheim.txt")), std::vector<std::uint8_t>(text.begin(), text.end()));
  const std::vector<std::uint8_t> cover = Fixture("im-keyed.jpg");
  EXPECT_EQ(RaisedBy([&] { extract.Engine.ExtractFile(dir.File("nichts"), PixelsOf(cover), PhotoOf(cover)); }),
            kNothing);
}

} // namespace
} // namespace quarvel::test
