// Writing where writing fails: a full device, a full small file system, a read-only file
// system, a folder without write permission. Each way a carrier or an extracted file reaches
// the disk (the engine and the command line, hide and extract) meets each fault. The user gets
// the create error with the system's reason, nothing is reported as done, a file already there
// stays whole and no temporary file is left behind.
#include "Bitmap.h"
#include "BmpBuilder.h"
#include "Errors.h"
#include "TestFiles.h"
#include "UKManage.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarvel::test {
namespace {

const std::string kNoSpace = "Auf dem Gerät ist kein Speicherplatz mehr verfügbar";
const std::string kNoPermission = "Keine Berechtigung";
const std::string kReadOnly = "Das Dateisystem ist nur lesbar";

// How a run ended: the error the user reads ("" for none) and whether success was reported
// (a finish notification, a saved picture, a path printed by the command line).
struct TOutcome {
  std::string Error;
  bool ReportedDone = false;
};

// The pictures and files every case starts from, made once: larger than the small file system
// of the tmpfs case, so that it fills up in the middle of a write.
struct TInputs {
  TTempDir Dir;
  std::string Picture = Dir.File("picture.bmp");
  std::string Payload = Dir.File("payload.bin");
  std::string Carrier = Dir.File("carrier.bmp");
  TBitmap PictureBitmap;
  TBitmap CarrierBitmap;
  std::vector<std::uint8_t> OldTarget = RandomBytes(100000, 77);

  TInputs() {
    WriteFileBytes(Picture, BuildBmp({.Width = 1900, .Height = 1800, .Seed = 5}));
    WriteFileBytes(Payload, RandomBytes(1100000, 6)); // more than 1 MiB
    PictureBitmap.LoadFromFile(Picture);
    KManage engine;
    engine.FOnFinish = [&](std::unique_ptr<TBitmap> result, const std::string&, const std::string&, bool) {
      CarrierBitmap = *result;
      result->SaveToFile(Carrier);
    };
    engine.HideFile(Payload, PictureBitmap);
  }
};

const TInputs& Inputs() {
  static const TInputs inputs;
  return inputs;
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// Runs quarvel-cli; its standard output and error go to files in `scratch`.
TOutcome RunCli(const std::vector<std::string>& args, const std::string& scratch) {
  const std::string tag = scratch + "/cli-" + std::to_string(getpid());
  std::string command = Quoted(QUARVEL_CLI);
  for (const auto& a : args)
    command += " " + Quoted(a);
  command += " >" + Quoted(tag + ".out") + " 2>" + Quoted(tag + ".err");
  const int status = std::system(command.c_str());
  const auto out = ReadFileBytes(tag + ".out");
  auto err = ReadFileBytes(tag + ".err");
  std::remove((tag + ".out").c_str());
  std::remove((tag + ".err").c_str());
  if (!err.empty() && err.back() == '\n')
    err.pop_back();
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  TOutcome outcome{std::string(err.begin(), err.end()), code == 0 || !out.empty()};
  if (code != 0 && code != 1)
    outcome.Error = "exit status " + std::to_string(code) + ": " + outcome.Error;
  return outcome;
}

enum class TWriter { EngineSavesCarrier, EngineExtracts, CliHides, CliExtracts };
enum class TFault { FullDevice, FullFileSystem, ReadOnlyFileSystem, NoWritePermission };
const char* const kWriterNames[] = {"EngineSavesCarrier", "EngineExtracts", "CliHides", "CliExtracts"};
const char* const kFaultNames[] = {"FullDevice", "FullFileSystem", "ReadOnlyFileSystem", "NoWritePermission"};
void PrintTo(TWriter w, std::ostream* os) { *os << kWriterNames[static_cast<int>(w)]; }
void PrintTo(TFault f, std::ostream* os) { *os << kFaultNames[static_cast<int>(f)]; }

TOutcome Write(TWriter writer, const std::string& target) {
  const TInputs& in = Inputs();
  TOutcome outcome;
  KManage engine;
  switch (writer) {
  case TWriter::EngineSavesCarrier:
    // As the window and the command line do: the finish notification saves the result.
    engine.FOnFinish = [&](std::unique_ptr<TBitmap> result, const std::string&, const std::string&, bool) {
      result->SaveToFile(target);
      outcome.ReportedDone = true;
    };
    try {
      engine.HideFile(in.Payload, in.PictureBitmap);
    } catch (const std::exception& error) {
      outcome.Error = error.what();
    }
    return outcome;
  case TWriter::EngineExtracts:
    engine.FOnFinish = [&](std::unique_ptr<TBitmap>, const std::string&, const std::string&, bool) {
      outcome.ReportedDone = true;
    };
    try {
      engine.ExtractFile(target, in.CarrierBitmap);
    } catch (const std::exception& error) {
      outcome.Error = error.what();
    }
    return outcome;
  case TWriter::CliHides: return RunCli({"hide", in.Picture, in.Payload, target}, in.Dir.Path());
  case TWriter::CliExtracts: return RunCli({"extract", "--force", in.Carrier, target}, in.Dir.Path());
  }
  return outcome;
}

// Write() as the unprivileged user, in a child; the outcome comes back through a pipe.
TOutcome WriteUnprivileged(TWriter writer, const std::string& target) {
  int fds[2];
  if (pipe(fds) != 0)
    return {"pipe failed", false};
  const int status = RunAsUnprivileged([&] {
    const TOutcome outcome = Write(writer, target);
    const std::string message = (outcome.ReportedDone ? "1" : "0") + outcome.Error;
    return write(fds[1], message.data(), message.size()) == static_cast<ssize_t>(message.size()) ? 0 : 1;
  });
  close(fds[1]);
  std::string message;
  char buffer[4096];
  for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;)
    message.append(buffer, static_cast<std::size_t>(got));
  close(fds[0]);
  if (status != 0 || message.empty())
    return {"the unprivileged child failed with status " + std::to_string(status), false};
  return {message.substr(1), message[0] == '1'};
}

// A small tmpfs mounted over a folder for the life of the object.
class TSmallFileSystem {
public:
  explicit TSmallFileSystem(const std::string& folder) : FFolder(folder) {
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m,mode=0777") != 0)
      FError = std::strerror(errno);
  }
  // From now on nothing can be written there.
  void MakeReadOnly() {
    if (FError.empty() && ::mount("tmpfs", FFolder.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m") != 0)
      FError = std::strerror(errno);
  }
  ~TSmallFileSystem() {
    if (FError.empty())
      ::umount2(FFolder.c_str(), MNT_DETACH);
  }
  TSmallFileSystem(const TSmallFileSystem&) = delete;
  TSmallFileSystem& operator=(const TSmallFileSystem&) = delete;
  const std::string& Error() const { return FError; }

private:
  std::string FFolder;
  std::string FError;
};

bool IsTemporaryName(const std::string& name) { return name.find(".quarvel-") != std::string::npos; }

class DiskFaultTest : public testing::TestWithParam<std::tuple<TWriter, TFault>> {};

TEST_P(DiskFaultTest, FailsWithTheReasonAndLeavesTheOldFileWhole) {
  const auto [writer, fault] = GetParam();
  Inputs(); // made here, before any child process needs them
  const TTempDir dir;
  const std::string folder = dir.File("out");
  const std::string target = folder + "/out.bin"; // the hidden file's extension: kept by extract
  ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
  std::unique_ptr<TSmallFileSystem> tmpfs;
  std::string reason = kNoSpace;
  switch (fault) {
  case TFault::FullDevice:
    struct stat st;
    if (stat("/dev/full", &st) != 0 || !S_ISCHR(st.st_mode))
      GTEST_SKIP() << "no /dev/full here";
    ASSERT_EQ(symlink("/dev/full", target.c_str()), 0);
    break;
  case TFault::FullFileSystem:
  case TFault::ReadOnlyFileSystem:
    tmpfs = std::make_unique<TSmallFileSystem>(folder);
    if (!tmpfs->Error().empty())
      GTEST_SKIP() << "cannot mount a tmpfs here (needs root with CAP_SYS_ADMIN): " << tmpfs->Error();
    WriteFileBytes(target, Inputs().OldTarget);
    if (fault == TFault::ReadOnlyFileSystem) {
      reason = kReadOnly;
      tmpfs->MakeReadOnly();
      ASSERT_EQ(tmpfs->Error(), "");
    }
    break;
  case TFault::NoWritePermission:
    reason = kNoPermission;
    WriteFileBytes(target, Inputs().OldTarget);
    chmod(target.c_str(), 0666);
    chmod(folder.c_str(), 0555);
    break;
  }

  const TOutcome outcome =
      fault == TFault::NoWritePermission ? WriteUnprivileged(writer, target) : Write(writer, target);
  // A full disk shows while the bytes are written; the other faults before the file exists.
  const bool full = fault == TFault::FullDevice || fault == TFault::FullFileSystem;
  EXPECT_EQ(outcome.Error,
            "Datei \"" + target + "\" kann nicht " + (full ? "geschrieben" : "erstellt") + " werden. " + reason);
  EXPECT_FALSE(outcome.ReportedDone);

  if (fault == TFault::NoWritePermission)
    chmod(folder.c_str(), 0777);
  const auto names = ListFolder(folder);
  EXPECT_EQ(names, std::vector<std::string>{"out.bin"});
  for (const auto& name : names)
    EXPECT_FALSE(IsTemporaryName(name)) << name;
  if (fault == TFault::FullDevice) {
    struct stat st;
    EXPECT_TRUE(lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << "the link was replaced";
    EXPECT_TRUE(stat("/dev/full", &st) == 0 && S_ISCHR(st.st_mode)) << "the device was replaced";
  } else {
    EXPECT_EQ(ReadFileBytes(target), Inputs().OldTarget);
  }
}

std::string CaseName(const testing::TestParamInfo<std::tuple<TWriter, TFault>>& info) {
  return std::string(kWriterNames[static_cast<int>(std::get<0>(info.param))]) + "_" +
         kFaultNames[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Writers, DiskFaultTest,
                         testing::Combine(testing::Values(TWriter::EngineSavesCarrier, TWriter::EngineExtracts,
                                                          TWriter::CliHides, TWriter::CliExtracts),
                                          testing::Values(TFault::FullDevice, TFault::FullFileSystem,
                                                          TFault::ReadOnlyFileSystem, TFault::NoWritePermission)),
                         CaseName);

} // namespace
} // namespace quarvel::test
