#include "BmpBuilder.h"
#include "KeyedCarrier.h"
#include "Recorder.h"
#include "TestFiles.h"
#include "UKManage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>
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

TEST(KeyedManageTest, WhatDoesNotFitIsRefusedBeforeTheKeyDerivation) {
  const TBitmap picture = RandomBitmap(120, 100, TPixelFormat::pf24bit, 15);
  const std::int64_t capacity = KeyedCapacity(picture.Layout());
  const TTempDir dir;
  const auto big = RandomBytes(static_cast<std::size_t>(capacity) + 1, 16);
  WriteFileBytes(dir.File("gross.daten"), big);
  TKeyedProbe hide("Passwort");
  // A derivation with these limits would ask for far more memory than there is.
  hide.Engine.SetKdfLimits({1, std::uint64_t{1} << 42});
  TBitmap mine = picture;
  const TRaised raised = RaisedBy([&] { hide.Engine.HideFile(dir.File("gross.daten"), std::move(mine)); });
  const std::uint64_t sealed = protect::SealedStreamSize(protect::PlanSeal("daten", TBytes(big.begin(), big.end())));
  EXPECT_EQ(raised,
            (TRaised{"Das Bild ist zu klein, um die Datei unauffällig zu verstecken! Verschlüsselt braucht sie " +
                         std::to_string(sealed) + " Bytes, das Bild fasst unauffällig höchstens " +
                         std::to_string(stealth::StreamRoom(picture.Layout())) + " Bytes.",
                     TErrorKind::Capacity}));
  EXPECT_FALSE(mine.Empty());
  EXPECT_EQ(hide.Finished(), 0);
  // Too small for the salt and the header: nothing fits.
  EXPECT_EQ(KeyedCapacity(TBitmap(20, 20, TPixelFormat::pf24bit).Layout()), 0);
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

} // namespace
} // namespace quarvel::test
