// Files that change between the user's choice and their use. The file to hide is read only when
// the hide starts: if it is gone or unreadable by then, the hide ends with the open error before
// anything is reported. A picture is read whole when it is loaded: whatever happens to its file
// afterwards, the loaded picture is the one that carries the file.
#include "Bitmap.h"
#include "BmpBuilder.h"
#include "Errors.h"
#include "Recorder.h"
#include "TestFiles.h"
#include "UKManage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarvel::test {
namespace {

struct TSourceFault {
  std::string Name;
  std::function<void(const std::string&)> Change;
  std::string Reason;
  bool Unprivileged = false; // root reads any file, so unreadable means: for someone else
};
void PrintTo(const TSourceFault& c, std::ostream* os) { *os << c.Name; }

class HideSourceFaultTest : public testing::TestWithParam<TSourceFault> {};

TEST_P(HideSourceFaultTest, RaisesTheOpenErrorBeforeAnyNotification) {
  const TSourceFault& c = GetParam();
  const TTempDir dir;
  const std::string chosen = dir.File("secret.txt");
  WriteFileBytes(chosen, RandomBytes(500, 3));
  const TBitmap picture = RandomBitmap(60, 40, TPixelFormat::pf24bit, 9);
  c.Change(chosen);

  auto hide = [&] {
    TRecorder recorder;
    std::string error;
    try {
      recorder.Engine.HideFile(chosen, picture);
    } catch (const EFOpenError& e) {
      error = e.what();
    }
    return std::make_pair(error, static_cast<int>(recorder.Events.size()));
  };
  const std::string expected = "Datei " + chosen + " kann nicht geöffnet werden. " + c.Reason;
  if (c.Unprivileged) {
    EXPECT_EQ(RunAsUnprivileged([&] { return hide() == std::make_pair(expected, 0) ? 0 : 1; }), 0);
  } else {
    EXPECT_EQ(hide(), std::make_pair(expected, 0));
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, HideSourceFaultTest,
                         testing::Values(TSourceFault{"Deleted", [](const std::string& f) { unlink(f.c_str()); },
                                                      "Datei oder Verzeichnis nicht gefunden"},
                                         TSourceFault{"MadeUnreadable",
                                                      [](const std::string& f) { chmod(f.c_str(), 0); },
                                                      "Keine Berechtigung", true},
                                         TSourceFault{"ReplacedByAFolder",
                                                      [](const std::string& f) {
                                                        unlink(f.c_str());
                                                        mkdir(f.c_str(), 0755);
                                                      },
                                                      "Ist ein Verzeichnis"}),
                         [](const testing::TestParamInfo<TSourceFault>& param) { return param.param.Name; });

struct TPictureChange {
  std::string Name;
  std::function<void(const std::string&)> Change;
};
void PrintTo(const TPictureChange& c, std::ostream* os) { *os << c.Name; }

class ChangedPictureFileTest : public testing::TestWithParam<TPictureChange> {};

TEST_P(ChangedPictureFileTest, TheLoadedPictureCarriesTheFile) {
  const TTempDir dir;
  const std::string path = dir.File("picture.bmp");
  // 24 bits and a width of 40: every byte behind the header is a colour byte, without padding.
  const auto original = BuildBmp({.Width = 40, .Height = 30, .Seed = 11});
  WriteFileBytes(path, original);
  TBitmap loaded;
  loaded.LoadFromFile(path);
  GetParam().Change(path);
  const bool fileStillThere = FileExists(path);
  const auto fileAfterChange = fileStillThere ? ReadFileBytes(path) : std::vector<std::uint8_t>{};

  const auto payload = RandomBytes(300, 4);
  WriteFileBytes(dir.File("payload.bin"), payload);
  KManage engine;
  std::unique_ptr<TBitmap> carrier;
  engine.FOnFinish = [&](std::unique_ptr<TBitmap> result, const std::string&, const std::string&, bool) {
    carrier = std::move(result);
  };
  engine.HideFile(dir.File("payload.bin"), loaded);
  ASSERT_TRUE(carrier);

  // The carrier is the original picture with other low bits, and nothing else changed.
  ASSERT_EQ(carrier->FileSize(), original.size());
  const std::size_t pixelOffset = 54;
  for (std::size_t i = 0; i < original.size(); ++i) {
    const unsigned diff = static_cast<unsigned>(carrier->FileData()[i] ^ original[i]);
    ASSERT_EQ(diff & (i < pixelOffset ? 0xFFu : 0xFEu), 0u) << "byte " << i;
  }
  engine.FOnFinish = nullptr;
  engine.ExtractFile(dir.File("back"), *carrier);
  EXPECT_EQ(ReadFileBytes(dir.File("back.bin")), payload);
  // The changed file on disk is left as it is.
  EXPECT_EQ(FileExists(path), fileStillThere);
  if (fileStillThere) {
    EXPECT_EQ(ReadFileBytes(path), fileAfterChange);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangedPictureFileTest,
    testing::Values(TPictureChange{"OverwrittenWithAnotherPicture",
                                   [](const std::string& f) {
                                     WriteFileBytes(f, BuildBmp({.Width = 40, .Height = 30, .Seed = 12}));
                                   }},
                    TPictureChange{"OverwrittenWithALargerPicture",
                                   [](const std::string& f) {
                                     WriteFileBytes(f, BuildBmp({.Width = 90, .Height = 70, .Bits = 32, .Seed = 13}));
                                   }},
                    TPictureChange{"Truncated",
                                   [](const std::string& f) { static_cast<void>(truncate(f.c_str(), 10)); }},
                    TPictureChange{"Deleted", [](const std::string& f) { unlink(f.c_str()); }}),
    [](const testing::TestParamInfo<TPictureChange>& param) { return param.param.Name; });

} // namespace
} // namespace quarvel::test
