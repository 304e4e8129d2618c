// quarvel-cli as a user meets it: the real program, started in its own process, on pictures that
// other programs wrote (tests/fixtures). What counts here is what the user sees and keeps: the
// exit status, the German message, the carrier's bytes next to its source picture, the file that
// comes back, and that nothing is left behind when a run is refused.
#include "BmpBuilder.h"
#include "JpegFiles.h"
#include "Png.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <ostream>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

using namespace quarvel::test;

constexpr unsigned kNobody = 65534;
constexpr std::int64_t kHeaderPixels = 42; // 14 carrier header bytes, three pixels each

std::string FixturePath(const std::string& name) { return std::string(QUARVEL_FIXTURES_DIR) + "/" + name; }

struct TRunResult {
  int Status = -1; // exit status; -1 when the program did not end by itself
  std::string Out;
  std::string Err;
};

struct TRunOptions {
  // As root, the child gives up root before it starts the program, so that folder permissions
  // apply to it as they do to any user.
  bool Unprivileged = false;
  // Standard output goes to this file instead of being collected.
  std::string StdoutPath;
  // Standard error is a terminal (a pseudo-terminal in raw mode, read like a pipe).
  bool StderrTerminal = false;
  // Standard input comes from this file instead of /dev/null.
  std::string StdinPath;
  // The most bytes the program may write into a file (`ulimit -f`); 0: no limit.
  rlim_t FileSizeLimit = 0;
};

// Starts quarvel-cli with `args` and standard input /dev/null; standard output and error go to
// the given handles. Returns the child's process id.
// quarvel-cli and `args` as execv wants them; `words` keeps the texts.
std::vector<char*> CliArgv(const std::vector<std::string>& args, std::vector<std::string>& words) {
  words = {QUARVEL_CLI};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  return argv;
}

pid_t StartQuarvel(const std::vector<std::string>& args, int outFd, int errFd, bool unprivileged,
                   const std::vector<int>& parentFds, const std::string& stdinPath = "/dev/null",
                   rlim_t fileSizeLimit = 0) {
  std::vector<std::string> words;
  const std::vector<char*> argv = CliArgv(args, words);
  const pid_t pid = ::fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int devNull = ::open(stdinPath.c_str(), O_RDONLY);
    if (devNull < 0 || ::dup2(devNull, STDIN_FILENO) < 0 || ::dup2(outFd, STDOUT_FILENO) < 0 ||
        ::dup2(errFd, STDERR_FILENO) < 0)
      ::_exit(126);
    for (const int fd : parentFds)
      ::close(fd);
    ::close(devNull);
    if (unprivileged && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
      ::_exit(125);
    const rlimit limit{fileSizeLimit, fileSizeLimit};
    if (fileSizeLimit != 0 && ::setrlimit(RLIMIT_FSIZE, &limit) != 0)
      ::_exit(124);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Runs quarvel-cli with `args` and collects both output streams.
TRunResult RunQuarvel(const std::vector<std::string>& args, const TRunOptions& options) {
  int outPipe[2];
  int errPipe[2];
  if (::pipe(outPipe) != 0)
    throw std::runtime_error("pipe failed");
  if (options.StderrTerminal) {
    errPipe[0] = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (errPipe[0] < 0 || ::grantpt(errPipe[0]) != 0 || ::unlockpt(errPipe[0]) != 0)
      throw std::runtime_error("no pseudo-terminal");
    errPipe[1] = ::open(::ptsname(errPipe[0]), O_RDWR | O_NOCTTY);
    termios raw{};
    if (errPipe[1] < 0 || ::tcgetattr(errPipe[1], &raw) != 0)
      throw std::runtime_error("no pseudo-terminal");
    ::cfmakeraw(&raw);
    ::tcsetattr(errPipe[1], TCSANOW, &raw);
  } else if (::pipe(errPipe) != 0) {
    throw std::runtime_error("pipe failed");
  }
  int outFd = outPipe[1];
  if (!options.StdoutPath.empty())
    outFd = ::open(options.StdoutPath.c_str(), O_WRONLY | O_CLOEXEC);
  const pid_t pid = StartQuarvel(
      args, outFd, errPipe[1], options.Unprivileged, {outPipe[0], outPipe[1], errPipe[0], errPipe[1], outFd},
      options.StdinPath.empty() ? std::string("/dev/null") : options.StdinPath, options.FileSizeLimit);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (outFd != outPipe[1])
    ::close(outFd);

  // Both streams are drained together, so that a program that fills one pipe never blocks.
  // A terminal whose last writer has gone answers with an error instead of the end of input.
  TRunResult result;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.Out, &result.Err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      char buffer[4096];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const auto& fd : fds)
    if (fd.fd >= 0)
      ::close(fd.fd);
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    result.Status = WEXITSTATUS(status);
  return result;
}

TRunResult RunQuarvel(const std::vector<std::string>& args, bool unprivileged = false) {
  TRunOptions options;
  options.Unprivileged = unprivileged;
  return RunQuarvel(args, options);
}

std::uint32_t U32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 | b.at(at + 3) << 24);
}
std::uint16_t U16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b.at(at) | b.at(at + 1) << 8);
}

// Where a picture's pixels lie in its file, read independently of the program under test.
struct TPixelLayout {
  std::size_t PixelOffset = 0;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  bool TopDown = false;
  std::size_t BytesPerPixel = 3;
  std::size_t Stride = 0;

  // First byte (blue) of the pixel in `column`, `row` counted from the top of the picture on screen.
  std::size_t Offset(std::int64_t column, std::int64_t row) const {
    const std::int64_t fileRow = TopDown ? row : Height - 1 - row;
    return PixelOffset + static_cast<std::size_t>(fileRow) * Stride + static_cast<std::size_t>(column) * BytesPerPixel;
  }
  std::int64_t Capacity() const { return std::max<std::int64_t>(0, (Width * Height - kHeaderPixels) / 3); }
};

TPixelLayout ReadLayout(const std::vector<std::uint8_t>& file) {
  TPixelLayout layout;
  layout.PixelOffset = U32(file, 10);
  const std::uint32_t headerSize = U32(file, 14);
  int bits = 0;
  if (headerSize == 12) {
    layout.Width = U16(file, 18);
    layout.Height = U16(file, 20);
    bits = U16(file, 24);
  } else {
    layout.Width = static_cast<std::int32_t>(U32(file, 18));
    const auto height = static_cast<std::int32_t>(U32(file, 22));
    layout.TopDown = height < 0;
    layout.Height = layout.TopDown ? -static_cast<std::int64_t>(height) : height;
    bits = U16(file, 28);
    // Red, green and blue must sit in bytes 2, 1, 0 of a pixel, else the byte comparison below
    // would look at the wrong bytes.
    const std::uint32_t compression = U32(file, 30);
    if (compression == 3 || compression == 6) {
      if (U32(file, 54) != 0x00FF0000 || U32(file, 58) != 0x0000FF00 || U32(file, 62) != 0x000000FF)
        throw std::runtime_error("fixture with unusual colour masks");
    } else if (compression != 0) {
      throw std::runtime_error("fixture is compressed");
    }
  }
  if (bits != 24 && bits != 32)
    throw std::runtime_error("fixture has " + std::to_string(bits) + " bits per pixel");
  layout.BytesPerPixel = static_cast<std::size_t>(bits / 8);
  layout.Stride = static_cast<std::size_t>((layout.Width * bits + 31) / 32 * 4);
  if (layout.PixelOffset + layout.Stride * static_cast<std::size_t>(layout.Height) > file.size())
    throw std::runtime_error("fixture is shorter than its pixels");
  return layout;
}

// A carrier may differ from its picture only in bit 0 of the red, green and blue bytes of the
// pixels that carry header and file; the blue of every third pixel stays as it was.
void ExpectOnlyCarryingBitsChanged(const std::vector<std::uint8_t>& picture, const std::vector<std::uint8_t>& carrier,
                                   const TPixelLayout& layout, std::int64_t fileSize) {
  ASSERT_EQ(carrier.size(), picture.size()) << "the carrier must have the picture's length";
  const std::int64_t carrying = kHeaderPixels + 3 * fileSize;
  ASSERT_LE(carrying, layout.Width * layout.Height);
  std::vector<bool> mayChange(picture.size(), false);
  for (std::int64_t p = 0; p < carrying; ++p) {
    const std::size_t at = layout.Offset(p / layout.Height, p % layout.Height);
    mayChange[at + 2] = true;
    mayChange[at + 1] = true;
    if (p % 3 != 2)
      mayChange[at] = true;
  }
  std::size_t changed = 0;
  std::size_t wrong = 0;
  std::string firstWrong;
  for (std::size_t i = 0; i < picture.size(); ++i) {
    const int diff = picture[i] ^ carrier[i];
    if (diff == 0)
      continue;
    ++changed;
    if (!mayChange[i] || diff != 1) {
      if (wrong++ == 0)
        firstWrong =
            "byte " + std::to_string(i) + ": " + std::to_string(picture[i]) + " became " + std::to_string(carrier[i]);
    }
  }
  EXPECT_EQ(wrong, 0u) << "bytes changed that must stay as they were; first " << firstWrong;
  EXPECT_GT(changed, 0u) << "the carrier is a plain copy of the picture";
}

// A copy of a picture with a carrier header written in by hand, as any writer of the format lays
// it out: carrier byte k in pixel numbers 3k..3k+2, its bits 7..5 in bit 0 of red, green, blue of
// the first, 4..2 of the second, 1..0 in red and green of the third.
std::vector<std::uint8_t> WithCarrierHeader(std::vector<std::uint8_t> file, const std::string& header) {
  const TPixelLayout layout = ReadLayout(file);
  for (std::size_t k = 0; k < header.size(); ++k) {
    const auto byte = static_cast<std::uint8_t>(header[k]);
    for (int i = 0; i < 8; ++i) {
      const auto p = static_cast<std::int64_t>(3 * k) + i / 3;
      // i % 3 picks red, green, blue: bytes 2, 1, 0 of the pixel.
      const std::size_t at = layout.Offset(p / layout.Height, p % layout.Height) + 2 - static_cast<std::size_t>(i % 3);
      file[at] = static_cast<std::uint8_t>((file[at] & 0xFE) | ((byte >> (7 - i)) & 1));
    }
  }
  return file;
}

// The 14 header bytes: extension and size text, each padded with '/' to its field.
std::string CarrierHeaderText(std::string extension, std::string size) {
  extension.resize(5, '/');
  size.resize(9, '/');
  return extension + size;
}

std::vector<std::string> ListFolder(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A 24-bit picture of random pixels of the given size, made by the test's own builder.
std::string WritePicture(const TTempDir& dir, const std::string& name, int width, int height) {
  TBmpLayout layout;
  layout.Width = width;
  layout.Height = height;
  WriteFileBytes(dir.File(name), BuildBmp(layout));
  return dir.File(name);
}

std::string WritePayload(const TTempDir& dir, const std::string& name, std::size_t size, std::uint32_t seed) {
  const std::string path = dir.File(name);
  WriteFileBytes(path, RandomBytes(size, seed));
  return path;
}

// ---------------------------------------------------------------------------------------------
// Hide, read back and inspect, on every picture kind the fixtures hold.

const char* const kCarrierFixtures[] = {"im-bmp3-24.bmp",         "im-bmp-24.bmp",  "im-bmp-32.bmp",
                                        "im-bmp-24-icc.bmp",      "im-bmp2-24.bmp", "pil-rgb-24.bmp",
                                        "pil-rgb-24-topdown.bmp", "pil-rgba-32.bmp"};

enum class TPayloadSize { Small, Full };

void PrintTo(TPayloadSize size, std::ostream* os) { *os << (size == TPayloadSize::Small ? "Small" : "Full"); }

struct TPayloadPlan {
  std::int64_t Size;
  std::string Name;
  std::string Extension;
};

// A small text file, and one that fills the picture to the last byte under the longest
// extension the carrier header can hold.
TPayloadPlan PlanPayload(TPayloadSize kind, const TPixelLayout& layout) {
  if (kind == TPayloadSize::Small)
    return {100, "data.txt", "txt"};
  return {layout.Capacity(), "voll.abcde", "abcde"};
}

class CliRoundTrip : public ::testing::TestWithParam<std::tuple<const char*, TPayloadSize>> {};

// The capacity lines of `info` for a picture of width × height: plain (a byte per three pixels
// after the 42 of the header); protected, where a container adds 58 bytes of head, 16 of inner
// header (with an extension of five bytes) and 17 per chunk of 64 KiB; and keyed, where the
// samples (three a pixel) in whole tiles of 1024, but for the salt's tile and the header's 720
// samples, carry a bit each, and the sealed stream is the container without 34 bytes of head.
std::string CapacityLines(std::int64_t width, std::int64_t height) {
  auto container = [](std::int64_t size) {
    return 58 + 16 + size + 17 * std::max<std::int64_t>(1, (16 + size + 65535) / 65536);
  };
  auto largestFitting = [&](std::int64_t room) {
    std::int64_t fits = std::max<std::int64_t>(0, room - 91);
    while (fits > 0 && container(fits) > room)
      --fits;
    return container(fits) <= room ? fits : 0;
  };
  const std::int64_t capacity = std::max<std::int64_t>(0, (width * height - 42) / 3);
  const std::int64_t tiles = 3 * width * height / 1024;
  const std::int64_t streamBits = std::max<std::int64_t>(0, (tiles - 1) * 1024 - 720);
  return "Kapazität: " + std::to_string(capacity) +
         " Bytes\nKapazität mit Passwort: " + std::to_string(largestFitting(capacity)) +
         " Bytes (ohne Komprimierung)\nKapazität unauffällig: " +
         std::to_string(streamBits == 0 ? 0 : largestFitting(streamBits / 8 + 34)) +
         " Bytes (ohne Komprimierung, Dateiendung mit 5 Zeichen)\n";
}

TEST_P(CliRoundTrip, CarrierChangesOnlyLowBitsAndFileComesBack) {
  const auto [fixture, kind] = GetParam();
  TTempDir dir;
  const std::vector<std::uint8_t> picture = ReadFileBytes(FixturePath(fixture));
  const TPixelLayout layout = ReadLayout(picture);
  const TPayloadPlan plan = PlanPayload(kind, layout);
  ASSERT_GE(plan.Size, 100) << "fixture too small for the test";
  const std::string payloadPath =
      WritePayload(dir, plan.Name, static_cast<std::size_t>(plan.Size), static_cast<std::uint32_t>(plan.Size));
  const std::vector<std::uint8_t> payload = ReadFileBytes(payloadPath);
  const std::string carrierPath = dir.File("carrier.bmp");

  const TRunResult hide = RunQuarvel({"hide", FixturePath(fixture), payloadPath, carrierPath});
  ASSERT_EQ(hide.Status, 0) << hide.Err;
  EXPECT_EQ(hide.Out, "");
  EXPECT_EQ(hide.Err, "");
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"carrier.bmp", plan.Name}));
  ExpectOnlyCarryingBitsChanged(picture, ReadFileBytes(carrierPath), layout, plan.Size);

  const TRunResult info = RunQuarvel({"info", carrierPath});
  EXPECT_EQ(info.Status, 0) << info.Err;
  EXPECT_EQ(info.Out, "Dateityp: " + plan.Extension + "\nDateigröße: " + std::to_string(plan.Size) + "\n" +
                          CapacityLines(layout.Width, layout.Height));

  const TRunResult extract = RunQuarvel({"extract", carrierPath, dir.File("out")});
  ASSERT_EQ(extract.Status, 0) << extract.Err;
  const std::string written = dir.File("out." + plan.Extension);
  EXPECT_EQ(extract.Out, written + "\n");
  EXPECT_EQ(extract.Err, "");
  ASSERT_TRUE(FileExists(written));
  EXPECT_TRUE(ReadFileBytes(written) == payload) << "the file read back differs from the hidden one";
}

// The carrier may replace the picture it came from: the picture is read while its carrier is
// written to a file of its own, which takes the picture's place only at the end.
TEST(CliSaveOverPicture, GivesTheSameCarrierAsASeparateFile) {
  TTempDir dir;
  const std::string picture = dir.File("bild.bmp");
  WriteFileBytes(picture, ReadFileBytes(FixturePath("pil-rgb-24.bmp")));
  const std::string payloadPath = WritePayload(dir, "data.txt", 500, 11);
  const std::string separate = dir.File("separat.bmp");
  const TRunResult first = RunQuarvel({"hide", picture, payloadPath, separate});
  ASSERT_EQ(first.Status, 0) << first.Err;

  const TRunResult over = RunQuarvel({"hide", picture, payloadPath, picture});
  ASSERT_EQ(over.Status, 0) << over.Err;
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"bild.bmp", "data.txt", "separat.bmp"}));
  EXPECT_TRUE(ReadFileBytes(picture) == ReadFileBytes(separate));
}

// With a password the hidden file's name is known only after the key derivation; a target that
// is the picture itself is refused before the password is read (a password file that cannot be
// opened is never reached), and the picture stays as it was.
TEST(CliSaveOverPicture, AnExtractionWithAPasswordIsRefusedBeforeThePasswordIsRead) {
  TTempDir dir;
  WriteFileBytes(dir.File("pw"), {'p', 'w'});
  const std::string picture = WritePicture(dir, "bild.bmp", 100, 100);
  // Hidden as a .bmp, so that the extracted file would take the carrier's own name.
  const std::string payload = WritePayload(dir, "data.bmp", 100, 14);
  const std::string carrier = dir.File("t.bmp");
  ASSERT_EQ(RunQuarvel({"hide", "--stealth", "--password-file", dir.File("pw"), picture, payload, carrier}).Status, 0);
  const std::vector<std::uint8_t> before = ReadFileBytes(carrier);
  const TRunResult run = RunQuarvel({"extract", "-f", "--password-file", dir.File("fehlt"), carrier, carrier});
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(run.Err, "Das Ziel \"" + carrier + "\" ist das Bild, aus dem gelesen wird; es wird nicht ersetzt.\n");
  EXPECT_TRUE(ReadFileBytes(carrier) == before);
}

std::string RoundTripName(const ::testing::TestParamInfo<CliRoundTrip::ParamType>& info) {
  std::string name = std::get<0>(info.param);
  name = name.substr(0, name.rfind('.'));
  std::replace(name.begin(), name.end(), '-', '_');
  return name + (std::get<1>(info.param) == TPayloadSize::Small ? "_Small" : "_Full");
}

INSTANTIATE_TEST_SUITE_P(cli, CliRoundTrip,
                         ::testing::Combine(::testing::ValuesIn(kCarrierFixtures),
                                            ::testing::Values(TPayloadSize::Small, TPayloadSize::Full)),
                         RoundTripName);

// ---------------------------------------------------------------------------------------------
// Headers written by hand are read like the program's own: info reports what they announce as
// long as the picture can hold it. The accepted rows also prove the helper that forges the
// headers some refusals below rely on.

struct THandHeaderCase {
  const char* Name;
  std::string Extension;
  std::function<std::string(std::int64_t capacity)> Size;
  bool Accepted;
};

void PrintTo(const THandHeaderCase& header, std::ostream* os) { *os << header.Name; }

const std::string kPlain = "im-bmp3-24.bmp";
const std::string kNoFile = "In diesem Bitmap scheint keine Datei gespeichert zu sein!";

class CliHandWrittenHeader : public ::testing::TestWithParam<THandHeaderCase> {};

TEST_P(CliHandWrittenHeader, InfoReportsWhatThePictureCanHold) {
  const THandHeaderCase& row = GetParam();
  TTempDir dir;
  const std::vector<std::uint8_t> plain = ReadFileBytes(FixturePath(kPlain));
  const std::int64_t capacity = ReadLayout(plain).Capacity();
  const std::string size = row.Size(capacity);
  const std::string picture = dir.File("hand.bmp");
  WriteFileBytes(picture, WithCarrierHeader(plain, CarrierHeaderText(row.Extension, size)));

  const TRunResult info = RunQuarvel({"info", picture});
  const std::string capacityLine = CapacityLines(ReadLayout(plain).Width, ReadLayout(plain).Height);
  if (row.Accepted) {
    EXPECT_EQ(info.Status, 0) << info.Err;
    EXPECT_EQ(info.Out, "Dateityp: " + row.Extension + "\nDateigröße: " + size + "\n" + capacityLine);
    EXPECT_EQ(info.Err, "");
  } else {
    EXPECT_EQ(info.Status, 1);
    EXPECT_EQ(info.Out, capacityLine);
    EXPECT_EQ(info.Err, kNoFile + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    cli, CliHandWrittenHeader,
    ::testing::Values(THandHeaderCase{"SmallFile", "jpg", [](std::int64_t) { return std::string("37"); }, true},
                      THandHeaderCase{"WholeCapacity", "abcde", [](std::int64_t cap) { return std::to_string(cap); },
                                      true},
                      THandHeaderCase{"OneByteMoreThanCapacity", "txt",
                                      [](std::int64_t cap) { return std::to_string(cap + 1); }, false},
                      THandHeaderCase{"PadOnly", "", [](std::int64_t) { return std::string(); }, false},
                      THandHeaderCase{"Negative", "txt", [](std::int64_t) { return std::string("-1"); }, false}),
    [](const auto& row) { return std::string(row.param.Name); });

// ---------------------------------------------------------------------------------------------
// Usage: --help shows the usage on standard output; wrong usage ends with status 2 and the same
// text on standard error.

struct TUsageCase {
  const char* Name;
  std::vector<std::string> Args;
};

void PrintTo(const TUsageCase& usage, std::ostream* os) { *os << usage.Name; }

class CliUsage : public ::testing::TestWithParam<TUsageCase> {};

TEST_P(CliUsage, ShowsUsage) {
  const TRunResult help = RunQuarvel({"--help"});
  EXPECT_EQ(help.Status, 0);
  EXPECT_EQ(help.Err, "");
  ASSERT_EQ(help.Out.rfind("Aufruf:", 0), 0u) << help.Out;
  if (GetParam().Args.empty() || GetParam().Args[0] != "--help") {
    const TRunResult run = RunQuarvel(GetParam().Args);
    EXPECT_EQ(run.Status, 2);
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Err, help.Out);
  }
}

// --help and --version anywhere before "--" answer on standard output with status 0; after "--"
// they are names.
TEST(CliUsageOptions, HelpAndVersionAsGnuProgramsHaveThem) {
  const std::string usage = RunQuarvel({"--help"}).Out;
  const std::string version = std::string("quarvel-cli ") + QUARVEL_PROJECT_VERSION + "\n";
  struct TCase {
    std::vector<std::string> Args;
    int Status;
    std::string Out;
  };
  const TCase cases[] = {{{"--version"}, 0, version},
                         {{"hide", "a.bmp", "--version"}, 0, version},
                         {{"-h"}, 0, usage},
                         {{"extract", "--help", "a.bmp"}, 0, usage},
                         {{"info", "--", "--version"}, 1, ""}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Args));
    const TRunResult run = RunQuarvel(c.Args);
    EXPECT_EQ(run.Status, c.Status);
    EXPECT_EQ(run.Out, c.Out);
  }
}

INSTANTIATE_TEST_SUITE_P(cli, CliUsage,
                         ::testing::Values(TUsageCase{"Help", {"--help"}}, TUsageCase{"NoArguments", {}},
                                           TUsageCase{"UnknownCommand", {"verstecke", "a.bmp", "b.txt"}},
                                           TUsageCase{"HideTooFew", {"hide", "a.bmp", "b.txt"}},
                                           TUsageCase{"ExtractTooMany", {"extract", "a.bmp", "b", "c"}},
                                           TUsageCase{"InfoWithoutPicture", {"info"}},
                                           TUsageCase{"UnknownOption", {"extract", "-x", "a.bmp", "b"}},
                                           TUsageCase{"ForceForHide", {"hide", "--force", "a.bmp", "b.txt", "c.bmp"}}),
                         [](const auto& row) { return std::string(row.param.Name); });

// ---------------------------------------------------------------------------------------------
// Refusals: status 1, one German line on standard error, and the folder exactly as before.

struct TRefusal {
  std::vector<std::string> Args;
  std::string Message; // the line expected on standard error
  std::string Out;     // info still tells the capacity when it finds no file
};

struct TRefusalCase {
  const char* Name;
  std::function<TRefusal(const TTempDir&)> Prepare;
};

void PrintTo(const TRefusalCase& refusal, std::ostream* os) { *os << refusal.Name; }

std::string CapacityOf(const std::string& fixture) {
  return std::to_string(ReadLayout(ReadFileBytes(FixturePath(fixture))).Capacity());
}

const TRefusalCase kRefusals[] = {
    {"PictureTooSmallByOneByte",
     [](const TTempDir& dir) {
       const std::string cap = CapacityOf(kPlain);
       const std::string file = WritePayload(dir, "data.txt", std::stoul(cap) + 1, 3);
       return TRefusal{{"hide", FixturePath(kPlain), file, dir.File("out.bmp")},
                       "Das Bild ist zu klein für die Datei! Es fasst höchstens " + cap + " Bytes.",
                       ""};
     }},
    {"PictureSmallerThanCarrierHeader",
     [](const TTempDir& dir) {
       // 40 pixels: not even the carrier header fits.
       RandomBitmap(5, 8, quarvel::TPixelFormat::pf24bit, 2).SaveToFile(dir.File("winzig.bmp"));
       const std::string file = WritePayload(dir, "data.txt", 1, 4);
       return TRefusal{{"hide", dir.File("winzig.bmp"), file, dir.File("out.bmp")},
                       "Das Bild ist zu klein für die Datei! Es fasst höchstens 0 Bytes.",
                       ""};
     }},
    {"EmptyFile",
     [](const TTempDir& dir) {
       const std::string file = WritePayload(dir, "leer.txt", 0, 5);
       return TRefusal{{"hide", FixturePath(kPlain), file, dir.File("out.bmp")},
                       "Die Datei ist leer und kann nicht versteckt werden!",
                       ""};
     }},
    {"MissingFile",
     [](const TTempDir& dir) {
       const std::string file = dir.File("fehlt.txt");
       return TRefusal{{"hide", FixturePath(kPlain), file, dir.File("out.bmp")},
                       "Datei " + file + " kann nicht geöffnet werden. Datei oder Verzeichnis nicht gefunden",
                       ""};
     }},
    {"FileOfTwoHundredFiftySixMebibytes",
     [](const TTempDir& dir) {
       const std::string file = WritePayload(dir, "gross.bin", 0, 6);
       // Sparse: the size is all that matters, so it costs no disk space.
       if (::truncate(file.c_str(), 268435456) != 0)
         throw std::runtime_error("truncate failed");
       return TRefusal{{"hide", FixturePath(kPlain), file, dir.File("out.bmp")},
                       "Die Datei ist zu groß! Es können höchstens 268435455 Bytes versteckt werden.",
                       ""};
     }},
    {"ExtensionOfSixBytes",
     [](const TTempDir& dir) {
       const std::string file = WritePayload(dir, "data.abcdef", 100, 7);
       return TRefusal{{"hide", FixturePath(kPlain), file, dir.File("out.bmp")},
                       "Die Dateiendung ist zu lang! Sie darf höchstens 5 Zeichen haben.",
                       ""};
     }},
    {"PictureNotNamedAsPicture",
     [](const TTempDir& dir) {
       WriteFileBytes(dir.File("bild.gif"), ReadFileBytes(FixturePath(kPlain)));
       const std::string file = WritePayload(dir, "data.txt", 100, 8);
       return TRefusal{
           {"hide", dir.File("bild.gif"), file, dir.File("out.bmp")},
           "Die Datei muss ein Bitmap-Bild (*.bmp), ein PNG-Bild (*.png) oder ein JPEG-Bild (*.jpg, *.jpeg) sein!",
           ""};
     }},
    {"PaletteOfEightBits",
     [](const TTempDir& dir) {
       const std::string file = WritePayload(dir, "data.txt", 100, 9);
       return TRefusal{{"hide", FixturePath("im-bmp3-8.bmp"), file, dir.File("out.bmp")},
                       "Das geladene Bitmap hat eine zu geringe Farbdichte, um Informationen in ihm zu "
                       "speichern. Benutzen Sie ein Bitmap mit mindestens 24 Bit Farbtiefe pro Pixel!",
                       ""};
     }},
    {"ExtractWithoutHiddenFile",
     [](const TTempDir& dir) {
       return TRefusal{{"extract", FixturePath(kPlain), dir.File("out")}, kNoFile, ""};
     }},
    {"InfoWithoutHiddenFile",
     [](const TTempDir&) {
       return TRefusal{{"info", FixturePath(kPlain)},
                       kNoFile,
                       CapacityLines(ReadLayout(ReadFileBytes(FixturePath(kPlain))).Width,
                                     ReadLayout(ReadFileBytes(FixturePath(kPlain))).Height)};
     }},
    {"ExtractAnnouncingOneByteMoreThanPictureHolds",
     [](const TTempDir& dir) {
       const std::vector<std::uint8_t> plain = ReadFileBytes(FixturePath(kPlain));
       const std::string size = std::to_string(ReadLayout(plain).Capacity() + 1);
       WriteFileBytes(dir.File("zuviel.bmp"), WithCarrierHeader(plain, CarrierHeaderText("txt", size)));
       return TRefusal{{"extract", dir.File("zuviel.bmp"), dir.File("out")}, kNoFile, ""};
     }},
    {"ExtractHeaderOfPadOnly",
     [](const TTempDir& dir) {
       const std::vector<std::uint8_t> plain = ReadFileBytes(FixturePath(kPlain));
       WriteFileBytes(dir.File("leer.bmp"), WithCarrierHeader(plain, CarrierHeaderText("", "")));
       return TRefusal{{"extract", dir.File("leer.bmp"), dir.File("out")}, kNoFile, ""};
     }},
    {"TextNamedBmp",
     [](const TTempDir& dir) {
       // Bytes 28 and 29 ("Bu") read as a bit count of 30018: past the colour-depth check, so the
       // reader itself must see that this is no picture.
       const std::string text = "Einkaufsliste: Milch, Brot, Butter, Käse, Äpfel, Birnen und etwas Kaffee.\n";
       WriteFileBytes(dir.File("x.bmp"), std::vector<std::uint8_t>(text.begin(), text.end()));
       const std::string file = WritePayload(dir, "data.txt", 100, 10);
       return TRefusal{{"hide", dir.File("x.bmp"), file, dir.File("out.bmp")}, "Bitmap ist ungültig", ""};
     }},
    {"PictureShorterThanItsHeader",
     [](const TTempDir& dir) {
       std::vector<std::uint8_t> head = ReadFileBytes(FixturePath(kPlain));
       head.resize(20);
       WriteFileBytes(dir.File("kurz.bmp"), head);
       return TRefusal{{"info", dir.File("kurz.bmp")}, "Bitmap ist ungültig", ""};
     }},
};

class CliRefusal : public ::testing::TestWithParam<TRefusalCase> {};

TEST_P(CliRefusal, ExitsWithOneAndLeavesFolderAsItWas) {
  TTempDir dir;
  const TRefusal refusal = GetParam().Prepare(dir);
  const std::vector<std::string> before = dir.List();
  const TRunResult run = RunQuarvel(refusal.Args);
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(run.Err, refusal.Message + "\n");
  EXPECT_EQ(run.Out, refusal.Out);
  EXPECT_EQ(dir.List(), before) << "a refused run must not leave a file behind";
}

INSTANTIATE_TEST_SUITE_P(cli, CliRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& row) { return std::string(row.param.Name); });

// ---------------------------------------------------------------------------------------------
// A folder the user may not write to: the run fails with the create error, and the file of the
// same name that the user already has there stays whole.

enum class TWriter { Hide, Extract };

void PrintTo(TWriter writer, std::ostream* os) { *os << (writer == TWriter::Hide ? "Hide" : "Extract"); }

class CliReadOnlyFolder : public ::testing::TestWithParam<TWriter> {};

TEST_P(CliReadOnlyFolder, OldFileStaysWhole) {
  TTempDir dir;
  const std::string picture = dir.File("bild.bmp");
  WriteFileBytes(picture, ReadFileBytes(FixturePath(kPlain)));
  const std::string payload = WritePayload(dir, "data.txt", 100, 11);
  const std::string folder = dir.File("fest");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);

  std::vector<std::string> args;
  std::string old;
  if (GetParam() == TWriter::Hide) {
    old = folder + "/alt.bmp";
    args = {"hide", picture, payload, old};
  } else {
    const std::string carrier = dir.File("carrier.bmp");
    ASSERT_EQ(RunQuarvel({"hide", picture, payload, carrier}).Status, 0);
    ASSERT_EQ(::chmod(carrier.c_str(), 0644), 0);
    old = folder + "/alt.txt";
    args = {"extract", "--force", carrier, folder + "/alt"};
  }
  const std::vector<std::uint8_t> oldBytes = RandomBytes(300, 12);
  WriteFileBytes(old, oldBytes);
  for (const auto& path : {picture, payload, old})
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);

  const TRunResult run = RunQuarvel(args, true);
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(run.Out, "");
  // The message names the user's file (for extract with the hidden extension appended), not a
  // temporary one; the reason after it is the system's.
  EXPECT_EQ(run.Err.rfind("Datei \"" + old + "\" kann nicht erstellt werden. ", 0), 0u) << run.Err;
  EXPECT_TRUE(ReadFileBytes(old) == oldBytes) << "the user's old file was changed";
  EXPECT_EQ(ListFolder(folder), std::vector<std::string>{old.substr(folder.size() + 1)});
}

INSTANTIATE_TEST_SUITE_P(cli, CliReadOnlyFolder, ::testing::Values(TWriter::Hide, TWriter::Extract),
                         [](const auto& row) { return row.param == TWriter::Hide ? "Hide" : "Extract"; });

// With a password, what only the target causes is answered before the password is read (and its
// key derived, a second and 256 MiB): a password file that cannot be opened is never reached.
TEST(CliReadOnlyFolder, KeyedHideAnswersBeforeThePasswordIsRead) {
  TTempDir dir;
  const std::string picture = WritePicture(dir, "bild.bmp", 100, 100);
  const std::string payload = WritePayload(dir, "data.txt", 100, 13);
  const std::string folder = dir.File("fest");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  for (const auto& path : {picture, payload})
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  const std::string output = folder + "/t.bmp";
  const TRunResult run =
      RunQuarvel({"hide", "--stealth", "--password-file", dir.File("fehlt"), picture, payload, output}, true);
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(run.Err.rfind("Datei \"" + output + "\" kann nicht erstellt werden. ", 0), 0u) << run.Err;
  EXPECT_EQ(ListFolder(folder), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------
// Extraction never replaces a file without being told to, never the picture it reads, and
// refuses a target that names a folder, as hide does.

// A carrier of kPlain whose header announces `size` bytes under `extension`.
std::string ForgedCarrier(const TTempDir& dir, const std::string& name, const std::string& extension,
                          const std::string& size = "10") {
  WriteFileBytes(dir.File(name),
                 WithCarrierHeader(ReadFileBytes(FixturePath(kPlain)), CarrierHeaderText(extension, size)));
  return dir.File(name);
}

TEST(CliExtractTarget, AnExistingFileIsReplacedOnlyWithForce) {
  TTempDir dir;
  const std::string carrier = ForgedCarrier(dir, "bild.bmp", "txt");
  const std::vector<std::uint8_t> old = RandomBytes(50, 3);
  WriteFileBytes(dir.File("notizen.txt"), old);

  const TRunResult refused = RunQuarvel({"extract", carrier, dir.File("notizen")});
  EXPECT_EQ(refused.Status, 1);
  EXPECT_EQ(refused.Out, "");
  EXPECT_EQ(refused.Err,
            "Die Datei \"" + dir.File("notizen.txt") + "\" gibt es schon. Mit --force (-f) wird sie ersetzt.\n");
  EXPECT_TRUE(ReadFileBytes(dir.File("notizen.txt")) == old);
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"bild.bmp", "notizen.txt"}));

  for (const std::string option : {"--force", "-f"}) {
    SCOPED_TRACE(option);
    WriteFileBytes(dir.File("notizen.txt"), old);
    const TRunResult forced = RunQuarvel({"extract", carrier, dir.File("notizen"), option});
    EXPECT_EQ(forced.Status, 0) << forced.Err;
    EXPECT_EQ(forced.Out, dir.File("notizen.txt") + "\n");
    EXPECT_EQ(ReadFileBytes(dir.File("notizen.txt")).size(), 10u);
  }
}

// Two extractions to one name at once: both find the name free when they read the header, but
// only one file may end up there; the other run is refused as if the file had been there.
TEST(CliExtractTarget, TwoRunsToOneNameNeverReplaceEachOther) {
  TTempDir dir;
  const std::string picture = WritePicture(dir, "bild.bmp", 1500, 1500);
  const std::string payload = WritePayload(dir, "daten.bin", 700000, 26);
  ASSERT_EQ(RunQuarvel({"hide", picture, payload, dir.File("t.bmp")}).Status, 0);
  const std::string exists =
      "Die Datei \"" + dir.File("aus.bin") + "\" gibt es schon. Mit --force (-f) wird sie ersetzt.\n";
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    TRunResult first, second;
    std::thread other([&] { second = RunQuarvel({"extract", dir.File("t.bmp"), dir.File("aus")}); });
    first = RunQuarvel({"extract", dir.File("t.bmp"), dir.File("aus")});
    other.join();
    EXPECT_EQ((first.Status == 0) + (second.Status == 0), 1) << first.Err << second.Err;
    EXPECT_EQ((first.Status == 0 ? second : first).Err, exists);
    EXPECT_EQ(ReadFileBytes(dir.File("aus.bin")), ReadFileBytes(payload));
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"aus.bin", "bild.bmp", "daten.bin", "t.bmp"}));
    ::unlink(dir.File("aus.bin").c_str());
  }
}

TEST(CliExtractTarget, ThePictureItselfIsNeverReplaced) {
  TTempDir dir;
  // The stored extension is "bmp": "urlaub" becomes "urlaub.bmp", the picture being read.
  const std::string carrier = ForgedCarrier(dir, "urlaub.bmp", "bmp");
  const std::vector<std::uint8_t> before = ReadFileBytes(carrier);
  ASSERT_EQ(::symlink("urlaub.bmp", dir.File("link.bmp").c_str()), 0);
  for (const std::string target : {"urlaub", "link"}) {
    SCOPED_TRACE(target);
    const TRunResult run = RunQuarvel({"extract", "--force", carrier, dir.File(target)});
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Err, "Das Ziel \"" + dir.File(target + ".bmp") +
                           "\" ist das Bild, aus dem gelesen wird; es wird nicht ersetzt.\n");
    EXPECT_TRUE(ReadFileBytes(carrier) == before);
  }
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"link.bmp", "urlaub.bmp"}));
}

TEST(CliExtractTarget, ANameOfAFolderIsRefusedAsHideRefusesIt) {
  TTempDir dir;
  const std::string carrier = ForgedCarrier(dir, "bild.bmp", "txt");
  const std::string payload = WritePayload(dir, "data.txt", 10, 1);
  const struct {
    std::string Target, Reason;
  } cases[] = {{dir.Path() + "/", "Ist ein Verzeichnis"},
               {"", "Datei oder Verzeichnis nicht gefunden"},
               {dir.Path() + "/.", "Ist ein Verzeichnis"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Target);
    const std::string message = "Datei \"" + c.Target + "\" kann nicht erstellt werden. " + c.Reason + "\n";
    const TRunResult extract = RunQuarvel({"extract", carrier, c.Target});
    EXPECT_EQ(extract.Status, 1);
    EXPECT_EQ(extract.Err, message);
    const TRunResult hide = RunQuarvel({"hide", carrier, payload, c.Target});
    EXPECT_EQ(hide.Status, 1);
    EXPECT_EQ(hide.Err, message);
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"bild.bmp", "data.txt"}));
  }
}

// ---------------------------------------------------------------------------------------------
// Text from a picture is outside input: control characters in a stored extension are printed
// escaped, and a file name gets '_' in their place.

struct THostileExtensionCase {
  const char* Name;
  std::string Extension; // at most five bytes
  std::string Printed;
  std::string InFileName;
};

void PrintTo(const THostileExtensionCase& row, std::ostream* os) { *os << row.Name; }

class CliHostileExtension : public ::testing::TestWithParam<THostileExtensionCase> {};

TEST_P(CliHostileExtension, IsPrintedEscapedAndNeverPutIntoAFileName) {
  const THostileExtensionCase& row = GetParam();
  TTempDir dir;
  const std::string carrier = ForgedCarrier(dir, "bild.bmp", row.Extension);

  const TRunResult info = RunQuarvel({"info", carrier});
  EXPECT_EQ(info.Status, 0) << info.Err;
  EXPECT_EQ(info.Out.substr(0, info.Out.find('\n') + 1), "Dateityp: " + row.Printed + "\n");

  const TRunResult extract = RunQuarvel({"extract", carrier, dir.File("aus")});
  EXPECT_EQ(extract.Status, 0) << extract.Err;
  // The printed path is escaped as well: a backslash shows doubled.
  std::string printedName = row.InFileName;
  for (std::size_t at = printedName.find('\\'); at != std::string::npos; at = printedName.find('\\', at + 2))
    printedName.insert(at, 1, '\\');
  EXPECT_EQ(extract.Out, dir.File("aus." + printedName) + "\n");
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"aus." + row.InFileName, "bild.bmp"}));
}

INSTANTIATE_TEST_SUITE_P(cli, CliHostileExtension,
                         ::testing::Values(THostileExtensionCase{"ClearScreen", "\x1b[2J", "\\x1b[2J", "_[2J"},
                                           THostileExtensionCase{"NewlineAndReturn", "a\nb\rc", "a\\nb\\rc", "a_b_c"},
                                           THostileExtensionCase{"TabAndDelete", "a\tb\x7f", "a\\tb\\x7f", "a_b_"},
                                           THostileExtensionCase{"ControlSequenceIntroducerOfC1",
                                                                 "x\xc2\x9b"
                                                                 "2J",
                                                                 "x\\u009b2J", "x_2J"},
                                           THostileExtensionCase{"Backslash", "a\\b", "a\\\\b", "a\\b"}),
                         [](const auto& row) { return std::string(row.param.Name); });

// ---------------------------------------------------------------------------------------------
// Standard output: "-" (and /dev/stdout) takes the carrier into a pipe; a write error of what
// is printed is an error.

TEST(CliStandardOutput, TheCarrierGoesIntoAPipe) {
  TTempDir dir;
  const std::string payload = WritePayload(dir, "data.txt", 500, 21);
  const std::string picture = FixturePath("pil-rgb-24.bmp");
  ASSERT_EQ(RunQuarvel({"hide", picture, payload, dir.File("datei.bmp")}).Status, 0);
  const std::vector<std::uint8_t> expected = ReadFileBytes(dir.File("datei.bmp"));
  for (const std::string output : {"-", "/dev/stdout"}) {
    SCOPED_TRACE(output);
    const TRunResult run = RunQuarvel({"hide", picture, payload, output});
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Err, "");
    EXPECT_TRUE(std::vector<std::uint8_t>(run.Out.begin(), run.Out.end()) == expected);
  }
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"data.txt", "datei.bmp"}));
}

TEST(CliStandardOutput, AFullDeviceIsAnError) {
  struct stat st {};
  if (::stat("/dev/full", &st) != 0 || !S_ISCHR(st.st_mode))
    GTEST_SKIP() << "no /dev/full here";
  TRunOptions options;
  options.StdoutPath = "/dev/full";
  const TRunResult run = RunQuarvel({"info", FixturePath("im-bmp3-24.bmp")}, options);
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(run.Err, kNoFile + "\nDie Ausgabe kann nicht geschrieben werden. "
                               "Auf dem Gerät ist kein Speicherplatz mehr verfügbar\n");
}

// A limit on the size of the files a run may write (`ulimit -f`) makes the write fail; that is
// said as any write error, and the run is not ended by the signal the limit sends.
TEST(CliFileSizeLimit, IsAWriteError) {
  TTempDir dir;
  WritePicture(dir, "bild.bmp", 100, 100);
  const std::string payload = WritePayload(dir, "data.txt", 500, 23);
  TRunOptions options;
  options.FileSizeLimit = 10000;
  const TRunResult run = RunQuarvel({"hide", dir.File("bild.bmp"), payload, dir.File("c.bmp")}, options);
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(run.Err, "Datei \"" + dir.File("c.bmp") + "\" kann nicht geschrieben werden. Die Datei ist zu groß\n");
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"bild.bmp", "data.txt"}));
}

// A file whose size the system gives as 0 but which has content is read to its end.
TEST(CliUnsizedFile, IsHiddenWhole) {
  TTempDir dir;
  WritePicture(dir, "bild.bmp", 100, 100);
  const TRunResult hide = RunQuarvel({"hide", dir.File("bild.bmp"), "/proc/self/status", dir.File("c.bmp")});
  ASSERT_EQ(hide.Status, 0) << hide.Err;
  const TRunResult extract = RunQuarvel({"extract", dir.File("c.bmp"), dir.File("status")});
  ASSERT_EQ(extract.Status, 0) << extract.Err;
  const std::vector<std::uint8_t> back = ReadFileBytes(extract.Out.substr(0, extract.Out.size() - 1));
  EXPECT_EQ(std::string(back.begin(), back.end()).rfind("Name:\tquarvel-cli\n", 0), 0u);
}

// On a terminal the progress line is drawn a few times a second at most, and ends with a newline
// before the path is printed.
TEST(CliProgressLine, IsDrawnRarelyAndEndsItsLine) {
  TTempDir dir;
  // 3,000,000 columns: the read-back steps three million times.
  WritePicture(dir, "breit.bmp", 3000000, 1);
  const std::string payload = WritePayload(dir, "data.bin", 999000, 5);
  ASSERT_EQ(RunQuarvel({"hide", dir.File("breit.bmp"), payload, dir.File("c.bmp")}).Status, 0);
  TRunOptions options;
  options.StderrTerminal = true;
  const auto start = std::chrono::steady_clock::now();
  const TRunResult run = RunQuarvel({"extract", dir.File("c.bmp"), dir.File("aus")}, options);
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out, dir.File("aus.bin") + "\n");
  ASSERT_GE(run.Err.size(), 6u);
  EXPECT_EQ(run.Err.substr(run.Err.size() - 7), "\r100 %\n");
  const auto draws = std::count(run.Err.begin(), run.Err.end(), '\r');
  EXPECT_LE(draws, 2 + static_cast<long>(seconds * 5)) << run.Err;
}

// ---------------------------------------------------------------------------------------------
// An interrupted run leaves nothing behind: no temporary file, an old target as it was, and the
// process ends by the signal, as a shell expects (status 128 + its number).

// The picture and carrier of a run long enough to interrupt, made once.
class CliInterruption : public ::testing::TestWithParam<std::tuple<int, const char*>> {
protected:
  static void SetUpTestSuite() {
    Dir = new TTempDir;
    WritePicture(*Dir, "gross.bmp", 6000, 5000);
    WritePayload(*Dir, "daten.bin", 9999000, 8);
    const TRunResult hide =
        RunQuarvel({"hide", Dir->File("gross.bmp"), Dir->File("daten.bin"), Dir->File("traeger.bmp")});
    ASSERT_EQ(hide.Status, 0) << hide.Err;
  }
  static void TearDownTestSuite() {
    delete Dir;
    Dir = nullptr;
  }
  static TTempDir* Dir;
};

TTempDir* CliInterruption::Dir = nullptr;

// Whether process `pid` holds a file of `folder` open for writing that has no name (yet) or a
// temporary one: the run has begun to write its output.
bool WritesInto(pid_t pid, const std::string& folder) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
    std::error_code ignored;
    const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
    if (target.rfind(folder + "/", 0) == 0 &&
        (target.find("(deleted)") != std::string::npos || target.find(".quarvel-") != std::string::npos))
      return true;
  }
  return false;
}

TEST_P(CliInterruption, LeavesNothingBehind) {
  const auto [signal, command] = GetParam();
  TTempDir out;
  const std::vector<std::uint8_t> old = RandomBytes(1000, 2);
  WriteFileBytes(out.File("alt.bmp"), old);
  std::vector<std::string> args;
  if (std::string(command) == "hide")
    args = {"hide", Dir->File("gross.bmp"), Dir->File("daten.bin"), out.File("alt.bmp")};
  else if (std::string(command) == "hide-new")
    args = {"hide", Dir->File("gross.bmp"), Dir->File("daten.bin"), out.File("neu.bmp")};
  else
    args = {"extract", Dir->File("traeger.bmp"), out.File("aus")};

  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = StartQuarvel(args, devNull, devNull, false, {devNull});
  ::close(devNull);
  // Stopped as soon as it writes, so that the signal surely meets the run in the middle.
  bool caught = false;
  int status = 0;
  for (int i = 0; i < 200000 && !caught; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid)
      break;
    caught = WritesInto(pid, out.Path()) && ::kill(pid, SIGSTOP) == 0;
  }
  ASSERT_TRUE(caught) << "the run ended before it could be interrupted";
  ASSERT_EQ(::kill(pid, signal), 0);
  ::kill(pid, SIGCONT);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), signal);
  EXPECT_EQ(out.List(), std::vector<std::string>{"alt.bmp"});
  EXPECT_TRUE(ReadFileBytes(out.File("alt.bmp")) == old);
}

INSTANTIATE_TEST_SUITE_P(cli, CliInterruption,
                         ::testing::Combine(::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGKILL),
                                            ::testing::Values("hide", "hide-new", "extract")),
                         [](const auto& row) {
                           const int sig = std::get<0>(row.param);
                           const std::string name = sig == SIGINT    ? "Interrupt"
                                                    : sig == SIGTERM ? "Terminate"
                                                    : sig == SIGHUP  ? "Hangup"
                                                                     : "Kill";
                           std::string command = std::get<1>(row.param);
                           command.erase(std::remove(command.begin(), command.end(), '-'), command.end());
                           return name + "_" + command;
                         });

// A reader that goes away ends a hide into a pipe by SIGPIPE, quietly.
TEST(CliBrokenPipe, EndsTheRunBySigpipe) {
  TTempDir dir;
  WritePicture(dir, "bild.bmp", 3000, 3000);
  const std::string payload = WritePayload(dir, "data.bin", 100000, 3);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = StartQuarvel({"hide", dir.File("bild.bmp"), payload, "-"}, pipeFds[1], devNull, false,
                                 {pipeFds[0], pipeFds[1], devNull});
  ::close(pipeFds[1]);
  ::close(devNull);
  char buffer[100];
  ASSERT_GT(::read(pipeFds[0], buffer, sizeof buffer), 0);
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"bild.bmp", "data.bin"}));
}

// A reader that went away while SIGPIPE is ignored: the write error is reported in German, as a
// write error.
TEST(CliBrokenPipe, IgnoringSigpipeGivesAGermanWriteError) {
  TTempDir dir;
  WritePicture(dir, "bild.bmp", 300, 300);
  const std::string payload = WritePayload(dir, "data.bin", 1000, 3);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  int errFds[2];
  ASSERT_EQ(::pipe(errFds), 0);
  ::close(pipeFds[0]);
  // An ignored signal stays ignored in the program started.
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &saved);
  const pid_t pid = StartQuarvel({"hide", dir.File("bild.bmp"), payload, "-"}, pipeFds[1], errFds[1], false,
                                 {pipeFds[1], errFds[0], errFds[1]});
  ::sigaction(SIGPIPE, &saved, nullptr);
  ::close(pipeFds[1]);
  ::close(errFds[1]);
  std::string err;
  char buffer[256];
  for (ssize_t got; (got = ::read(errFds[0], buffer, sizeof buffer)) > 0;)
    err.append(buffer, static_cast<std::size_t>(got));
  ::close(errFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(err, "Datei \"-\" kann nicht geschrieben werden. Das empfangende Programm hat die Verbindung "
                 "geschlossen\n");
}

// ---------------------------------------------------------------------------------------------
// Protected hiding: the real key derivation, about a second for each hide and extraction.

TEST(CliProtected, RoundTripWithAPasswordFileAndStandardInput) {
  const TTempDir dir;
  const std::string picture = WritePicture(dir, "bild.bmp", 300, 200); // holds 19986 bytes
  const std::string payload = WritePayload(dir, "bericht.pdf", 5000, 21);
  // A byte-order mark and a Windows line end, as an editor may save the file.
  WriteFileBytes(dir.File("pw.txt"), {0xEF, 0xBB, 0xBF, 'g', 'e', 'h', 'e', 'i', 'm', '\r', '\n'});
  WriteFileBytes(dir.File("stdin.txt"), {'g', 'e', 'h', 'e', 'i', 'm', '\n'});

  const TRunResult hide =
      RunQuarvel({"hide", "--password-file", dir.File("pw.txt"), picture, payload, dir.File("traeger.bmp")});
  ASSERT_EQ(hide.Status, 0) << hide.Err;
  EXPECT_EQ(hide.Err, "");

  const TRunResult info = RunQuarvel({"info", dir.File("traeger.bmp")});
  EXPECT_EQ(info.Status, 0) << info.Err;
  // 58 bytes of head, 14 of inner header, 17 of tag: random bytes do not compress.
  EXPECT_EQ(info.Out,
            "Dateityp: qvx\nDateigröße: 5089\nSchutz: mit Passwort verschlüsselt\n" + CapacityLines(300, 200));

  TRunOptions fromStdin;
  fromStdin.StdinPath = dir.File("stdin.txt");
  const TRunResult extract =
      RunQuarvel({"extract", dir.File("traeger.bmp"), "--password-file=-", dir.File("aus")}, fromStdin);
  ASSERT_EQ(extract.Status, 0) << extract.Err;
  EXPECT_EQ(extract.Out, dir.File("aus.pdf") + "\n");
  EXPECT_EQ(ReadFileBytes(dir.File("aus.pdf")), ReadFileBytes(payload));

  // Without a password and without a terminal to ask on, a script gets a refusal, not a .qvx file.
  const TRunResult plain = RunQuarvel({"extract", dir.File("traeger.bmp"), dir.File("roh")});
  EXPECT_EQ(plain.Status, 1);
  EXPECT_EQ(plain.Err, "Die versteckte Datei ist mit einem Passwort geschützt. Geben Sie es mit --password oder "
                       "--password-file an.\n");
  EXPECT_FALSE(FileExists(dir.File("roh.qvx")));
}

TEST(CliProtected, RefusedRunsWriteNothing) {
  const TTempDir dir;
  const std::string picture = WritePicture(dir, "bild.bmp", 300, 200);
  const std::string payload = WritePayload(dir, "daten.bin", 3000, 22);
  WriteFileBytes(dir.File("pw"), {'r', 'i', 'c', 'h', 't', 'i', 'g'});
  WriteFileBytes(dir.File("falsch"), {'f', 'a', 'l', 's', 'c', 'h'});
  WriteFileBytes(dir.File("leer"), {'\n'});
  ASSERT_EQ(RunQuarvel({"hide", "--password-file", dir.File("pw"), picture, payload, dir.File("t.bmp")}).Status, 0);
  const std::vector<std::string> before = dir.List();
  struct TCase {
    std::vector<std::string> Args;
    std::string Message;
  };
  const TCase cases[] = {
      {{"extract", "--password-file", dir.File("falsch"), dir.File("t.bmp"), dir.File("aus")},
       "Das Passwort ist falsch oder die versteckte Datei ist beschädigt."},
      {{"extract", "--password-file", dir.File("leer"), dir.File("t.bmp"), dir.File("aus")},
       "Das Passwort darf nicht leer sein."},
      {{"hide", "--password-file", dir.File("leer"), picture, payload, dir.File("neu.bmp")},
       "Das Passwort darf nicht leer sein."},
      {{"extract", "--password-file", dir.File("fehlt"), dir.File("t.bmp"), dir.File("aus")},
       "Datei " + dir.File("fehlt") + " kann nicht geöffnet werden. Datei oder Verzeichnis nicht gefunden"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Args[0] + ": " + c.Message);
    const TRunResult run = RunQuarvel(c.Args);
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Err, c.Message + "\n");
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(dir.List(), before);
  }
  // An option without its file is a usage error.
  EXPECT_EQ(RunQuarvel({"extract", dir.File("t.bmp"), dir.File("aus"), "--password-file"}).Status, 2);
}

// With a password, only what a container (or a keyed file) authenticated is written: a plain file
// in its place could be anybody's, and a container that does not even start as one is no container.
TEST(CliProtected, WithAPasswordNothingButAnOpenedContainerIsWritten) {
  const TTempDir dir;
  const std::string picture = WritePicture(dir, "bild.bmp", 300, 200);
  const std::string payload = WritePayload(dir, "daten.bin", 3000, 24);
  WriteFileBytes(dir.File("pw"), {'r', 'i', 'c', 'h', 't', 'i', 'g'});
  ASSERT_EQ(RunQuarvel({"hide", picture, payload, dir.File("plain.bmp")}).Status, 0);
  ASSERT_EQ(RunQuarvel({"hide", "--password-file", dir.File("pw"), picture, payload, dir.File("t.bmp")}).Status, 0);
  // The container's magic with its first byte changed: a reader of the plain layout still finds
  // NAME.qvx of the announced size.
  const TRunResult info = RunQuarvel({"info", dir.File("t.bmp")});
  const std::string sizeLine = "Dateigröße: ";
  const std::size_t sizeAt = info.Out.find(sizeLine) + sizeLine.size();
  const std::string size = info.Out.substr(sizeAt, info.Out.find('\n', sizeAt) - sizeAt);
  WriteFileBytes(dir.File("kaputt.bmp"),
                 WithCarrierHeader(ReadFileBytes(dir.File("t.bmp")), CarrierHeaderText("qvx", size) + "\x88"));
  const std::vector<std::string> before = dir.List();
  const std::string noContainer = "Das Bild enthält keine mit Passwort geschützte Datei.\n";
  // With no file visible, the password may open a keyed one; a picture without one looks as if
  // the password were wrong.
  const std::string nothing = "Mit diesem Passwort ist in dem Bild keine Datei zu finden: Das Passwort ist falsch, "
                              "oder das Bild trägt keine versteckte Datei.\n";
  for (const auto& [carrier, message] : std::vector<std::pair<std::string, std::string>>{
           {"plain.bmp", noContainer}, {"kaputt.bmp", noContainer}, {"bild.bmp", nothing}}) {
    SCOPED_TRACE(carrier);
    const TRunResult run =
        RunQuarvel({"extract", "--password-file", dir.File("pw"), dir.File(carrier), dir.File("aus")});
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Err, message);
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(dir.List(), before);
  }
}

// A password is the same bytes whichever way it comes: from a file, from standard input or
// typed, with or without a byte-order mark, composed or decomposed; too long or more than one
// line is refused, never cut.
TEST(CliProtected, OnePasswordWhateverTheWayIn) {
  const TTempDir dir;
  const std::string picture = WritePicture(dir, "bild.bmp", 300, 200);
  const std::string payload = WritePayload(dir, "daten.bin", 2000, 25);
  // "Käse" with the umlaut as one code point, and as "a" followed by the combining diaeresis.
  WriteFileBytes(dir.File("composed"), {'K', 0xC3, 0xA4, 's', 'e', '\n'});
  WriteFileBytes(dir.File("decomposed"), {0xEF, 0xBB, 0xBF, 'K', 'a', 0xCC, 0x88, 's', 'e'});
  // A key file: bytes that are no text, without a line end.
  WriteFileBytes(dir.File("key"), {0xFF, 0x00, 0x80, 0x0D, 0xFE, 0x7F});

  ASSERT_EQ(RunQuarvel({"hide", "--password-file", dir.File("decomposed"), picture, payload, dir.File("t.bmp")}).Status,
            0);
  TRunOptions fromStdin;
  fromStdin.StdinPath = dir.File("composed");
  const TRunResult composed =
      RunQuarvel({"extract", "--password-file", "-", dir.File("t.bmp"), dir.File("a")}, fromStdin);
  ASSERT_EQ(composed.Status, 0) << composed.Err;
  EXPECT_EQ(ReadFileBytes(dir.File("a.bin")), ReadFileBytes(payload));

  ASSERT_EQ(RunQuarvel({"hide", "--password-file", dir.File("key"), picture, payload, dir.File("k.bmp")}).Status, 0);
  fromStdin.StdinPath = dir.File("key");
  const TRunResult key = RunQuarvel({"extract", "--password-file=-", dir.File("k.bmp"), dir.File("b")}, fromStdin);
  ASSERT_EQ(key.Status, 0) << key.Err;
  EXPECT_EQ(ReadFileBytes(dir.File("b.bin")), ReadFileBytes(payload));

  // Refused before any key is derived.
  std::vector<std::uint8_t> large(1 << 20, 'x');
  large.back() = '\n';
  WriteFileBytes(dir.File("large"), large);
  WriteFileBytes(dir.File("limit+1"), std::vector<std::uint8_t>(1025, 'y'));
  WriteFileBytes(dir.File("lines"), {'e', 'r', 's', 't', 'e', '\n', 'z', 'w', 'e', 'i', 't', 'e', '\n'});
  const std::string tooLong = "Das Passwort ist zu lang! Es darf höchstens 1024 Bytes haben.";
  struct TCase {
    std::string File;
    bool FromStdin;
    std::string Message;
  };
  const TCase cases[] = {
      {"large", false, tooLong},
      {"large", true, tooLong},
      {"limit+1", false, tooLong},
      {"limit+1", true, tooLong},
      {"lines", false,
       "Die Passwortdatei \"" + dir.File("lines") +
           "\" hat mehr als eine Zeile. Das Passwort muss allein in ihr stehen (ein Zeilenende am Schluss ist "
           "erlaubt)."},
  };
  const std::vector<std::string> before = dir.List();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.File + (c.FromStdin ? " on standard input" : ""));
    TRunOptions options;
    if (c.FromStdin)
      options.StdinPath = dir.File(c.File);
    for (const std::string verb : {"hide", "extract"}) {
      const std::string source = c.FromStdin ? "-" : dir.File(c.File);
      const TRunResult run =
          verb == "hide"
              ? RunQuarvel({"hide", "--password-file", source, picture, payload, dir.File("neu.bmp")}, options)
              : RunQuarvel({"extract", "--password-file", source, dir.File("t.bmp"), dir.File("c")}, options);
      EXPECT_EQ(run.Status, 1) << verb;
      EXPECT_EQ(run.Err, c.Message + "\n") << verb;
      EXPECT_EQ(dir.List(), before) << verb;
    }
  }
}

// Runs quarvel-cli on a pseudo-terminal of its own (its controlling terminal, and its standard
// input and output), typing each answer when a prompt ends what it printed so far. Returns
// everything the terminal showed and the exit status.
std::pair<std::string, int> RunOnTerminal(const std::vector<std::string>& args,
                                          const std::vector<std::string>& answers) {
  std::vector<std::string> words;
  const std::vector<char*> argv = CliArgv(args, words);
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0)
    throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  std::string shown;
  std::size_t answered = 0;
  for (;;) {
    char buffer[256];
    const ssize_t got = ::read(master, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break; // the child closed the terminal
    shown.append(buffer, static_cast<std::size_t>(got));
    const bool prompted = shown.size() >= 2 && shown.compare(shown.size() - 2, 2, ": ") == 0;
    if (prompted && answered < answers.size() && shown.size() > 0) {
      const std::string line = answers[answered++] + "\n";
      if (::write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        break;
    }
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {shown, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(CliProtected, PasswordsTypedOnTheTerminalAreNotEchoed) {
  const TTempDir dir;
  const std::string picture = WritePicture(dir, "bild.bmp", 300, 200);
  const std::string payload = WritePayload(dir, "daten.bin", 2000, 23);

  const auto differ = RunOnTerminal({"hide", "--password", picture, payload, dir.File("t.bmp")}, {"eins", "zwei"});
  EXPECT_EQ(differ.second, 1);
  EXPECT_NE(differ.first.find("Die beiden Passwörter stimmen nicht überein."), std::string::npos) << differ.first;
  EXPECT_FALSE(FileExists(dir.File("t.bmp")));

  const auto hide =
      RunOnTerminal({"hide", "--password", picture, payload, dir.File("t.bmp")}, {"Kennwort", "Kennwort"});
  EXPECT_EQ(hide.second, 0) << hide.first;
  EXPECT_NE(hide.first.find("Passwort: "), std::string::npos);
  EXPECT_NE(hide.first.find("Passwort wiederholen: "), std::string::npos);
  EXPECT_EQ(hide.first.find("Kennwort"), std::string::npos) << hide.first;

  // A protected carrier without a password option: asked once, on the terminal.
  const auto extract = RunOnTerminal({"extract", dir.File("t.bmp"), dir.File("aus")}, {"Kennwort"});
  EXPECT_EQ(extract.second, 0) << extract.first;
  EXPECT_EQ(extract.first.find("wiederholen"), std::string::npos);
  EXPECT_EQ(extract.first.find("Kennwort"), std::string::npos) << extract.first;
  EXPECT_EQ(ReadFileBytes(dir.File("aus.bin")), ReadFileBytes(payload));

  // Standard input is the terminal: "-" is asked there as --password is, without echo.
  const auto fromTerminal =
      RunOnTerminal({"extract", "--password-file", "-", dir.File("t.bmp"), dir.File("nochmal")}, {"Kennwort"});
  EXPECT_EQ(fromTerminal.second, 0) << fromTerminal.first;
  EXPECT_NE(fromTerminal.first.find("Passwort: "), std::string::npos);
  EXPECT_EQ(fromTerminal.first.find("Kennwort"), std::string::npos) << fromTerminal.first;
  EXPECT_EQ(ReadFileBytes(dir.File("nochmal.bin")), ReadFileBytes(payload));
}

// ---------------------------------------------------------------------------------------------
// Keyed hiding (--stealth): the real key derivation, about a second for each hide and extraction.

// Round trips in every kind of picture that carries; without the password, `info` and `extract`
// answer the carrier exactly as they answer its picture, and nothing is written.
TEST(CliKeyed, RoundTripAndWithoutThePasswordAnUntouchedPicture) {
  const TTempDir dir;
  WriteFileBytes(dir.File("pw"), {'u', 'n', 's', 'i', 'c', 'h', 't', 'b', 'a', 'r'});
  const std::string payload = WritePayload(dir, "notiz.txt", 150, 31);
  for (const std::string fixture : {"im-bmp-24.bmp", "im-bmp-32.bmp", "chunks-rgb.png", "chunks-rgba.png"}) {
    SCOPED_TRACE(fixture);
    const std::string picture = FixturePath(fixture);
    const std::string carrier = dir.File("traeger" + fixture.substr(fixture.rfind('.')));
    const TRunResult hide =
        RunQuarvel({"hide", "--stealth", "--password-file", dir.File("pw"), picture, payload, carrier});
    ASSERT_EQ(hide.Status, 0) << hide.Err;
    EXPECT_EQ(hide.Out, "");
    if (fixture.ends_with(".png")) {
      EXPECT_EQ(KeptPngChunks(carrier), KeptPngChunks(picture));
    }

    const TRunResult extract = RunQuarvel({"extract", "--password-file", dir.File("pw"), carrier, dir.File("zurueck")});
    ASSERT_EQ(extract.Status, 0) << extract.Err;
    EXPECT_EQ(extract.Out, dir.File("zurueck.txt") + "\n");
    EXPECT_EQ(ReadFileBytes(dir.File("zurueck.txt")), ReadFileBytes(payload));
    std::remove(dir.File("zurueck.txt").c_str());

    const std::vector<std::string> before = dir.List();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"info"}, std::vector<std::string>{"extract"}}) {
      std::vector<std::string> onPicture = args, onCarrier = args;
      onPicture.push_back(picture);
      onCarrier.push_back(carrier);
      if (args[0] == "extract") {
        onPicture.push_back(dir.File("raus"));
        onCarrier.push_back(dir.File("raus"));
      }
      const TRunResult fromPicture = RunQuarvel(onPicture), fromCarrier = RunQuarvel(onCarrier);
      EXPECT_EQ(fromCarrier.Status, fromPicture.Status);
      EXPECT_EQ(fromCarrier.Out, fromPicture.Out);
      EXPECT_EQ(fromCarrier.Err, fromPicture.Err);
    }
    EXPECT_EQ(dir.List(), before);
  }
}

// A full load, as `info` states it, in an RGBA picture: every carrying sample holds a bit.
TEST(CliKeyed, FullLoadAsInfoStatesIt) {
  const TTempDir dir;
  WriteFileBytes(dir.File("pw"), {'v', 'o', 'l', 'l'});
  const std::string picture = FixturePath("chunks-rgba.png");
  const TRunResult info = RunQuarvel({"info", picture});
  const std::string line = "Kapazität unauffällig: ";
  const std::size_t at = info.Out.find(line) + line.size();
  const std::size_t capacity = std::stoul(info.Out.substr(at, info.Out.find(' ', at) - at));
  ASSERT_GT(capacity, 200u);
  const std::string payload = WritePayload(dir, "voll.abcde", capacity, 34);
  const TRunResult hide =
      RunQuarvel({"hide", "--stealth", "--password-file", dir.File("pw"), picture, payload, dir.File("t.png")});
  ASSERT_EQ(hide.Status, 0) << hide.Err;
  const TRunResult extract =
      RunQuarvel({"extract", "--password-file", dir.File("pw"), dir.File("t.png"), dir.File("zurueck")});
  ASSERT_EQ(extract.Status, 0) << extract.Err;
  EXPECT_EQ(ReadFileBytes(dir.File("zurueck.abcde")), ReadFileBytes(payload));
  // One byte more does not fit.
  const std::string over = WritePayload(dir, "mehr.abcde", capacity + 1, 35);
  EXPECT_EQ(
      RunQuarvel({"hide", "--stealth", "--password-file", dir.File("pw"), picture, over, dir.File("u.png")}).Status, 1);
  EXPECT_FALSE(FileExists(dir.File("u.png")));
}

TEST(CliKeyed, RefusedHidesWriteNothing) {
  const TTempDir dir;
  const std::string picture = WritePicture(dir, "bild.bmp", 60, 60);
  WriteFileBytes(dir.File("pw"), {'p', 'w'});
  const std::string small = WritePayload(dir, "klein.txt", 10, 32);
  const std::string large = WritePayload(dir, "gross.bin", 2000, 33);
  struct TCase {
    const char* Name;
    std::vector<std::string> Args;
    std::string Message;
  };
  const TCase cases[] = {
      {"without a password",
       {"hide", "--stealth", picture, small, dir.File("t.bmp")},
       "Unauffällig verstecken geht nur mit einem Passwort."},
      {"too large, before the key derivation",
       {"hide", "--stealth", "--password-file", dir.File("pw"), picture, large, dir.File("t.bmp")},
       "Das Bild ist zu klein, um die Datei unauffällig zu verstecken! Sie braucht auch komprimiert 2000 Bytes, das "
       "Bild fasst unauffällig höchstens 1007 Bytes."},
      // A password file that cannot be opened is never reached.
      {"too large, before the password is read",
       {"hide", "--stealth", "--password-file", dir.File("fehlt"), picture, large, dir.File("t.bmp")},
       "Das Bild ist zu klein, um die Datei unauffällig zu verstecken! Sie braucht auch komprimiert 2000 Bytes, das "
       "Bild fasst unauffällig höchstens 1007 Bytes."},
  };
  const std::vector<std::string> before = dir.List();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TRunResult run = RunQuarvel(c.Args);
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Err, c.Message + "\n");
    EXPECT_EQ(dir.List(), before);
  }
}

// ---------------------------------------------------------------------------------------------
// PNG pictures: the carrier keeps its format and every chunk; carriers converted between BMP and
// PNG by other programs read back.

class CliPngRoundTrip : public ::testing::TestWithParam<const char*> {};

TEST_P(CliPngRoundTrip, CarrierKeepsEveryChunkAndChangesOnlyLowBits) {
  const TTempDir dir;
  const std::string picture = FixturePath(GetParam());
  const std::string payload = FixturePath("png-payload.txt");
  const TRunResult hide = RunQuarvel({"hide", picture, payload, dir.File("traeger.png")});
  ASSERT_EQ(hide.Status, 0) << hide.Err;
  EXPECT_EQ(KeptPngChunks(dir.File("traeger.png")), KeptPngChunks(picture));
  quarvel::TPngPicture before, after;
  before.LoadFromFile(picture);
  after.LoadFromFile(dir.File("traeger.png"));
  const quarvel::TBitmap& a = before.Pixels();
  const quarvel::TBitmap& b = after.Pixels();
  ASSERT_EQ(a.FileSize(), b.FileSize());
  const auto bpp = static_cast<std::size_t>(a.BytesPerPixel());
  std::size_t changed = 0;
  for (std::size_t i = 0; i < a.FileSize(); ++i) {
    const unsigned diff = a.FileData()[i] ^ b.FileData()[i];
    // Only bit 0 of red, green and blue; alpha never.
    EXPECT_EQ(diff & (i % bpp == 3 ? 0xFFu : 0xFEu), 0u) << "byte " << i;
    changed += diff != 0;
  }
  EXPECT_GT(changed, 0u);
  const TRunResult extract = RunQuarvel({"extract", dir.File("traeger.png"), dir.File("aus")});
  ASSERT_EQ(extract.Status, 0) << extract.Err;
  EXPECT_EQ(ReadFileBytes(dir.File("aus.txt")), ReadFileBytes(payload));
}

INSTANTIATE_TEST_SUITE_P(cli, CliPngRoundTrip,
                         ::testing::Values("chunks-rgb.png", "chunks-rgba.png", "im-interlaced.png"),
                         [](const auto& row) {
                           std::string name = row.param;
                           std::replace_if(
                               name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
                           return name;
                         });

TEST(CliPng, CarriersConvertedByOtherProgramsReadBack) {
  const TTempDir dir;
  for (const char* carrier :
       {"im-carrier.png", "pil-carrier.png", "im-carrier-from-png.bmp", "pil-carrier-from-png.bmp"}) {
    SCOPED_TRACE(carrier);
    const TRunResult extract = RunQuarvel({"extract", "-f", FixturePath(carrier), dir.File("aus")});
    ASSERT_EQ(extract.Status, 0) << extract.Err;
    EXPECT_EQ(ReadFileBytes(dir.File("aus.txt")), ReadFileBytes(FixturePath("png-payload.txt")));
  }
}

TEST(CliPng, FormatIsToldByTheSignatureNotTheName) {
  const TTempDir dir;
  WriteFileBytes(dir.File("png-named.bmp"), ReadFileBytes(FixturePath("im-carrier.png")));
  WriteFileBytes(dir.File("bmp-named.png"), ReadFileBytes(FixturePath("im-carrier-from-png.bmp")));
  for (const char* carrier : {"png-named.bmp", "bmp-named.png"}) {
    SCOPED_TRACE(carrier);
    const TRunResult extract = RunQuarvel({"extract", "-f", dir.File(carrier), dir.File("aus")});
    ASSERT_EQ(extract.Status, 0) << extract.Err;
    EXPECT_EQ(ReadFileBytes(dir.File("aus.txt")), ReadFileBytes(FixturePath("png-payload.txt")));
  }
}

// A JPEG photo's carrier is a PNG with the photo's profile, EXIF and XMP, in plain and protected
// mode, or a BMP when the output is named so; an output named as a JPEG is refused with the
// reason, and a greyscale photo with its own.
TEST(CliJpeg, PhotoGetsAPngCarrier) {
  const TTempDir dir;
  WriteFileBytes(dir.File("pw"), {'g', 'e', 'h', 'e', 'i', 'm', '!', '!'});
  const std::string photo = FixturePath("pil-exif-icc-xmp.jpg");
  const std::string payload = WritePayload(dir, "notiz.txt", 60, 3);
  for (const std::vector<std::string>& mode :
       {std::vector<std::string>{}, std::vector<std::string>{"--password-file", dir.File("pw")}}) {
    SCOPED_TRACE(mode.empty() ? "plain" : mode[0]);
    std::vector<std::string> hide{"hide"};
    hide.insert(hide.end(), mode.begin(), mode.end());
    hide.insert(hide.end(), {photo, payload, dir.File("t.png")});
    const TRunResult hidden = RunQuarvel(hide);
    ASSERT_EQ(hidden.Status, 0) << hidden.Err;
    std::vector<std::string> names;
    for (const auto& [name, data] : KeptPngChunks(dir.File("t.png")))
      names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"IHDR", "iCCP", "eXIf", "iTXt", "IEND"}));
    std::vector<std::string> extract{"extract", "-f"};
    if (!mode.empty())
      extract.insert(extract.end(), {"--password-file", dir.File("pw")});
    extract.insert(extract.end(), {dir.File("t.png"), dir.File("aus")});
    const TRunResult back = RunQuarvel(extract);
    ASSERT_EQ(back.Status, 0) << back.Err;
    EXPECT_EQ(ReadFileBytes(dir.File("aus.txt")), ReadFileBytes(payload));
  }
  const TRunResult bitmap = RunQuarvel({"hide", photo, payload, dir.File("t.bmp")});
  ASSERT_EQ(bitmap.Status, 0) << bitmap.Err;
  EXPECT_EQ(ReadFileBytes(dir.File("t.bmp"))[0], 'B');
  const TRunResult fromBitmap = RunQuarvel({"extract", "-f", dir.File("t.bmp"), dir.File("aus")});
  ASSERT_EQ(fromBitmap.Status, 0) << fromBitmap.Err;
  EXPECT_EQ(ReadFileBytes(dir.File("aus.txt")), ReadFileBytes(payload));
  const struct {
    std::string Picture, Output, Message;
  } refused[] = {
      {photo, "t.jpg",
       "JPEG speichert Farben nicht genau; die versteckte Datei ginge verloren. Bitte als .png speichern."},
      {photo, "t.JPEG",
       "JPEG speichert Farben nicht genau; die versteckte Datei ginge verloren. Bitte als .png speichern."},
      {FixturePath("im-bmp3-24.bmp"), "t.jpg",
       "JPEG speichert Farben nicht genau; die versteckte Datei ginge verloren. Bitte als .png speichern."},
      {FixturePath("im-grey.jpg"), "t.png",
       "Das JPEG-Bild ist ein Graustufenbild. Versteckt werden kann nur in JPEG-Bildern mit 8 Bit für Rot, Grün und "
       "Blau."},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.Output);
    std::remove(dir.File(r.Output).c_str());
    const TRunResult hidden = RunQuarvel({"hide", r.Picture, payload, dir.File(r.Output)});
    EXPECT_NE(hidden.Status, 0);
    EXPECT_EQ(hidden.Err, r.Message + "\n");
    EXPECT_FALSE(FileExists(dir.File(r.Output)));
  }
}

// Keyed, a JPEG photo stays a JPEG: `info` tells what its coefficients hold, the carrier must be
// named as a JPEG, keeps every segment the photo had before its scan, and gives the file back
// with the password; without it, it answers as the photo does.
TEST(CliJpeg, KeyedPhotoStaysAJpeg) {
  const TTempDir dir;
  WriteFileBytes(dir.File("pw"), {'g', 'e', 'h', 'e', 'i', 'm', '!', '!'});
  const std::string photo = FixturePath("pil-keyed-exif.jpg");
  const TRunResult info = RunQuarvel({"info", photo});
  EXPECT_NE(info.Out.find("Kapazität unauffällig: 1261 Bytes (ohne Komprimierung, Dateiendung mit 5 Zeichen)\n"),
            std::string::npos)
      << info.Out;
  const std::string payload = WritePayload(dir, "notiz.txt", 1000, 5);
  const TRunResult png =
      RunQuarvel({"hide", "--stealth", "--password-file", dir.File("pw"), photo, payload, dir.File("t.png")});
  EXPECT_NE(png.Status, 0);
  EXPECT_EQ(png.Err, "Die Ausgabe \"" + dir.File("t.png") +
                         "\" nennt ein anderes Bildformat als das Bild; das Trägerbild behält sein Format (.jpg).\n");
  EXPECT_FALSE(FileExists(dir.File("t.png")));

  const TRunResult hidden =
      RunQuarvel({"hide", "--stealth", "--password-file", dir.File("pw"), photo, payload, dir.File("t.jpeg")});
  ASSERT_EQ(hidden.Status, 0) << hidden.Err;
  EXPECT_EQ(hidden.Err, "");
  const auto carrier = ReadFileBytes(dir.File("t.jpeg"));
  EXPECT_EQ(JpegSegments(carrier), JpegSegments(ReadFileBytes(photo)));
  const TRunResult plain = RunQuarvel({"extract", dir.File("t.jpeg"), dir.File("aus")});
  EXPECT_NE(plain.Status, 0);
  EXPECT_EQ(plain.Err, RunQuarvel({"extract", photo, dir.File("aus")}).Err);
  const TRunResult back =
      RunQuarvel({"extract", "--password-file", dir.File("pw"), dir.File("t.jpeg"), dir.File("aus")});
  ASSERT_EQ(back.Status, 0) << back.Err;
  EXPECT_EQ(ReadFileBytes(dir.File("aus.txt")), ReadFileBytes(payload));
}

// A photo at quality 100 with a pure black area (DC values of -1024) carries in the keyed mode.
TEST(CliJpeg, BlackAreaAtFullQualityCarriesKeyed) {
  const TTempDir dir;
  WriteFileBytes(dir.File("pw"), {'s', 'c', 'h', 'w', 'a', 'r', 'z'});
  WriteFileBytes(dir.File("nacht.jpg"), GrainyPhoto(160, 120, 100, 9, 64));
  const std::string payload = WritePayload(dir, "notiz.txt", 300, 6);
  const TRunResult hidden = RunQuarvel(
      {"hide", "--stealth", "--password-file", dir.File("pw"), dir.File("nacht.jpg"), payload, dir.File("t.jpg")});
  ASSERT_EQ(hidden.Status, 0) << hidden.Err;
  const TRunResult back =
      RunQuarvel({"extract", "--password-file", dir.File("pw"), dir.File("t.jpg"), dir.File("aus")});
  ASSERT_EQ(back.Status, 0) << back.Err;
  EXPECT_EQ(ReadFileBytes(dir.File("aus.txt")), ReadFileBytes(payload));
}

// A photo whose coefficients cannot be read (one beyond the range an encoder writes) is a picture
// all the same: `info` gives one answer, the reason in place of the keyed capacity; the plain hide
// works; only the keyed hide is refused, with the reason, and writes nothing.
TEST(CliJpeg, CoefficientsThatCannotBeReadRefuseOnlyTheKeyedHide) {
  const TTempDir dir;
  WriteFileBytes(dir.File("pw"), {'p', 'w'});
  WriteFileBytes(dir.File("foto.jpg"), ArithmeticPhotoWithCoefficient(1500));
  const std::string payload = WritePayload(dir, "notiz.txt", 20, 7);
  const std::string refusal = "Dieses JPEG-Bild kann keine unauffällig versteckte Datei tragen. Einige seiner "
                              "Koeffizienten liegen außerhalb dessen, was ein JPEG-Bild enthalten darf.";
  const TRunResult info = RunQuarvel({"info", dir.File("foto.jpg")});
  EXPECT_EQ(info.Status, 1);
  EXPECT_TRUE(info.Out.starts_with("Kapazität: " + std::to_string((48 * 32 - 42) / 3) + " Bytes\n")) << info.Out;
  EXPECT_TRUE(info.Out.ends_with("\nKapazität unauffällig: keine. " + refusal + "\n")) << info.Out;
  EXPECT_EQ(info.Err, "In diesem Bild scheint keine Datei gespeichert zu sein!\n");

  const TRunResult keyed = RunQuarvel(
      {"hide", "--stealth", "--password-file", dir.File("pw"), dir.File("foto.jpg"), payload, dir.File("t.jpg")});
  EXPECT_EQ(keyed.Status, 1);
  EXPECT_EQ(keyed.Err, refusal + "\n");
  EXPECT_FALSE(FileExists(dir.File("t.jpg")));
  const TRunResult plain = RunQuarvel({"hide", dir.File("foto.jpg"), payload, dir.File("t.png")});
  EXPECT_EQ(plain.Status, 0) << plain.Err;
}

// Chunks that would be false beside changed pixels are left out, and the user is told which.
TEST(CliPng, ChunksLeftOutAreNamed) {
  const TTempDir dir;
  WriteFileBytes(
      dir.File("bild.png"),
      WithPngChunksAfterHeader(ReadFileBytes(FixturePath("chunks-rgb.png")),
                               {{"iDOT", std::string(28, '\0')}, {"caBX", "manifest"}, {"tEXt", "Titel\0Urlaub"}}));
  const TRunResult hide = RunQuarvel({"hide", dir.File("bild.png"), FixturePath("png-payload.txt"), dir.File("t.png")});
  EXPECT_EQ(hide.Status, 0) << hide.Err;
  EXPECT_EQ(hide.Err, "Nicht übernommen: iDOT, caBX\n");
  const auto carrier = ReadFileBytes(dir.File("t.png"));
  const std::string text(carrier.begin(), carrier.end());
  EXPECT_EQ(text.find("iDOT"), std::string::npos);
  EXPECT_EQ(text.find("caBX"), std::string::npos);
  EXPECT_NE(text.find("Titel"), std::string::npos);
  const TRunResult extract = RunQuarvel({"extract", dir.File("t.png"), dir.File("aus")});
  EXPECT_EQ(extract.Status, 0) << extract.Err;
  EXPECT_EQ(ReadFileBytes(dir.File("aus.txt")), ReadFileBytes(FixturePath("png-payload.txt")));
}

TEST(CliPng, RefusalsWriteNothing) {
  const TTempDir dir, inputs;
  const std::string payload = FixturePath("png-payload.txt");
  // Whole up to the middle of its pixel data: found out only while the walk decodes it.
  auto cut = ReadFileBytes(FixturePath("chunks-rgb.png"));
  cut.resize(cut.size() * 2 / 3);
  const std::string truncated = inputs.File("cut.png");
  WriteFileBytes(truncated, cut);
  struct TCase {
    std::vector<std::string> Args;
    std::string Message;
  };
  const TCase cases[] = {
      {{"hide", FixturePath("chunks-palette.png"), payload, dir.File("t.png")},
       "Das PNG-Bild hat eine Farbpalette. Versteckt werden kann nur in Bildern mit 8 Bit für Rot, Grün und Blau "
       "(RGB oder RGBA)."},
      {{"hide", FixturePath("chunks-rgb.png"), payload, dir.File("t.bmp")},
       "Die Ausgabe \"" + dir.File("t.bmp") +
           "\" nennt ein anderes Bildformat als das Bild; das Trägerbild behält sein Format (.png)."},
      {{"hide", FixturePath(kPlain), payload, dir.File("t.png")},
       "Die Ausgabe \"" + dir.File("t.png") +
           "\" nennt ein anderes Bildformat als das Bild; das Trägerbild behält sein Format (.bmp)."},
      {{"info", FixturePath("chunks-palette.png")},
       "Das PNG-Bild hat eine Farbpalette. Versteckt werden kann nur in Bildern mit 8 Bit für Rot, Grün und Blau "
       "(RGB oder RGBA)."},
      {{"info", FixturePath("chunks-rgb.png")}, "In diesem Bild scheint keine Datei gespeichert zu sein!"},
      {{"extract", FixturePath("chunks-rgb.png"), dir.File("aus")},
       "In diesem Bild scheint keine Datei gespeichert zu sein!"},
      {{"hide", truncated, payload, dir.File("t.png")}, "PNG-Bild ist ungültig"},
      {{"hide", truncated, payload, "-"}, "PNG-Bild ist ungültig"},
      {{"extract", truncated, dir.File("aus")}, "PNG-Bild ist ungültig"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Message);
    const TRunResult run = RunQuarvel(c.Args);
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Err, c.Message + "\n");
    EXPECT_TRUE(dir.List().empty());
  }
}

} // namespace
