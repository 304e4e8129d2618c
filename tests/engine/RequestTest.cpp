#include "BmpBuilder.h"
#include "Jpeg.h"
#include "JpegFiles.h"
#include "Picture.h"
#include "Recorder.h"
#include "TestFiles.h"
#include "UKManage.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quarvel::test {
namespace {

using protect::TSecret;

const TRaised kNeedsWholePicture{"Unauffällig verstecken geht nur in einem ganz geladenen Bild.",
                                 TErrorKind::SchemeUnsupported};
const TRaised kOnlyKeyed{"In diesem Bild kann eine Datei nur unauffällig versteckt werden: Es speichert Farben nicht "
                         "genau, sodass die versteckte Datei sonst verloren ginge.",
                         TErrorKind::SchemeUnsupported};

std::shared_ptr<const TSecret> Password(const std::string& text) { return std::make_shared<const TSecret>(text); }

TJpegCoefficients PhotoOf(const std::vector<std::uint8_t>& file) {
  TJpegCoefficients photo;
  photo.LoadFromMemory(file.data(), file.size());
  return photo;
}

// The pictures a hide can be asked of, each as it was before: a BMP file read a block at a time
// with the carrier file it would write, and a photo's coefficients.
struct TCovers {
  TTempDir Dir;
  std::string PictureFile = Dir.File("bild.bmp");
  std::string CarrierName = Dir.File("traeger.bmp");
  std::vector<std::uint8_t> PhotoFile = GrainyPhoto(160, 120, 85, 7);
  TJpegCoefficients Photo = PhotoOf(PhotoFile);
  std::unique_ptr<TBitmapFile> Source;
  std::unique_ptr<TCarrierFile> Carrier;
  std::unique_ptr<TOutput> CarrierWriter;

  TCovers() {
    RandomBitmap(120, 80, TPixelFormat::pf24bit, 5).SaveToFile(PictureFile);
    Source = std::make_unique<TBitmapFile>(PictureFile);
    Carrier = std::make_unique<TCarrierFile>(CarrierName);
    CarrierWriter = Source->CarrierWriter(*Carrier);
  }
};

// A cover that cannot carry a scheme is refused before the file to hide is even looked at (it does
// not exist here), before a password is asked, without a notification, and with nothing written:
// no carrier file appears and the photo keeps its coefficients.
TEST(HideRequestTest, EachPairingTheCoverCannotCarryIsRefusedBeforeAnythingElse) {
  struct TCase {
    const char* Name;
    std::function<THideCover(TCovers&)> Cover;
    TSchemeKind Scheme;
    TRaised Expected;
  };
  const auto blocks = [](TCovers& c) { return THideCover::Blocks(*c.Source, *c.CarrierWriter); };
  const auto coefficients = [](TCovers& c) { return THideCover::Coefficients(c.Photo); };
  const TCase cases[] = {{"keyed in a picture read a block at a time", blocks, TSchemeKind::Keyed, kNeedsWholePicture},
                         {"plain in a photo's coefficients", coefficients, TSchemeKind::Plain, kOnlyKeyed},
                         {"protected in a photo's coefficients", coefficients, TSchemeKind::Protected, kOnlyKeyed}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TCovers covers;
    int asked = 0;
    TScheme scheme{c.Scheme, nullptr, nullptr, protect::SmallestLimits()};
    if (c.Scheme == TSchemeKind::Protected)
      scheme.Password = Password("Passwort");
    else if (c.Scheme == TSchemeKind::Keyed)
      scheme.PasswordSource = [&asked] {
        ++asked;
        return Password("Passwort");
      };
    const THideCover cover = c.Cover(covers);
    EXPECT_FALSE(cover.Supports(c.Scheme));
    TRecorder probe;
    EXPECT_EQ(RaisedBy([&] { probe.Engine.Hide({covers.Dir.File("fehlt.txt"), cover, scheme}); }), c.Expected);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(probe.Events, "");
    EXPECT_EQ(covers.Dir.List(), std::vector<std::string>{"bild.bmp"});
    EXPECT_EQ(covers.Photo.Save(), PhotoOf(covers.PhotoFile).Save());
  }
}

// The forms over the request turn their settings into a scheme, so a setting the picture cannot
// carry meets the same refusal.
TEST(HideRequestTest, FormsOverTheRequestMeetTheSameRefusal) {
  TCovers covers;
  const std::string file = covers.Dir.File("notiz.txt");
  WriteFileBytes(file, RandomBytes(100, 1));
  TRecorder keyed;
  keyed.Engine.SetPassword(Password("Passwort"));
  keyed.Engine.SetKeyed(true);
  EXPECT_EQ(RaisedBy([&] { keyed.Engine.Hide(file, *covers.Source, *covers.CarrierWriter); }), kNeedsWholePicture);
  TRecorder plain;
  EXPECT_EQ(RaisedBy([&] { plain.Engine.HideFile(file, covers.Photo); }), kOnlyKeyed);
  EXPECT_EQ(keyed.Events + plain.Events, "");
  EXPECT_EQ(covers.Dir.List(), (std::vector<std::string>{"bild.bmp", "notiz.txt"}));
}

// A photo's file is hidden keyed in its coefficients; an extraction with the password finds it
// there when the request hands them over, whether the pixels are in memory or read from the
// file, and answers nothing for the password from the pixels alone, which carry no keyed file.
TEST(ExtractRequestTest, KeyedPhotoIsFoundInTheCoefficientsTheCoverHandsOver) {
  const TTempDir dir;
  const std::vector<std::uint8_t> hidden = RandomBytes(300, 12);
  WriteFileBytes(dir.File("geheim.bin"), hidden);
  TJpegCoefficients photo = PhotoOf(GrainyPhoto(320, 240, 85, 9));
  TRecorder hide;
  EXPECT_EQ(hide.Engine.Hide({dir.File("geheim.bin"), THideCover::Coefficients(photo),
                              TScheme::Keyed(Password("Passwort"), protect::SmallestLimits())}),
            nullptr);
  EXPECT_EQ(hide.Finished(), 0);
  const std::string carrierFile = dir.File("foto.jpg");
  WriteFileBytes(carrierFile, photo.Save());
  const TJpegCoefficients carried = PhotoOf(ReadFileBytes(carrierFile));
  TJpegPicture decoded;
  const std::vector<std::uint8_t> carrier = ReadFileBytes(carrierFile);
  decoded.LoadFromMemory(carrier.data(), carrier.size());
  const TBitmap pixels = decoded.TakePixels();
  const std::unique_ptr<TPictureSource> source = OpenPictureFile(carrierFile);

  struct TCase {
    const char* Name;
    TExtractCover Cover;
    const char* Target;
  };
  const TCase found[] = {{"pixels in memory", TExtractCover(pixels, &carried), "a"},
                         {"pixels read from the file", TExtractCover(*source, &carried), "b"}};
  for (const TCase& c : found) {
    SCOPED_TRACE(c.Name);
    TRecorder extract;
    extract.Engine.Extract({dir.File(c.Target), c.Cover, Password("Passwort"), protect::SmallestLimits(), nullptr});
    EXPECT_EQ(ReadFileBytes(dir.File(std::string(c.Target) + ".bin")), hidden);
    EXPECT_EQ(extract.Finished(), 0);
  }
  TRecorder pixelsAlone;
  EXPECT_EQ(RaisedBy([&] {
              pixelsAlone.Engine.Extract(
                  {dir.File("c"), TExtractCover(pixels), Password("Passwort"), protect::SmallestLimits(), nullptr});
            }).Kind,
            TErrorKind::WrongPassword);
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.bin", "b.bin", "foto.jpg", "geheim.bin"}));
}

} // namespace
} // namespace quarvel::test
