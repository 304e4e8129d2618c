// Protected hiding: a file sealed with a password into a container, which is then hidden as an
// ordinary file with the extension "qvx". A reader that knows nothing of passwords still
// extracts NAME.qvx whole; Quarvel turns it back into the original file.
//
//   file ──zstd (when smaller)──> inner stream ──XChaCha20-Poly1305 secretstream──> container
//                                                  ^ key = Argon2id(password, salt, limits)
//
// The container (docs/protected-format.md has it byte by byte, with a test vector):
//   head     magic, format version, key derivation and its limits, salt, stream header;
//   chunks   the inner stream in chunks of kChunkBytes, each with its own tag; the last one
//            carries the final tag, so a container that was cut off is noticed.
// The inner stream starts with a flag byte (compressed or not), the original size and the
// original extension (any length a name allows), then the file's bytes.
//
// Secrets (password, key) live in TSecret buffers: locked against swapping where the system
// allows it and wiped when freed. They are never part of a message.
#pragma once

#include "CoreDumps.h"
#include "Errors.h"
#include "FileStream.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel {

// The largest file that any scheme hides: its bit count still fits a signed 32-bit number. A
// container that announces a larger original file is none that Quarvel sealed.
inline constexpr std::int64_t kMaxHiddenFileSize = 268435455;

} // namespace quarvel

namespace quarvel::protect {

inline constexpr std::string_view kExtension = "qvx";
inline constexpr std::size_t kChunkBytes = 64 * 1024;
inline constexpr unsigned kFormatVersion = 1;
inline constexpr std::size_t kHeadBytes = 58;
// The longest original extension kept: a file name has at most 255 bytes.
inline constexpr std::size_t kMaxExtensionBytes = 255;

// A protected file could not be sealed or opened; the message says why, in German, and the kind
// tells a wrong password (TErrorKind::WrongPassword, worth asking again) from a container that no
// password opens.
class EProtectionError : public EQuarvelError {
public:
  EProtectionError(TErrorKind kind, const std::string& message) : EQuarvelError(kind, message) {}
};

// Bytes that must not leak: locked in memory where possible, wiped when freed, never copied
// implicitly; while one holds bytes, the process writes no core dump.
class TSecret {
public:
  TSecret() = default;
  explicit TSecret(std::size_t size);
  explicit TSecret(std::string_view text);
  ~TSecret();
  TSecret(TSecret&& other) noexcept;
  TSecret& operator=(TSecret&& other) noexcept;
  TSecret(const TSecret&) = delete;
  TSecret& operator=(const TSecret&) = delete;

  std::uint8_t* Data() { return FData; }
  const std::uint8_t* Data() const { return FData; }
  std::size_t Size() const { return FSize; }
  bool Empty() const { return FSize == 0; }
  // The bytes as characters, for what takes a password as text.
  std::string_view Text() const { return {reinterpret_cast<const char*>(FData), FSize}; }
  // Keeps the first `size` bytes and wipes the others: for a secret read into room for the
  // longest one, whose length is known once it is read. A size beyond Size() changes nothing.
  void Truncate(std::size_t size);

private:
  void Free();
  std::uint8_t* FData = nullptr;
  std::size_t FSize = 0;
  std::optional<TNoCoreDumps> FNoDumps;
};

// The longest password in bytes, as used: after the byte-order mark is dropped and the text
// composed (NFC). A text given longer than kMaxComposingBytes cannot compose to so few and is
// refused as given; readers of passwords read up to that many bytes.
inline constexpr std::size_t kMaxPasswordBytes = 1024;
inline constexpr std::size_t kMaxComposingBytes = 3 * kMaxPasswordBytes;

// The password as given (typed, read from a file, entered in the window) made into the secret
// the key is derived from, the same way on every path: a UTF-8 byte-order mark in front is
// dropped, and valid UTF-8 is brought to Unicode's composed form (NFC), so that the same word
// typed on any system gives the same key; other bytes are taken as they are. EProtectionError for
// an empty password or one longer than kMaxPasswordBytes once composed.
TSecret PasswordFromText(std::string_view given);

// Makes libsodium ready for use, once; EOutOfMemory when it cannot start.
void EnsureSodium();

// Wipes bytes that held a secret, in a way the compiler cannot leave out.
void Wipe(void* data, std::size_t size);

// Wipes bytes that hold a secret outside a TSecret when it goes out of scope, also when an
// exception flies: for the few places where a library hands a secret over in memory of its own
// (Qt's UTF-8 of a password field, libunistring's result). The bytes must outlive the guard.
class TWipeGuard {
public:
  TWipeGuard(void* data, std::size_t size) noexcept : FData(data), FSize(size) {}
  ~TWipeGuard() { Wipe(FData, FSize); }
  TWipeGuard(const TWipeGuard&) = delete;
  TWipeGuard& operator=(const TWipeGuard&) = delete;

private:
  void* FData;
  std::size_t FSize;
};

// How much work and memory the key derivation takes (Argon2id's passes and KiB of memory, as
// crypto_pwhash counts them: operations and bytes).
struct TKdfLimits {
  std::uint64_t Ops = 0;
  std::uint64_t Memory = 0; // bytes
};
// What a new container uses: libsodium's "moderate" limits (3 passes over 256 MiB, about a
// second).
TKdfLimits DefaultLimits();
// The cheapest the format allows, for tests that are about everything but the derivation.
TKdfLimits SmallestLimits();
// What a reader accepts at most: libsodium's "sensitive" limits (1 GiB). A container that asks
// for more is refused before anything is allocated.
TKdfLimits LargestLimits();

// Whether the bytes start with a container's magic.
bool StartsLikeContainer(const std::uint8_t* data, std::size_t size);

struct TContainerHead {
  unsigned Version = 0;
  TKdfLimits Limits;
};
// The head of a container, checked: EProtectionError for a wrong magic (NotAContainer), a newer
// version (NewerFormat), limits beyond LargestLimits() (UnsafeLimits) or a head cut short
// (ContainerCut).
TContainerHead ReadContainerHead(const std::uint8_t* data, std::size_t size);

// A file prepared for sealing: the inner stream without its encryption.
struct TSealPlan {
  std::string Extension;
  std::uint64_t OriginalSize = 0;
  bool Compressed = false;
  TBytes Content; // the bytes that follow the inner header: compressed or the file itself
  // The size the container will have.
  std::uint64_t ContainerSize() const;
};
// Compresses the file's bytes with zstd when that makes them smaller. EProtectionError for an
// extension longer than kMaxExtensionBytes.
TSealPlan PlanSeal(const std::string& extension, TBytes bytes);

// The container of a plan: derives the key from the password (the slow part, by design), then
// encrypts the inner stream chunk by chunk. The container starts at `front` in the buffer, with
// `back` bytes behind it, for a caller that puts it between other bytes. EProtectionError for an
// empty password, EOutOfMemory when the derivation cannot have its memory.
TBytes Seal(const TSealPlan& plan, const TSecret& password, const TKdfLimits& limits = DefaultLimits(),
            std::size_t front = 0, std::size_t back = 0);

// The sealed stream alone, without the container's head in front: what the keyed mode hides, which
// keeps nothing in the clear. It starts with the secretstream header, and its first chunk has no
// additional data. Its size, and the stream written to `out` (which holds SealedStreamSize bytes)
// with a key the caller derived; `ad` is the first chunk's additional data.
std::uint64_t SealedStreamSize(const TSealPlan& plan);
void SealStream(const TSealPlan& plan, const TSecret& key, std::uint8_t* out, const std::uint8_t* ad = nullptr,
                std::size_t adSize = 0);
// Argon2id of the password with a salt of kSaltBytes: EProtectionError for an empty password,
// EOutOfMemory when the derivation cannot have its memory.
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kKeyBytes = 32;
TSecret KeyFromPassword(const TSecret& password, const std::uint8_t* salt, const TKdfLimits& limits);

// The container size of a file of `size` bytes that does not compress, with an extension of
// `extensionBytes`; and the largest such file whose container fits into `capacity` bytes.
std::uint64_t ContainerSizeOf(std::uint64_t size, std::size_t extensionBytes);
std::int64_t ProtectedCapacity(std::int64_t capacity, std::size_t extensionBytes = 5);

// What the first chunk tells about the original file.
struct TOpened {
  std::string Extension;
  std::uint64_t Size = 0;
};
// Opening writes the original file through the writer that `start` gives once the first chunk
// is authenticated; every later chunk is written only after it was authenticated too.
using TWriter = std::function<void(const std::uint8_t* data, std::size_t size)>;
using TStart = std::function<TWriter(const TOpened& opened)>;

// The key for a container's head; the slow part, by design.
TSecret DeriveKey(const std::uint8_t* container, std::size_t size, const TSecret& password);
// Opens a container with its password: EProtectionError when the password is wrong or the
// container was changed (WrongPassword: the two look alike, by design), cut off (ContainerCut)
// or is no container (NotAContainer, or a kind of the head's). Nothing reaches the writer before
// it was authenticated; a caller that writes a file commits it only when this returns.
void Open(const std::uint8_t* container, std::size_t size, const TSecret& password, const TStart& start);
// The same with the key already derived.
void OpenWithKey(const std::uint8_t* container, std::size_t size, const TSecret& key, const TStart& start);
// Opens a sealed stream without a head (SealStream's), as OpenWithKey opens a container.
void OpenStream(const std::uint8_t* stream, std::size_t size, const TSecret& key, const TStart& start);

} // namespace quarvel::protect
