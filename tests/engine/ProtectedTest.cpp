#include "Protected.h"
#include "Recorder.h"
#include "TestFiles.h"
#include "UKManage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace quarvel::test {
namespace {

using protect::EProtectionError;
using protect::TSecret;

const std::string kWrong = "Das Passwort ist falsch oder die versteckte Datei ist beschädigt.";
const std::string kCut = "Die versteckte Datei ist unvollständig: Sie wurde abgeschnitten oder beschädigt.";
const std::string kNoContainer =
    "Die versteckte Datei ist keine mit Passwort geschützte Quarvel-Datei oder sie ist beschädigt.";
const std::string kUnsafe = "Die versteckte Datei verlangt für ihr Passwort mehr Speicher oder Rechenzeit, als "
                            "Quarvel zulässt; sie ist wohl beschädigt.";

TBytes AsBytes(const std::vector<std::uint8_t>& v) { return TBytes(v.begin(), v.end()); }

// Text that zstd shrinks to a small part of its size.
std::vector<std::uint8_t> TextBytes(std::size_t size) {
  const std::string line = "Quarvel versteckt Dateien in Bildern, Zeile für Zeile. ";
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; out.size() < size; ++i) {
    const std::string numbered = std::to_string(i % 97) + line;
    out.insert(out.end(), numbered.begin(), numbered.end());
  }
  out.resize(size);
  return out;
}

TBytes SealWith(const std::string& password, const std::string& extension, const std::vector<std::uint8_t>& bytes) {
  return protect::Seal(protect::PlanSeal(extension, AsBytes(bytes)), TSecret(password), protect::SmallestLimits());
}

// What an opening wrote, and what it said of the file.
struct TOpening {
  protect::TOpened Opened;
  std::vector<std::uint8_t> Written;
  std::string Error;
};

TOpening OpenWith(const TBytes& container, const std::string& password) {
  TOpening result;
  result.Error = ErrorOf([&] {
    protect::Open(container.data(), container.size(), TSecret(password), [&](const protect::TOpened& opened) {
      result.Opened = opened;
      return [&](const std::uint8_t* data, std::size_t size) {
        result.Written.insert(result.Written.end(), data, data + size);
      };
    });
  });
  return result;
}

TEST(ProtectedTest, FilesComeBackWholeUnderTheirOwnExtension) {
  struct TCase {
    const char* Name;
    std::string Extension;
    std::vector<std::uint8_t> Bytes;
    bool Compressed;
  };
  const TCase cases[] = {{"one byte", "txt", {42}, false},
                         {"random, three chunks", "bin", RandomBytes(150000, 1), false},
                         {"random, exactly one chunk of inner stream", "dat", RandomBytes(65536 - 14, 2), false},
                         {"text", "md", TextBytes(300000), true},
                         {"no extension", "", RandomBytes(1000, 3), false},
                         {"long extension", std::string(200, 'e'), RandomBytes(100, 4), false},
                         {"extension beyond Latin", "dätä", RandomBytes(10, 5), false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const protect::TSealPlan plan = protect::PlanSeal(c.Extension, AsBytes(c.Bytes));
    EXPECT_EQ(plan.Compressed, c.Compressed);
    const TBytes container = protect::Seal(plan, TSecret("Passwort"), protect::SmallestLimits());
    EXPECT_EQ(container.size(), plan.ContainerSize());
    if (!c.Compressed) {
      EXPECT_EQ(container.size(), protect::ContainerSizeOf(c.Bytes.size(), c.Extension.size()));
    }
    const TOpening opening = OpenWith(container, "Passwort");
    EXPECT_EQ(opening.Error, "");
    EXPECT_EQ(opening.Opened.Extension, c.Extension);
    EXPECT_EQ(opening.Opened.Size, c.Bytes.size());
    EXPECT_EQ(opening.Written, c.Bytes);
  }
}

TEST(ProtectedTest, TheSameFileSealsDifferentlyEachTime) {
  const auto bytes = RandomBytes(100, 6);
  EXPECT_NE(SealWith("a", "txt", bytes), SealWith("a", "txt", bytes));
}

TEST(ProtectedTest, PublishedTestVectorOpens) {
  // docs/protected-format.md gives this container byte by byte.
  const TBytes container = AsBytes(ReadFileBytes(std::string(QUARVEL_FIXTURES_DIR) + "/protected-vector.qvx"));
  const TOpening opening = OpenWith(container, "Quarvel 1.0 Testvektor");
  EXPECT_EQ(opening.Error, "");
  EXPECT_EQ(opening.Opened.Extension, "txt");
  const std::string text = "Geheime Nachricht, zum Test des Formats.\n";
  EXPECT_EQ(opening.Written, std::vector<std::uint8_t>(text.begin(), text.end()));
  EXPECT_EQ(OpenWith(container, "Quarvel 1.0 testvektor").Error, kWrong);
}

TEST(ProtectedTest, NothingUnauthenticatedReachesTheWriter) {
  // Three chunks: a change in chunk k lets at most the k chunks before it through.
  const auto bytes = RandomBytes(150000, 7);
  const TBytes good = SealWith("Passwort", "bin", bytes);
  const std::size_t chunk = 65536 + 17;
  struct TCase {
    const char* Name;
    std::size_t At;
    std::string Message;
    std::size_t WrittenAtMost;
  };
  const TCase cases[] = {{"salt", 20, kWrong, 0},
                         {"stream header", 40, kWrong, 0},
                         {"first chunk", 58 + 5, kWrong, 0},
                         {"second chunk", 58 + chunk + 100, kWrong, 65536},
                         {"last tag", good.size() - 1, kWrong, 2 * 65536},
                         {"magic", 1, kNoContainer, 0},
                         {"format", 9, kNoContainer, 0}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TBytes changed = good;
    changed[c.At] ^= 0x01;
    const TOpening opening = OpenWith(changed, "Passwort");
    EXPECT_EQ(opening.Error, c.Message);
    EXPECT_LE(opening.Written.size(), c.WrittenAtMost);
  }
  EXPECT_EQ(OpenWith(good, "passwort").Error, kWrong);
  EXPECT_TRUE(OpenWith(good, "passwort").Written.empty());
}

TEST(ProtectedTest, ACutOffContainerIsNoticed) {
  const TBytes good = SealWith("Passwort", "bin", RandomBytes(150000, 8));
  const std::size_t chunk = 65536 + 17;
  struct TCase {
    std::size_t Length;
    std::string Message;
  };
  const TCase cases[] = {{58 + 2 * chunk, kCut}, // at a chunk's end: no final tag
                         {58 + chunk, kCut},
                         {58 + chunk + 1000, kWrong}, // inside a chunk: its tag fails
                         {good.size() - 1, kWrong},
                         {58, kCut},
                         {40, kCut},
                         {5, kNoContainer},
                         {0, kNoContainer}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Length);
    const TBytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(c.Length));
    EXPECT_EQ(OpenWith(cut, "Passwort").Error, c.Message);
  }
  TBytes longer = good;
  longer.push_back(0);
  EXPECT_EQ(OpenWith(longer, "Passwort").Error, kWrong);
}

TEST(ProtectedTest, HostileHeadsAreRefusedBeforeTheKeyIsDerived) {
  const TBytes good = SealWith("Passwort", "txt", RandomBytes(10, 9));
  auto put32 = [](TBytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  struct TCase {
    const char* Name;
    std::size_t At;
    std::uint32_t Value;
    std::string Message;
  };
  const TCase cases[] = {{"four billion passes", 10, 0xFFFFFFFFu, kUnsafe},
                         {"no pass", 10, 0, kUnsafe},
                         {"4 TiB of memory", 14, 0xFFFFFFFFu, kUnsafe},
                         {"2 GiB of memory", 14, 2u << 20, kUnsafe},
                         {"1 KiB of memory", 14, 1, kUnsafe}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TBytes hostile = good;
    put32(hostile, c.At, c.Value);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(OpenWith(hostile, "Passwort").Error, c.Message);
    // Refused from the head alone: far below what the derivation it asks for would take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  TBytes newer = good;
  newer[8] = 2;
  EXPECT_EQ(OpenWith(newer, "Passwort").Error,
            "Die versteckte Datei wurde von einer neueren Quarvel-Version geschützt (Format 2) und kann hier nicht "
            "gelesen werden.");
}

TEST(ProtectedTest, CapacityCountsTheContainersOverhead) {
  // 58 bytes of head, 11 + 5 of inner header, 17 per chunk of 64 KiB.
  EXPECT_EQ(protect::ContainerSizeOf(100, 3), 58 + 14 + 100 + 17u);
  EXPECT_EQ(protect::ContainerSizeOf(65536 - 16, 5), 58 + 65536 + 17u);
  EXPECT_EQ(protect::ContainerSizeOf(65536 - 15, 5), 58 + 65537 + 34u);
  EXPECT_EQ(protect::ProtectedCapacity(1000), 1000 - 91);
  EXPECT_EQ(protect::ProtectedCapacity(91), 0);
  EXPECT_EQ(protect::ProtectedCapacity(90), 0);
  EXPECT_EQ(protect::ProtectedCapacity(9999986), 9999986 - 58 - 16 - 17 * 153);
}

// The engine's protected hide and extraction, with the cheapest key derivation.
struct TProtectedProbe : TRecorder {
  explicit TProtectedProbe(const std::string& password) {
    Engine.SetPassword(std::make_shared<const TSecret>(password));
    Engine.SetKdfLimits(protect::SmallestLimits());
  }
};

TEST(ProtectedManageTest, HiddenAsQvxAndBackUnderTheOriginalName) {
  const TTempDir dir;
  const auto bytes = RandomBytes(5000, 10);
  WriteFileBytes(dir.File("bericht.pdf"), bytes);
  TProtectedProbe hide("Passwort");
  hide.Engine.HideFile(dir.File("bericht.pdf"), TBitmap(200, 100, TPixelFormat::pf24bit));
  ASSERT_TRUE(hide.Result);
  const TBitmap carrier = *hide.Result;
  EXPECT_TRUE(CarriesProtectedFile(carrier));

  TRecorder header;
  const THeaderInfo info = header.Engine.ReadHeader(carrier);
  EXPECT_EQ(info.Extension, "qvx");
  EXPECT_EQ(info.SizeText, std::to_string(protect::ContainerSizeOf(5000, 3)));

  TProtectedProbe extract("Passwort");
  extract.Engine.ExtractFile(dir.File("zurueck"), carrier);
  EXPECT_EQ(ReadFileBytes(dir.File("zurueck.pdf")), bytes);

  // A reader without the password gets the container as it was hidden, and it opens.
  TRecorder plain;
  plain.Engine.ExtractFile(dir.File("roh"), carrier);
  const TBytes container = AsBytes(ReadFileBytes(dir.File("roh.qvx")));
  const TOpening opening = OpenWith(container, "Passwort");
  EXPECT_EQ(opening.Opened.Extension, "pdf");
  EXPECT_EQ(opening.Written, bytes);
}

TEST(ProtectedManageTest, WrongPasswordOrChangedCarrierWriteNothing) {
  const TTempDir dir;
  WriteFileBytes(dir.File("a.txt"), RandomBytes(3000, 11));
  TProtectedProbe hide("richtig");
  hide.Engine.HideFile(dir.File("a.txt"), TBitmap(100, 100, TPixelFormat::pf24bit));
  ASSERT_TRUE(hide.Result);
  TBitmap changed = *hide.Result;
  // A pixel well inside the container's chunk: its low red bit.
  changed.SetPixel(5, 30, changed.GetPixel(5, 30) ^ 1u);
  struct TCase {
    const char* Name;
    std::string Password;
    const TBitmap* Carrier;
  };
  for (const TCase& c : {TCase{"wrong password", "falsch", &*hide.Result}, TCase{"changed bit", "richtig", &changed}}) {
    SCOPED_TRACE(c.Name);
    TProtectedProbe extract(c.Password);
    EXPECT_EQ(ErrorOf([&] { extract.Engine.ExtractFile(dir.File("aus"), *c.Carrier); }), kWrong);
    EXPECT_EQ(extract.Finished(), 0);
    EXPECT_EQ(dir.List(), std::vector<std::string>{"a.txt"});
  }
}

TEST(ProtectedManageTest, CompressionMakesAFileFitThatWouldNotFitPlain) {
  const TTempDir dir;
  const auto text = TextBytes(20000);
  WriteFileBytes(dir.File("notizen.txt"), text);
  const TBitmap picture(100, 100, TPixelFormat::pf24bit); // holds 3319 bytes
  TRecorder plain;
  EXPECT_EQ(ErrorOf([&] { plain.Engine.HideFile(dir.File("notizen.txt"), picture); }),
            "Das Bild ist zu klein für die Datei! Es fasst höchstens 3319 Bytes.");
  TProtectedProbe hide("Passwort");
  hide.Engine.HideFile(dir.File("notizen.txt"), picture);
  ASSERT_TRUE(hide.Result);
  TProtectedProbe extract("Passwort");
  extract.Engine.ExtractFile(dir.File("zurueck"), *hide.Result);
  EXPECT_EQ(ReadFileBytes(dir.File("zurueck.txt")), text);
}

TEST(ProtectedManageTest, RefusalsComeBeforeAnythingIsWritten) {
  const TTempDir dir;
  WriteFileBytes(dir.File("zufall.bin"), RandomBytes(3300, 12));
  WriteFileBytes(dir.File("sechs.abcdef"), RandomBytes(10, 12));
  struct TCase {
    std::string File, Password, Message;
  };
  const TCase cases[] = {
      {"zufall.bin", "Passwort",
       "Das Bild ist zu klein für die geschützte Datei! Geschützt braucht sie 3389 Bytes, das Bild fasst "
       "höchstens 3319 Bytes."},
      {"zufall.bin", "", "Das Passwort darf nicht leer sein."},
      // Protected, the extension is kept inside the container: six letters are fine.
      {"sechs.abcdef", "Passwort", ""}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.File + " / " + c.Password);
    TProtectedProbe hide(c.Password);
    EXPECT_EQ(ErrorOf([&] { hide.Engine.HideFile(dir.File(c.File), TBitmap(100, 100, TPixelFormat::pf24bit)); }),
              c.Message);
    EXPECT_EQ(hide.Result != nullptr, c.Message.empty());
  }
}

} // namespace
} // namespace quarvel::test
