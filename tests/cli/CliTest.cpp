// quarvel-cli as a user meets it: the real program, started in its own process, on pictures that
// other programs wrote (tests/fixtures). What counts here is what the user sees and keeps: the
// exit status, the German message, the carrier's bytes next to its source picture, the file that
// comes back, and that nothing is left behind when a run is refused.
#include "BmpBuilder.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <ostream>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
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

// Runs quarvel-cli with `args`, standard input /dev/null, and collects both output streams.
// `unprivileged`: as root, the child gives up root before it starts the program, so that folder
// permissions apply to it as they do to any user.
TRunResult RunQuarvel(const std::vector<std::string>& args, bool unprivileged = false) {
  std::vector<std::string> words{QUARVEL_CLI};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);

  int outPipe[2];
  int errPipe[2];
  if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0)
    throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull < 0 || ::dup2(devNull, STDIN_FILENO) < 0 || ::dup2(outPipe[1], STDOUT_FILENO) < 0 ||
        ::dup2(errPipe[1], STDERR_FILENO) < 0)
      ::_exit(126);
    for (const int fd : {devNull, outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
      ::close(fd);
    if (unprivileged && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
      ::_exit(125);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);

  // Both streams are drained together, so that a program that fills one pipe never blocks.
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
    return PixelOffset + static_cast<std::size_t>(fileRow) * Stride +
           static_cast<std::size_t>(column) * BytesPerPixel;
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
        firstWrong = "byte " + std::to_string(i) + ": " + std::to_string(picture[i]) + " became " +
                     std::to_string(carrier[i]);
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
      const std::size_t at =
          layout.Offset(p / layout.Height, p % layout.Height) + 2 - static_cast<std::size_t>(i % 3);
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

std::string WritePayload(const TTempDir& dir, const std::string& name, std::size_t size, std::uint32_t seed) {
  const std::string path = dir.File(name);
  WriteFileBytes(path, RandomBytes(size, seed));
  return path;
}

// ---------------------------------------------------------------------------------------------
// Hide, read back and inspect, on every picture kind the fixtures hold.

const char* const kCarrierFixtures[] = {"im-bmp3-24.bmp", "im-bmp-24.bmp",          "im-bmp-32.bmp",
                                        "im-bmp-24-icc.bmp", "im-bmp2-24.bmp",     "pil-rgb-24.bmp",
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

TEST_P(CliRoundTrip, CarrierChangesOnlyLowBitsAndFileComesBack) {
  const auto [fixture, kind] = GetParam();
  TTempDir dir;
  const std::vector<std::uint8_t> picture = ReadFileBytes(FixturePath(fixture));
  const TPixelLayout layout = ReadLayout(picture);
  const TPayloadPlan plan = PlanPayload(kind, layout);
  ASSERT_GE(plan.Size, 100) << "fixture too small for the test";
  const std::string payloadPath = WritePayload(dir, plan.Name, static_cast<std::size_t>(plan.Size),
                                               static_cast<std::uint32_t>(plan.Size));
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
  EXPECT_EQ(info.Out, "Dateityp: " + plan.Extension + "\nDateigröße: " + std::to_string(plan.Size) +
                          "\nKapazität: " + std::to_string(layout.Capacity()) + " Bytes\n");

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
  const std::string capacityLine = "Kapazität: " + std::to_string(capacity) + " Bytes\n";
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
    ::testing::Values(
        THandHeaderCase{"SmallFile", "jpg", [](std::int64_t) { return std::string("37"); }, true},
        THandHeaderCase{"WholeCapacity", "abcde", [](std::int64_t cap) { return std::to_string(cap); }, true},
        THandHeaderCase{"OneByteMoreThanCapacity", "txt", [](std::int64_t cap) { return std::to_string(cap + 1); },
                        false},
        THandHeaderCase{"PadOnly", "", [](std::int64_t) { return std::string(); }, false}),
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

INSTANTIATE_TEST_SUITE_P(cli, CliUsage,
                         ::testing::Values(TUsageCase{"Help", {"--help"}}, TUsageCase{"NoArguments", {}},
                                           TUsageCase{"UnknownCommand", {"verstecke", "a.bmp", "b.txt"}},
                                           TUsageCase{"HideTooFew", {"hide", "a.bmp", "b.txt"}},
                                           TUsageCase{"ExtractTooMany", {"extract", "a.bmp", "b", "c"}},
                                           TUsageCase{"InfoWithoutPicture", {"info"}}),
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
    {"PictureNotNamedBmp",
     [](const TTempDir& dir) {
       WriteFileBytes(dir.File("bild.png"), ReadFileBytes(FixturePath(kPlain)));
       const std::string file = WritePayload(dir, "data.txt", 100, 8);
       return TRefusal{{"hide", dir.File("bild.png"), file, dir.File("out.bmp")},
                       "Die Datei muss ein Bitmap-Bild (*.bmp) sein!",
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
       return TRefusal{{"info", FixturePath(kPlain)}, kNoFile, "Kapazität: " + CapacityOf(kPlain) + " Bytes\n"};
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

} // namespace
