#include "Protected.h"
#include "Recorder.h"
#include "TestFiles.h"
#include "UKManage.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>

namespace quarvel::test {
namespace {

using protect::EProtectionError;
using protect::TSecret;

// The refusals of an opening, as the user reads them and as a caller tells them apart: only a
// wrong password (or a changed container, which looks the same) is worth asking again.
const TRaised kWrong{"Das Passwort ist falsch oder die versteckte Datei ist beschädigt.", TErrorKind::WrongPassword};
const TRaised kCut{"Die versteckte Datei ist unvollständig: Sie wurde abgeschnitten oder beschädigt.",
                   TErrorKind::ContainerCut};
const TRaised kNoContainer{
    "Die versteckte Datei ist keine mit Passwort geschützte Quarvel-Datei oder sie ist beschädigt.",
    TErrorKind::NotAContainer};
const TRaised kUnsafe{"Die versteckte Datei verlangt für ihr Passwort mehr Speicher oder Rechenzeit, als "
                      "Quarvel zulässt; sie ist wohl beschädigt.",
                      TErrorKind::UnsafeLimits};
const TRaised kNoProtectedFile{"Das Bild enthält keine mit Passwort geschützte Datei.", TErrorKind::NoProtectedFile};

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
  TRaised Error;
};

TOpening OpenWith(const TBytes& container, const std::string& password) {
  TOpening result;
  result.Error = RaisedBy([&] {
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
    EXPECT_EQ(opening.Error, TRaised{});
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
  EXPECT_EQ(opening.Error, TRaised{});
  EXPECT_EQ(opening.Opened.Extension, "txt");
  const std::string text = "Geheime Nachricht, zum Test des Formats.\n";
  EXPECT_EQ(opening.Written, std::vector<std::uint8_t>(text.begin(), text.end()));
  EXPECT_EQ(OpenWith(container, "Quarvel 1.0 testvektor").Error, kWrong);
}

TEST(ProtectedTest, PublishedCompressedTestVectorOpens) {
  // docs/protected-format.md describes this one: compressed, three chunks.
  const TBytes container = AsBytes(ReadFileBytes(std::string(QUARVEL_FIXTURES_DIR) + "/protected-vector-2.qvx"));
  ASSERT_EQ(container.size(), 148290u);
  std::string text;
  char line[32];
  for (unsigned i = 0; i < 20000; ++i) {
    std::snprintf(line, sizeof line, "Zeile %05u: %08x\n", i, static_cast<unsigned>(i * 2654435761u));
    text += line;
  }
  const TOpening opening = OpenWith(container, "Quarvel 1.0 Testvektor 2");
  EXPECT_EQ(opening.Error, TRaised{});
  EXPECT_EQ(opening.Opened.Extension, "txt");
  EXPECT_EQ(opening.Opened.Size, 440000u);
  EXPECT_TRUE(opening.Written == std::vector<std::uint8_t>(text.begin(), text.end()));
}

TEST(ProtectedTest, NothingUnauthenticatedReachesTheWriter) {
  // Three chunks: a change in chunk k lets at most the k chunks before it through.
  const auto bytes = RandomBytes(150000, 7);
  const TBytes good = SealWith("Passwort", "bin", bytes);
  const std::size_t chunk = 65536 + 17;
  struct TCase {
    const char* Name;
    std::size_t At;
    TRaised Message;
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

// A container sealed by hand: the head of `model` (its salt and limits, so the key is the one
// the password gives) with a new stream header, then `inner` in chunks of 64 KiB with the tags
// given, one per chunk. What a writer of ours never makes, a reader must still judge.
TBytes SealByHand(const TBytes& model, const std::string& password, const std::vector<std::uint8_t>& inner,
                  const std::vector<unsigned char>& tags) {
  const TSecret key = protect::DeriveKey(model.data(), model.size(), TSecret(password));
  TBytes out(model.begin(), model.begin() + protect::kHeadBytes);
  crypto_secretstream_xchacha20poly1305_state state;
  crypto_secretstream_xchacha20poly1305_init_push(&state, out.data() + 34, key.Data());
  for (std::size_t k = 0; k < tags.size(); ++k) {
    const std::size_t from = k * protect::kChunkBytes;
    const std::size_t size = std::min(protect::kChunkBytes, inner.size() - from);
    std::vector<std::uint8_t> sealed(size + crypto_secretstream_xchacha20poly1305_ABYTES);
    const TBytes head(out.begin(), out.begin() + protect::kHeadBytes);
    crypto_secretstream_xchacha20poly1305_push(&state, sealed.data(), nullptr, inner.data() + from, size,
                                               k == 0 ? head.data() : nullptr, k == 0 ? head.size() : 0, tags[k]);
    out.insert(out.end(), sealed.begin(), sealed.end());
  }
  return out;
}

// An inner stream of a file that is not compressed: flags, size, extension, the bytes.
std::vector<std::uint8_t> InnerStream(std::uint64_t announced, const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> inner{0};
  for (int i = 0; i < 8; ++i)
    inner.push_back(static_cast<std::uint8_t>(announced >> (8 * i)));
  inner.insert(inner.end(), {3, 0, 'b', 'i', 'n'});
  inner.insert(inner.end(), bytes.begin(), bytes.end());
  return inner;
}

TEST(ProtectedTest, OnlyTheTagsAndSizesOfTheFormatAreAccepted) {
  const TBytes model = SealWith("Passwort", "bin", {1});
  const auto bytes = RandomBytes(100000, 13); // two chunks of inner stream
  constexpr unsigned char kMessage = crypto_secretstream_xchacha20poly1305_TAG_MESSAGE;
  constexpr unsigned char kFinal = crypto_secretstream_xchacha20poly1305_TAG_FINAL;
  struct TCase {
    const char* Name;
    std::uint64_t Announced;
    std::vector<unsigned char> Tags;
    TRaised Message;
    std::size_t Written;
  };
  const TCase cases[] = {
      {"as a writer of ours makes it", bytes.size(), {kMessage, kFinal}, {}, bytes.size()},
      {"a push in the middle", bytes.size(), {crypto_secretstream_xchacha20poly1305_TAG_PUSH, kFinal}, kNoContainer, 0},
      {"a rekey in the middle",
       bytes.size(),
       {crypto_secretstream_xchacha20poly1305_TAG_REKEY, kFinal},
       kNoContainer,
       0},
      // Found at the short second chunk, after the first one's content was written; the caller
      // commits nothing then.
      {"no final chunk", bytes.size(), {kMessage, kMessage}, kCut, protect::kChunkBytes - 14},
      // No hidden file is larger, so no container of ours announces more.
      {"an original of 268435456 bytes", 268435456, {kMessage, kFinal}, kNoContainer, 0}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TOpening opening =
        OpenWith(SealByHand(model, "Passwort", InnerStream(c.Announced, bytes), c.Tags), "Passwort");
    EXPECT_EQ(opening.Error, c.Message);
    EXPECT_EQ(opening.Written.size(), c.Written);
    if (c.Message.Message.empty()) {
      EXPECT_EQ(opening.Written, bytes);
    }
  }
}

TEST(ProtectedTest, PasswordsAreTheSameBytesWhicheverWayTheyCome) {
  const auto bytesOf = [](std::string_view given) {
    const TSecret secret = protect::PasswordFromText(given);
    return std::string(reinterpret_cast<const char*>(secret.Data()), secret.Size());
  };
  const TRaised tooLong{"Das Passwort ist zu lang! Es darf höchstens 1024 Bytes haben.", TErrorKind::PasswordTooLong};
  const TRaised empty{"Das Passwort darf nicht leer sein.", TErrorKind::PasswordEmpty};
  struct TCase {
    const char* Name;
    std::string Given;
    std::string Bytes; // or the refusal
    TRaised Error;
  };
  const TCase cases[] = {
      {"plain", "Kennwort", "Kennwort", {}},
      {"composed stays", "K\xC3\xA4se", "K\xC3\xA4se", {}},
      {"decomposed is composed", "Ka\xCC\x88se", "K\xC3\xA4se", {}},
      {"Hangul jamo are composed", "\xE1\x84\x80\xE1\x85\xA1", "\xEA\xB0\x80", {}},
      {"byte-order mark dropped", "\xEF\xBB\xBFKennwort", "Kennwort", {}},
      {"a mark inside stays", "Kenn\xEF\xBB\xBFwort", "Kenn\xEF\xBB\xBFwort", {}},
      {"bytes that are no UTF-8 stay", std::string("\xFF\x00\x80\xC3", 4), std::string("\xFF\x00\x80\xC3", 4), {}},
      {"at the limit", std::string(1024, 'a'), std::string(1024, 'a'), {}},
      {"at the limit after the mark", "\xEF\xBB\xBF" + std::string(1024, 'a'), std::string(1024, 'a'), {}},
      {"beyond the limit", std::string(1025, 'a'), "", tooLong},
      // The limit counts the password composed: given longer, it may still come under it.
      {"at the limit once composed", std::string(1022, 'a') + "a\xCC\x88", std::string(1022, 'a') + "\xC3\xA4", {}},
      // U+0344 composes to two marks of two bytes each.
      {"beyond the limit once composed",
       [] {
         std::string given;
         for (int i = 0; i < 512; ++i)
           given += "\xCD\x84";
         return given;
       }(),
       "", tooLong},
      {"bytes that are no UTF-8 beyond the limit", std::string(1024, 'a') + "\xFF", "", tooLong},
      {"empty", "", "", empty},
      {"only the mark", "\xEF\xBB\xBF", "", empty}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string got;
    EXPECT_EQ(RaisedBy([&] { got = bytesOf(c.Given); }), c.Error);
    EXPECT_EQ(got, c.Bytes);
  }
}

TEST(ProtectedTest, NoCoreDumpWhileASecretLives) {
  const auto dumpable = [] { return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0); };
  const auto coreLimit = [] {
    rlimit limit{};
    ::getrlimit(RLIMIT_CORE, &limit);
    return limit.rlim_cur;
  };
  // A limit above 0, so that the test sees it go and come back.
  rlimit allowed{};
  ::getrlimit(RLIMIT_CORE, &allowed);
  const rlimit saved = allowed;
  allowed.rlim_cur = allowed.rlim_max;
  ::setrlimit(RLIMIT_CORE, &allowed);
  const int dumpableBefore = dumpable();
  const rlim_t limitBefore = coreLimit();
  {
    auto first = std::make_unique<TSecret>("eins");
    EXPECT_EQ(dumpable(), 0);
    EXPECT_EQ(coreLimit(), 0u);
    TSecret second("zwei");
    TSecret moved(std::move(*first));
    first.reset();
    EXPECT_EQ(dumpable(), 0) << "another secret still lives";
    EXPECT_EQ(coreLimit(), 0u);
  }
  EXPECT_EQ(dumpable(), dumpableBefore);
  EXPECT_EQ(coreLimit(), limitBefore);
  ::setrlimit(RLIMIT_CORE, &saved);
}

// A password is read into room for the longest one and cut to what came: the bytes let go (a
// line end, say) are wiped at once, not when the secret goes.
TEST(ProtectedTest, ATruncatedSecretKeepsItsFrontAndWipesTheRest) {
  TSecret secret(std::string_view("Kennwort\r\n"));
  secret.Truncate(8);
  EXPECT_EQ(secret.Text(), "Kennwort");
  // Still the secret's own memory, which it frees later.
  EXPECT_EQ(secret.Data()[8], 0);
  EXPECT_EQ(secret.Data()[9], 0);
  secret.Truncate(20);
  EXPECT_EQ(secret.Text(), "Kennwort");
}

// Bytes that a library holds for us are wiped when their guard goes, also when an exception ends
// the scope (as a refused password does in the window's dialog); nothing beside them is touched.
class WipeGuardTest : public testing::TestWithParam<bool> {};

TEST_P(WipeGuardTest, WipesItsBytesHoweverTheScopeEnds) {
  const bool throws = GetParam();
  std::array<std::uint8_t, 12> bytes{};
  bytes.fill(0xA5);
  try {
    const protect::TWipeGuard wiped(bytes.data() + 2, 8);
    if (throws)
      throw EProtectionError(TErrorKind::PasswordTooLong, "zu lang");
  } catch (const EProtectionError&) {
  }
  const std::array<std::uint8_t, 12> expected{0xA5, 0xA5, 0, 0, 0, 0, 0, 0, 0, 0, 0xA5, 0xA5};
  EXPECT_EQ(bytes, expected);
}

INSTANTIATE_TEST_SUITE_P(Leaving, WipeGuardTest, testing::Bool(), [](const testing::TestParamInfo<bool>& param) {
  return param.param ? "ByAnException" : "Normally";
});

TEST(ProtectedTest, ACutOffContainerIsNoticed) {
  const TBytes good = SealWith("Passwort", "bin", RandomBytes(150000, 8));
  const std::size_t chunk = 65536 + 17;
  struct TCase {
    std::size_t Length;
    TRaised Message;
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
    TRaised Message;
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
            (TRaised{"Die versteckte Datei wurde von einer neueren Quarvel-Version geschützt (Format 2) und kann hier "
                     "nicht gelesen werden.",
                     TErrorKind::NewerFormat}));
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
    EXPECT_EQ(RaisedBy([&] { extract.Engine.ExtractFile(dir.File("aus"), *c.Carrier); }), kWrong);
    EXPECT_EQ(extract.Finished(), 0);
    EXPECT_EQ(dir.List(), std::vector<std::string>{"a.txt"});
  }
}

// With a password, only what a container authenticated is written: a plain file in its place,
// a container that does not start as one, or a picture with nothing for the password, is refused
// before anything is created.
TEST(ProtectedManageTest, WithAPasswordNothingButAnOpenedContainerIsWritten) {
  const TTempDir dir;
  WriteFileBytes(dir.File("a.txt"), RandomBytes(3000, 14));
  const TBitmap picture(100, 100, TPixelFormat::pf24bit);
  TRecorder plain;
  plain.Engine.HideFile(dir.File("a.txt"), picture);
  ASSERT_TRUE(plain.Result);
  TProtectedProbe hide("richtig");
  hide.Engine.HideFile(dir.File("a.txt"), picture);
  ASSERT_TRUE(hide.Result);
  // Carrier byte 14, the container's first byte, sits in pixels 42 to 44: column 0, rows 42 to
  // 44. Its lowest bit is bit 0 of green in the third of them.
  TBitmap changedMagic = *hide.Result;
  changedMagic.SetPixel(0, 44, changedMagic.GetPixel(0, 44) ^ 0x100u);
  ASSERT_FALSE(CarriesProtectedFile(changedMagic));
  // Without a visible container, the password may still open a keyed file; when it opens none,
  // a wrong password and an empty picture look alike.
  const TRaised nothing{"Mit diesem Passwort ist in dem Bild keine Datei zu finden: Das Passwort ist falsch, oder "
                        "das Bild trägt keine versteckte Datei.",
                        TErrorKind::WrongPassword};
  struct TCase {
    const char* Name;
    const TBitmap* Carrier;
    TRaised Expected;
  };
  for (const TCase& c :
       {TCase{"plain file", &*plain.Result, kNoProtectedFile}, TCase{"changed magic", &changedMagic, kNoProtectedFile},
        TCase{"nothing hidden", &picture, nothing}}) {
    SCOPED_TRACE(c.Name);
    TProtectedProbe extract("richtig");
    EXPECT_EQ(RaisedBy([&] { extract.Engine.ExtractFile(dir.File("aus"), *c.Carrier); }), c.Expected);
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
    std::string File, Password;
    TRaised Message;
  };
  const TCase cases[] = {
      {"zufall.bin",
       "Passwort",
       {"Das Bild ist zu klein für die geschützte Datei! Geschützt braucht sie 3389 Bytes, das Bild fasst "
        "höchstens 3319 Bytes.",
        TErrorKind::Capacity}},
      {"zufall.bin", "", {"Das Passwort darf nicht leer sein.", TErrorKind::PasswordEmpty}},
      // Protected, the extension is kept inside the container: six letters are fine.
      {"sechs.abcdef", "Passwort", {}}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.File + " / " + c.Password);
    TProtectedProbe hide(c.Password);
    EXPECT_EQ(RaisedBy([&] { hide.Engine.HideFile(dir.File(c.File), TBitmap(100, 100, TPixelFormat::pf24bit)); }),
              c.Message);
    EXPECT_EQ(hide.Result != nullptr, c.Message.Message.empty());
  }
}

} // namespace
} // namespace quarvel::test
