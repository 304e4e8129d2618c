// The keyed mode ("unauffällig"): a file sealed with a password and hidden so that nothing about
// it can be found without the password. docs/stealth-format.md has every step, byte for byte.
// This is its framing, over any cover and any code:
//
//   password ──BLAKE2b──> salt places ──> 16 random salt bytes, hidden there
//   password + salt ──Argon2id──> key ──> the walk, the header's key, the stream's key, the signs
//   walk: [header: sealed length, 24 bytes][sealed stream: SealStream of the file]
//
//   cover (KeyedCover.h): the picture's carrying values in walk order, and the ±1 rule
//   code (EmbeddingCode.h): which low bits change to carry the bits; Hamming today (MatrixEmbedding.h)
//
// The values are walked in keyed orders of whole tiles of kTileSamples, each tile in a shuffled
// order of its own, so what is hidden is spread over the whole picture. Where a value's low bit
// must change, it moves by one, up or down as a keyed sign says, never replaced, so that the
// picture's values keep their statistics. The salt, the header and the sealed stream are random
// bytes to anyone without the password.
#pragma once

#include "KeyedCover.h"
#include "MatrixEmbedding.h"
#include "Protected.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace quarvel::stealth {

// The salt lies in the first tile of its own walk; the main walk leaves that tile out.
inline constexpr std::uint64_t kSaltTiles = 1;
// The salt and the header are hidden with a fixed Hamming code (short, so that small pictures can
// carry), the sealed stream with the one its load allows.
inline constexpr unsigned kFixedCode = 4;
inline constexpr std::size_t kHeaderBytes = 8 + 16; // the sealed length and its tag
inline constexpr std::uint64_t kSaltSamples = CoverBitsFor(8 * protect::kSaltBytes, kFixedCode);
inline constexpr std::uint64_t kHeaderSamples = CoverBitsFor(8 * kHeaderBytes, kFixedCode);
static_assert(kSaltSamples <= kSaltTiles * kTileSamples);
inline constexpr std::size_t kSeedBytes = 32;

// Uniform draws from a ChaCha20 key stream (IETF, nonce zero) under a 32-byte seed: its 32-bit
// little-endian words in turn, and numbers below a bound made from them without bias.
class TDraws {
public:
  explicit TDraws(const std::uint8_t* seed);
  ~TDraws();
  TDraws(const TDraws&) = delete;
  TDraws& operator=(const TDraws&) = delete;
  std::uint32_t Next();
  // Uniform in [0, bound), bound >= 1: Lemire's multiply, with rejection.
  std::uint32_t Below(std::uint32_t bound);

private:
  void Refill();
  std::array<std::uint8_t, kSeedBytes> FSeed{};
  std::array<std::uint8_t, 4096> FBlock{};
  std::size_t FAt = sizeof FBlock;
  std::uint32_t FCounter = 0; // the next 64-byte block of the key stream
};

// A keyed order of samples: the tiles [0, tiles) without `excluded`, shuffled, each walked in one
// shuffled order of the offsets in a tile, XOR a mask drawn for the tile.
class TKeyedWalk {
public:
  TKeyedWalk(const std::uint8_t* seed, std::uint64_t tiles, std::vector<std::uint32_t> excluded = {});
  // The tables follow from the password (the salt's walk from it alone, and cheaply, so that they
  // would tell a guess right or wrong): wiped when the walk goes.
  ~TKeyedWalk();
  TKeyedWalk(const TKeyedWalk&) = delete;
  TKeyedWalk& operator=(const TKeyedWalk&) = delete;
  std::uint64_t Size() const { return FTiles.size() * kTileSamples; }
  std::uint64_t operator[](std::uint64_t i) const {
    const std::uint64_t tile = i / kTileSamples;
    return FTiles[tile] * kTileSamples + (FOffsets[i % kTileSamples] ^ FMasks[tile]);
  }
  const std::vector<std::uint32_t>& Tiles() const { return FTiles; }
  // Visits the walk's samples [from, from + count) of `samples` a tile at a time, for loops
  // that go through many: visit(base, offsets, mask, index, n) covers the samples
  // base[offsets[j] ^ mask] for j < n, which are walk indices index, index + 1, ...
  template <class Byte, class Visitor>
  void Visit(std::uint64_t from, std::uint64_t count, const Visitor& visit, Byte* samples) const {
    for (std::uint64_t index = from, end = from + count; index < end;) {
      const std::uint64_t tile = index / kTileSamples, at = index % kTileSamples;
      const auto n = static_cast<std::size_t>(std::min(kTileSamples - at, end - index));
      visit(samples + FTiles[tile] * kTileSamples, FOffsets.data() + at, FMasks[tile], index, n);
      index += n;
    }
  }

private:
  std::vector<std::uint32_t> FTiles;
  std::array<std::uint16_t, kTileSamples> FOffsets{};
  std::vector<std::uint16_t> FMasks;
};

// The bytes of sealed stream a picture of this size can carry (0 when it is too small even for the
// salt and the header), and the largest file whose stream fits, for an extension of
// `extensionBytes` that does not compress.
std::uint64_t StreamRoom(const TBitmapLayout& layout);
std::int64_t KeyedCapacity(const TBitmapLayout& layout, std::size_t extensionBytes = 5);
// The same for a number of carrying values (a picture has three a pixel).
std::uint64_t StreamRoom(std::uint64_t values);
std::int64_t KeyedCapacity(std::uint64_t values, std::size_t extensionBytes = 5);

// Told how far the walk of the sealed stream has come, `done` of `total` values, on the calling
// thread: first with 0 once the key is derived, then every quarter of a million values or so,
// last with total. An error it raises ends the hide or the opening; the picture is changed only after
// the walk.
using TSteps = std::function<void(std::uint64_t done, std::uint64_t total)>;

struct TKeyedHide {
  unsigned Code = 0;         // the code's parameter for the stream (the Hamming code's k)
  std::uint64_t Bits = 0;    // bits hidden: salt, header and stream
  std::uint64_t Changes = 0; // values changed
};
// Seals the plan with the password and hides it in the picture's samples, in place. The caller
// checked that SealedStreamSize(plan) <= StreamRoom; `salt` is for tests that need a fixed
// carrier (nullptr: random). The key derivation runs on a second thread while the samples are
// gathered and the salt is hidden.
TKeyedHide HideKeyed(TBitmap& picture, const protect::TSealPlan& plan, const protect::TSecret& password,
                     const protect::TKdfLimits& limits, const std::uint8_t* salt = nullptr, const TSteps& steps = {});
// The same in a photo's carrying coefficients (TCoefficientCover), in place; the caller checked the
// stream against StreamRoom(CarryingCoefficients(photo)).
TKeyedHide HideKeyed(TCoefficients& photo, const protect::TSealPlan& plan, const protect::TSecret& password,
                     const protect::TKdfLimits& limits, const std::uint8_t* salt = nullptr, const TSteps& steps = {});

// Opens what the password hid in the samples (as GatherSamples gathers them), as
// protect::OpenStream does: false when the picture carries nothing for this password (which
// cannot be told from a wrong one); EProtectionError when the header opened but the stream is
// damaged.
bool OpenKeyed(const TBytes& samples, const TBitmapLayout& layout, const protect::TSecret& password,
               const protect::TKdfLimits& limits, const protect::TStart& start, const TSteps& steps = {});
bool OpenKeyed(const TCoefficients& photo, const protect::TSecret& password, const protect::TKdfLimits& limits,
               const protect::TStart& start, const TSteps& steps = {});

} // namespace quarvel::stealth
