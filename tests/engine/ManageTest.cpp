/*
 * Runs the engine through hiding, header reading and extraction and compares pixels, texts, error
 * messages, notification counts and folder contents. Many tests chain two probes: one hides a
 * payload file, the other reads the picture that came out. The chosen sizes rest on one layout: a
 * carrier byte takes three pixels, running down the columns, and 14 header bytes take the first 42
 * pixels, which leaves room for (pixels - 42) / 3 data bytes. The last tests turn from bitmaps in
 * memory to walks over picture files, with blocks and two threads.
 */
#include "BmpBuilder.h"
#include "CarrierBlocks.h"
#include "Errors.h"
#include "Picture.h"
#include "Recorder.h"
#include "TestFiles.h"
#include "UKManage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarvel::test {
namespace {

// Reads the carrier independently of the engine, straight from the layout. Bit slot s of byte k
// lies in pixel 3 * k + s / 3, channel s % 3, and the pixel number splits into column and row by
// the height. At height 2, slot 4 of byte 1 is pixel 4, so column 2, row 0, green. The picture
// must hold at least 3 * count pixels, since nothing is checked here.
std::string ReadCarrierBytes(const TBitmap& picture, std::size_t count) {
  const int h = picture.Height();
  std::string bytes;
  for (std::size_t k = 0; k < count; ++k) {
    unsigned byte = 0;
    for (int bit = 7; bit >= 0; --bit) {
      const auto slot = static_cast<std::size_t>(7 - bit);
      const std::size_t p = 3 * k + slot / 3;
      const std::uint32_t c = picture.GetPixel(static_cast<int>(p / static_cast<std::size_t>(h)),
                                               static_cast<int>(p % static_cast<std::size_t>(h)));
      // Slot 0 is the highest bit of the byte; shifting by 0, 8 or 16 brings the lowest bit of
      // red, green or blue down to bit 0.
      byte |= ((c >> (8 * (slot % 3))) & 1u) << bit;
    }
    bytes += static_cast<char>(byte);
  }
  return bytes;
}

using TProbe = TRecorder;

TEST(HideFileTest, WritesTheLayoutBitByBitAcrossColumns) {
  // Two rows: carrier byte 1 lies in (0,0), (0,1), (1,0); byte 2 in (1,1), (2,0), (2,1).
  const TTempDir dir;
  const std::string file = dir.File("report.txt");
  WriteFileBytes(file, RandomBytes(1234, 3));
  // Black and white together show both directions: on black the 1 digits have to set a low bit, on
  // white the 0 digits have to clear one.
  for (const std::uint32_t fill : {0x000000u, 0xFFFFFFu}) {
    // The carrier has 14 + 1234 = 1248 bytes and takes 3744 pixels, which are columns 0 to 1871 at
    // height 2. Eight columns are left over for the check that nothing is written past the end.
    TBitmap picture(1880, 2, TPixelFormat::pf24bit);
    for (int x = 0; x < picture.Width(); ++x)
      for (int y = 0; y < 2; ++y)
        picture.SetPixel(x, y, fill);
    TProbe probe;
    probe.Engine.HideFile(file, picture);
    ASSERT_TRUE(probe.Result);
    const TBitmap& out = *probe.Result;
    // 't' = 01110100, 'x' = 01111000; colour values hold red in the lowest byte. Only the low
    // bits change, and the blue of every third pixel not at all.
    auto low = [fill](std::uint32_t bits) { return (fill & 0xFEFEFEu) | bits; };
    // The mask keeps the lowest blue bit, since the third pixel of a byte carries two digits, in
    // red and green.
    auto lowNoBlue = [fill](std::uint32_t bits) { return (fill & 0xFFFEFEu) | bits; };
    // The digits of 't' split into 011, 101 and 00. With red lowest, 011 gives 0x010100 and 101
    // gives 0x010001.
    EXPECT_EQ(out.GetPixel(0, 0), low(0x010100u));
    EXPECT_EQ(out.GetPixel(0, 1), low(0x010001u));
    EXPECT_EQ(out.GetPixel(1, 0), lowNoBlue(0x000000u));
    EXPECT_EQ(out.GetPixel(1, 1), low(0x010100u));
    EXPECT_EQ(out.GetPixel(2, 0), low(0x000101u));
    EXPECT_EQ(out.GetPixel(2, 1), lowNoBlue(0x000000u));
    EXPECT_EQ(ReadCarrierBytes(out, 14), "txt//1234/////");
    // Past the carrier every pixel is as it was, and so is the given picture.
    EXPECT_EQ(out.GetPixel(1872, 0), fill);
    EXPECT_EQ(out.GetPixel(1879, 1), fill);
    EXPECT_EQ(picture.GetPixel(0, 0), fill);
  }
}

// The count is 14 + (size - 1) / 10, because a tenth byte that is also the last one is not
// reported: 10 bytes give 14 steps, 11 give 15, 20 still 15. The 3319 bytes of the last case are
// the most that 100 x 100 pixels can take, (10000 - 42) / 3.
TEST(HideFileTest, ProgressFollowsHeaderBytesAndEveryTenthDataByte) {
  const TTempDir dir;
  const TBitmap picture(100, 100, TPixelFormat::pf24bit);
  const std::vector<std::pair<std::size_t, int>> cases{{1, 14},  {9, 14},  {10, 14},    {11, 15},
                                                       {20, 15}, {25, 16}, {1000, 113}, {3319, 345}};
  for (const auto& [size, steps] : cases) {
    WriteFileBytes(dir.File("f.bin"), RandomBytes(size, 1));
    TProbe probe;
    probe.Engine.HideFile(dir.File("f.bin"), picture);
    EXPECT_EQ(probe.Progress(), steps) << size;
    // The announced number of steps has to match what a run really reports, or a progress display
    // built on it would stop short or overrun.
    EXPECT_EQ(HideProgressSteps(static_cast<std::int64_t>(size)), steps) << size;
    EXPECT_EQ(probe.Finished(), 1);

    TProbe quiet;
    // Turning progress off must not silence the finish notification.
    quiet.Engine.SetShowProgress(false);
    quiet.Engine.HideFile(dir.File("f.bin"), picture);
    EXPECT_EQ(quiet.Progress(), 0);
    EXPECT_EQ(quiet.Finished(), 1);
  }
}

// The extension is what follows the last dot of the file name itself: "gz" for archive.tar.gz,
// nothing for a trailing dot, and a dot in the folder name does not count.
TEST(HideFileTest, HeaderFieldsFromTheFileName) {
  const TTempDir dir;
  mkdir(dir.File("dir.v2").c_str(), 0755);
  const TBitmap picture(30, 30, TPixelFormat::pf32bit);
  const std::vector<std::pair<std::string, std::string>> cases{{"data.class", "class//"},  {"README", "/////"},
                                                               {"dir.v2/README", "/////"}, {"archive.tar.gz", "gz///"},
                                                               {"trailing.", "/////"},     {"a.b", "b////"}};
  for (const auto& [name, field] : cases) {
    WriteFileBytes(dir.File(name), RandomBytes(123, 2));
    TProbe probe;
    probe.Engine.HideFile(dir.File(name), picture);
    ASSERT_TRUE(probe.Result) << name;
    // The expected field is cut to the five bytes the header has for it; the size 123 is then
    // filled up to nine.
    EXPECT_EQ(ReadCarrierBytes(*probe.Result, 14), field.substr(0, 5) + "123//////") << name;
  }
}

// Each refusal has to come before the first notification, so the probe must have counted neither
// progress nor a finish.
TEST(HideFileTest, RefusesBeforeWritingAnything) {
  const TTempDir dir;
  WriteFileBytes(dir.File("empty.txt"), {});
  WriteFileBytes(dir.File("data.abcdef"), RandomBytes(10, 1));
  WriteFileBytes(dir.File("big.bin"), RandomBytes(100, 1));
  // A sparse file: the size counts, not the disk it takes.
  WriteFileBytes(dir.File("huge.bin"), {});
  // One byte above the limit. Eight times 268435455 is 2147483640 and still fits a signed 32-bit
  // bit count; eight times this size is 2147483648 and does not.
  ASSERT_EQ(truncate(dir.File("huge.bin").c_str(), 268435456), 0);
  const TBitmap picture(10, 10, TPixelFormat::pf24bit); // holds (100 - 42) / 3 = 19 bytes
  struct TCase {
    std::string File;
    TBitmap Picture;
    std::string Message;
  };
  // The messages also fix which check speaks first: huge.bin would not fit the 19 bytes of the
  // picture either, yet the general size limit is named. A picture of 6 x 7 has exactly the 42
  // header pixels and so room for 0 bytes, the same as an empty one.
  const std::vector<TCase> cases{
      {"empty.txt", picture, "Die Datei ist leer und kann nicht versteckt werden!"},
      {"data.abcdef", picture, "Die Dateiendung ist zu lang! Sie darf höchstens 5 Zeichen haben."},
      {"huge.bin", picture, "Die Datei ist zu groß! Es können höchstens 268435455 Bytes versteckt werden."},
      {"big.bin", picture, "Das Bild ist zu klein für die Datei! Es fasst höchstens 19 Bytes."},
      {"big.bin", TBitmap(6, 7, TPixelFormat::pf24bit),
       "Das Bild ist zu klein für die Datei! Es fasst höchstens 0 Bytes."},
      {"big.bin", TBitmap(), "Das Bild ist zu klein für die Datei! Es fasst höchstens 0 Bytes."},
      {"missing.txt", picture,
       "Datei " + dir.File("missing.txt") + " kann nicht geöffnet werden. Datei oder Verzeichnis nicht gefunden"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Message);
    TProbe probe;
    EXPECT_EQ(ErrorOf([&] { probe.Engine.HideFile(dir.File(c.File), c.Picture); }), c.Message);
    EXPECT_EQ(probe.Progress(), 0);
    EXPECT_EQ(probe.Finished(), 0);
  }
  // The largest file that fits is taken.
  WriteFileBytes(dir.File("fits.bin"), RandomBytes(19, 1));
  TProbe probe;
  probe.Engine.HideFile(dir.File("fits.bin"), picture);
  EXPECT_EQ(probe.Finished(), 1);
}

// A picture passed with std::move may be written in place, but a bitmap that shares its bytes must
// not see the change. The carrier has to equal, byte for byte, the one made from a picture passed
// by const reference.
TEST(HideFileTest, HandedOverPictureGivesTheSameCarrierAndSparesItsCopies) {
  const TTempDir dir;
  WriteFileBytes(dir.File("f.bin"), RandomBytes(500, 4));
  const TBitmap original = RandomBitmap(40, 45, TPixelFormat::pf24bit, 6);
  TProbe copied;
  copied.Engine.HideFile(dir.File("f.bin"), original);
  ASSERT_TRUE(copied.Result);

  // A copy that still shares the picture's bytes keeps its pixels.
  TBitmap given = original;
  TProbe handedOver;
  handedOver.Engine.HideFile(dir.File("f.bin"), std::move(given));
  ASSERT_TRUE(handedOver.Result);
  EXPECT_EQ(
      std::vector<std::uint8_t>(handedOver.Result->FileData(),
                                handedOver.Result->FileData() + handedOver.Result->FileSize()),
      std::vector<std::uint8_t>(copied.Result->FileData(), copied.Result->FileData() + copied.Result->FileSize()));
  // Looking at the moved-from bitmap is intended here: after a successful hide the caller's object
  // is empty.
  EXPECT_TRUE(given.Empty());
  // The same seed builds the same picture again, which serves as the untouched reference.
  EXPECT_EQ(original.GetPixel(0, 0), RandomBitmap(40, 45, TPixelFormat::pf24bit, 6).GetPixel(0, 0));
  EXPECT_FALSE(handedOver.Result->SharesDataWith(original));

  // A refused hide leaves the picture with its caller.
  WriteFileBytes(dir.File("big.bin"), RandomBytes(1000, 4));
  TBitmap kept = original;
  TProbe refused;
  // 40 x 45 pixels hold (1800 - 42) / 3 = 586 bytes, so 1000 are refused. std::move is only a
  // cast, so the caller keeps the picture as long as the engine has not taken it.
  EXPECT_EQ(ErrorOf([&] { refused.Engine.HideFile(dir.File("big.bin"), std::move(kept)); }),
            "Das Bild ist zu klein für die Datei! Es fasst höchstens 586 Bytes.");
  EXPECT_TRUE(kept.SharesDataWith(original));
  EXPECT_EQ(refused.Finished(), 0);
}

// Progress equals the width whatever the payload, because reading goes on to the last column after
// the data has ended. In the 5 x 100 case the carrier needs (14 + 5) * 3 = 57 pixels, all in
// column 0, and five steps are still reported.
TEST(ExtractFileTest, ProgressOncePerColumn) {
  const TTempDir dir;
  struct TCase {
    int Width, Height;
    std::size_t Payload;
  };
  // 7 x 10 ends inside a carrier byte; 5 x 100 keeps all data in the first column; one row.
  for (const TCase c : {TCase{7, 10, 5}, TCase{5, 100, 5}, TCase{100, 1, 10}, TCase{1, 90, 15}}) {
    SCOPED_TRACE(testing::Message() << c.Width << "x" << c.Height << ", " << c.Payload << " bytes");
    const TBitmap picture = RandomBitmap(c.Width, c.Height, TPixelFormat::pf24bit, 5);
    WriteFileBytes(dir.File("p.bin"), RandomBytes(c.Payload, 9));
    TProbe hide;
    hide.Engine.HideFile(dir.File("p.bin"), picture);
    ASSERT_TRUE(hide.Result);
    TProbe probe;
    probe.Engine.ExtractFile(dir.File("out"), *hide.Result);
    EXPECT_EQ(probe.Progress(), c.Width);
    EXPECT_EQ(probe.Finished(), 1);
    EXPECT_EQ(ReadFileBytes(dir.File("out.bin")), RandomBytes(c.Payload, 9));
  }
}

// A column end is reported when it falls on the first or second pixel of a carrier byte, and the
// walk ends with byte 15, at pixel 45. At height 10 the columns end at pixels 10, 20, 30 and 40;
// 30 closes a byte and stays silent, which leaves 3. Heights 9 and 45 are multiples of three and
// give 0. At height 1 each of the 45 pixels ends a column, and 30 of them count.
TEST(ReadHeaderTest, ProgressOnlyForColumnsEndingOnAFirstOrSecondPixel) {
  struct TCase {
    int Width, Height, Expected;
  };
  for (const TCase c : {TCase{6, 10, 3}, TCase{3, 45, 0}, TCase{40, 9, 0}, TCase{60, 1, 30}, TCase{2, 7, 2}}) {
    SCOPED_TRACE(testing::Message() << c.Width << "x" << c.Height);
    TProbe probe;
    probe.Engine.ReadHeader(RandomBitmap(c.Width, c.Height, TPixelFormat::pf24bit, 1));
    EXPECT_EQ(probe.Progress(), c.Expected);
    EXPECT_EQ(probe.Finished(), 1);
  }
}

// Padding is dropped wherever it stands, not just at the end of a field. A picture too small for
// the whole header is no error here: the texts keep what the complete bytes gave, and the run
// still finishes.
TEST(ReadHeaderTest, TextsWithoutPadCharactersWhereverTheyStand) {
  struct TCase {
    std::string Carrier;
    int Pixels; // picture of 1 x Pixels
    std::string Extension, SizeText;
  };
  const std::vector<TCase> cases{{"txt//1234/////", 60, "txt", "1234"},
                                 {"t/x/t/12/3/4//", 60, "txt", "1234"},
                                 {"class123456789", 60, "class", "123456789"},
                                 {"//////////////", 60, "", ""},
                                 {"txt//1234/////", 41, "txt", "1234"}, // bytes 1..13 complete
                                 {"txt//1234/////", 20, "txt", "1"},
                                 {"txt//1234/////", 17, "txt", ""}, // fewer than 18 pixels: no size character
                                 {"txt//1234/////", 2, "", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Carrier << " in " << c.Pixels << " pixels");
    TBitmap picture = RandomBitmap(1, c.Pixels, TPixelFormat::pf24bit, 4);
    // Writes as many whole carrier bytes as the picture holds: 20 pixels take 6, "txt//1", so a
    // single size digit remains.
    WriteCarrierBytes(picture, c.Carrier.substr(0, static_cast<std::size_t>(c.Pixels) / 3));
    TProbe probe;
    probe.Engine.ReadHeader(picture);
    EXPECT_EQ(probe.Extension, c.Extension);
    EXPECT_EQ(probe.SizeText, c.SizeText);
    EXPECT_EQ(probe.Finished(), 1);
  }
}

// Sixty pixels leave room for (60 - 42) / 3 = 6 bytes, so 7 is the smallest size refused as too
// large. "$1F" gets the same message and not the conversion error, so it does count as a number.
// With 41 pixels the fourteenth header byte is incomplete, and the size is refused although "12"
// can be read.
TEST(ExtractFileTest, RefusesHeadersThePictureCannotHoldWithoutTouchingTheTarget) {
  const TTempDir dir;
  struct TCase {
    std::string Carrier;
    int Pixels;
    std::string Message;
  };
  const std::vector<TCase> cases{
      {"txt//abc//////", 60, "'abc' ist kein gültiger Integerwert"},
      {"txt//-5///////", 60, "Fehler bei Bereichsprüfung"},
      {"txt//7////////", 60, "Die im Bild angegebene Dateigröße ist größer, als das Bild fassen kann!"},
      {"txt//$1F//////", 60, "Die im Bild angegebene Dateigröße ist größer, als das Bild fassen kann!"},
      {"//////////////", 60, "'' ist kein gültiger Integerwert"},
      {"txt//$FFFFFFFF", 60, "'$FFFFFFFF' ist kein gültiger Integerwert"},
      {"txt//12///////", 41, "'12' ist kein gültiger Integerwert"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Carrier << " in " << c.Pixels << " pixels");
    TBitmap picture = RandomBitmap(1, c.Pixels, TPixelFormat::pf24bit, 4);
    WriteCarrierBytes(picture, c.Carrier.substr(0, std::min<std::size_t>(14, static_cast<std::size_t>(c.Pixels) / 3)));
    // The target "old" with the hidden extension "txt" names exactly this file, so a run that
    // touched its target too early would be seen in these three bytes.
    WriteFileBytes(dir.File("old.txt"), {1, 2, 3});
    TProbe probe;
    EXPECT_EQ(ErrorOf([&] { probe.Engine.ExtractFile(dir.File("old"), picture); }), c.Message);
    EXPECT_EQ(probe.Finished(), 0);
    EXPECT_EQ(ReadFileBytes(dir.File("old.txt")), (std::vector<std::uint8_t>{1, 2, 3}));
    // The listing also catches a temporary file left beside the target.
    EXPECT_EQ(dir.List(), std::vector<std::string>{"old.txt"});
  }
}

TEST(ExtractFileTest, AnnouncedSizeZeroWritesAnEmptyFile) {
  const TTempDir dir;
  // 45 pixels hold the header and one more carrier byte, which must not end up in the file.
  TBitmap picture = RandomBitmap(3, 15, TPixelFormat::pf24bit, 4);
  WriteCarrierBytes(picture, "txt//0////////");
  TProbe probe;
  probe.Engine.ExtractFile(dir.File("x"), picture);
  EXPECT_EQ(probe.Finished(), 1);
  EXPECT_TRUE(ReadFileBytes(dir.File("x.txt")).empty());
}

TEST(ExtractFileTest, TargetNameGetsTheHiddenExtensionUnlessItHasIt) {
  // The comparison of extensions ignores case, umlauts included. An empty extension still asks for
  // a dot, but not for a second one. The last entry gives the length 3 explicitly because a plain
  // literal would end at the NUL, and that character is expected as '_'.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases{
      {"/t/out", "txt", "/t/out.txt"},
      {"/t/out.TXT", "txt", "/t/out.TXT"},
      {"/t/out.Txt", "tXt", "/t/out.Txt"},
      {"/t/out.dat", "txt", "/t/out.dat.txt"},
      {"/t/out", "", "/t/out."},
      {"/t/out.", "", "/t/out."},
      {"/t/dir.d/out", "txt", "/t/dir.d/out.txt"},
      {"/t/out.ÄÖ", "äö", "/t/out.ÄÖ"},
      {"/t/out", "\xE4\x80", "/t/out.ä€"}, // not UTF-8: read as Windows-1252
      {"/t/out", std::string("a\0b", 3), "/t/out.a_b"}};
  for (const auto& [target, extension, expected] : cases)
    EXPECT_EQ(ExtractTargetName(target, extension), expected) << target << " + " << extension;
}

TEST(ExtractFileTest, ReplacesAnExistingTargetWhole) {
  const TTempDir dir;
  const auto payload = RandomBytes(50, 8);
  WriteFileBytes(dir.File("p.dat"), payload);
  TProbe hide;
  hide.Engine.HideFile(dir.File("p.dat"), RandomBitmap(20, 20, TPixelFormat::pf24bit, 1));
  // The old file is a hundred times longer than the payload, so a target that was overwritten
  // without being shortened would show a leftover tail.
  WriteFileBytes(dir.File("out.dat"), RandomBytes(5000, 1));
  chmod(dir.File("out.dat").c_str(), 0640);
  TProbe probe;
  probe.Engine.ExtractFile(dir.File("out.dat"), *hide.Result);
  EXPECT_EQ(ReadFileBytes(dir.File("out.dat")), payload);
  struct stat st {};
  stat(dir.File("out.dat").c_str(), &st);
  // Replacing the content must leave the permissions of the existing file alone.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"out.dat", "p.dat"}));
}

TEST(ExtractFileTest, FolderWithoutWritePermissionKeepsTheOldFile) {
  const TTempDir dir;
  WriteFileBytes(dir.File("p.dat"), RandomBytes(50, 8));
  TProbe hide;
  hide.Engine.HideFile(dir.File("p.dat"), RandomBitmap(20, 20, TPixelFormat::pf24bit, 1));
  const TBitmap carrier = *hide.Result;
  mkdir(dir.File("locked").c_str(), 0755);
  const auto old = RandomBytes(300, 2);
  WriteFileBytes(dir.File("locked/out.dat"), old);
  chmod(dir.File("locked/out.dat").c_str(), 0666);
  // The file itself stays writable for everyone; the missing write permission of the folder is
  // what must make the extraction fail, before the old content is lost.
  chmod(dir.File("locked").c_str(), 0555);
  const std::string expected =
      "Datei \"" + dir.File("locked/out.dat") + "\" kann nicht erstellt werden. Keine Berechtigung";
  // Permission bits do not hold back root, hence the detour through RunAsUnprivileged. The
  // comparison runs inside the callback and comes back as status 0 or 1.
  const int status = RunAsUnprivileged([&] {
    KManage engine;
    return ErrorOf([&] { engine.ExtractFile(dir.File("locked/out.dat"), carrier); }) == expected ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFileBytes(dir.File("locked/out.dat")), old);
  // Without write permission on the folder, an ordinary owner could not delete the file in it.
  chmod(dir.File("locked").c_str(), 0755);
}

TEST(ExtractFileTest, TargetErrorsComeAfterTheWholeWalk) {
  // The file is written while the picture is read; an error of the target is still raised only
  // when every column has been reported, as when the file is written afterwards. Half a
  // megabyte makes the writing start long before the walk ends.
  const TTempDir dir;
  WriteFileBytes(dir.File("p.dat"), RandomBytes(500000, 9));
  TProbe hide;
  hide.Engine.HideFile(dir.File("p.dat"), RandomBitmap(1300, 1200, TPixelFormat::pf24bit, 3));
  ASSERT_TRUE(hide.Result);
  // /dev/full opens normally and answers writes with ENOSPC, so this case fails while writing; the
  // missing folder in the other case fails on creating the file.
  ASSERT_EQ(symlink("/dev/full", dir.File("full.dat").c_str()), 0);
  struct TCase {
    std::string Target;
    std::string Message;
  };
  const std::vector<TCase> cases{
      {dir.File("full.dat"), EFWriteError(dir.File("full.dat"), SystemErrorText(ENOSPC)).what()},
      {dir.File("missing/out.dat"), EFCreateError(dir.File("missing/out.dat"), SystemErrorText(ENOENT)).what()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Target);
    TProbe probe;
    EXPECT_EQ(ErrorOf([&] { probe.Engine.ExtractFile(c.Target, *hide.Result); }), c.Message);
    // 1300 is the full width: the error may arise early but has to wait for the last column.
    EXPECT_EQ(probe.Progress(), 1300);
    EXPECT_EQ(probe.Finished(), 0);
  }
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"full.dat", "p.dat"}));
}

// The walks over a picture file read it while they go. A file cut short after it was opened
// (by another program) ends the run with the reader's message, wherever the two threads are, and
// leaves no file behind: an existing target keeps its bytes.
TEST(FileWalkTest, PictureCutShortWhileReadLeavesTheTargetAsItWas) {
  const TTempDir dir;
  // Stored top-down, so that the carrier header comes first in the file and survives the cut.
  TBmpLayout layout;
  layout.Width = 40;
  layout.Height = 900;
  layout.TopDown = true;
  TBitmap carrier = LoadBmp(BuildBmp(layout));
  // The extension "bin" goes into the header, so extracting to "ziel" later aims at ziel.bin,
  // while the hide run aims at ziel.bmp. Both targets exist beforehand with known bytes.
  const std::string payload = dir.File("daten.bin");
  WriteFileBytes(payload, RandomBytes(5000, 4));
  TProbe probe;
  probe.Engine.HideFile(payload, std::move(carrier));
  const std::string picture = dir.File("bild.bmp");
  probe.Result->SaveToFile(picture);
  const std::vector<std::uint8_t> whole = ReadFileBytes(picture);
  const std::vector<std::uint8_t> old = RandomBytes(300, 9);
  WriteFileBytes(dir.File("ziel.bmp"), old);
  WriteFileBytes(dir.File("ziel.bin"), old);
  const std::vector<std::string> before = ListFolder(dir.Path());
  // Blocks of 16 pixels each: dozens of them for either thread before the file ends.
  TWalkSettings small;
  small.BlockBytes = 1;
  const std::vector<std::pair<std::string, std::function<void(KManage&, TBitmapFile&)>>> runs{
      {"hide",
       [&](KManage& e, TBitmapFile& f) {
         // Local to the callback, so it is destroyed while the error leaves it, before the folder
         // is listed below.
         TCarrierFile out(dir.File("ziel.bmp"));
         e.Hide(payload, f, *f.CarrierWriter(out));
       }},
      {"extract", [&](KManage& e, TBitmapFile& f) { e.ExtractFile(dir.File("ziel"), f); }}};
  for (const auto& [name, run] : runs) {
    SCOPED_TRACE(name);
    // The previous run cut the picture short, so each run starts by restoring it.
    WriteFileBytes(picture, whole);
    TBitmapFile file(picture);
    // The order matters: the file is opened whole and cut afterwards. Rows take 40 * 3 = 120 bytes
    // behind 54 header bytes, so the first 600 of 900 rows remain. The 42 header pixels lie in
    // column 0, rows 0 to 41, and can still be read; the same column then runs into the missing
    // rows.
    ASSERT_EQ(::truncate(picture.c_str(), 54 + 120 * 600), 0);
    KManage engine;
    engine.SetWalkSettings(small);
    EXPECT_EQ(ErrorOf([&] { run(engine, file); }), EInvalidGraphic().what());
    EXPECT_EQ(ListFolder(dir.Path()), before);
    EXPECT_EQ(ReadFileBytes(dir.File("ziel.bmp")), old);
    EXPECT_EQ(ReadFileBytes(dir.File("ziel.bin")), old);
  }
}

// A walk over a picture file holds two blocks (hide) or three (read-back) at once. Whatever the
// shape, a block stays within its bound, so that memory never grows with the width of a row;
// usual pictures keep their blocks of several megabytes.
TEST(FileWalkTest, BlocksStayWithinTheirBoundForAnyShape) {
  struct TCase {
    const char* Name;
    int Width, Height, Bits;
    std::size_t AtLeast; // usual shapes keep large blocks: their speed depends on it
  };
  // The extremes are a single row and a single column of 2147483647 pixels. No picture is built,
  // the layout alone is enough, so shapes of several gigabytes cost nothing here.
  const TCase cases[] = {
      {"6000x5000 24 bits", 6000, 5000, 24, std::size_t{7} << 20},
      {"30000x30000 24 bits", 30000, 30000, 24, std::size_t{16} << 20},
      {"1000000x576 32 bits", 1000000, 576, 32, std::size_t{16} << 20},
      {"3000000x700 32 bits, rows longer than a block", 3000000, 700, 32, std::size_t{4} << 20},
      {"2147483647x1 24 bits", 2147483647, 1, 24, std::size_t{7} << 20},
      {"1x2147483647 24 bits", 1, 2147483647, 24, std::size_t{7} << 20},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TBitmapLayout layout;
    layout.Width = c.Width;
    layout.Height = c.Height;
    layout.BytesPerPixel = c.Bits / 8;
    layout.PixelOffset = 54;
    // Rows are rounded up to a multiple of four bytes: one pixel of 24 bits gives (24 + 31) / 32 *
    // 4 = 4. The casts come before the multiplication because 2147483647 * 24 does not fit an int.
    layout.Stride = (static_cast<std::size_t>(c.Width) * static_cast<std::size_t>(c.Bits) + 31) / 32 * 4;
    layout.FileSize = layout.PixelsEnd();
    const std::size_t largest = LargestFileBlock(layout);
    EXPECT_LE(largest, kMaxFileBlockBytes);
    // Three blocks are the most a walk holds at once, in the read-back, and together they have to
    // stay within 64 MiB.
    EXPECT_LE(3 * largest, std::size_t{64} << 20);
    EXPECT_GE(largest, c.AtLeast);
  }
}

} // namespace
} // namespace quarvel::test
