#include "FileStream.h"
#include "Errors.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace quarvel::test {
namespace {

TEST(FileStreamTest, ReplacesAFileWholeAndKeepsItsPermissions) {
  const TTempDir dir;
  WriteFileBytes(dir.File("t.bin"), RandomBytes(1000, 1));
  chmod(dir.File("t.bin").c_str(), 0604);
  const auto fresh = RandomBytes(10, 2);
  WriteWholeFile(dir.File("t.bin"), fresh.data(), fresh.size());
  EXPECT_EQ(ReadFileBytes(dir.File("t.bin")), fresh);
  struct stat st {};
  stat(dir.File("t.bin").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"t.bin"});
}

// Where the file system allows it, the temporary file has no name at all until the end; where
// it does not, it is a hidden file beside the target. Either way, without Commit() the target
// stays as it was and nothing else remains.
class FileStreamTempTest : public testing::TestWithParam<TTempKind> {};

TEST_P(FileStreamTempTest, WithoutCommitTheTargetStaysAndNoTemporaryFileRemains) {
  const TTempDir dir;
  const auto old = RandomBytes(100, 1);
  WriteFileBytes(dir.File("t.bin"), old);
  {
    TFileStream out(dir.File("t.bin"), TFileMode::fmCreate, GetParam());
    out.WriteBuffer("abc", 3);
    EXPECT_EQ(dir.List().size(), GetParam() == TTempKind::Named ? 2u : 1u);
  }
  EXPECT_EQ(ReadFileBytes(dir.File("t.bin")), old);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"t.bin"});
}

// A second handle to the temporary file a stream writes in `folder`, opened through the
// stream's own handle, so that it still reads the file once the stream has dropped it.
int HandleToTemporaryFile(const std::string& folder) {
  for (int fd = 3; fd < 1024; ++fd) {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    if (length > 0 && std::string(target, static_cast<std::size_t>(length)).rfind(folder + "/", 0) == 0)
      return ::open(link.c_str(), O_RDONLY | O_CLOEXEC);
  }
  return -1;
}

TEST_P(FileStreamTempTest, WipedIfDroppedLeavesZerosWhereItsBytesWere) {
  const TTempDir dir;
  const auto secret = RandomBytes(100000, 3);
  int handle = -1;
  {
    TFileStream out(dir.File("t.bin"), TFileMode::fmCreate, GetParam());
    out.WipeIfDropped();
    out.WriteBuffer(secret.data(), secret.size());
    handle = HandleToTemporaryFile(dir.Path());
    ASSERT_GE(handle, 0);
  }
  std::vector<std::uint8_t> left(secret.size() + 1, 0xFF);
  const ssize_t got = ::pread(handle, left.data(), left.size(), 0);
  ::close(handle);
  left.resize(static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
  EXPECT_EQ(left, std::vector<std::uint8_t>(secret.size(), 0));
  EXPECT_EQ(dir.List(), std::vector<std::string>{});
}

TEST_P(FileStreamTempTest, CommitReplacesOrCreatesAndLeavesOnlyTheTarget) {
  const TTempDir dir;
  WriteFileBytes(dir.File("old.bin"), RandomBytes(100, 1));
  for (const std::string name : {"old.bin", "new.bin"}) {
    TFileStream out(dir.File(name), TFileMode::fmCreate, GetParam());
    out.WriteBuffer("abc", 3);
    out.Commit();
    EXPECT_EQ(ReadFileBytes(dir.File(name)), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  }
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"new.bin", "old.bin"}));
}

// What a signal handler calls when a run is interrupted: every named temporary file goes, the
// user's files stay.
// A file that must not replace another: one that another program writes under the same name
// while ours is being written wins, and ours is refused, with either kind of temporary file.
TEST_P(FileStreamTempTest, NeverReplacingRefusesANameThatAppearedMeanwhile) {
  const TTempDir dir;
  const auto theirs = RandomBytes(100, 3);
  {
    TFileStream out(dir.File("t.bin"), TFileMode::fmCreate, GetParam(), TReplace::Never);
    out.WriteBuffer("abc", 3);
    WriteFileBytes(dir.File("t.bin"), theirs);
    EXPECT_THROW(out.Commit(), ETargetExists);
  }
  EXPECT_EQ(ReadFileBytes(dir.File("t.bin")), theirs);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"t.bin"});
  // A name that is taken when the stream opens is refused at once.
  EXPECT_THROW(TFileStream(dir.File("t.bin"), TFileMode::fmCreate, GetParam(), TReplace::Never), ETargetExists);
  // A free name is written as always.
  TFileStream fresh(dir.File("neu.bin"), TFileMode::fmCreate, GetParam(), TReplace::Never);
  fresh.WriteBuffer("abc", 3);
  fresh.Commit();
  EXPECT_EQ(ReadFileBytes(dir.File("neu.bin")), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"neu.bin", "t.bin"}));
}

TEST(FileStreamTest, RemoveTemporaryFilesRemovesTheNamedOnesBeingWritten) {
  const TTempDir dir;
  WriteFileBytes(dir.File("keep.bin"), RandomBytes(10, 1));
  TFileStream first(dir.File("a.bin"), TFileMode::fmCreate, TTempKind::Named);
  TFileStream second(dir.File("keep.bin"), TFileMode::fmCreate, TTempKind::Named);
  ASSERT_EQ(dir.List().size(), 3u);
  RemoveTemporaryFiles();
  EXPECT_EQ(dir.List(), std::vector<std::string>{"keep.bin"});
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileStreamTempTest, testing::Values(TTempKind::Unnamed, TTempKind::Named),
                         [](const auto& row) { return row.param == TTempKind::Named ? "Named" : "Unnamed"; });

TEST(FileStreamTest, SavingThroughALinkUpdatesTheFileItPointsTo) {
  const TTempDir dir;
  WriteFileBytes(dir.File("real.bin"), {1});
  ASSERT_EQ(symlink("real.bin", dir.File("link.bin").c_str()), 0);
  WriteWholeFile(dir.File("link.bin"), "xy", 2);
  EXPECT_EQ(ReadFileBytes(dir.File("real.bin")), (std::vector<std::uint8_t>{'x', 'y'}));
  struct stat st {};
  lstat(dir.File("link.bin").c_str(), &st);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(FileStreamTest, FullDiskIsReportedAndTheDeviceStays) {
  struct stat st {};
  if (stat("/dev/full", &st) != 0 || !S_ISCHR(st.st_mode))
    GTEST_SKIP() << "no /dev/full here";
  const auto data = RandomBytes(1 << 16, 1);
  EXPECT_EQ(RaisedBy([&] { WriteWholeFile("/dev/full", data.data(), data.size()); }),
            (TRaised{"Datei \"/dev/full\" kann nicht geschrieben werden. Auf dem Gerät ist kein Speicherplatz mehr "
                     "verfügbar",
                     TErrorKind::FileWrite}));
  stat("/dev/full", &st);
  EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device was replaced";
}

TEST(FileStreamTest, FolderWithoutWritePermissionKeepsTheOldFile) {
  const TTempDir dir;
  mkdir(dir.File("locked").c_str(), 0755);
  const auto old = RandomBytes(100, 1);
  WriteFileBytes(dir.File("locked/t.bin"), old);
  chmod(dir.File("locked/t.bin").c_str(), 0666);
  chmod(dir.File("locked").c_str(), 0555);
  const std::string expected =
      "Datei \"" + dir.File("locked/t.bin") + "\" kann nicht erstellt werden. Keine Berechtigung";
  const int status = RunAsUnprivileged(
      [&] { return ErrorOf([&] { WriteWholeFile(dir.File("locked/t.bin"), "x", 1); }) == expected ? 0 : 1; });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFileBytes(dir.File("locked/t.bin")), old);
  chmod(dir.File("locked").c_str(), 0755);
  EXPECT_EQ(ListFolder(dir.File("locked")), std::vector<std::string>{"t.bin"});
}

TEST(FileStreamTest, OpenAndCreateErrorsNameTheFileAndTheReason) {
  const TTempDir dir;
  EXPECT_EQ(
      RaisedBy([&] { ReadWholeFile(dir.File("missing")); }),
      (TRaised{"Datei " + dir.File("missing") + " kann nicht geöffnet werden. Datei oder Verzeichnis nicht gefunden",
               TErrorKind::FileOpen}));
  EXPECT_EQ(
      RaisedBy([&] { ReadWholeFile(dir.Path()); }),
      (TRaised{"Datei " + dir.Path() + " kann nicht geöffnet werden. Ist ein Verzeichnis", TErrorKind::FileOpen}));
  EXPECT_EQ(RaisedBy([&] { WriteWholeFile(dir.Path() + "/", "x", 1); }),
            (TRaised{"Datei \"" + dir.Path() + "/\" kann nicht erstellt werden. Ist ein Verzeichnis",
                     TErrorKind::FileCreate}));
  EXPECT_EQ(RaisedBy([&] { WriteWholeFile(dir.File("no/such/folder.bin"), "x", 1); }),
            (TRaised{"Datei \"" + dir.File("no/such/folder.bin") +
                         "\" kann nicht erstellt werden. Datei oder Verzeichnis nicht gefunden",
                     TErrorKind::FileCreate}));
  // A name that is taken reads like any other refused creation; its kind tells a caller that it
  // may offer to replace the file.
  WriteFileBytes(dir.File("da.bin"), {1});
  EXPECT_EQ(
      RaisedBy([&] { TFileStream(dir.File("da.bin"), TFileMode::fmCreate, TTempKind::Unnamed, TReplace::Never); }),
      (TRaised{"Datei \"" + dir.File("da.bin") + "\" kann nicht erstellt werden. Die Datei existiert bereits",
               TErrorKind::TargetExists}));
}

} // namespace
} // namespace quarvel::test
