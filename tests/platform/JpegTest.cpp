// JPEG photos as pictures: decoded as libjpeg-turbo's own djpeg decodes them, what they carry
// besides their pixels as PNG chunks, the kinds that cannot carry refused with the reason, and
// damaged or hostile files refused cleanly.
#include "Jpeg.h"

#include "Errors.h"
#include "JpegFiles.h"
#include "Picture.h"
#include "Png.h"
#include "TestFiles.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace quarvel::test {
namespace {

using TFile = std::vector<std::uint8_t>;

std::string Fixture(const std::string& name) { return std::string(QUARVEL_FIXTURES_DIR) + "/" + name; }

// The rows of a binary PPM as djpeg writes it ("P6\n<w> <h>\n255\n", then RGB).
TFile PpmRows(const std::string& path, int& width, int& height) {
  const TFile file = ReadFileBytes(path);
  const std::string head(file.begin(),
                         file.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(file.size(), 32)));
  int maxValue = 0, consumed = 0;
  EXPECT_EQ(std::sscanf(head.c_str(), "P6 %d %d %d%n", &width, &height, &maxValue, &consumed), 3);
  return TFile(file.begin() + consumed + 1, file.end());
}

TJpegPicture Load(const TFile& file, const TJpegLimits& limits = {}) {
  TJpegPicture picture;
  picture.LoadFromMemory(file.data(), file.size(), limits);
  return picture;
}

// Where the first marker `code` (0xC0 for SOF0) starts in the file; its segment follows.
std::size_t MarkerAt(const TFile& file, std::uint8_t code) {
  for (std::size_t at = 0; at + 1 < file.size(); ++at)
    if (file[at] == 0xFF && file[at + 1] == code)
      return at;
  ADD_FAILURE() << "no marker " << int{code};
  return 0;
}

class JpegDecodes : public testing::TestWithParam<std::string> {};

// Baseline from ImageMagick, progressive, restart intervals with optimised tables from cjpeg,
// arithmetic coding, and a Pillow photo with EXIF, ICC and XMP: every pixel as djpeg has it.
TEST_P(JpegDecodes, AsDjpegDecodesIt) {
  int width = 0, height = 0;
  const TFile expected = PpmRows(Fixture(GetParam() + ".ppm"), width, height);
  TJpegPicture picture;
  picture.LoadFromFile(Fixture(GetParam() + ".jpg"));
  const TBitmapLayout& layout = picture.Pixels().Layout();
  EXPECT_EQ(layout.Width, width);
  EXPECT_EQ(layout.Height, height);
  EXPECT_TRUE(layout.TopDown);
  EXPECT_EQ(layout.BytesPerPixel, 3);
  ASSERT_EQ(picture.Pixels().FileSize(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), picture.Pixels().FileData()));
}

INSTANTIATE_TEST_SUITE_P(Writers, JpegDecodes,
                         testing::Values("im-photo", "im-progressive", "cjpeg-restart", "cjpeg-arithmetic",
                                         "pil-exif-icc-xmp"),
                         [](const testing::TestParamInfo<std::string>& param) {
                           std::string name = param.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// The profile, EXIF and XMP become iCCP, eXIf and iTXt, byte for byte where PNG keeps them as
// JPEG does, and in the places the PNG rules give them; a photo without them gets none.
TEST(Jpeg, WhatThePhotoCarriesBecomesChunks) {
  const TFile file = ReadFileBytes(Fixture("pil-exif-icc-xmp.jpg"));
  const TJpegPicture picture = Load(file);
  const std::vector<TPngChunk> chunks = PngChunksOf(picture.Metadata());
  ASSERT_EQ(chunks.size(), 3u);
  std::vector<std::string> names;
  for (const TPngChunk& chunk : chunks)
    names.emplace_back(chunk.Name.data());
  EXPECT_EQ(names, (std::vector<std::string>{"iCCP", "eXIf", "iTXt"}));

  const TPngChunk& icc = chunks[0];
  EXPECT_EQ(icc.Place, TPngPlace::BeforePalette);
  const std::string iccName = "ICC Profile";
  ASSERT_GT(icc.Data.size(), iccName.size() + 2);
  EXPECT_EQ(std::string(icc.Data.begin(), icc.Data.begin() + 13), std::string("ICC Profile\0\0", 13));
  TFile profile(4096);
  uLongf length = static_cast<uLongf>(profile.size());
  ASSERT_EQ(uncompress(profile.data(), &length, icc.Data.data() + 13, static_cast<uLong>(icc.Data.size() - 13)), Z_OK);
  ASSERT_EQ(length, 588u); // the sRGB profile Pillow wrote
  EXPECT_EQ(std::string(profile.begin() + 36, profile.begin() + 40), "acsp");

  // eXIf holds what follows "Exif\0\0" in the APP1 segment, orientation 6 included.
  const TPngChunk& exif = chunks[1];
  EXPECT_EQ(exif.Place, TPngPlace::BeforePixels);
  const auto app1 = std::search(file.begin(), file.end(), std::begin("Exif\0"), std::end("Exif\0"));
  ASSERT_NE(app1, file.end());
  const std::size_t segmentLength = std::size_t{*(app1 - 2)} << 8 | *(app1 - 1);
  EXPECT_EQ(exif.Data, TFile(app1 + 6, app1 - 2 + static_cast<std::ptrdiff_t>(segmentLength)));

  const TPngChunk& xmp = chunks[2];
  EXPECT_EQ(xmp.Place, TPngPlace::BeforePixels);
  const std::string text(xmp.Data.begin(), xmp.Data.end());
  EXPECT_EQ(text.substr(0, 22), std::string("XML:com.adobe.xmp\0\0\0\0\0", 22));
  EXPECT_NE(text.find("<dc:title>Quarvel</dc:title>"), std::string::npos);

  EXPECT_TRUE(PngChunksOf(Load(ReadFileBytes(Fixture("cjpeg-restart.jpg"))).Metadata()).empty());
}

// Kinds that cannot carry, or that libjpeg-turbo cannot decode to RGB, are refused with the
// reason; Debian's tools write neither 12-bit nor lossless JPEGs, so those are made from a
// baseline one by changing its frame header.
TEST(Jpeg, KindsThatCannotCarryAreRefusedWithTheReason) {
  const std::string tail = ". Versteckt werden kann nur in JPEG-Bildern mit 8 Bit für Rot, Grün und Blau.";
  TFile twelveBits = ReadFileBytes(Fixture("im-photo.jpg"));
  twelveBits[MarkerAt(twelveBits, 0xC0) + 4] = 12;
  TFile lossless = ReadFileBytes(Fixture("im-photo.jpg"));
  lossless[MarkerAt(lossless, 0xC0) + 1] = 0xC3;
  const struct {
    const char* Name;
    TFile File;
    std::string Message;
  } cases[] = {
      {"grey", ReadFileBytes(Fixture("im-grey.jpg")), "Das JPEG-Bild ist ein Graustufenbild" + tail},
      {"CMYK", ReadFileBytes(Fixture("im-cmyk.jpg")), "Das JPEG-Bild hat CMYK-Farben (für den Druck)" + tail},
      {"12 bits", twelveBits, "Das JPEG-Bild hat mehr als 8 Bit pro Farbwert" + tail},
      {"lossless", lossless,
       "Das JPEG-Bild ist auf eine Art komprimiert (verlustfrei, hierarchisch oder arithmetisch), die Quarvel nicht "
       "lesen kann" +
           tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    try {
      Load(c.File);
      ADD_FAILURE() << "loaded";
    } catch (const ECapacityError& error) {
      EXPECT_EQ(error.what(), c.Message);
      EXPECT_EQ(error.Kind(), TErrorKind::UnsupportedPicture);
    }
  }
}

// Damage is refused as such, never decoded into grey blocks: a file cut short (libjpeg-turbo
// would only warn), a broken marker, no JPEG at all. (Every changed byte and every cut of a small
// photo: the corruption sweep.)
TEST(Jpeg, DamageIsRefused) {
  const TFile photo = ReadFileBytes(Fixture("im-photo.jpg"));
  TFile brokenMarker = photo;
  brokenMarker[MarkerAt(brokenMarker, 0xDA) + 1] = 0x02;
  for (const TFile& file :
       {TFile(photo.begin(), photo.begin() + static_cast<std::ptrdiff_t>(photo.size() / 2)),
        TFile(photo.begin(), photo.end() - 2), brokenMarker, TFile{0xFF, 0xD8, 0xFF}, TFile{'P', '6'}}) {
    try {
      Load(file);
      ADD_FAILURE() << "loaded " << file.size() << " bytes";
    } catch (const EInvalidGraphic& error) {
      EXPECT_STREQ(error.what(), "JPEG-Bild ist ungültig");
    }
  }
}

// Limits: a size beyond 4 GiB of rows is refused before anything is reserved, a progressive
// photo with more scans than allowed or more decoder memory than allowed is refused.
TEST(Jpeg, LimitsAreKeptBeforeMemoryIsReserved) {
  TFile huge = ReadFileBytes(Fixture("im-photo.jpg"));
  const std::size_t frame = MarkerAt(huge, 0xC0);
  huge[frame + 5] = huge[frame + 7] = 0xFF; // 65535 x 65535 pixels, 12 GB of rows
  huge[frame + 6] = huge[frame + 8] = 0xFF;
  EXPECT_THROW(Load(huge), EInvalidGraphic);

  const TFile progressive = ReadFileBytes(Fixture("im-progressive.jpg"));
  EXPECT_NO_THROW(Load(progressive));
  TJpegLimits fewScans;
  fewScans.MaxScans = 2;
  EXPECT_THROW(Load(progressive, fewScans), EInvalidGraphic);
  TJpegLimits littleMemory;
  littleMemory.MaxDecoderMemory = 1000;
  try {
    Load(progressive, littleMemory);
    ADD_FAILURE() << "loaded";
  } catch (const ECapacityError& error) {
    EXPECT_STREQ(error.what(), "Das JPEG-Bild braucht zum Lesen mehr als 1000 Bytes Speicher; so viel nimmt Quarvel "
                               "nicht an.");
  }
}

// The work of every scan together is judged from the file's markers before any scan is decoded:
// a photo cut short (damage, once decoded) is refused for its work when the scans it announces
// cover its blocks more often than allowed, by the photo's reader and by the coefficient reader.
// A photo of one scan covers them once.
TEST(Jpeg, WorkOfTheScansIsJudgedBeforeDecoding) {
  const TFile progressive = ReadFileBytes(Fixture("im-progressive.jpg"));
  const TFile cut(progressive.begin(), progressive.end() - 2);
  TJpegLimits twice;
  twice.MaxScanCoverage = 2;
  const TRaised refused{"Das JPEG-Bild ist in so vielen Durchgängen (Scans) gespeichert, dass Quarvel es zum Lesen "
                        "mehr als 2-mal ganz durchgehen müsste; so viel Arbeit nimmt Quarvel nicht an.",
                        TErrorKind::UnsupportedPicture};
  EXPECT_EQ(RaisedBy([&] { Load(cut, twice); }), refused);
  TJpegCoefficients coefficients;
  EXPECT_EQ(RaisedBy([&] { coefficients.LoadFromMemory(cut.data(), cut.size(), twice); }), refused);

  TJpegLimits once;
  once.MaxScanCoverage = 1;
  EXPECT_NO_THROW(Load(ReadFileBytes(Fixture("im-photo.jpg")), once));
}

// A colour profile is kept only when its own header gives the length it has and it is of a real
// profile's size; otherwise it is left out and named, as a PNG's chunks are.
TEST(Jpeg, OnlyASoundProfileIsKept) {
  const TFile photo = ReadFileBytes(Fixture("im-photo.jpg"));
  // A profile of `size` bytes whose header says `stated`.
  auto profile = [](std::size_t size, std::uint32_t stated) {
    TFile bytes = RandomBytes(size, 5);
    for (int i = 0; i < 4; ++i)
      bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(stated >> (24 - 8 * i));
    return bytes;
  };
  TJpegLimits small;
  small.MaxProfileBytes = 999;
  const struct {
    const char* Name;
    TFile Profile;
    TJpegLimits Limits;
    bool Kept;
  } cases[] = {
      {"sound", profile(1000, 1000), {}, true},
      {"header gives another length", profile(1000, 999), {}, false},
      {"beyond the limit", profile(1000, 1000), small, false},
      {"beyond 4 MiB", profile((std::size_t{4} << 20) + 4, (std::uint32_t{4} << 20) + 4), {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TJpegPicture picture = Load(WithProfile(photo, c.Profile), c.Limits);
    const std::vector<TPngChunk> chunks = PngChunksOf(picture.Metadata());
    const bool kept = std::any_of(chunks.begin(), chunks.end(),
                                  [](const TPngChunk& chunk) { return std::string(chunk.Name.data()) == "iCCP"; });
    EXPECT_EQ(kept, c.Kept);
    EXPECT_EQ(PngChunkNamesOf(picture.Metadata().Dropped),
              c.Kept ? std::vector<std::string>{} : std::vector<std::string>{"iCCP"});
  }

  // What the user is told after the hide, by the command line's source and the window's picture.
  const TTempDir dir;
  WriteFileBytes(dir.File("profile.jpg"), WithProfile(photo, profile(1000, 999)));
  EXPECT_EQ(OpenPictureFile(dir.File("profile.jpg"))->CarrierNotice(), "Nicht übernommen: iCCP");
  EXPECT_EQ(TLoadedPicture::Load(dir.File("profile.jpg")).CarrierNotice(), "Nicht übernommen: iCCP");
}

// The segments of a JPEG file up to its first scan: marker code and contents.
std::vector<std::pair<int, TFile>> Segments(const TFile& file) {
  std::vector<std::pair<int, TFile>> segments;
  for (std::size_t at = 2; at + 4 <= file.size() && file[at] == 0xFF;) {
    const int code = file[at + 1];
    const std::size_t length = std::size_t{file[at + 2]} << 8 | file[at + 3];
    segments.emplace_back(code, TFile(file.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                      file.begin() + static_cast<std::ptrdiff_t>(at + 2 + length)));
    if (code == 0xDA)
      break;
    at += 2 + length;
  }
  return segments;
}

// What a coefficient round trip must keep: the tables, the frame (size, sampling, tables used),
// the restart interval, every APPn and COM segment in order; and whether it is progressive or
// arithmetic-coded, which the frame marker's code says.
struct TKept {
  std::vector<std::pair<int, TFile>> Tables, Markers;
  TFile Frame, Restart;
  bool Progressive = false, Arithmetic = false;
};
TKept KeptOf(const TFile& file) {
  TKept kept;
  for (const auto& [code, data] : Segments(file)) {
    if (code == 0xDB)
      kept.Tables.emplace_back(code, data);
    else if ((code >= 0xE0 && code <= 0xEF) || code == 0xFE)
      kept.Markers.emplace_back(code, data);
    else if (code == 0xDD)
      kept.Restart = data;
    else if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) {
      kept.Frame = data;
      kept.Progressive = code == 0xC2 || code == 0xCA;
      kept.Arithmetic = code >= 0xC9;
    }
  }
  return kept;
}

class JpegCoefficientRoundTrip : public testing::TestWithParam<std::string> {};

// Written back unchanged, a photo keeps its coefficients, tables, frame, restart interval,
// coding and markers, and decodes to the same pixels; a changed coefficient is all that differs
// when one is changed.
TEST_P(JpegCoefficientRoundTrip, KeepsEverythingButTheChangedCoefficients) {
  const TFile original = ReadFileBytes(Fixture(GetParam() + ".jpg"));
  TJpegCoefficients coefficients;
  coefficients.LoadFromMemory(original.data(), original.size());
  const TFile saved = coefficients.Save();
  const TKept before = KeptOf(original), after = KeptOf(saved);
  EXPECT_EQ(after.Tables, before.Tables);
  EXPECT_EQ(after.Frame, before.Frame);
  EXPECT_EQ(after.Restart, before.Restart);
  EXPECT_EQ(after.Markers, before.Markers);
  EXPECT_EQ(after.Progressive, before.Progressive);
  EXPECT_EQ(after.Arithmetic, before.Arithmetic);
  if (GetParam() != "im-grey") {
    const TJpegPicture decoded = Load(saved), decodedBefore = Load(original);
    ASSERT_EQ(decoded.Pixels().FileSize(), decodedBefore.Pixels().FileSize());
    EXPECT_TRUE(std::equal(decoded.Pixels().FileData(), decoded.Pixels().FileData() + decoded.Pixels().FileSize(),
                           decodedBefore.Pixels().FileData()));
  }

  TJpegCoefficients changed;
  changed.LoadFromMemory(original.data(), original.size());
  std::int16_t& ac = changed.Planes()[0].Coefficients[64 + 1]; // block 1, its first AC value
  ac = static_cast<std::int16_t>(ac + (ac >= 0 ? 1 : -1));
  const TFile changedFile = changed.Save();
  TJpegCoefficients again;
  again.LoadFromMemory(changedFile.data(), changedFile.size());
  ASSERT_EQ(again.Planes().size(), coefficients.Planes().size());
  for (std::size_t c = 0; c < again.Planes().size(); ++c)
    EXPECT_EQ(again.Planes()[c].Coefficients, changed.Planes()[c].Coefficients) << c;
  EXPECT_NE(again.Planes()[0].Coefficients, coefficients.Planes()[0].Coefficients);
  EXPECT_EQ(KeptOf(changedFile).Markers, before.Markers);
}

// Damaged data can decode to coefficients no encoder could write back: refused when read.
TEST(Jpeg, CoefficientsBeyondTheirRangeAreDamage) {
  const TFile file = ReadFileBytes(Fixture("fuzz-coefficient-range.jpg"));
  TJpegCoefficients coefficients;
  try {
    coefficients.LoadFromMemory(file.data(), file.size());
    ADD_FAILURE() << "loaded";
  } catch (const EInvalidGraphic& error) {
    EXPECT_STREQ(error.what(), "JPEG-Bild ist ungültig");
  }
}

// A black block of a photo at quality 100 has the DC value -1024, which the standard allows (only
// the differences of DC values are limited to 11 bits) and libjpeg-turbo writes: it is read, and
// written back as it was. Its pixels are read without its coefficients, and its coefficients
// with them for the keyed mode.
TEST(Jpeg, BlackBlockAtFullQualityIsRead) {
  const TFile file = GrainyPhoto(64, 48, 100, 3, 16);
  TJpegCoefficients photo;
  photo.LoadFromMemory(file.data(), file.size());
  ASSERT_EQ(photo.Planes()[0].Coefficients[0], -1024);
  const TFile saved = photo.Save();
  TJpegCoefficients again;
  again.LoadFromMemory(saved.data(), saved.size());
  ASSERT_EQ(again.Planes().size(), photo.Planes().size());
  for (std::size_t c = 0; c < photo.Planes().size(); ++c)
    EXPECT_EQ(again.Planes()[c].Coefficients, photo.Planes()[c].Coefficients) << c;

  const TTempDir dir;
  WriteFileBytes(dir.File("black.jpg"), file);
  EXPECT_EQ(TLoadedPicture::Load(dir.File("black.jpg"), true).Coefficients()->Planes()[0].Coefficients,
            photo.Planes()[0].Coefficients);
}

// A photo whose pixels can be read but whose coefficients cannot (beyond their range, more memory
// than allowed) refuses only the keyed mode, with its reason; its pixels are read all the same.
TEST(Jpeg, CoefficientsThatCannotBeReadRefuseOnlyTheKeyedMode) {
  const TFile beyond = ArithmeticPhotoWithCoefficient(1500);
  EXPECT_NO_THROW(Load(beyond));
  TJpegLimits little;
  little.MaxDecoderMemory = 1000; // a baseline photo's pixels need no coefficients held
  const TFile photo = ReadFileBytes(Fixture("im-photo.jpg"));
  EXPECT_NO_THROW(Load(photo, little));
  const struct {
    const char* Name;
    TFile File;
    TJpegLimits Limits;
    std::string Reason;
  } cases[] = {
      {"beyond the range",
       beyond,
       {},
       "Einige seiner Koeffizienten liegen außerhalb dessen, was ein JPEG-Bild "
       "enthalten darf."},
      {"more memory", photo, little,
       "Das JPEG-Bild braucht zum Lesen mehr als 1000 Bytes Speicher; so viel nimmt "
       "Quarvel nicht an."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(RaisedBy([&] { ReadKeyedPhoto(c.File.data(), c.File.size(), c.Limits); }),
              (TRaised{"Dieses JPEG-Bild kann keine unauffällig versteckte Datei tragen. " + c.Reason,
                       TErrorKind::KeyedUnsupported}));
  }

  const TTempDir dir;
  WriteFileBytes(dir.File("beyond.jpg"), beyond);
  TLoadedPicture picture = TLoadedPicture::Load(dir.File("beyond.jpg"));
  EXPECT_EQ(picture.TakePixels().Layout().Width, 48);
  EXPECT_EQ(RaisedBy([&] { picture.Coefficients(); }).Kind, TErrorKind::KeyedUnsupported);
}

// A photo whose Huffman tables were made for it, written back with them: the blocks that fill its
// last MCUs, which no reader sees, are coded by the encoder with values of its own, for which
// those tables lack a code. Every coefficient must still come back.
TEST(Jpeg, BlocksOnlyTheEncoderSeesNeedCodesToo) {
  const TFile file = ReadFileBytes(Fixture("fuzz-padding-blocks.jpg"));
  TJpegCoefficients coefficients;
  coefficients.LoadFromMemory(file.data(), file.size());
  std::int16_t& last = coefficients.Planes()[0].Coefficients.back();
  last = static_cast<std::int16_t>(last + 1);
  const TFile saved = coefficients.Save();
  TJpegCoefficients again;
  again.LoadFromMemory(saved.data(), saved.size());
  ASSERT_EQ(again.Planes().size(), coefficients.Planes().size());
  for (std::size_t c = 0; c < again.Planes().size(); ++c)
    EXPECT_EQ(again.Planes()[c].Coefficients, coefficients.Planes()[c].Coefficients) << c;
}

// A progressive photo whose scans never send the last bit of its luminance's AC values (the
// standard allows it: the photo is coarser) cannot carry a change of that bit in its own scans:
// it is written with libjpeg-turbo's, and every coefficient comes back.
TEST(Jpeg, ScansThatLoseAChangeGiveWayToTheEncodersOwn) {
  TJpegWriting coarse;
  coarse.Scans = {{0, 1, 2, 0, 0, 0, 0}, {0, 1, 63, 0, 1}, {1, 1, 63, 0, 0}, {2, 1, 63, 0, 0}};
  const TFile photo = GrainyPhoto(64, 48, 85, 9, 0, coarse);
  TJpegCoefficients coefficients;
  coefficients.LoadFromMemory(photo.data(), photo.size());
  std::int16_t& ac = coefficients.Planes()[0].Coefficients[64 + 1];
  ASSERT_EQ(ac % 2, 0);
  ac = static_cast<std::int16_t>(ac + 1);
  const TFile saved = coefficients.Save();
  TJpegCoefficients again;
  again.LoadFromMemory(saved.data(), saved.size());
  ASSERT_EQ(again.Planes().size(), coefficients.Planes().size());
  for (std::size_t c = 0; c < again.Planes().size(); ++c)
    EXPECT_EQ(again.Planes()[c].Coefficients, coefficients.Planes()[c].Coefficients) << c;
}

INSTANTIATE_TEST_SUITE_P(Writers, JpegCoefficientRoundTrip,
                         testing::Values("im-photo", "im-progressive", "cjpeg-restart", "cjpeg-arithmetic",
                                         "pil-exif-icc-xmp", "im-grey"),
                         [](const testing::TestParamInfo<std::string>& param) {
                           std::string name = param.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(Jpeg, Signature) {
  const std::uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xE0};
  const std::uint8_t png[] = {0x89, 'P', 'N', 'G'};
  EXPECT_TRUE(IsJpegSignature(jpeg, sizeof jpeg));
  EXPECT_FALSE(IsJpegSignature(jpeg, 2));
  EXPECT_FALSE(IsJpegSignature(png, sizeof png));
  EXPECT_TRUE(IsJpegFile(Fixture("im-photo.jpg")));
  EXPECT_FALSE(IsJpegFile(Fixture("chunks-rgb.png")));
  EXPECT_FALSE(IsJpegFile(Fixture("missing.jpg")));
}

} // namespace
} // namespace quarvel::test
