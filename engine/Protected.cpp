#include "Protected.h"

#include "LittleEndian.h"

#include "Texts.h"

#include <sodium.h>
#include <uninorm.h>
#include <unistr.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace quarvel::protect {

namespace {

// PNG's trick: a high byte and line ends, so that a transfer that changes either is noticed.
constexpr std::array<std::uint8_t, 8> kMagic{0x89, 'Q', 'V', 'X', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::uint8_t kArgon2id = 1; // crypto_pwhash_ALG_ARGON2ID13
constexpr std::size_t kStreamHeaderBytes = crypto_secretstream_xchacha20poly1305_HEADERBYTES;
constexpr std::size_t kTagBytes = crypto_secretstream_xchacha20poly1305_ABYTES;
// Where the head's fields lie.
constexpr std::size_t kVersionAt = 8, kKdfAt = 9, kOpsAt = 10, kMemoryAt = 14, kSaltAt = 18, kStreamAt = 34;
static_assert(kSaltBytes == crypto_pwhash_SALTBYTES && kKeyBytes == crypto_secretstream_xchacha20poly1305_KEYBYTES &&
              kSaltBytes == 16 && kStreamHeaderBytes == 24 && kStreamAt + kStreamHeaderBytes == kHeadBytes);
// The inner header: flags, original size, extension length, then the extension.
constexpr std::size_t kInnerFixedBytes = 1 + 8 + 2;
constexpr std::uint8_t kCompressedFlag = 1;
// zstd frames of ours use far smaller windows; a larger one would only make us reserve memory.
constexpr int kMaxWindowLog = 27;

[[noreturn]] void Refuse(TErrorKind kind, std::string_view text) { throw EProtectionError(kind, std::string(text)); }

TSecret KeyFor(const TSecret& password, const std::uint8_t* salt, const TKdfLimits& limits) {
  EnsureSodium();
  if (password.Empty())
    Refuse(TErrorKind::PasswordEmpty, texts::kPasswordEmpty);
  TSecret key(kKeyBytes);
  // crypto_pwhash fails only when it cannot have its memory.
  if (crypto_pwhash(key.Data(), key.Size(), reinterpret_cast<const char*>(password.Data()), password.Size(), salt,
                    limits.Ops, static_cast<std::size_t>(limits.Memory), crypto_pwhash_ALG_ARGON2ID13) != 0)
    throw EOutOfMemory();
  return key;
}

// The secretstream state holds the key's material: wiped when done.
struct TStreamState {
  crypto_secretstream_xchacha20poly1305_state State{};
  ~TStreamState() { sodium_memzero(&State, sizeof State); }
};

std::uint64_t InnerBytes(std::uint64_t contentBytes, std::size_t extensionBytes) {
  return kInnerFixedBytes + extensionBytes + contentBytes;
}

std::uint64_t SizeOfContainer(std::uint64_t innerBytes) {
  const std::uint64_t chunks = std::max<std::uint64_t>(1, (innerBytes + kChunkBytes - 1) / kChunkBytes);
  return kHeadBytes + innerBytes + chunks * kTagBytes;
}

struct TZstdDecoder {
  ZSTD_DCtx* Context = ZSTD_createDCtx();
  ~TZstdDecoder() { ZSTD_freeDCtx(Context); }
};

} // namespace

void EnsureSodium() {
  static const int ready = sodium_init();
  if (ready < 0)
    throw EOutOfMemory();
}

TSecret::TSecret(std::size_t size) : FSize(size) {
  EnsureSodium();
  if (size == 0)
    return;
  FNoDumps.emplace();
  // Guarded pages, locked in memory where the system lets us, wiped by sodium_free.
  FData = static_cast<std::uint8_t*>(sodium_malloc(size));
  if (FData == nullptr)
    throw EOutOfMemory();
}

TSecret::TSecret(std::string_view text) : TSecret(text.size()) {
  if (!text.empty())
    std::memcpy(FData, text.data(), text.size());
}

TSecret::~TSecret() { Free(); }

void TSecret::Truncate(std::size_t size) {
  if (size >= FSize)
    return;
  Wipe(FData + size, FSize - size);
  FSize = size;
}

void TSecret::Free() {
  if (FData != nullptr)
    sodium_free(FData);
  FData = nullptr;
  FSize = 0;
  FNoDumps.reset();
}

TSecret::TSecret(TSecret&& other) noexcept : FData(other.FData), FSize(other.FSize) {
  std::swap(FNoDumps, other.FNoDumps);
  other.FData = nullptr;
  other.FSize = 0;
}

TSecret& TSecret::operator=(TSecret&& other) noexcept {
  if (this != &other) {
    Free();
    std::swap(FNoDumps, other.FNoDumps);
    FData = std::exchange(other.FData, nullptr);
    FSize = std::exchange(other.FSize, 0);
  }
  return *this;
}

TSecret PasswordFromText(std::string_view given) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (given.substr(0, kByteOrderMark.size()) == kByteOrderMark)
    given.remove_prefix(kByteOrderMark.size());
  if (given.empty())
    Refuse(TErrorKind::PasswordEmpty, texts::kPasswordEmpty);
  const auto tooLong = [] {
    throw EProtectionError(TErrorKind::PasswordTooLong,
                           texts::FormatText(texts::kPasswordTooLong, {std::to_string(kMaxPasswordBytes)}));
  };
  // The limit holds for the password as it is used, after composing, which mostly keeps or
  // shortens a text, so that a password typed decomposed is not refused for bytes it loses.
  // Composing shortens a text to a third at most (three Hangul jamo of three bytes become one
  // syllable of three): a longer text cannot come under the limit and is refused unread.
  if (given.size() > kMaxComposingBytes)
    tooLong();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(given.data());
  if (u8_check(bytes, given.size()) != nullptr) {
    if (given.size() > kMaxPasswordBytes)
      tooLong();
    return TSecret(given); // not UTF-8: a key file's bytes, taken as they are
  }
  // Composing never makes a text more than three times longer, so the result fits the secret's
  // own buffer and libunistring needs no memory of its own, which nobody would wipe.
  TSecret room(3 * given.size());
  std::size_t length = room.Size();
  std::uint8_t* composed = u8_normalize(UNINORM_NFC, bytes, given.size(), room.Data(), &length);
  if (composed == nullptr)
    throw EOutOfMemory(); // the only way normalising valid UTF-8 fails
  if (composed != room.Data()) {
    // Declared in this order, the bytes are wiped before they are freed.
    const auto free = [](std::uint8_t* block) { std::free(block); };
    const std::unique_ptr<std::uint8_t, decltype(free)> owned(composed, free);
    const TWipeGuard wiped(composed, length);
    tooLong(); // more than three times the input: far beyond the limit
  }
  if (length > kMaxPasswordBytes)
    tooLong();
  TSecret password(length);
  std::memcpy(password.Data(), room.Data(), length);
  return password;
}

void Wipe(void* data, std::size_t size) {
  if (size > 0)
    sodium_memzero(data, size);
}

TKdfLimits DefaultLimits() { return {crypto_pwhash_OPSLIMIT_MODERATE, crypto_pwhash_MEMLIMIT_MODERATE}; }
TKdfLimits SmallestLimits() { return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN}; }
TKdfLimits LargestLimits() { return {crypto_pwhash_OPSLIMIT_SENSITIVE, crypto_pwhash_MEMLIMIT_SENSITIVE}; }

bool StartsLikeContainer(const std::uint8_t* data, std::size_t size) {
  return size >= kMagic.size() && std::memcmp(data, kMagic.data(), kMagic.size()) == 0;
}

TContainerHead ReadContainerHead(const std::uint8_t* data, std::size_t size) {
  if (!StartsLikeContainer(data, size))
    Refuse(TErrorKind::NotAContainer, texts::kNotAContainer);
  if (size < kHeadBytes)
    Refuse(TErrorKind::ContainerCut, texts::kContainerCut);
  TContainerHead head;
  head.Version = data[kVersionAt];
  if (head.Version > kFormatVersion)
    throw EProtectionError(TErrorKind::NewerFormat,
                           texts::FormatText(texts::kNewerContainer, {std::to_string(head.Version)}));
  if (head.Version != kFormatVersion || data[kKdfAt] != kArgon2id)
    Refuse(TErrorKind::NotAContainer, texts::kNotAContainer);
  head.Limits = {GetLittle<std::uint32_t>(data + kOpsAt),
                 std::uint64_t{GetLittle<std::uint32_t>(data + kMemoryAt)} * 1024};
  const TKdfLimits least = SmallestLimits(), most = LargestLimits();
  if (head.Limits.Ops < least.Ops || head.Limits.Ops > most.Ops || head.Limits.Memory < least.Memory ||
      head.Limits.Memory > most.Memory)
    Refuse(TErrorKind::UnsafeLimits, texts::kUnsafeLimits);
  return head;
}

std::uint64_t TSealPlan::ContainerSize() const { return SizeOfContainer(InnerBytes(Content.size(), Extension.size())); }

TSealPlan PlanSeal(const std::string& extension, TBytes bytes) {
  if (extension.size() > kMaxExtensionBytes)
    Refuse(TErrorKind::Capacity, texts::kExtensionTooLongProtected);
  TSealPlan plan;
  plan.Extension = extension;
  plan.OriginalSize = bytes.size();
  if (!bytes.empty()) {
    TBytes packed;
    try {
      packed.resize(ZSTD_compressBound(bytes.size()));
    } catch (const std::bad_alloc&) {
      throw EOutOfMemory();
    }
    const std::size_t got = ZSTD_compress(packed.data(), packed.size(), bytes.data(), bytes.size(), 3);
    if (!ZSTD_isError(got) && got < bytes.size()) {
      packed.resize(got);
      plan.Compressed = true;
      plan.Content = std::move(packed);
      return plan;
    }
  }
  plan.Content = std::move(bytes);
  return plan;
}

std::uint64_t SealedStreamSize(const TSealPlan& plan) {
  return plan.ContainerSize() - (kHeadBytes - kStreamHeaderBytes);
}

TSecret KeyFromPassword(const TSecret& password, const std::uint8_t* salt, const TKdfLimits& limits) {
  return KeyFor(password, salt, limits);
}

void SealStream(const TSealPlan& plan, const TSecret& key, std::uint8_t* out, const std::uint8_t* ad,
                std::size_t adSize) {
  EnsureSodium();
  TStreamState stream;
  crypto_secretstream_xchacha20poly1305_init_push(&stream.State, out, key.Data());

  // The inner stream, gathered a chunk at a time: the inner header, then the content.
  std::array<std::uint8_t, kInnerFixedBytes + kMaxExtensionBytes> inner{};
  inner[0] = plan.Compressed ? kCompressedFlag : 0;
  PutLittle<std::uint64_t>(inner.data() + 1, plan.OriginalSize);
  inner[9] = static_cast<std::uint8_t>(plan.Extension.size());
  inner[10] = static_cast<std::uint8_t>(plan.Extension.size() >> 8);
  std::memcpy(inner.data() + kInnerFixedBytes, plan.Extension.data(), plan.Extension.size());
  const std::size_t innerSize = kInnerFixedBytes + plan.Extension.size();
  const std::uint64_t total = InnerBytes(plan.Content.size(), plan.Extension.size());

  TBytes chunk(kChunkBytes);
  std::uint64_t done = 0; // bytes of the inner stream sealed
  std::uint8_t* const first = out + kStreamHeaderBytes;
  std::uint8_t* at = first;
  do {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, total - done));
    for (std::size_t i = 0; i < size;) {
      const std::uint64_t from = done + i;
      std::size_t piece;
      if (from < innerSize) {
        piece = std::min(size - i, innerSize - static_cast<std::size_t>(from));
        std::memcpy(chunk.data() + i, inner.data() + from, piece);
      } else {
        piece = size - i;
        std::memcpy(chunk.data() + i, plan.Content.data() + (from - innerSize), piece);
      }
      i += piece;
    }
    done += size;
    const bool last = done == total;
    crypto_secretstream_xchacha20poly1305_push(
        &stream.State, at, nullptr, chunk.data(), size, at == first ? ad : nullptr, at == first ? adSize : 0,
        last ? crypto_secretstream_xchacha20poly1305_TAG_FINAL : crypto_secretstream_xchacha20poly1305_TAG_MESSAGE);
    at += size + kTagBytes;
  } while (done < total);
}

TBytes Seal(const TSealPlan& plan, const TSecret& password, const TKdfLimits& limits, std::size_t front,
            std::size_t back) {
  EnsureSodium();
  TBytes out;
  try {
    out.resize(front + plan.ContainerSize() + back);
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory();
  }
  std::uint8_t* head = out.data() + front;
  std::memcpy(head, kMagic.data(), kMagic.size());
  head[kVersionAt] = kFormatVersion;
  head[kKdfAt] = kArgon2id;
  PutLittle<std::uint32_t>(head + kOpsAt, static_cast<std::uint32_t>(limits.Ops));
  PutLittle<std::uint32_t>(head + kMemoryAt, static_cast<std::uint32_t>(limits.Memory / 1024));
  randombytes_buf(head + kSaltAt, kSaltBytes);
  const TSecret key = KeyFor(password, head + kSaltAt, {limits.Ops, limits.Memory / 1024 * 1024});
  // The head is the first chunk's additional data: it is authenticated with the content.
  SealStream(plan, key, head + kStreamAt, head, kHeadBytes);
  return out;
}

std::uint64_t ContainerSizeOf(std::uint64_t size, std::size_t extensionBytes) {
  return SizeOfContainer(InnerBytes(size, extensionBytes));
}

std::int64_t ProtectedCapacity(std::int64_t capacity, std::size_t extensionBytes) {
  if (capacity < 0 || ContainerSizeOf(0, extensionBytes) > static_cast<std::uint64_t>(capacity))
    return 0;
  // The container grows with the size, so the largest size that fits is found by halving.
  std::uint64_t fits = 0, beyond = static_cast<std::uint64_t>(capacity) + 1;
  while (beyond - fits > 1) {
    const std::uint64_t middle = fits + (beyond - fits) / 2;
    (ContainerSizeOf(middle, extensionBytes) <= static_cast<std::uint64_t>(capacity) ? fits : beyond) = middle;
  }
  return static_cast<std::int64_t>(fits);
}

TSecret DeriveKey(const std::uint8_t* container, std::size_t size, const TSecret& password) {
  const TContainerHead head = ReadContainerHead(container, size);
  return KeyFor(password, container + kSaltAt, head.Limits);
}

void Open(const std::uint8_t* container, std::size_t size, const TSecret& password, const TStart& start) {
  const TSecret key = DeriveKey(container, size, password);
  OpenWithKey(container, size, key, start);
}

namespace {

// Opening a container, in its steps: each chunk is pulled and authenticated, the first one's
// inner header read, and the content handed to the writer as it is or as it unpacks. What is
// decrypted is the hidden file, which is not wiped (docs/protected-format.md says why).
class TOpening {
public:
  // The sealed stream is stream[0, size): its header, then the chunks; the first chunk
  // authenticates [ad, ad + adSize) with it.
  TOpening(const std::uint8_t* stream, std::size_t size, const std::uint8_t* ad, std::size_t adSize, const TSecret& key,
           const TStart& start)
      : FContainer(stream), FSize(size), FAd(ad), FAdSize(adSize), FStart(start) {
    EnsureSodium();
    if (size < kStreamHeaderBytes || key.Size() != kKeyBytes ||
        crypto_secretstream_xchacha20poly1305_init_pull(&FStream.State, stream, key.Data()) != 0)
      Refuse(TErrorKind::NotAContainer, texts::kNotAContainer);
  }

  void Run() {
    for (std::size_t at = kStreamHeaderBytes; at < FSize && !FFinal;) {
      const bool first = at == kStreamHeaderBytes;
      const std::size_t got = PullChunk(at, first);
      const std::size_t from = first ? ReadInnerHeader(got) : 0;
      if (FCompressed)
        Unpack(FPlain.data() + from, got - from);
      else
        Put(FPlain.data() + from, got - from);
    }
    if (!FFinal)
      Refuse(TErrorKind::ContainerCut, texts::kContainerCut);
    if ((FCompressed && !FFrameDone) || FWritten != FOpened.Size)
      Refuse(TErrorKind::NotAContainer, texts::kNotAContainer);
  }

private:
  // Decrypts the chunk at `at` into the plain buffer and moves on behind it; the first chunk
  // authenticates the additional data with it. Returns the plain bytes.
  std::size_t PullChunk(std::size_t& at, bool first) {
    const std::size_t n = std::min(FSize - at, kChunkBytes + kTagBytes);
    if (n < kTagBytes)
      Refuse(TErrorKind::WrongPassword, texts::kWrongPassword);
    unsigned long long got = 0;
    unsigned char tag = 0;
    if (crypto_secretstream_xchacha20poly1305_pull(&FStream.State, FPlain.data(), &got, &tag, FContainer + at, n,
                                                   first ? FAd : nullptr, first ? FAdSize : 0) != 0)
      Refuse(TErrorKind::WrongPassword, texts::kWrongPassword);
    at += n;
    FFinal = tag == crypto_secretstream_xchacha20poly1305_TAG_FINAL;
    // Only the two tags a writer of ours sets: a rekey or push would change what the rest means.
    if (!FFinal && tag != crypto_secretstream_xchacha20poly1305_TAG_MESSAGE)
      Refuse(TErrorKind::NotAContainer, texts::kNotAContainer);
    if (FFinal && at != FSize)
      Refuse(TErrorKind::NotAContainer, texts::kNotAContainer); // bytes behind the end
    if (!FFinal && n != kChunkBytes + kTagBytes)
      Refuse(TErrorKind::ContainerCut, texts::kContainerCut);
    return static_cast<std::size_t>(got);
  }

  // The inner header at the start of the first chunk: flags, the original size and extension.
  // Returns where the content starts; the caller learns the file's name and gives the writer.
  std::size_t ReadInnerHeader(std::size_t got) {
    const TBytes& plain = FPlain;
    if (got < kInnerFixedBytes)
      Refuse(TErrorKind::NotAContainer, texts::kNotAContainer);
    const std::size_t extension = plain[9] | std::size_t{plain[10]} << 8;
    if (extension > kMaxExtensionBytes || got < kInnerFixedBytes + extension || (plain[0] & ~kCompressedFlag) != 0)
      Refuse(TErrorKind::NotAContainer, texts::kNotAContainer);
    FCompressed = (plain[0] & kCompressedFlag) != 0;
    FOpened.Size = GetLittle<std::uint64_t>(plain.data() + 1);
    if (FOpened.Size > static_cast<std::uint64_t>(kMaxHiddenFileSize))
      Refuse(TErrorKind::NotAContainer, texts::kNotAContainer);
    FOpened.Extension.assign(reinterpret_cast<const char*>(plain.data()) + kInnerFixedBytes, extension);
    // An extension comes from a name: a slash would lead the target into another folder.
    if (FOpened.Extension.find('/') != std::string::npos)
      Refuse(TErrorKind::NotAContainer, texts::kNotAContainer);
    if (FCompressed) {
      if (FDecoder.Context == nullptr)
        throw EOutOfMemory();
      ZSTD_DCtx_setParameter(FDecoder.Context, ZSTD_d_windowLogMax, kMaxWindowLog);
      FUnpacked.resize(ZSTD_DStreamOutSize());
    }
    FWrite = FStart(FOpened);
    return kInnerFixedBytes + extension;
  }

  void Unpack(const std::uint8_t* data, std::size_t count) {
    ZSTD_inBuffer in{data, count, 0};
    for (;;) {
      if (FFrameDone) {
        if (in.pos < in.size)
          Refuse(TErrorKind::NotAContainer, texts::kNotAContainer); // bytes behind the compressed frame
        return;
      }
      ZSTD_outBuffer out{FUnpacked.data(), FUnpacked.size(), 0};
      const std::size_t result = ZSTD_decompressStream(FDecoder.Context, &out, &in);
      if (ZSTD_isError(result))
        Refuse(TErrorKind::NotAContainer, texts::kNotAContainer);
      Put(FUnpacked.data(), out.pos);
      FFrameDone = result == 0;
      // With all of this chunk taken and room left in the output, the decoder holds nothing back.
      if (!FFrameDone && in.pos == in.size && out.pos < out.size)
        return;
    }
  }

  void Put(const std::uint8_t* data, std::size_t count) {
    if (count > FOpened.Size - FWritten)
      Refuse(TErrorKind::NotAContainer, texts::kNotAContainer); // more bytes than the inner header announced
    if (count > 0)
      FWrite(data, count);
    FWritten += count;
  }

  const std::uint8_t* FContainer;
  std::size_t FSize;
  const std::uint8_t* FAd;
  std::size_t FAdSize;
  const TStart& FStart;
  TStreamState FStream;
  TBytes FPlain = TBytes(kChunkBytes);
  TBytes FUnpacked;
  TZstdDecoder FDecoder;
  TWriter FWrite;
  TOpened FOpened;
  bool FCompressed = false;
  bool FFrameDone = false;
  bool FFinal = false;
  std::uint64_t FWritten = 0;
};

} // namespace

void OpenWithKey(const std::uint8_t* container, std::size_t size, const TSecret& key, const TStart& start) {
  ReadContainerHead(container, size);
  TOpening(container + kStreamAt, size - kStreamAt, container, kHeadBytes, key, start).Run();
}

void OpenStream(const std::uint8_t* stream, std::size_t size, const TSecret& key, const TStart& start) {
  TOpening(stream, size, nullptr, 0, key, start).Run();
}

} // namespace quarvel::protect
