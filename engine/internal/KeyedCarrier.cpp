#include "KeyedCarrier.h"

#include "Errors.h"
#include "LittleEndian.h"
#include "Texts.h"
#include "TwoThreads.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>
#include <utility>

namespace quarvel::stealth {

namespace {

// What the salt's places are drawn from besides the password and the picture's size: a name for
// each kind of cover, so that a photo's coefficients and its pixels have places of their own.
constexpr std::string_view kSaltPlaces = "quarvel-unauffaellig-1";
constexpr std::string_view kPhotoSaltPlaces = "quarvel-unauffaellig-jpeg-1";
// crypto_kdf's context and the numbers of the keys drawn from the main key.
constexpr char kKdfContext[crypto_kdf_CONTEXTBYTES + 1] = "QvKeyed1";
enum TSubkey : std::uint64_t { skWalk = 1, skHeader = 2, skStream = 3, skSigns = 4 };

static_assert(kSeedBytes == crypto_kdf_KEYBYTES && kSeedBytes == crypto_stream_chacha20_ietf_KEYBYTES);
static_assert(kHeaderBytes == 8 + crypto_aead_xchacha20poly1305_ietf_ABYTES);

// The code of everything this format hides: Hamming, with a fixed k for the salt and the header.
const TEmbeddingCode& Code() {
  static const THammingCode code;
  return code;
}

[[noreturn]] void NoContainer() {
  throw protect::EProtectionError(TErrorKind::NotAContainer, std::string(texts::kNotAContainer));
}

std::uint64_t TileCount(const TCoverShape& cover) { return cover.Values / kTileSamples; }

// The main walk's values after the header: the stream's room in bits.
std::uint64_t StreamBits(std::uint64_t values) {
  const std::uint64_t tiles = values / kTileSamples;
  if (tiles <= kSaltTiles)
    return 0;
  const std::uint64_t count = (tiles - kSaltTiles) * kTileSamples;
  return count > kHeaderSamples ? count - kHeaderSamples : 0;
}

// The seed of the salt's walk: BLAKE2b-256 of the cover kind's name, the picture's width and
// height (32 bits each, little-endian) and the password. Fast by design: the salt is random
// bytes, and finding them tells nothing; every guess still costs an Argon2id derivation after them.
protect::TSecret SaltSeed(const TCoverShape& cover, const protect::TSecret& password) {
  protect::EnsureSodium();
  const std::string_view places = cover.Kind == TCoverKind::Samples ? kSaltPlaces : kPhotoSaltPlaces;
  std::array<std::uint8_t, 8> size{};
  PutLittle<std::uint32_t>(size.data(), cover.Width);
  PutLittle<std::uint32_t>(size.data() + 4, cover.Height);
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, kSeedBytes);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(places.data()), places.size());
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

// A walk goes in pieces of whole segments of its code: about kPieceValues values, whose low bits
// and directions stay in the processor's cache between the walk's two visits, and a multiple of 8
// segments, so that the message bits of two pieces never share a byte. Walks of kWorthSharing
// values or more share their pieces between two threads, whose values lie apart. Progress is told
// every kStepValues values or so: a photo of a few megapixels moves the gauge a few dozen times.
constexpr std::uint64_t kPieceValues = std::uint64_t{1} << 15;
constexpr std::uint64_t kStepValues = std::uint64_t{1} << 18;
constexpr std::uint64_t kWorthSharing = std::uint64_t{1} << 20;

// A piece of a walk: its first index after where the message starts, its number of values, and
// where its message bits start and how many there are.
struct TPiece {
  std::uint64_t First = 0, Count = 0;
  std::uint64_t FirstBit = 0, Bits = 0;
};

// Runs visit(piece, bits, directions) over the pieces of a walk of `count` values that carry
// `messageBits` with this segment, with buffers of a piece's size; tells `steps` how far it is
// before the first piece, on the way (from the calling thread) and at the end. Returns the sum of
// what visit returned.
template <class PieceVisit>
std::uint64_t InPieces(std::uint64_t count, std::uint64_t messageBits, const TCodeSegment& segment, const TSteps& steps,
                       const PieceVisit& visit) {
  const std::uint64_t segments = std::max<std::uint64_t>(1, kPieceValues / segment.Values / 8) * 8;
  const std::uint64_t pieceValues = segments * segment.Values;
  if (steps)
    steps(0, count);
  std::atomic<std::uint64_t> next{0}, done{0}, sum{0};
  std::atomic<bool> stop{false};
  std::uint64_t told = 0;
  auto work = [&](bool caller) {
    auto bits = Allocated<TBytes>(static_cast<std::size_t>(std::min(pieceValues, count)));
    auto directions = Allocated<TBytes>(bits.size());
    // The directions are bits of a key stream.
    auto wipe = [&] { protect::Wipe(directions.data(), directions.size()); };
    try {
      for (std::uint64_t first; !stop && (first = next.fetch_add(pieceValues)) < count;) {
        TPiece piece{first, std::min(pieceValues, count - first), first / segment.Values * segment.Bits, 0};
        piece.Bits = std::min(piece.Count / segment.Values * segment.Bits, messageBits - piece.FirstBit);
        sum += visit(piece, bits.data(), directions.data());
        const std::uint64_t reached = done += piece.Count;
        if (caller && steps && reached - told >= kStepValues && reached < count) {
          told = reached;
          steps(reached, count);
        }
      }
    } catch (...) {
      stop = true;
      wipe();
      throw;
    }
    wipe();
  };
  if (count >= kWorthSharing && walk::TwoProcessors()) {
    walk::TShared shared;
    walk::RunOnTwoThreads(shared, [&](bool caller, bool) { work(caller); });
  } else {
    work(true);
  }
  if (steps)
    steps(count, count);
  return sum;
}

// Hides `bytes` in the cover's values (in walk order) from walk index `from` on, with the code
// and its parameter: the code sees the low bits along the walk, and where it changed one, the
// value moves by one, up or down as the sign stream's bit for its walk index says, within the
// cover's rule (Moved). Returns the values changed.
template <KeyedCover Cover>
std::uint64_t Embed(typename Cover::TValue* values, const TKeyedWalk& walk, std::uint64_t from,
                    const std::uint8_t* bytes, std::size_t size, unsigned parameter, const protect::TSecret& signSeed,
                    const TSteps& steps = {}) {
  using TValue = typename Cover::TValue;
  const TEmbeddingCode& code = Code();
  const std::uint64_t messageBits = 8 * std::uint64_t{size};
  const std::uint64_t count = code.CoverValuesFor(messageBits, parameter);
  // The signs are bits of a key stream, one for each index of the walk up to the last one used.
  auto signs = Allocated<TBytes>(static_cast<std::size_t>((from + count + 7) / 8));
  const std::array<std::uint8_t, crypto_stream_chacha20_ietf_NONCEBYTES> nonce{};
  crypto_stream_chacha20_ietf(signs.data(), signs.size(), nonce.data(), signSeed.Data());
  const std::uint64_t changes = InPieces(
      count, messageBits, code.Segment(parameter), steps,
      [&](const TPiece& piece, std::uint8_t* bits, std::uint8_t* directions) {
        std::uint64_t at = 0;
        walk.Visit(
            from + piece.First, piece.Count,
            [&](const TValue* base, const std::uint16_t* offsets, std::uint16_t mask, std::uint64_t, std::size_t n) {
              for (std::size_t j = 0; j < n; ++j, ++at)
                bits[at] = static_cast<std::uint8_t>(Cover::LowBit(base[offsets[j] ^ mask]));
            },
            values);
        for (std::uint64_t i = 0, index = from + piece.First; i < piece.Count; ++i, ++index)
          directions[i] = static_cast<std::uint8_t>((signs[index / 8] >> (index % 8)) & 1u);
        code.Embed({bits, directions, nullptr, piece.Count}, bytes + piece.FirstBit / 8, piece.Bits, parameter);
        std::uint64_t changed = 0;
        at = 0;
        walk.Visit(
            from + piece.First, piece.Count,
            [&](TValue* base, const std::uint16_t* offsets, std::uint16_t mask, std::uint64_t, std::size_t n) {
              for (std::size_t j = 0; j < n; ++j, ++at) {
                TValue& value = base[offsets[j] ^ mask];
                const unsigned change = (bits[at] ^ Cover::LowBit(value)) & 1u;
                value = Cover::Moved(value, change, directions[at]);
                changed += change;
              }
            },
            values);
        return changed;
      });
  protect::Wipe(signs.data(), signs.size());
  return changes;
}

// Reads `size` bytes back from the cover's values along the walk from index `from` on.
template <KeyedCover Cover>
void Extract(const typename Cover::TValue* values, const TKeyedWalk& walk, std::uint64_t from, std::uint8_t* bytes,
             std::size_t size, unsigned parameter, const TSteps& steps = {}) {
  using TValue = typename Cover::TValue;
  const TEmbeddingCode& code = Code();
  const std::uint64_t messageBits = 8 * std::uint64_t{size};
  InPieces(
      code.CoverValuesFor(messageBits, parameter), messageBits, code.Segment(parameter), steps,
      [&](const TPiece& piece, std::uint8_t* bits, std::uint8_t*) {
        std::uint64_t at = 0;
        walk.Visit(
            from + piece.First, piece.Count,
            [&](const TValue* base, const std::uint16_t* offsets, std::uint16_t mask, std::uint64_t, std::size_t n) {
              for (std::size_t j = 0; j < n; ++j, ++at)
                bits[at] = static_cast<std::uint8_t>(Cover::LowBit(base[offsets[j] ^ mask]));
            },
            values);
        code.Extract(bits, bytes + piece.FirstBit / 8, piece.Bits, parameter);
        return std::uint64_t{0};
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

namespace {

// Seals the plan and hides it in the cover's values, which it gathers into `values` (on the
// calling thread, while the key is derived on a second one).
template <KeyedCover Cover>
TKeyedHide HideIn(const Cover& cover, typename Cover::TValues& values, const protect::TSealPlan& plan,
                  const protect::TSecret& password, const protect::TKdfLimits& limits, const std::uint8_t* salt,
                  const TSteps& steps) {
  const TCoverShape shape = cover.Shape();
  const std::uint64_t length = protect::SealedStreamSize(plan);
  const std::uint64_t room = StreamBits(shape.Values);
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
    values = cover.Gather();
    const protect::TSecret saltSeed = SaltSeed(shape, password);
    const TKeyedWalk saltWalk(saltSeed.Data(), TileCount(shape));
    result.Changes += Embed<Cover>(values.data(), saltWalk, 0, saltBytes.data(), saltBytes.size(), kFixedCode,
                                   Subkey(saltSeed, skSigns));
    saltTiles = SaltTiles(saltWalk);
  });

  // Everything after the salt.
  const protect::TSecret signs = Subkey(key, skSigns);
  const TKeyedWalk walk(Subkey(key, skWalk).Data(), TileCount(shape), std::move(saltTiles));
  const auto header = SealHeader(length, Subkey(key, skHeader));
  result.Changes += Embed<Cover>(values.data(), walk, 0, header.data(), header.size(), kFixedCode, signs);

  auto stream = Allocated<TBytes>(static_cast<std::size_t>(length));
  protect::SealStream(plan, Subkey(key, skStream), stream.data());
  result.Code = Code().ParameterFor(8 * length, room);
  result.Changes +=
      Embed<Cover>(values.data(), walk, kHeaderSamples, stream.data(), stream.size(), result.Code, signs, steps);
  result.Bits = 8 * (protect::kSaltBytes + kHeaderBytes + length);
  return result;
}

template <KeyedCover Cover>
bool OpenIn(const TCoverShape& shape, const typename Cover::TValue* values, const protect::TSecret& password,
            const protect::TKdfLimits& limits, const protect::TStart& start, const TSteps& steps) {
  const std::uint64_t room = StreamBits(shape.Values);
  if (room == 0 || password.Empty())
    return false;
  const protect::TSecret saltSeed = SaltSeed(shape, password);
  const TKeyedWalk saltWalk(saltSeed.Data(), TileCount(shape));
  std::array<std::uint8_t, protect::kSaltBytes> salt{};
  Extract<Cover>(values, saltWalk, 0, salt.data(), salt.size(), kFixedCode);

  const protect::TSecret key = protect::KeyFromPassword(password, salt.data(), limits);
  const TKeyedWalk walk(Subkey(key, skWalk).Data(), TileCount(shape), SaltTiles(saltWalk));
  std::array<std::uint8_t, kHeaderBytes> header{};
  Extract<Cover>(values, walk, 0, header.data(), header.size(), kFixedCode);
  std::uint64_t length = 0;
  if (!OpenHeader(header, Subkey(key, skHeader), length))
    return false;
  // The header is authentic: a length no writer of ours gives means a broken writer, not a guess.
  if (8 * length > room || length < protect::SealedStreamSize({}))
    NoContainer();
  auto stream = Allocated<TBytes>(static_cast<std::size_t>(length));
  Extract<Cover>(values, walk, kHeaderSamples, stream.data(), stream.size(), Code().ParameterFor(8 * length, room),
                 steps);
  protect::OpenStream(stream.data(), stream.size(), Subkey(key, skStream), start);
  return true;
}

} // namespace

std::uint64_t StreamRoom(std::uint64_t values) { return StreamBits(values) / 8; }

std::uint64_t StreamRoom(const TBitmapLayout& layout) { return StreamRoom(TSampleCover::ShapeOf(layout).Values); }

std::int64_t KeyedCapacity(std::uint64_t values, std::size_t extensionBytes) {
  const std::uint64_t room = StreamRoom(values);
  // The sealed stream is the container without its head in front.
  const std::uint64_t head = protect::ContainerSizeOf(0, 0) - protect::SealedStreamSize({});
  return protect::ProtectedCapacity(static_cast<std::int64_t>(room + head), extensionBytes);
}

std::int64_t KeyedCapacity(const TBitmapLayout& layout, std::size_t extensionBytes) {
  return KeyedCapacity(TSampleCover::ShapeOf(layout).Values, extensionBytes);
}

TKeyedHide HideKeyed(TBitmap& picture, const protect::TSealPlan& plan, const protect::TSecret& password,
                     const protect::TKdfLimits& limits, const std::uint8_t* salt, const TSteps& steps) {
  const TSampleCover cover(picture);
  TSampleCover::TValues values;
  const TKeyedHide result = HideIn(cover, values, plan, password, limits, salt, steps);
  cover.Scatter(values, picture);
  return result;
}

TKeyedHide HideKeyed(TCoefficients& photo, const protect::TSealPlan& plan, const protect::TSecret& password,
                     const protect::TKdfLimits& limits, const std::uint8_t* salt, const TSteps& steps) {
  const TCoefficientCover cover(photo);
  TCoefficientCover::TValues values;
  const TKeyedHide result = HideIn(cover, values, plan, password, limits, salt, steps);
  cover.Scatter(values, photo);
  return result;
}

bool OpenKeyed(const TBytes& samples, const TBitmapLayout& layout, const protect::TSecret& password,
               const protect::TKdfLimits& limits, const protect::TStart& start, const TSteps& steps) {
  return OpenIn<TSampleCover>(TSampleCover::ShapeOf(layout), samples.data(), password, limits, start, steps);
}

bool OpenKeyed(const TCoefficients& photo, const protect::TSecret& password, const protect::TKdfLimits& limits,
               const protect::TStart& start, const TSteps& steps) {
  const TCoefficientCover cover(photo);
  const TCoefficientCover::TValues values = cover.Gather();
  return OpenIn<TCoefficientCover>(cover.Shape(), values.data(), password, limits, start, steps);
}

} // namespace quarvel::stealth
