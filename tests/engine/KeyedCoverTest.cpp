// The keyed mode's covers: every value has one place in the picture, the value gathered at its
// walk index is the picture's value there, and a changed value goes back to that place and
// nowhere else; values move by one as their kind allows.
#include "KeyedCover.h"
#include "BmpBuilder.h"
#include "Jpeg.h"
#include "JpegFiles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarvel::test {
namespace {

using namespace stealth;

// Gathers the cover, checks that its places name every walk index once with the value found
// there (valueAt(picture, place)), moves every value by one and scatters them into a copy of the
// picture: each place then holds its moved value, and gathering the copy gives the moved values.
template <class Cover, class ValueAt>
void ExpectValuesAtTheirPlaces(const typename Cover::TPicture& picture, typename Cover::TPicture& copy,
                               const ValueAt& valueAt) {
  const Cover cover(picture);
  typename Cover::TValues values = cover.Gather();
  ASSERT_EQ(values.size(), cover.Shape().Values);
  std::vector<typename Cover::TPlace> places(values.size());
  std::vector<bool> seen(values.size());
  std::uint64_t visited = 0;
  cover.ForEachPlace([&](std::uint64_t index, const typename Cover::TPlace& place) {
    ++visited;
    ASSERT_LT(index, values.size());
    ASSERT_FALSE(seen[index]) << "walk index " << index << " twice";
    seen[index] = true;
    places[index] = place;
    ASSERT_EQ(valueAt(picture, place), values[index]) << "walk index " << index;
  });
  EXPECT_EQ(visited, values.size());

  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = Cover::Moved(values[i], 1, static_cast<unsigned>(i % 2));
  cover.Scatter(values, copy);
  for (std::size_t i = 0; i < values.size(); ++i)
    ASSERT_EQ(valueAt(copy, places[i]), values[i]) << "walk index " << i;
  EXPECT_EQ(Cover(copy).Gather(), values);
}

std::uint8_t SampleAt(const TBitmap& picture, const TSamplePlace& place) {
  return static_cast<std::uint8_t>(picture.GetPixel(static_cast<int>(place.X), static_cast<int>(place.Y)) >>
                                   (8 * place.Channel));
}

// Both row orders, and 32-bit colour masks whose samples straddle two bytes.
TEST(KeyedCoverTest, EverySampleHasOnePlaceAndGoesBackThere) {
  const TBmpLayout layouts[] = {
      {.Width = 37, .Height = 29, .Seed = 3},
      {.Width = 40, .Height = 26, .TopDown = true, .Seed = 4},
      {.Width = 33,
       .Height = 31,
       .Bits = 32,
       .HeaderSize = 124,
       .Compression = 3,
       .Masks = {0x0FF00000, 0x000FF000, 0x00000FF0, 0},
       .Seed = 5},
  };
  for (const TBmpLayout& layout : layouts) {
    SCOPED_TRACE(std::to_string(layout.Width) + " x " + std::to_string(layout.Height) + ", " +
                 std::to_string(layout.Bits) + " bits");
    const TBitmap picture = LoadBmp(BuildBmp(layout));
    TBitmap copy = picture;
    ExpectValuesAtTheirPlaces<TSampleCover>(picture, copy, SampleAt);
    EXPECT_EQ(TSampleCover(picture).Shape().Values, 3u * static_cast<unsigned>(layout.Width * layout.Height));
  }
}

// A photo with more carrying coefficients than whole tiles hold, so that the walk order both
// spreads and keeps places; the coefficients that do not carry (each block's first, and the 0s)
// stay as they were.
TEST(KeyedCoverTest, EveryCarryingCoefficientHasOnePlaceAndGoesBackThere) {
  const std::vector<std::uint8_t> file = GrainyPhoto(200, 120, 85, 7);
  TJpegCoefficients photo;
  photo.LoadFromMemory(file.data(), file.size());
  ASSERT_GT(CarryingCoefficients(photo) % kTileSamples, 0u);
  TJpegCoefficients copy = photo;
  ExpectValuesAtTheirPlaces<TCoefficientCover>(
      photo, copy, [](const TCoefficients& picture, const TCoefficientPlace& place) {
        EXPECT_TRUE(place.Index >= 1 && place.Index < 64) << place.Index;
        return picture.Planes()[place.Plane].Coefficients[64 * place.Block + place.Index];
      });
  for (std::size_t plane = 0; plane < photo.Planes().size(); ++plane) {
    const auto& before = photo.Planes()[plane].Coefficients;
    const auto& after = copy.Planes()[plane].Coefficients;
    for (std::size_t i = 0; i < before.size(); ++i) {
      if (i % 64 == 0 || before[i] == 0) {
        ASSERT_EQ(after[i], before[i]) << "plane " << plane << ", coefficient " << i;
      }
    }
  }
}

// A value moves by one the way it is told, except where that way leaves what its kind may hold:
// a sample stays within 0 to 255, a coefficient never becomes 0 nor goes beyond ±1023.
TEST(KeyedCoverTest, ValuesMoveByOneWithinWhatTheirKindAllows) {
  struct TCase {
    int Value;
    unsigned Up;
    int Moved;
  };
  const TCase samples[] = {{100, 1, 101}, {100, 0, 99}, {0, 0, 1}, {255, 1, 254}, {1, 0, 0}, {254, 1, 255}};
  for (const TCase& c : samples) {
    EXPECT_EQ(TSampleCover::Moved(static_cast<std::uint8_t>(c.Value), 1, c.Up), c.Moved) << c.Value << " " << c.Up;
    EXPECT_EQ(TSampleCover::Moved(static_cast<std::uint8_t>(c.Value), 0, c.Up), c.Value) << c.Value;
  }
  const TCase coefficients[] = {{5, 1, 6}, {5, 0, 4},   {-5, 1, -4},     {-5, 0, -6},
                                {1, 0, 2}, {-1, 1, -2}, {1023, 1, 1022}, {-1023, 0, -1022},
                                {2, 0, 1}, {-2, 1, -1}, {1022, 1, 1023}, {-1022, 0, -1023}};
  for (const TCase& c : coefficients) {
    EXPECT_EQ(TCoefficientCover::Moved(static_cast<std::int16_t>(c.Value), 1, c.Up), c.Moved) << c.Value << " " << c.Up;
    EXPECT_EQ(TCoefficientCover::Moved(static_cast<std::int16_t>(c.Value), 0, c.Up), c.Value) << c.Value;
  }
}

} // namespace
} // namespace quarvel::test
