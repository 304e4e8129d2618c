#include "KeyedCarrier.h"

#include "Errors.h"
#include "LittleEndian.h"
#include "Texts.h"
#include "TwoThreads.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

namespace quarvel::stealth {

namespace {

// What the salt's places are drawn from besides the password and the picture's size: a name for
// each kind of carrying values, so that a photo's coefficients and its pixels have places of
// their own.
constexpr std::string_view kSaltPlaces = "quarvel-unauffaellig-1";
constexpr std::string_view kPhotoSaltPlaces = "quarvel-unauffaellig-jpeg-1";
// crypto_kdf's context and the numbers of the keys drawn from the main key.
constexpr char kKdfContext[crypto_kdf_CONTEXTBYTES + 1] = "QvKeyed1";
enum TSubkey : std::uint64_t { skWalk = 1, skHeader = 2, skStream = 3, skSigns = 4 };

static_assert(kSeedBytes == crypto_kdf_KEYBYTES && kSeedBytes == crypto_stream_chacha20_ietf_KEYBYTES);
static_assert(kHeaderBytes == 8 + crypto_aead_xchacha20poly1305_ietf_ABYTES);

[[noreturn]] void NoContainer() {
  throw protect::EProtectionError(TErrorKind::NotAContainer, std::string(texts::kNotAContainer));
}

template <class T> T Allocated(std::size_t size) {
  try {
    return T(size);
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory();
  }
}

// What a walk hides in, as the walk sees it: the number of carrying values, and the picture's
// size and kind, from which the salt's places are drawn.
struct TCover {
  std::uint64_t Values = 0;
  std::uint32_t Width = 0, Height = 0;
  std::string_view Places;
};

TCover CoverOf(const TBitmapLayout& layout) {
  return {3 * static_cast<std::uint64_t>(layout.Width) * static_cast<std::uint64_t>(layout.Height),
          static_cast<std::uint32_t>(layout.Width), static_cast<std::uint32_t>(layout.Height), kSaltPlaces};
}

std::uint64_t TileCount(const TCover& cover) { return cover.Values / kTileSamples; }

// The main walk's values after the header: the stream's room in bits.
std::uint64_t StreamBits(std::uint64_t values) {
  const std::uint64_t tiles = values / kTileSamples;
  if (tiles <= kSaltTiles)
    return 0;
  const std::uint64_t count = (tiles - kSaltTiles) * kTileSamples;
  return count > kHeaderSamples ? count - kHeaderSamples : 0;
}

// The seed of the salt's walk: BLAKE2b-256 of the kind's name, the picture's width and height (32
// bits each, little-endian) and the password. Fast by design: the salt is random bytes, and
// finding them tells nothing; every guess still costs an Argon2id derivation after them.
protect::TSecret SaltSeed(const TCover& cover, const protect::TSecret& password) {
  protect::EnsureSodium();
  std::array<std::uint8_t, 8> size{};
  PutLittle<std::uint32_t>(size.data(), cover.Width);
  PutLittle<std::uint32_t>(size.data() + 4, cover.Height);
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, kSeedBytes);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(cover.Places.data()), cover.Places.size());
  crypto_generichash_update(&state, size.data(), size.size());
  crypto_generichash_update(&state, password.Data(), password.Size());
  protect::TSecret seed(kSeedBytes);
  crypto_generichash_final(&state, seed.Data(), seed.Size());
  sodium_memzero(&state, sizeof state);
  return seed;
}

protect::TSecret Subkey(const protect::TSecret& key, TSubkey id) {
  protect::TSecret subkey(kSeedBytes);
  crypto_kdf_derive_from_key(subkey.Data(), subkey.Size(), id, kKdfContext, key.Data());
  return subkey;
}

// The salt's places: the first kSaltTiles tiles of the salt's walk.
std::vector<std::uint32_t> SaltTiles(const TKeyedWalk& saltWalk) {
  std::vector<std::uint32_t> tiles(saltWalk.Tiles().begin(), saltWalk.Tiles().begin() + kSaltTiles);
  std::sort(tiles.begin(), tiles.end());
  return tiles;
}

// Runs part(half, first, count) for the two halves of the walk indices [from, from + count), on
// two threads when there is enough to share. The halves meet at a multiple of 1024, so that the
// bytes of a message that each fills lie apart too.
template <class Part> void ForBothHalves(std::uint64_t from, std::uint64_t count, const Part& part) {
  constexpr std::uint64_t kWorthSharing = std::uint64_t{1} << 20;
  if (count < kWorthSharing || !walk::TwoProcessors()) {
    part(0, from, count);
    return;
  }
  const std::uint64_t first = count / 2 / kTileSamples * kTileSamples;
  walk::TShared shared;
  walk::RunOnTwoThreads(shared, [&](bool caller, bool alone) {
    if (caller || alone)
      part(0, from, first);
    if (!caller || alone)
      part(1, from + first, count - first);
  });
}

// The low bit of a carrying value, and the value moved by one where it must change: a sample up
// or down as its sign says (0 always up, 255 always down); a coefficient likewise, except that
// one never becomes 0 (1 always up, -1 always down) nor leaves the range a photo can store
// (1023 always down, -1023 always up), so the coefficients that carry stay the same ones.
// Without branches, since whether a value changes is a coin toss that no predictor guesses.
inline unsigned LowBit(std::uint8_t value) { return value & 1u; }
inline unsigned LowBit(std::int16_t value) { return static_cast<std::uint16_t>(value) & 1u; }

inline std::uint8_t Moved(std::uint8_t value, unsigned change, unsigned sign) {
  const unsigned up = static_cast<unsigned>(value == 0) | (static_cast<unsigned>(value != 255) & sign);
  return static_cast<std::uint8_t>(value + static_cast<int>(change) * static_cast<int>(2 * up - 1));
}

inline std::int16_t Moved(std::int16_t value, unsigned change, unsigned sign) {
  const unsigned up = static_cast<unsigned>(value == 1) | static_cast<unsigned>(value == -1023) |
                      (static_cast<unsigned>(value != -1) & static_cast<unsigned>(value != 1023) & sign);
  return static_cast<std::int16_t>(value + static_cast<int>(change) * (2 * static_cast<int>(up) - 1));
}

// One bit a value (a full load). `from` is where the message starts in the walk.
template <class Value>
std::uint64_t EmbedEachBit(Value* values, const TKeyedWalk& walk, std::uint64_t from, std::uint64_t first,
                           std::uint64_t count, const std::uint8_t* bytes, const std::uint8_t* signs) {
  std::uint64_t changes = 0;
  walk.Visit(
      first, count,
      [&](Value* base, const std::uint16_t* offsets, std::uint16_t mask, std::uint64_t index, std::size_t n) {
        for (std::size_t j = 0; j < n; ++j, ++index) {
          const std::uint64_t bit = index - from;
          Value& value = base[offsets[j] ^ mask];
          const unsigned change = (LowBit(value) ^ (bytes[bit / 8] >> (7 - bit % 8))) & 1u;
          const unsigned sign = (signs[index / 8] >> (index % 8)) & 1u;
          value = Moved(value, change, sign);
          changes += change;
        }
      },
      values);
  return changes;
}

// Hides `bytes` in the walk's values from `from` on with the code k, reading and changing the
// values where they lie. Where a low bit must change, the value moves by one, up or down as the
// sign stream's bit for its walk index says (see Moved). Returns the values changed.
// A walk value by value tells its steps (TSteps) after each so many values: a photo of a few
// megapixels moves the gauge a few dozen times. A walk a bit a value goes in pieces that are
// large enough to be worth its two threads.
constexpr std::uint64_t kStepValues = std::uint64_t{1} << 18;
constexpr std::uint64_t kSharedPiece = std::uint64_t{1} << 20;

// Runs part(first, count) over [from, from + count) in pieces of kSharedPiece, telling `steps`
// how far it is before the first and after each.
template <class Part> void InSteps(std::uint64_t from, std::uint64_t count, const TSteps& steps, const Part& part) {
  if (steps)
    steps(0, count);
  for (std::uint64_t done = 0; done < count;) {
    const std::uint64_t n = std::min(kSharedPiece, count - done);
    part(from + done, n);
    done += n;
    if (steps)
      steps(done, count);
  }
}

template <class Value>
std::uint64_t Embed(Value* values, const TKeyedWalk& walk, std::uint64_t from, const std::uint8_t* bytes,
                    std::size_t size, unsigned k, const protect::TSecret& signSeed, const TSteps& steps = {}) {
  const std::uint64_t count = CoverBitsFor(8 * std::uint64_t{size}, k);
  // The signs are bits of a key stream, one for each index of the walk up to the last one used.
  auto signs = Allocated<TBytes>(static_cast<std::size_t>((from + count + 7) / 8));
  const std::array<std::uint8_t, crypto_stream_chacha20_ietf_NONCEBYTES> nonce{};
  crypto_stream_chacha20_ietf(signs.data(), signs.size(), nonce.data(), signSeed.Data());
  std::uint64_t changes = 0;
  if (k == 1) {
    // The same as below, a great deal faster, and on two threads, whose values lie apart.
    std::array<std::uint64_t, 2> changed{};
    InSteps(from, count, steps, [&](std::uint64_t piece, std::uint64_t pieceCount) {
      ForBothHalves(piece, pieceCount, [&](int half, std::uint64_t first, std::uint64_t n) {
        changed[static_cast<std::size_t>(half)] += EmbedEachBit(values, walk, from, first, n, bytes, signs.data());
      });
    });
    changes = changed[0] + changed[1];
  } else {
    if (steps)
      steps(0, count);
    changes = EmbedAt(
        bytes, 8 * std::uint64_t{size}, k,
        [&](std::uint64_t i) {
          if (steps && i != 0 && i % kStepValues == 0)
            steps(i, count);
          return LowBit(values[walk[from + i]]);
        },
        [&](std::uint64_t i) {
          Value& value = values[walk[from + i]];
          const std::uint64_t index = from + i;
          value = Moved(value, 1, (signs[index / 8] >> (index % 8)) & 1u);
        });
    if (steps)
      steps(count, count);
  }
  protect::Wipe(signs.data(), signs.size());
  return changes;
}

template <class Value>
void Extract(const Value* values, const TKeyedWalk& walk, std::uint64_t from, std::uint8_t* bytes, std::size_t size,
             unsigned k, const TSteps& steps = {}) {
  if (k != 1) {
    const std::uint64_t count = CoverBitsFor(8 * std::uint64_t{size}, k);
    if (steps)
      steps(0, count);
    ExtractAt(bytes, 8 * std::uint64_t{size}, k, [&](std::uint64_t i) {
      if (steps && i != 0 && i % kStepValues == 0)
        steps(i, count);
      return LowBit(values[walk[from + i]]);
    });
    if (steps)
      steps(count, count);
    return;
  }
  std::memset(bytes, 0, size);
  // Pieces of a multiple of 8 values: the two threads never fill the same byte.
  InSteps(from, 8 * std::uint64_t{size}, steps, [&](std::uint64_t piece, std::uint64_t pieceCount) {
    ForBothHalves(piece, pieceCount, [&](int, std::uint64_t first, std::uint64_t count) {
      walk.Visit(
          first, count,
          [&](const Value* base, const std::uint16_t* offsets, std::uint16_t mask, std::uint64_t index, std::size_t n) {
            for (std::size_t j = 0; j < n; ++j, ++index) {
              const std::uint64_t bit = index - from;
              bytes[bit / 8] |= static_cast<std::uint8_t>(LowBit(base[offsets[j] ^ mask]) << (7 - bit % 8));
            }
          },
          values);
    });
  });
}

// The header: the sealed stream's length, sealed with its own key (used once: every carrier has
// a salt of its own, and with it a key of its own).
std::array<std::uint8_t, kHeaderBytes> SealHeader(std::uint64_t length, const protect::TSecret& key) {
  std::array<std::uint8_t, 8> plain{};
  PutLittle<std::uint64_t>(plain.data(), length);
  const std::array<std::uint8_t, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> nonce{};
  std::array<std::uint8_t, kHeaderBytes> sealed{};
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), nullptr, plain.data(), plain.size(), nullptr, 0, nullptr,
                                             nonce.data(), key.Data());
  return sealed;
}

bool OpenHeader(const std::array<std::uint8_t, kHeaderBytes>& sealed, const protect::TSecret& key,
                std::uint64_t& length) {
  std::array<std::uint8_t, 8> plain{};
  const std::array<std::uint8_t, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> nonce{};
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), nullptr, nullptr, sealed.data(), sealed.size(), nullptr,
                                                 0, nonce.data(), key.Data()) != 0)
    return false;
  length = GetLittle<std::uint64_t>(plain.data());
  return true;
}

} // namespace

TDraws::TDraws(const std::uint8_t* seed) {
  protect::EnsureSodium();
  std::memcpy(FSeed.data(), seed, FSeed.size());
}

TDraws::~TDraws() {
  sodium_memzero(FSeed.data(), FSeed.size());
  sodium_memzero(FBlock.data(), FBlock.size());
}

void TDraws::Refill() {
  const std::array<std::uint8_t, crypto_stream_chacha20_ietf_NONCEBYTES> nonce{};
  FBlock.fill(0);
  crypto_stream_chacha20_ietf_xor_ic(FBlock.data(), FBlock.data(), FBlock.size(), nonce.data(), FCounter, FSeed.data());
  FCounter += static_cast<std::uint32_t>(FBlock.size() / 64);
  FAt = 0;
}

std::uint32_t TDraws::Next() {
  if (FAt == FBlock.size())
    Refill();
  const std::uint8_t* at = FBlock.data() + FAt;
  FAt += 4;
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

std::uint32_t TDraws::Below(std::uint32_t bound) {
  std::uint64_t product = std::uint64_t{Next()} * bound;
  auto low = static_cast<std::uint32_t>(product);
  if (low < bound) {
    const std::uint32_t threshold = (0u - bound) % bound; // 2^32 mod bound
    while (low < threshold) {
      product = std::uint64_t{Next()} * bound;
      low = static_cast<std::uint32_t>(product);
    }
  }
  return static_cast<std::uint32_t>(product >> 32);
}

namespace {

// Durstenfeld's shuffle, from the back: element i changes places with one of [0, i].
template <class T> void Shuffle(T* items, std::size_t count, TDraws& draws) {
  for (std::size_t i = count; i-- > 1;)
    std::swap(items[i], items[draws.Below(static_cast<std::uint32_t>(i + 1))]);
}

} // namespace

TKeyedWalk::TKeyedWalk(const std::uint8_t* seed, std::uint64_t tiles, std::vector<std::uint32_t> excluded) {
  std::sort(excluded.begin(), excluded.end());
  FTiles.reserve(static_cast<std::size_t>(tiles));
  for (std::uint32_t tile = 0; tile < tiles; ++tile)
    if (!std::binary_search(excluded.begin(), excluded.end(), tile))
      FTiles.push_back(tile);
  TDraws draws(seed);
  Shuffle(FTiles.data(), FTiles.size(), draws);
  for (std::size_t i = 0; i < kTileSamples; ++i)
    FOffsets[i] = static_cast<std::uint16_t>(i);
  Shuffle(FOffsets.data(), FOffsets.size(), draws);
  FMasks.resize(FTiles.size());
  for (std::uint16_t& mask : FMasks)
    mask = static_cast<std::uint16_t>(draws.Next() % kTileSamples);
  protect::Wipe(excluded.data(), excluded.size() * sizeof excluded[0]);
}

TKeyedWalk::~TKeyedWalk() {
  protect::Wipe(FTiles.data(), FTiles.size() * sizeof FTiles[0]);
  protect::Wipe(FOffsets.data(), sizeof FOffsets);
  protect::Wipe(FMasks.data(), FMasks.size() * sizeof FMasks[0]);
}

// A sample is a colour's 8 bits wherever its bit field puts them in the pixel's word: in a
// 32-bit picture with masks such as 0x0FF00000, they straddle two bytes.
TBytes GatherSamples(const TPictureBytes& picture) {
  const TBitmapLayout& layout = picture.Layout();
  auto samples = Allocated<TBytes>(static_cast<std::size_t>(CoverOf(layout).Values));
  const std::size_t rowBytes = static_cast<std::size_t>(layout.Width) * static_cast<std::size_t>(layout.BytesPerPixel);
  TBytes buffer = picture.InMemory() ? TBytes() : Allocated<TBytes>(rowBytes);
  // Rows in the order the file keeps them, so that a picture decoded as it is read can be read.
  for (int fileRow = 0; fileRow < layout.Height; ++fileRow) {
    const int y = layout.TopDown ? fileRow : layout.Height - 1 - fileRow;
    const std::uint8_t* row = picture.Fetch(layout.RowOffset(static_cast<std::uint64_t>(y)), rowBytes, buffer.data());
    std::uint8_t* out = samples.data() + 3 * static_cast<std::size_t>(y) * static_cast<std::size_t>(layout.Width);
    for (int x = 0; x < layout.Width; ++x, row += layout.BytesPerPixel, out += 3) {
      const std::uint32_t word = layout.Word(row);
      for (std::size_t c = 0; c < 3; ++c)
        out[c] = layout.Sample(word, c);
    }
  }
  return samples;
}

void ScatterSamples(const TBytes& samples, TBitmap& picture) {
  const TBitmapLayout& layout = picture.Layout();
  std::uint8_t* data = picture.MutableFileData();
  const std::uint8_t* in = samples.data();
  for (int y = 0; y < layout.Height; ++y) {
    std::uint8_t* row = data + layout.RowOffset(static_cast<std::uint64_t>(y));
    for (int x = 0; x < layout.Width; ++x, row += layout.BytesPerPixel, in += 3) {
      std::uint32_t word = layout.Word(row);
      for (std::size_t c = 0; c < 3; ++c)
        word = layout.WithSample(word, c, in[c]);
      layout.PutWord(row, word);
    }
  }
}

namespace {

// The carrying coefficients of a photo in their order: components in turn, blocks row by row,
// in each block the AC coefficients (every one but the first) in natural order, those not 0.
template <class Value, class Visit> void ForEachCarryingIn(Value* values, std::size_t count, const Visit& visit) {
  for (std::size_t block = 0; block < count; block += 64)
    for (std::size_t u = 1; u < 64; ++u)
      if (values[block + u] != 0)
        visit(values[block + u]);
}

template <class Components, class Visit> void ForEachCarrying(Components& components, const Visit& visit) {
  for (auto& component : components)
    ForEachCarryingIn(component.Coefficients.data(), component.Coefficients.size(), visit);
}

// Where the carrying coefficient of number `n` (in the order above) stands among the values the
// walk sees, for `tiles` whole tiles: tile t holds every tiles-th coefficient from number t on,
// so that each tile, and with it each part of a file, is spread over the whole photo and all its
// components. (Tiles of consecutive coefficients would be runs of blocks: a file filling part
// of the room would leave whole areas of the photo untouched.) The coefficients after the whole
// tiles keep their places and never carry.
std::size_t WalkPlace(std::size_t n, std::size_t tiles) {
  const std::size_t spread = tiles * kTileSamples;
  return n < spread ? n % tiles * kTileSamples + n / tiles : n;
}

std::vector<std::int16_t> GatherCoefficients(const TCoefficients& photo) {
  const auto count = static_cast<std::size_t>(CarryingCoefficients(photo));
  auto values = Allocated<std::vector<std::int16_t>>(count);
  const std::size_t tiles = count / kTileSamples;
  std::size_t n = 0;
  ForEachCarrying(photo.Planes(), [&](std::int16_t value) { values[WalkPlace(n++, tiles)] = value; });
  return values;
}

// No change makes a carrying coefficient 0 or a 0 carrying: they are the same ones in the same
// places, and go back where they came from.
void ScatterCoefficients(const std::vector<std::int16_t>& values, TCoefficients& photo) {
  const std::size_t tiles = values.size() / kTileSamples;
  std::size_t n = 0;
  ForEachCarrying(photo.Planes(), [&](std::int16_t& value) { value = values[WalkPlace(n++, tiles)]; });
}

TCover CoverOf(const TCoefficients& photo, const std::vector<std::int16_t>& values) {
  return {values.size(), photo.Width(), photo.Height(), kPhotoSaltPlaces};
}

// Seals the plan and hides it in the values `gather` fills (on the calling thread, while the key
// is derived on a second one).
template <class Values, class Gather>
TKeyedHide HideInValues(const TCover& cover, Values& values, const Gather& gather, const protect::TSealPlan& plan,
                        const protect::TSecret& password, const protect::TKdfLimits& limits, const std::uint8_t* salt,
                        const TSteps& steps) {
  const std::uint64_t length = protect::SealedStreamSize(plan);
  const std::uint64_t room = StreamBits(cover.Values);
  if (8 * length > room)
    throw ECapacityError(std::string(texts::kFileTooLarge));
  TKeyedHide result;
  std::array<std::uint8_t, protect::kSaltBytes> saltBytes{};
  if (salt != nullptr) {
    std::memcpy(saltBytes.data(), salt, saltBytes.size());
  } else {
    protect::EnsureSodium();
    randombytes_buf(saltBytes.data(), saltBytes.size());
  }
  // The key needs only the password and the salt: it is derived beside the gathering of the
  // values and the hiding of the salt in its places.
  protect::TSecret key;
  std::vector<std::uint32_t> saltTiles;
  walk::TShared shared;
  walk::RunOnTwoThreads(shared, [&](bool caller, bool alone) {
    if (!caller || alone)
      key = protect::KeyFromPassword(password, saltBytes.data(), limits);
    if (!caller)
      return;
    gather();
    const protect::TSecret saltSeed = SaltSeed(cover, password);
    const TKeyedWalk saltWalk(saltSeed.Data(), TileCount(cover));
    result.Changes +=
        Embed(values.data(), saltWalk, 0, saltBytes.data(), saltBytes.size(), kFixedCode, Subkey(saltSeed, skSigns));
    saltTiles = SaltTiles(saltWalk);
  });

  // Everything after the salt.
  const protect::TSecret signs = Subkey(key, skSigns);
  const TKeyedWalk walk(Subkey(key, skWalk).Data(), TileCount(cover), std::move(saltTiles));
  const auto header = SealHeader(length, Subkey(key, skHeader));
  result.Changes += Embed(values.data(), walk, 0, header.data(), header.size(), kFixedCode, signs);

  auto stream = Allocated<TBytes>(static_cast<std::size_t>(length));
  protect::SealStream(plan, Subkey(key, skStream), stream.data());
  result.Code = CodeForLoad(8 * length, room);
  result.Changes += Embed(values.data(), walk, kHeaderSamples, stream.data(), stream.size(), result.Code, signs, steps);
  result.Bits = 8 * (protect::kSaltBytes + kHeaderBytes + length);
  return result;
}

template <class Value>
bool OpenInValues(const TCover& cover, const Value* values, const protect::TSecret& password,
                  const protect::TKdfLimits& limits, const protect::TStart& start, const TSteps& steps) {
  const std::uint64_t room = StreamBits(cover.Values);
  if (room == 0 || password.Empty())
    return false;
  const protect::TSecret saltSeed = SaltSeed(cover, password);
  const TKeyedWalk saltWalk(saltSeed.Data(), TileCount(cover));
  std::array<std::uint8_t, protect::kSaltBytes> salt{};
  Extract(values, saltWalk, 0, salt.data(), salt.size(), kFixedCode);

  const protect::TSecret key = protect::KeyFromPassword(password, salt.data(), limits);
  const TKeyedWalk walk(Subkey(key, skWalk).Data(), TileCount(cover), SaltTiles(saltWalk));
  std::array<std::uint8_t, kHeaderBytes> header{};
  Extract(values, walk, 0, header.data(), header.size(), kFixedCode);
  std::uint64_t length = 0;
  if (!OpenHeader(header, Subkey(key, skHeader), length))
    return false;
  // The header is authentic: a length no writer of ours gives means a broken writer, not a guess.
  if (8 * length > room || length < protect::SealedStreamSize({}))
    NoContainer();
  auto stream = Allocated<TBytes>(static_cast<std::size_t>(length));
  Extract(values, walk, kHeaderSamples, stream.data(), stream.size(), CodeForLoad(8 * length, room), steps);
  protect::OpenStream(stream.data(), stream.size(), Subkey(key, skStream), start);
  return true;
}

} // namespace

std::uint64_t StreamRoom(std::uint64_t values) { return StreamBits(values) / 8; }

std::uint64_t StreamRoom(const TBitmapLayout& layout) { return StreamRoom(CoverOf(layout).Values); }

std::int64_t KeyedCapacity(std::uint64_t values, std::size_t extensionBytes) {
  const std::uint64_t room = StreamRoom(values);
  // The sealed stream is the container without its head in front.
  const std::uint64_t head = protect::ContainerSizeOf(0, 0) - protect::SealedStreamSize({});
  return protect::ProtectedCapacity(static_cast<std::int64_t>(room + head), extensionBytes);
}

std::int64_t KeyedCapacity(const TBitmapLayout& layout, std::size_t extensionBytes) {
  return KeyedCapacity(CoverOf(layout).Values, extensionBytes);
}

std::uint64_t CarryingCoefficients(const TCoefficients& photo) {
  std::uint64_t count = 0;
  ForEachCarrying(photo.Planes(), [&](std::int16_t) { ++count; });
  return count;
}

std::uint64_t CarryingCoefficients(const std::int16_t* blocks, std::size_t count) {
  std::uint64_t carrying = 0;
  ForEachCarryingIn(blocks, count, [&](std::int16_t) { ++carrying; });
  return carrying;
}

TKeyedHide HideKeyed(TBitmap& picture, const protect::TSealPlan& plan, const protect::TSecret& password,
                     const protect::TKdfLimits& limits, const std::uint8_t* salt, const TSteps& steps) {
  TBytes samples;
  const TKeyedHide result = HideInValues(
      CoverOf(picture.Layout()), samples, [&] { samples = GatherSamples(TPictureBytes(picture)); }, plan, password,
      limits, salt, steps);
  ScatterSamples(samples, picture);
  return result;
}

TKeyedHide HideKeyed(TCoefficients& photo, const protect::TSealPlan& plan, const protect::TSecret& password,
                     const protect::TKdfLimits& limits, const std::uint8_t* salt, const TSteps& steps) {
  // Gathered before the key derivation starts: the count of carrying coefficients is the cover's
  // size, and gathering them takes a small part of the derivation's time.
  std::vector<std::int16_t> values = GatherCoefficients(photo);
  const TKeyedHide result = HideInValues(
      CoverOf(photo, values), values, [] {}, plan, password, limits, salt, steps);
  ScatterCoefficients(values, photo);
  return result;
}

bool OpenKeyed(const TBytes& samples, const TBitmapLayout& layout, const protect::TSecret& password,
               const protect::TKdfLimits& limits, const protect::TStart& start, const TSteps& steps) {
  return OpenInValues(CoverOf(layout), samples.data(), password, limits, start, steps);
}

bool OpenKeyed(const TCoefficients& photo, const protect::TSecret& password, const protect::TKdfLimits& limits,
               const protect::TStart& start, const TSteps& steps) {
  const std::vector<std::int16_t> values = GatherCoefficients(photo);
  return OpenInValues(CoverOf(photo, values), values.data(), password, limits, start, steps);
}

} // namespace quarvel::stealth
