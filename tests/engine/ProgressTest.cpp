// What a gauge sees of a run (its starts and counts), and a run stopped at its next step.
#include "BmpBuilder.h"
#include "Cancel.h"
#include "FileStream.h"
#include "Jpeg.h"
#include "JpegFiles.h"
#include "Picture.h"
#include "TestFiles.h"
#include "UKManage.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quarvel::test {
namespace {

// An engine whose starts and counts are written down as a gauge gets them, with the cheapest key
// derivation; it may ask itself to stop at the first step after its opening start.
struct TGaugeProbe {
  struct TNote {
    bool Start = false;
    std::int64_t Done = 0, Total = 0; // a start: Total steps (0: work without a count)
  };
  KManage Engine;
  TCancel Cancel;
  std::vector<TNote> Notes;
  bool StopEarly = false;
  int Finished = 0;

  explicit TGaugeProbe(const std::string& password = {}, bool keyed = false) {
    Engine.SetShowProgress(true);
    Engine.SetKdfLimits(protect::SmallestLimits());
    Engine.SetKeyed(keyed);
    if (!password.empty())
      Engine.SetPassword(std::make_shared<const protect::TSecret>(password));
    Engine.SetCancel(&Cancel);
    Engine.FOnProgressStart = [this](std::int64_t steps) { Note({true, 0, steps}); };
    Engine.FOnProgressCount = [this](std::int64_t done, std::int64_t total) { Note({false, done, total}); };
    Engine.FOnFinish = [this](std::unique_ptr<TBitmap>, const std::string&, const std::string&, bool) { ++Finished; };
  }
  void Note(const TNote& note) {
    Notes.push_back(note);
    if (StopEarly && (!note.Start || note.Total == 0))
      Cancel.Request();
  }

  // The gauge shows the key derivation as busy (a start without a count), and after it moves: the
  // last count starts at 0, passes through values between, and ends full.
  void ExpectMovesAfterBusy() const {
    std::size_t last = Notes.size();
    for (std::size_t i = 0; i < Notes.size(); ++i)
      if (Notes[i].Start && Notes[i].Total > 0)
        last = i;
    ASSERT_LT(last, Notes.size());
    bool busyBefore = false;
    for (std::size_t i = 0; i < last; ++i)
      busyBefore = busyBefore || (Notes[i].Start && Notes[i].Total == 0);
    EXPECT_TRUE(busyBefore);
    const std::int64_t total = Notes[last].Total;
    std::int64_t previous = 0;
    bool between = false;
    for (std::size_t i = last + 1; i < Notes.size(); ++i) {
      ASSERT_FALSE(Notes[i].Start);
      EXPECT_GE(Notes[i].Done, previous);
      previous = Notes[i].Done;
      // Between its start and the end of the walk, not only the last step before the end.
      between = between || (Notes[i].Done > 0 && Notes[i].Done < total - 1);
    }
    EXPECT_TRUE(between);
    EXPECT_EQ(previous, total);
  }
};

const TRaised kCancelled{"Abgebrochen.", TErrorKind::Cancelled};

std::vector<std::int16_t> AllCoefficients(const TJpegCoefficients& photo) {
  std::vector<std::int16_t> all;
  for (const TCoefficientPlane& component : photo.Planes())
    all.insert(all.end(), component.Coefficients.begin(), component.Coefficients.end());
  return all;
}

// A picture of 3 million samples: the keyed walks over it report several times on the way.
TBitmap LargePicture() { return RandomBitmap(1000, 1000, TPixelFormat::pf24bit, 4); }

TEST(GaugeTest, KeyedHideAndExtractionMoveAfterTheKeyDerivation) {
  const TTempDir dir;
  WriteFileBytes(dir.File("brief.txt"), RandomBytes(3000, 2));
  TGaugeProbe hide("Passwort", true);
  std::unique_ptr<TBitmap> carrier;
  hide.Engine.FOnFinish = [&](std::unique_ptr<TBitmap> bitmap, const std::string&, const std::string&, bool) {
    carrier = std::move(bitmap);
  };
  hide.Engine.HideFile(dir.File("brief.txt"), LargePicture());
  ASSERT_TRUE(carrier);
  hide.ExpectMovesAfterBusy();

  TGaugeProbe extract("Passwort");
  extract.Engine.ExtractFile(dir.File("zurueck"), *carrier);
  EXPECT_EQ(ReadFileBytes(dir.File("zurueck.txt")), RandomBytes(3000, 2));
  extract.ExpectMovesAfterBusy();
}

TEST(GaugeTest, KeyedHideAndExtractionInAPhotoMoveAfterTheKeyDerivation) {
  const TTempDir dir;
  WriteFileBytes(dir.File("brief.txt"), RandomBytes(3000, 2));
  const std::vector<std::uint8_t> file = GrainyPhoto(1600, 1200, 95, 3);
  TJpegCoefficients photo;
  photo.LoadFromMemory(file.data(), file.size());
  ASSERT_GT(KeyedValues(photo), 1u << 19); // enough for reports on the way
  TGaugeProbe hide("Passwort", true);
  hide.Engine.HideFile(dir.File("brief.txt"), photo);
  hide.ExpectMovesAfterBusy();

  TGaugeProbe extract("Passwort");
  TJpegPicture pixels;
  pixels.LoadFromMemory(file.data(), file.size());
  extract.Engine.ExtractFile(dir.File("zurueck"), pixels.TakePixels(), photo);
  EXPECT_EQ(ReadFileBytes(dir.File("zurueck.txt")), RandomBytes(3000, 2));
  extract.ExpectMovesAfterBusy();
}

// Each run is asked to stop at its first step after its opening start: it ends with ECancelled,
// hands nothing over, writes nothing and leaves no temporary file; a picture or photo given to
// it stays as it was.
TEST(CancelTest, ARunStopsAtItsNextStepAndLeavesNothing) {
  const TTempDir dir;
  WriteFileBytes(dir.File("brief.txt"), RandomBytes(3000, 2));
  WriteFileBytes(dir.File("kurz.txt"), RandomBytes(200, 2));
  const TBitmap picture = LargePicture();
  const std::vector<std::uint8_t> bytes(picture.FileData(), picture.FileData() + picture.FileSize());
  WriteFileBytes(dir.File("bild.bmp"), bytes);
  const std::vector<std::uint8_t> photoFile = GrainyPhoto(320, 240, 90, 5);
  auto carrier = [&](const std::string& password, bool keyed) {
    TGaugeProbe hide(password, keyed);
    std::unique_ptr<TBitmap> result;
    hide.Engine.FOnFinish = [&](std::unique_ptr<TBitmap> bitmap, const std::string&, const std::string&, bool) {
      result = std::move(bitmap);
    };
    hide.Engine.HideFile(dir.File("brief.txt"), picture);
    return *result;
  };
  const TBitmap plain = carrier({}, false), sealed = carrier("Passwort", false), keyed = carrier("Passwort", true);
  const std::vector<std::string> before = dir.List();

  struct TCase {
    std::string Name, Password;
    bool Keyed;
    std::function<void(KManage&)> Run;
  };
  TJpegCoefficients photo;
  photo.LoadFromMemory(photoFile.data(), photoFile.size());
  const std::vector<std::int16_t> coefficients = AllCoefficients(photo);
  const std::vector<TCase> cases{
      {"plain hide", {}, false, [&](KManage& e) { e.HideFile(dir.File("brief.txt"), picture); }},
      {"plain hide into a file",
       {},
       false,
       [&](KManage& e) {
         TCarrierFile out(dir.File("traeger.bmp"));
         e.Hide(dir.File("brief.txt"), *OpenPictureFile(dir.File("bild.bmp")), out);
       }},
      {"protected hide", "Passwort", false, [&](KManage& e) { e.HideFile(dir.File("brief.txt"), picture); }},
      {"keyed hide", "Passwort", true, [&](KManage& e) { e.HideFile(dir.File("brief.txt"), picture); }},
      {"keyed hide in a photo", "Passwort", true, [&](KManage& e) { e.HideFile(dir.File("kurz.txt"), photo); }},
      {"plain extraction", {}, false, [&](KManage& e) { e.ExtractFile(dir.File("zurueck"), plain); }},
      {"protected extraction", "Passwort", false, [&](KManage& e) { e.ExtractFile(dir.File("zurueck"), sealed); }},
      {"keyed extraction", "Passwort", false, [&](KManage& e) { e.ExtractFile(dir.File("zurueck"), keyed); }}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TGaugeProbe probe(c.Password, c.Keyed);
    probe.StopEarly = true;
    EXPECT_EQ(RaisedBy([&] { c.Run(probe.Engine); }), kCancelled);
    EXPECT_EQ(probe.Finished, 0);
    EXPECT_EQ(dir.List(), before);
  }
  EXPECT_EQ(std::vector<std::uint8_t>(picture.FileData(), picture.FileData() + picture.FileSize()), bytes);
  EXPECT_EQ(AllCoefficients(photo), coefficients);
}

// A carrier's save that its progress report stops (as the window's "Abbrechen" does) leaves no
// file and no temporary file, in every format a carrier is written in.
TEST(CancelTest, ACarriersSaveStoppedAtItsProgressLeavesNoFile) {
  const TTempDir dir;
  WriteFileBytes(dir.File("foto.jpg"), GrainyPhoto(320, 240, 90, 5));
  const TBitmap picture = RandomBitmap(300, 200, TPixelFormat::pf24bit, 6);
  WriteFileBytes(dir.File("bild.bmp"),
                 std::vector<std::uint8_t>(picture.FileData(), picture.FileData() + picture.FileSize()));
  const std::vector<std::string> before = dir.List();
  struct TCase {
    std::string Picture, Carrier;
    bool PhotoCarries;
  };
  for (const TCase& c : {TCase{"bild.bmp", "traeger.bmp", false}, TCase{"foto.jpg", "traeger.png", false},
                         TCase{"foto.jpg", "traeger.bmp", false}, TCase{"foto.jpg", "traeger.jpg", true}}) {
    SCOPED_TRACE(c.Carrier + (c.PhotoCarries ? ", the photo itself" : ""));
    TLoadedPicture loaded = TLoadedPicture::Load(dir.File(c.Picture));
    loaded.SetKeyed(c.PhotoCarries);
    const TBitmap pixels = loaded.TakePixels();
    TCancel cancel;
    cancel.Request();
    EXPECT_EQ(RaisedBy([&] {
                loaded.SaveCarrier(dir.File(c.Carrier), pixels, [&](std::uint64_t, std::uint64_t) { cancel.Check(); });
              }),
              kCancelled);
    EXPECT_EQ(dir.List(), before);
  }
}

} // namespace
} // namespace quarvel::test
