// The keyed mode's covers: the values of a picture that carry, as the framing (KeyedCarrier.h)
// walks them. A cover says how many values it has, gathers them into one array in walk order,
// puts changed ones back, moves a value by one as its kind allows (the ±1 rule), and tells for
// each value where it lies in the picture, so that what a change there costs can be weighed
// from its neighbours.
//
//   picture ──Gather──> values in walk order ──framing changes some by ±1 (Moved)──> Scatter ──> picture
//                        └─ ForEachPlace: walk index ↔ place in the picture (pixel and channel, or block and
//                        coefficient)
//
// Walk order: tile t of the framing's walk is values [kTileSamples t, kTileSamples (t + 1)); the
// values after the last whole tile never carry. Two covers today: a picture's red, green and blue
// samples (TSampleCover) and a photo's non-zero AC coefficients (TCoefficientCover). The framing
// is a template over a cover, not a virtual call a value, because the ±1 rule runs for every
// value a walk visits.
#pragma once

#include "Bitmap.h"
#include "CarrierBlocks.h"
#include "Coefficients.h"
#include "Errors.h"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace quarvel::stealth {

inline constexpr std::uint64_t kTileSamples = 1024;

// A container of `size` elements, or EOutOfMemory: a cover is as large as its picture.
template <class T> T Allocated(std::size_t size) {
  try {
    return T(size);
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory();
  }
}

// What the framing needs of a cover besides its values: their number, and the picture's size and
// kind, from which the salt's places are drawn.
enum class TCoverKind { Samples, Coefficients };
struct TCoverShape {
  std::uint64_t Values = 0;
  std::uint32_t Width = 0, Height = 0;
  TCoverKind Kind = TCoverKind::Samples;
};

template <class Cover>
concept KeyedCover = requires(const Cover& cover, typename Cover::TValues& values, typename Cover::TPicture& target,
                              typename Cover::TValue value, unsigned bit) {
  { cover.Shape() } -> std::same_as<TCoverShape>;
  { cover.Gather() } -> std::same_as<typename Cover::TValues>;
  cover.Scatter(values, target);
  { Cover::LowBit(value) } -> std::same_as<unsigned>;
  { Cover::Moved(value, bit, bit) } -> std::same_as<typename Cover::TValue>;
  cover.ForEachPlace([](std::uint64_t, const typename Cover::TPlace&) {});
};

// A sample: colour Channel (0 red, 1 green, 2 blue) of the pixel in column X of row Y, rows
// counted from the top of the picture as it is shown.
struct TSamplePlace {
  std::uint32_t X = 0, Y = 0;
  unsigned Channel = 0;
  bool operator==(const TSamplePlace&) const = default;
};

// The samples of a picture, three a pixel: sample s is channel s mod 3 of pixel s div 3, pixels
// row by row from the top, left to right (the walk order is this order).
class TSampleCover {
public:
  using TValue = std::uint8_t;
  using TValues = TBytes;
  using TPicture = TBitmap;
  using TPlace = TSamplePlace;

  explicit TSampleCover(const TBitmap& picture) : FPicture(picture) {}
  static TCoverShape ShapeOf(const TBitmapLayout& layout);
  TCoverShape Shape() const { return ShapeOf(FPicture.Layout()); }
  TValues Gather() const;
  // Into `picture`, of this cover's layout (the picture itself, or a copy of it).
  void Scatter(const TValues& values, TBitmap& picture) const;
  template <class Visit> void ForEachPlace(const Visit& visit) const;

  static unsigned LowBit(TValue value) { return value & 1u; }
  // The value moved by one where `change` is 1: up or down as `up` says, but 0 always up and
  // 255 always down. Without branches, since whether a value changes is a coin toss that no
  // predictor guesses.
  static TValue Moved(TValue value, unsigned change, unsigned up) {
    const unsigned goesUp = static_cast<unsigned>(value == 0) | (static_cast<unsigned>(value != 255) & up);
    return static_cast<TValue>(value + static_cast<int>(change) * static_cast<int>(2 * goesUp - 1));
  }

private:
  const TBitmap& FPicture;
};

// A coefficient: number Index (natural order, 1 to 63) of block Block (row by row) of plane Plane.
struct TCoefficientPlace {
  std::uint32_t Plane = 0;
  std::uint64_t Block = 0;
  unsigned Index = 0;
  bool operator==(const TCoefficientPlace&) const = default;
};

// The carrying coefficients of a photo: in every plane, the AC coefficients (all of a block's but
// the first) that are not 0, taken planes in turn, blocks row by row, each block's in natural
// order. Hiding keeps them not 0 and leaves the 0s alone, so that the same ones carry when the
// file is read back. The walk order spreads them: tile t holds every G-th of them from number t
// on, for the G whole tiles, so that each tile, and with it each part of a file, lies over the
// whole photo and all its planes. (Tiles of consecutive coefficients would be runs of blocks: a
// file filling part of the room would leave whole areas of the photo untouched.)
class TCoefficientCover {
public:
  using TValue = std::int16_t;
  using TValues = std::vector<std::int16_t>;
  using TPicture = TCoefficients;
  using TPlace = TCoefficientPlace;

  explicit TCoefficientCover(const TCoefficients& photo);
  TCoverShape Shape() const;
  TValues Gather() const;
  // Into `photo`, this cover's photo or a copy of it: the same coefficients in the same places.
  void Scatter(const TValues& values, TCoefficients& photo) const;
  template <class Visit> void ForEachPlace(const Visit& visit) const;

  static unsigned LowBit(TValue value) { return static_cast<std::uint16_t>(value) & 1u; }
  // As a sample moves, except that a coefficient never becomes 0 (1 always up, -1 always down)
  // nor leaves the range a photo can store (1023 always down, -1023 always up).
  static TValue Moved(TValue value, unsigned change, unsigned up) {
    const unsigned goesUp = static_cast<unsigned>(value == 1) | static_cast<unsigned>(value == -1023) |
                            (static_cast<unsigned>(value != -1) & static_cast<unsigned>(value != 1023) & up);
    return static_cast<TValue>(value + static_cast<int>(change) * (2 * static_cast<int>(goesUp) - 1));
  }

private:
  // Where the carrying coefficient of number n (in picture order) stands in walk order.
  std::uint64_t WalkIndex(std::uint64_t n) const;
  template <class Photo, class Visit> static void ForEachCarrying(Photo& photo, const Visit& visit);

  const TCoefficients& FPhoto;
  std::uint64_t FValues = 0;
};

static_assert(KeyedCover<TSampleCover> && KeyedCover<TCoefficientCover>);

// The samples of a picture in memory or read from its file, in the sample cover's order.
TBytes GatherSamples(const TPictureBytes& picture);

// How many coefficients of a photo carry; the same for `count` values of whole blocks (64 a block).
std::uint64_t CarryingCoefficients(const TCoefficients& photo);
std::uint64_t CarryingCoefficients(const std::int16_t* blocks, std::size_t count);

template <class Visit> void TSampleCover::ForEachPlace(const Visit& visit) const {
  const TBitmapLayout& layout = FPicture.Layout();
  std::uint64_t index = 0;
  for (std::uint32_t y = 0; y < static_cast<std::uint32_t>(layout.Height); ++y)
    for (std::uint32_t x = 0; x < static_cast<std::uint32_t>(layout.Width); ++x)
      for (unsigned channel = 0; channel < 3; ++channel)
        visit(index++, TSamplePlace{x, y, channel});
}

template <class Photo, class Visit> void TCoefficientCover::ForEachCarrying(Photo& photo, const Visit& visit) {
  auto& planes = photo.Planes();
  for (std::size_t plane = 0; plane < planes.size(); ++plane) {
    auto& values = planes[plane].Coefficients;
    for (std::size_t block = 0; block < values.size() / 64; ++block)
      for (unsigned u = 1; u < 64; ++u)
        if (values[64 * block + u] != 0)
          visit(values[64 * block + u], TCoefficientPlace{static_cast<std::uint32_t>(plane), block, u});
  }
}

template <class Visit> void TCoefficientCover::ForEachPlace(const Visit& visit) const {
  std::uint64_t n = 0;
  ForEachCarrying(FPhoto, [&](std::int16_t, const TCoefficientPlace& place) { visit(WalkIndex(n++), place); });
}

} // namespace quarvel::stealth
