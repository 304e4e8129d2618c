// The orientation tag of a photo's EXIF: read in either byte order, and judged before anything
// is followed, so that no damaged or forged EXIF reads beyond its bytes (also under
// AddressSanitizer, with each case in an allocation of its own size).
#include "Exif.h"
#include "JpegFiles.h"
#include "Picture.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace quarvel;
using namespace quarvel::test;

namespace {

using TExif = std::vector<std::uint8_t>;

int Orientation(const TExif& exif) { return ExifOrientation(exif.data(), exif.size()); }

// Where ExifWithOrientation puts what the cases change: the first directory (8), its second
// entry, the orientation (8 + 2 + 12), and the entry's type, count and value within it.
constexpr std::size_t kDirectory = 8;
constexpr std::size_t kEntry = kDirectory + 2 + 12;
constexpr std::size_t kEntryEnd = kEntry + 12;

} // namespace

class ExifOrientations : public testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(ExifOrientations, AreReadInEitherByteOrder) {
  const auto [orientation, bigEndian] = GetParam();
  EXPECT_EQ(Orientation(ExifWithOrientation(orientation, bigEndian)), orientation);
}

INSTANTIATE_TEST_SUITE_P(Tags, ExifOrientations, testing::Combine(testing::Range(1, 9), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<int, bool>>& param) {
                           return std::string(std::get<1>(param.param) ? "Motorola_" : "Intel_") +
                                  std::to_string(std::get<0>(param.param));
                         });

// EXIF that names no orientation, or is not written as EXIF is: shown as stored.
struct TDamage {
  const char* Name;
  std::function<void(TExif&)> Change;
};

class ExifDamage : public testing::TestWithParam<TDamage> {};

TEST_P(ExifDamage, ShowsThePhotoAsStored) {
  TExif exif = ExifWithOrientation(6, false);
  GetParam().Change(exif);
  EXPECT_EQ(Orientation(exif), kExifAsStored);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExifDamage,
    testing::Values(TDamage{"value_0", [](TExif& e) { e[kEntry + 8] = 0; }},
                    TDamage{"value_9", [](TExif& e) { e[kEntry + 8] = 9; }},
                    TDamage{"value_beyond_a_byte", [](TExif& e) { e[kEntry + 9] = 1; }},
                    TDamage{"type_LONG", [](TExif& e) { e[kEntry + 2] = 4; }},
                    TDamage{"two_values", [](TExif& e) { e[kEntry + 4] = 2; }},
                    TDamage{"no_orientation_tag", [](TExif& e) { e[kEntry] = 0x13; }},
                    TDamage{"no_byte_order", [](TExif& e) { e[0] = e[1] = 'X'; }},
                    TDamage{"mixed_byte_order", [](TExif& e) { e[1] = 'M'; }},
                    TDamage{"not_TIFF", [](TExif& e) { e[2] = 43; }},
                    TDamage{"directory_inside_the_header", [](TExif& e) { e[4] = 4; }},
                    TDamage{"directory_at_the_end", [](TExif& e) { e[4] = static_cast<std::uint8_t>(e.size() - 1); }},
                    TDamage{"directory_4_GiB_on", [](TExif& e) { e[4] = e[5] = e[6] = e[7] = 0xFF; }},
                    // More entries than bytes, none of them the orientation: the reading stops at
                    // the end of the bytes.
                    TDamage{"entries_beyond_the_end",
                            [](TExif& e) {
                              e[kDirectory] = e[kDirectory + 1] = 0xFF;
                              e[kEntry] = 0x13;
                            }},
                    TDamage{"empty", [](TExif& e) { e.clear(); }}),
    [](const testing::TestParamInfo<TDamage>& param) { return std::string(param.param.Name); });

// Cut short anywhere: the orientation is read when its entry is whole, and nothing beyond the
// cut is read.
TEST(Exif, CutShortAnywhereNothingBeyondIsRead) {
  const TExif exif = ExifWithOrientation(8, true);
  for (std::size_t length = 0; length <= exif.size(); ++length) {
    SCOPED_TRACE(length);
    const TExif cut(exif.begin(), exif.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_EQ(Orientation(cut), length >= kEntryEnd ? 8 : kExifAsStored);
  }
}

// A picture tells the orientation of its EXIF, a JPEG photo's as a PNG's eXIf chunk; a picture
// without EXIF is shown as stored.
TEST(Exif, APicturesOrientationIsItsExifs) {
  TTempDir dir;
  const std::vector<std::uint8_t> photo = GrainyPhoto(24, 16, 90, 3);
  WriteFileBytes(dir.File("gedreht.jpg"), WithExif(photo, ExifWithOrientation(6, false)));
  WriteFileBytes(dir.File("ohne.jpg"), photo);
  const TExif exif = ExifWithOrientation(3, true);
  WriteFileBytes(dir.File("gedreht.png"),
                 WithPngChunksAfterHeader(ReadFileBytes(std::string(QUARVEL_FIXTURES_DIR) + "/chunks-rgb.png"),
                                          {{"eXIf", std::string(exif.begin(), exif.end())}}));
  const struct {
    const char* Name;
    int Orientation;
  } pictures[] = {{"gedreht.jpg", 6}, {"ohne.jpg", kExifAsStored}, {"gedreht.png", 3}};
  for (const auto& picture : pictures) {
    SCOPED_TRACE(picture.Name);
    EXPECT_EQ(TLoadedPicture::Load(dir.File(picture.Name)).Orientation(), picture.Orientation);
  }
}
