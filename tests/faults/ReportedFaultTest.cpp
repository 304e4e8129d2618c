// Faults found by the fault tests and the fuzzers, each kept here as the test that shows it.
// A test whose fix is still pending skips itself with the note "fault reported, fix pending";
// once the fix is in, the skip goes and the test guards against the fault's return.
#include "Bitmap.h"
#include "BmpBuilder.h"
#include "Errors.h"
#include "Isolation.h"
#include "TestFiles.h"
#include "UKManage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarvel::test {
namespace {

// A file the user made read-only must not be replaced, even where the folder may be written:
// the create error names the file with "Keine Berechtigung", as opening it for writing would.
// (Renaming the temporary file over it needs only the folder's permission, and so once
// replaced the file and gave it to the saving user.)
TEST(ReportedFaultTest, SavingOverAReadOnlyFileIsRefused) {
  const TTempDir dir; // writable for everyone, as a shared folder
  const std::string target = dir.File("kept.bmp");
  const auto old = RandomBytes(300, 1);
  WriteFileBytes(target, old);
  chmod(target.c_str(), 0444);
  const TBitmap picture = RandomBitmap(8, 8, TPixelFormat::pf24bit, 2);
  const std::string expected = "Datei \"" + target + "\" kann nicht erstellt werden. Keine Berechtigung";
  // 0: refused as expected; 1: saved over the read-only file; 2: refused with another message.
  const int status = RunAsUnprivileged([&] {
    try {
      picture.SaveToFile(target);
    } catch (const EFCreateError& error) {
      return error.what() == expected ? 0 : 2;
    }
    return 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFileBytes(target), old);
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, geteuid()) << "the file passed to another owner";
}

// Saving through a link whose file does not exist yet creates that file and keeps the link, as
// saving through a link to an existing file updates it. (The link itself was once replaced by
// a new file, and the folder it pointed into stayed empty.)
TEST(ReportedFaultTest, SavingThroughALinkToAMissingFileCreatesThatFile) {
  const TTempDir dir;
  ASSERT_EQ(mkdir(dir.File("pictures").c_str(), 0755), 0);
  ASSERT_EQ(symlink("pictures/new.bmp", dir.File("link.bmp").c_str()), 0);
  const TBitmap picture = RandomBitmap(8, 8, TPixelFormat::pf24bit, 3);
  picture.SaveToFile(dir.File("link.bmp"));
  struct stat st {};
  ASSERT_EQ(lstat(dir.File("link.bmp").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
  ASSERT_TRUE(FileExists(dir.File("pictures/new.bmp")));
  EXPECT_EQ(ReadFileBytes(dir.File("pictures/new.bmp")),
            std::vector<std::uint8_t>(picture.FileData(), picture.FileData() + picture.FileSize()));
}

// A named pipe chosen as the picture or as the file to hide is refused at once. (Opening it
// plainly waits for a writer that never comes: the command line and the window hung.)
TEST(ReportedFaultTest, NamedPipeIsRefusedWithoutWaiting) {
  const TTempDir dir;
  ASSERT_EQ(mkfifo(dir.File("pipe.bmp").c_str(), 0644), 0);
  const std::string failure = RunIsolated(
      [&]() -> std::string {
        TBitmap picture;
        try {
          picture.LoadFromFile(dir.File("pipe.bmp"));
          return "a named pipe was loaded as a picture";
        } catch (const EInvalidGraphic&) {
        } catch (const EFOpenError&) {
        }
        KManage engine;
        try {
          engine.HideFile(dir.File("pipe.bmp"), RandomBitmap(40, 40, TPixelFormat::pf24bit, 4));
          return "a named pipe was hidden";
        } catch (const ECapacityError&) {
        } catch (const EFOpenError&) {
        }
        return "";
      },
      {.Seconds = 5});
  EXPECT_EQ(failure, "");
}

} // namespace
} // namespace quarvel::test
