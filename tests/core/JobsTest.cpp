#include "Jobs.h"
#include "BmpBuilder.h"
#include "Errors.h"
#include "JpegFiles.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

namespace quarvel::test {
namespace {

// The pictures the jobs are tried on, written into a test's folder: a BMP and a JPEG photo made
// here, a PNG from the fixtures.
enum class TKind { Bmp, Png, Jpeg };

std::string PictureFile(const TTempDir& dir, TKind kind) {
  switch (kind) {
  case TKind::Bmp: {
    const std::string path = dir.File("bild.bmp");
    WriteFileBytes(path, BuildBmp({.Width = 120, .Height = 90, .Seed = 5}));
    return path;
  }
  case TKind::Png: return std::string(QUARVEL_FIXTURES_DIR) + "/pil-writer.png";
  case TKind::Jpeg: {
    const std::string path = dir.File("foto.jpg");
    WriteFileBytes(path, GrainyPhoto(320, 240, 90, 7));
    return path;
  }
  }
  return {};
}

// A table's row is named by its Name.
template <typename T> std::string CaseName(const testing::TestParamInfo<T>& row) { return row.param.Name; }

struct TNameCase {
  const char* Name;
  TKind Kind;
  TSchemeKind Scheme;
  const char* Output;
  TCarrierName Verdict;
};

class CarrierNameTest : public testing::TestWithParam<TNameCase> {};

// A carrier keeps its picture's format, except that a JPEG photo's carrier is a PNG or a BMP
// unless its coefficients carry (keyed); no carrier of pixels may be named as a JPEG.
TEST_P(CarrierNameTest, NamesAreTakenOrRefusedForTheCarrierFormat) {
  const TNameCase& c = GetParam();
  const TTempDir dir;
  const std::string file = dir.File("geheim.txt");
  WriteFileBytes(file, RandomBytes(20, 1));
  const THideJob job(PictureFile(dir, c.Kind), file, c.Scheme);
  EXPECT_EQ(job.JudgeName(c.Output), c.Verdict);
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, CarrierNameTest,
    testing::Values(TNameCase{"BmpAsBmp", TKind::Bmp, TSchemeKind::Plain, "a.bmp", TCarrierName::Taken},
                    TNameCase{"BmpWithoutExtension", TKind::Bmp, TSchemeKind::Plain, "a", TCarrierName::Taken},
                    TNameCase{"BmpUnderAnotherType", TKind::Bmp, TSchemeKind::Protected, "a.txt", TCarrierName::Taken},
                    TNameCase{"BmpAsPng", TKind::Bmp, TSchemeKind::Plain, "a.png", TCarrierName::OtherFormat},
                    TNameCase{"BmpAsJpeg", TKind::Bmp, TSchemeKind::Plain, "a.JPEG", TCarrierName::Lossy},
                    TNameCase{"BmpKeyedAsPng", TKind::Bmp, TSchemeKind::Keyed, "a.png", TCarrierName::OtherFormat},
                    TNameCase{"PngAsPng", TKind::Png, TSchemeKind::Plain, "a.png", TCarrierName::Taken},
                    TNameCase{"PngAsBmp", TKind::Png, TSchemeKind::Protected, "a.bmp", TCarrierName::OtherFormat},
                    TNameCase{"PngAsJpeg", TKind::Png, TSchemeKind::Plain, "a.jpg", TCarrierName::Lossy},
                    TNameCase{"PhotoAsPng", TKind::Jpeg, TSchemeKind::Plain, "a.png", TCarrierName::Taken},
                    TNameCase{"PhotoAsBmp", TKind::Jpeg, TSchemeKind::Protected, "a.bmp", TCarrierName::Taken},
                    TNameCase{"PhotoAsJpeg", TKind::Jpeg, TSchemeKind::Plain, "a.jpg", TCarrierName::Lossy},
                    TNameCase{"KeyedPhotoAsJpeg", TKind::Jpeg, TSchemeKind::Keyed, "a.jpg", TCarrierName::Taken},
                    TNameCase{"KeyedPhotoAsPng", TKind::Jpeg, TSchemeKind::Keyed, "a.png", TCarrierName::OtherFormat}),
    CaseName<TNameCase>);

struct TMemoryCase {
  const char* Name;
  TKind Kind;
  TSchemeKind Scheme;
  bool InMemory;
};

class HidesInMemoryTest : public testing::TestWithParam<TMemoryCase> {};

// The command line walks a picture a block at a time unless the keyed walk or the format needs
// it whole.
TEST_P(HidesInMemoryTest, OnlyKeyedHidesAndPhotosLoadThePictureWhole) {
  const TMemoryCase& c = GetParam();
  const TTempDir dir;
  EXPECT_EQ(HidesInMemory(PictureFile(dir, c.Kind), c.Scheme), c.InMemory);
}

INSTANTIATE_TEST_SUITE_P(Jobs, HidesInMemoryTest,
                         testing::Values(TMemoryCase{"BmpPlain", TKind::Bmp, TSchemeKind::Plain, false},
                                         TMemoryCase{"BmpProtected", TKind::Bmp, TSchemeKind::Protected, false},
                                         TMemoryCase{"BmpKeyed", TKind::Bmp, TSchemeKind::Keyed, true},
                                         TMemoryCase{"PngPlain", TKind::Png, TSchemeKind::Plain, false},
                                         TMemoryCase{"PhotoPlain", TKind::Jpeg, TSchemeKind::Plain, true}),
                         CaseName<TMemoryCase>);

TBitmapLayout LayoutOf(int width, int height) {
  TBitmapLayout layout;
  layout.Width = width;
  layout.Height = height;
  return layout;
}

// One byte per three pixels after the header's 42; the protected figure is the largest file
// whose container fits that; the keyed one counts the values it is given.
TEST(CapacitiesTest, EachSchemeCountsItsOwnRoom) {
  const struct {
    int Width, Height;
    std::int64_t Plain;
  } cases[] = {{7, 6, 0}, {10, 4, 0}, {45, 1, 1}, {100, 100, 3319}, {1920, 1080, 691186}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Width << "x" << c.Height);
    const TBitmapLayout layout = LayoutOf(c.Width, c.Height);
    const std::uint64_t pixelValues = 3 * static_cast<std::uint64_t>(c.Width) * static_cast<std::uint64_t>(c.Height);
    const TCapacities capacities = CapacitiesOf(layout, pixelValues, 3);
    EXPECT_EQ(capacities.Plain, c.Plain);
    if (capacities.Protected > 0) {
      EXPECT_LE(protect::ContainerSizeOf(static_cast<std::uint64_t>(capacities.Protected), 5),
                static_cast<std::uint64_t>(c.Plain));
    }
    EXPECT_GT(protect::ContainerSizeOf(static_cast<std::uint64_t>(capacities.Protected) + 1, 5),
              static_cast<std::uint64_t>(c.Plain));
    EXPECT_EQ(capacities.Keyed, KeyedCapacity(layout, 3));
    // Fewer values (a photo's carrying coefficients) hold less.
    EXPECT_LE(CapacitiesOf(layout, pixelValues / 4, 3).Keyed, capacities.Keyed);
  }
}

// What a fill figure assumes: plain counts the file; protected its container; keyed what it
// stores. Until a sealed file's compressed size is measured, its whole size stands in and the
// figure is not known.
TEST(CapacitiesTest, FillSaysWhatItAssumes) {
  const TCapacities capacities{.Plain = 5000, .Protected = 4900, .Keyed = 3000};
  const std::uint64_t container400 = protect::ContainerSizeOf(400, 3);
  const std::uint64_t container100 = protect::ContainerSizeOf(100, 3);
  const struct {
    const char* Name;
    TSchemeKind Scheme;
    std::optional<std::int64_t> Stored;
    TFill Fill;
  } cases[] = {
      {"plain", TSchemeKind::Plain, std::nullopt, {5000, 400, true}},
      {"plain ignores a measurement", TSchemeKind::Plain, 100, {5000, 400, true}},
      {"protected unmeasured",
       TSchemeKind::Protected,
       std::nullopt,
       {5000, static_cast<std::int64_t>(container400), false}},
      {"protected measured", TSchemeKind::Protected, 100, {5000, static_cast<std::int64_t>(container100), true}},
      {"keyed unmeasured", TSchemeKind::Keyed, std::nullopt, {3000, 400, false}},
      {"keyed measurement failed", TSchemeKind::Keyed, -1, {3000, 400, false}},
      {"keyed measured", TSchemeKind::Keyed, 100, {3000, 100, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TFill fill = FillOf(capacities, c.Scheme, 400, c.Stored, 3);
    EXPECT_EQ(fill.Room, c.Fill.Room);
    EXPECT_EQ(fill.Needed, c.Fill.Needed);
    EXPECT_EQ(fill.Known, c.Fill.Known);
  }
}

TEST(HiddenExtensionTest, IsTheNamesPartAfterItsLastDot) {
  EXPECT_EQ(HiddenExtension("/tmp/a.b/bericht.tar.gz"), "gz");
  EXPECT_EQ(HiddenExtension("/tmp/a.b/bericht"), "");
  EXPECT_EQ(HiddenExtension("notiz."), "");
}

// Progress as a job reports it: counts that only grow, the last one complete.
struct TProgressLog {
  std::vector<std::pair<std::int64_t, std::int64_t>> Steps;
  TJobRun Run(const TCancel* cancel = nullptr) {
    return {.Progress = [this](std::int64_t done, std::int64_t total) { Steps.emplace_back(done, total); },
            .Cancel = cancel};
  }
  void ExpectComplete() const {
    ASSERT_FALSE(Steps.empty());
    for (std::size_t i = 1; i < Steps.size(); ++i)
      if (Steps[i].second == Steps[i - 1].second) {
        EXPECT_GE(Steps[i].first, Steps[i - 1].first);
      }
    EXPECT_GT(Steps.back().second, 0);
    EXPECT_EQ(Steps.back().first, Steps.back().second);
  }
};

std::shared_ptr<const protect::TSecret> Password() {
  return std::make_shared<const protect::TSecret>(std::string_view("Passwort"));
}

struct TRoundTrip {
  const char* Name;
  TKind Kind;
  TSchemeKind Scheme;
  const char* Carrier;
};

class JobRoundTripTest : public testing::TestWithParam<TRoundTrip> {};

// A file hidden by the hide job comes back by the extraction job, with progress on both ways.
TEST_P(JobRoundTripTest, FileComesBackWithProgress) {
  const TRoundTrip& c = GetParam();
  const TTempDir dir;
  const std::string file = dir.File("geheim.txt");
  const std::vector<std::uint8_t> bytes = RandomBytes(700, 2);
  WriteFileBytes(file, bytes);
  const std::string carrier = dir.File(c.Carrier);
  {
    THideJob hide(PictureFile(dir, c.Kind), file, c.Scheme);
    hide.SetKdfLimits(protect::SmallestLimits());
    if (c.Scheme != TSchemeKind::Plain)
      hide.SetPassword(Password());
    TProgressLog progress;
    hide.Run(carrier, progress.Run());
    progress.ExpectComplete();
  }
  TExtractJob extract(carrier);
  extract.SetKdfLimits(protect::SmallestLimits());
  EXPECT_EQ(extract.CarriesProtectedFile(), c.Scheme == TSchemeKind::Protected);
  if (c.Scheme != TSchemeKind::Plain)
    extract.SetPassword(Password());
  TProgressLog progress;
  std::string checked;
  const std::string written = extract.Run(
      dir.File("zurueck"), [&](const std::string&, const std::string&, const std::string& name) { checked = name; },
      progress.Run());
  progress.ExpectComplete();
  EXPECT_EQ(written, dir.File("zurueck.txt"));
  EXPECT_EQ(checked, written);
  EXPECT_EQ(ReadFileBytes(written), bytes);
}

INSTANTIATE_TEST_SUITE_P(Jobs, JobRoundTripTest,
                         testing::Values(TRoundTrip{"BmpPlain", TKind::Bmp, TSchemeKind::Plain, "traeger.bmp"},
                                         TRoundTrip{"PngProtected", TKind::Png, TSchemeKind::Protected, "traeger.png"},
                                         TRoundTrip{"PhotoPlain", TKind::Jpeg, TSchemeKind::Plain, "traeger.png"},
                                         TRoundTrip{"BmpKeyed", TKind::Bmp, TSchemeKind::Keyed, "traeger.bmp"},
                                         TRoundTrip{"PhotoKeyed", TKind::Jpeg, TSchemeKind::Keyed, "traeger.jpg"}),
                         CaseName<TRoundTrip>);

// A cancel heard at the first progress step ends either run with ECancelled and leaves no file.
TEST(JobCancelTest, CancelledRunsLeaveNothingBehind) {
  const TTempDir dir;
  const std::string file = dir.File("geheim.txt");
  WriteFileBytes(file, RandomBytes(700, 3));
  const std::string picture = PictureFile(dir, TKind::Bmp);
  TCancel cancel;
  const TJobRun stopAtFirstStep{.Progress = [&cancel](std::int64_t, std::int64_t) { cancel.Request(); },
                                .Cancel = &cancel};
  THideJob stopped(picture, file, TSchemeKind::Plain);
  EXPECT_EQ(RaisedBy([&] { stopped.Run(dir.File("traeger.bmp"), stopAtFirstStep); }).Kind, TErrorKind::Cancelled);
  EXPECT_FALSE(FileExists(dir.File("traeger.bmp")));

  THideJob(picture, file, TSchemeKind::Plain).Run(dir.File("traeger.bmp"), {});
  cancel.Reset();
  TExtractJob extract(dir.File("traeger.bmp"));
  EXPECT_EQ(RaisedBy([&] { extract.Run(dir.File("zurueck"), nullptr, stopAtFirstStep); }).Kind, TErrorKind::Cancelled);
  EXPECT_FALSE(FileExists(dir.File("zurueck.txt")));
}

// Refusals before anything is written: a picture the check refuses, a protected hide without a
// password, a picture without a hidden file, and a target the caller's check refuses.
TEST(JobRefusalTest, RefusedRunsWriteNothing) {
  const TTempDir dir;
  const std::string picture = PictureFile(dir, TKind::Bmp);
  const std::string text = dir.File("bild.txt");
  WriteFileBytes(text, RandomBytes(20, 4));
  EXPECT_EQ(RaisedBy([&] { THideJob(text, text, TSchemeKind::Plain); }).Message, CheckPictureFile(text).Refusal);
  EXPECT_EQ(RaisedBy([&] { TExtractJob{text}; }).Message, CheckPictureFile(text).Refusal);

  THideJob withoutPassword(picture, text, TSchemeKind::Protected);
  EXPECT_EQ(RaisedBy([&] { withoutPassword.Run(dir.File("traeger.bmp"), {}); }).Kind, TErrorKind::PasswordEmpty);

  TExtractJob empty(picture);
  EXPECT_EQ(RaisedBy([&] { empty.Run(dir.File("zurueck"), nullptr, {}); }).Message,
            std::string(BitmapFormat().NothingHidden));

  THideJob(picture, text, TSchemeKind::Plain).Run(dir.File("traeger.bmp"), {});
  TExtractJob carrier(dir.File("traeger.bmp"));
  EXPECT_TRUE(carrier.IsPicture(dir.File("traeger.bmp")));
  const TRaised refused = RaisedBy([&] {
    carrier.Run(dir.File("zurueck"),
                [](const std::string&, const std::string&, const std::string&) { throw ERangeError(); }, {});
  });
  EXPECT_EQ(refused.Kind, TErrorKind::Range);
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"bild.bmp", "bild.txt", "traeger.bmp"}));
}

// "info" reads the header and the figures without holding the picture whole; a photo's keyed
// figure counts its carrying coefficients, not three values a pixel.
TEST(PictureInfoTest, TellsTheHiddenFileAndTheCapacities) {
  const TTempDir dir;
  const std::string file = dir.File("geheim.txt");
  WriteFileBytes(file, RandomBytes(300, 5));
  const std::string picture = PictureFile(dir, TKind::Bmp);
  const TPictureInfo before = ReadPictureInfo(picture);
  EXPECT_FALSE(before.Found);
  EXPECT_EQ(before.NothingHidden, BitmapFormat().NothingHidden);
  EXPECT_EQ(before.Capacities.Plain, (120 * 90 - 42) / 3);
  EXPECT_EQ(before.Capacities.Keyed, KeyedCapacity(LayoutOf(120, 90), kExtensionFieldBytes));

  THideJob(picture, file, TSchemeKind::Plain).Run(dir.File("traeger.bmp"), {});
  const TPictureInfo after = ReadPictureInfo(dir.File("traeger.bmp"));
  EXPECT_TRUE(after.Found);
  EXPECT_FALSE(after.Protected);
  EXPECT_EQ(after.Extension, "txt");
  EXPECT_EQ(after.SizeText, "300");

  const TPictureInfo photo = ReadPictureInfo(PictureFile(dir, TKind::Jpeg));
  EXPECT_TRUE(photo.KeyedRefusal.empty());
  EXPECT_GT(photo.Capacities.Keyed, 0);
  EXPECT_LT(photo.Capacities.Keyed, KeyedCapacity(LayoutOf(320, 240), kExtensionFieldBytes));
}

} // namespace
} // namespace quarvel::test
