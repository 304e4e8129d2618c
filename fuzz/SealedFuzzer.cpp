// Inner streams, sealed with a fixed key, at the reader of protected containers. Bytes that were
// never sealed stop at the first chunk's authentication, so the inner header, the size checks
// and the zstd decoding behind it are reached only with containers that authenticate: here the
// fuzzer's bytes are the plaintext, and the container around them is made as a writer of ours
// makes it (58-byte head with the smallest limits, the head as the first chunk's additional
// data, chunks of 64 KiB, TAG_MESSAGE then TAG_FINAL), then opened with the same key.
//
// The first four bytes choose the case; the rest is either the inner stream itself (flags, size,
// extension length, extension, content: whatever the fuzzer makes of them), or the makings of a
// valid one (an extension, the file's bytes, stored as they are or as a real zstd frame), so that
// whole files are opened often. On top of either, the container may break the rules of a writer
// of ours: a last chunk that is not final, a push, rekey or final tag in the middle, bytes cut off
// or appended; a valid stream may lie about its size or have a second frame behind the first.
//
// Promises:
// - only EProtectionError (or a lack of memory) comes out, never a crash, hang or leak;
// - the writer is asked for once, before any byte is written, and never gets more than the
//   announced size; what opens has exactly the announced size (at most 268435455) and an
//   extension without '/'; what opens uncompressed is the content as sealed, what opens
//   compressed is the content's one zstd frame as zstd itself decodes it;
// - a valid stream in a container made by the rules opens, with the file's bytes; one that
//   breaks a rule (or lies about its size, or has a second frame) is refused.
#include "Errors.h"
#include "FuzzSupport.h"
#include "Protected.h"

#include <sodium.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

using namespace quarvel;
using quarvel::fuzz::Broken;
using quarvel::fuzz::Check;

namespace {

using TBuffer = std::vector<std::uint8_t>;

constexpr std::size_t kInnerFixedBytes = 1 + 8 + 2;
constexpr std::uint64_t kMaxOriginalSize = 268435455;
constexpr std::uint8_t kMessage = crypto_secretstream_xchacha20poly1305_TAG_MESSAGE;
constexpr std::uint8_t kPush = crypto_secretstream_xchacha20poly1305_TAG_PUSH;
constexpr std::uint8_t kFinal = crypto_secretstream_xchacha20poly1305_TAG_FINAL;

// The stream header that init_push draws is all that is random in a container. Drawn from a
// seed that every input starts anew, the same input makes the same container, so a finding
// replays byte for byte.
std::uint64_t gDraws = 0;
const char* FixedName() { return "fuzz-fixed"; }
void FixedBuffer(void* buffer, std::size_t size) {
  std::array<unsigned char, randombytes_SEEDBYTES> seed{};
  std::memcpy(seed.data(), &gDraws, sizeof gDraws);
  ++gDraws;
  randombytes_buf_deterministic(buffer, size, seed.data());
}
std::uint32_t FixedRandom() {
  std::uint32_t value = 0;
  FixedBuffer(&value, sizeof value);
  return value;
}
void FixedStir() {}
randombytes_implementation gFixed = {FixedName, FixedRandom, FixedStir, nullptr, FixedBuffer, nullptr};

// The key of every container here; made once, since a secret costs locked pages.
const protect::TSecret& Key() {
  static const protect::TSecret key = [] {
    protect::TSecret k(crypto_secretstream_xchacha20poly1305_KEYBYTES);
    for (std::size_t i = 0; i < k.Size(); ++i)
      k.Data()[i] = static_cast<std::uint8_t>(0xA5 ^ (7 * i));
    return k;
  }();
  return key;
}

template <class T> void PutLittle(TBuffer& to, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i)
    to.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// How the container around the inner stream breaks the rules, if at all.
struct TSealing {
  bool LastNotFinal = false; // the last chunk carries OddTag (or TAG_MESSAGE) instead of TAG_FINAL
  bool MiddleOddTag = false; // chunk MiddleChunk of several carries OddTag
  std::uint8_t OddTag = kPush;
  std::size_t MiddleChunk = 0;
  std::size_t Cut = 0;        // bytes cut off the end
  std::size_t Appended = 0;   // bytes appended
  bool DropLastChunk = false; // the whole last chunk is cut off
};

// The container as a writer of ours makes it, but for what `sealing` changes; how many chunks
// it has goes to `chunks`.
TBuffer SealInner(const TBuffer& inner, const TSealing& sealing, std::size_t& chunks) {
  TBuffer container{0x89, 'Q', 'V', 'X', 0x0D, 0x0A, 0x1A, 0x0A, protect::kFormatVersion, 1};
  const protect::TKdfLimits smallest = protect::SmallestLimits();
  PutLittle<std::uint32_t>(container, static_cast<std::uint32_t>(smallest.Ops));
  PutLittle<std::uint32_t>(container, static_cast<std::uint32_t>(smallest.Memory / 1024));
  for (std::uint8_t i = 0; i < crypto_pwhash_SALTBYTES; ++i)
    container.push_back(i);
  const std::size_t headerAt = container.size();
  container.resize(protect::kHeadBytes);
  crypto_secretstream_xchacha20poly1305_state state;
  crypto_secretstream_xchacha20poly1305_init_push(&state, container.data() + headerAt, Key().Data());

  chunks = std::max<std::size_t>(1, (inner.size() + protect::kChunkBytes - 1) / protect::kChunkBytes);
  const std::size_t tagBytes = crypto_secretstream_xchacha20poly1305_ABYTES;
  container.resize(protect::kHeadBytes + inner.size() + chunks * tagBytes);
  for (std::size_t i = 0; i < chunks; ++i) {
    const std::size_t from = i * protect::kChunkBytes;
    const std::size_t size = std::min(protect::kChunkBytes, inner.size() - from);
    const bool last = i + 1 == chunks;
    std::uint8_t tag = last ? kFinal : kMessage;
    if (last && sealing.LastNotFinal)
      tag = sealing.OddTag == kFinal ? kMessage : sealing.OddTag;
    if (!last && sealing.MiddleOddTag && i == sealing.MiddleChunk % (chunks - 1))
      tag = sealing.OddTag;
    const bool first = i == 0;
    crypto_secretstream_xchacha20poly1305_push(&state, container.data() + protect::kHeadBytes + from + i * tagBytes,
                                               nullptr, inner.data() + from, size, first ? container.data() : nullptr,
                                               first ? protect::kHeadBytes : 0, tag);
  }
  sodium_memzero(&state, sizeof state);
  if (sealing.DropLastChunk)
    container.resize(container.size() - (inner.size() - (chunks - 1) * protect::kChunkBytes) - tagBytes);
  container.resize(container.size() - std::min(sealing.Cut, container.size()));
  container.insert(container.end(), sealing.Appended, 0x5A);
  return container;
}

// A valid inner stream from the fuzzer's bytes: the file, its extension, and how it is stored.
struct TValid {
  TBuffer Inner;
  TBuffer File;
  bool Lies = false; // the stream says something else than the file: it must be refused
};

TValid ValidInner(quarvel::fuzz::TInput& in, std::uint8_t mode) {
  const bool compressed = (mode & 3) == 3;
  const bool lie = (mode & 0x20) != 0;
  const bool secondFrame = compressed && (mode & 0x40) != 0;
  const bool repeat = (mode & 0x80) != 0;
  // Mostly short extensions, as names have them; now and then the longest ones a reader takes.
  const std::uint8_t extensionCode = in.Byte();
  const std::size_t extensionBytes = extensionCode < 240 ? extensionCode % 8u : 255u - (extensionCode - 240u);
  std::string extension;
  for (std::size_t i = 0; i < extensionBytes; ++i) {
    const auto c = static_cast<char>(in.Byte());
    extension += c == '/' ? '_' : c;
  }
  const std::uint8_t lieCode = in.Byte();
  const std::size_t repeats = repeat ? 2 + in.Byte() % 15u : 1;
  static constexpr std::array<int, 4> kLevels{-5, 1, 3, 6};
  const int level = kLevels[in.Byte() % kLevels.size()];

  TValid valid;
  valid.Lies = lie || secondFrame;
  for (std::size_t r = 0; r < repeats; ++r)
    valid.File.insert(valid.File.end(), in.Rest(), in.Rest() + in.RestSize());

  std::uint64_t size = valid.File.size();
  if (lie) {
    // One more or fewer bytes up to 256 in either direction: the reader must see every one.
    const std::uint64_t by = 1 + (lieCode & 0x7Fu) * 2u;
    size = (lieCode & 0x80) != 0 && size >= by ? size - by : size + by;
  }
  TBuffer& inner = valid.Inner;
  inner.push_back(compressed ? 1 : 0);
  PutLittle<std::uint64_t>(inner, size);
  PutLittle<std::uint16_t>(inner, static_cast<std::uint16_t>(extension.size()));
  inner.insert(inner.end(), extension.begin(), extension.end());
  if (!compressed) {
    inner.insert(inner.end(), valid.File.begin(), valid.File.end());
    return valid;
  }
  TBuffer frame(ZSTD_compressBound(valid.File.size()));
  const std::size_t got = ZSTD_compress(frame.data(), frame.size(), valid.File.data(), valid.File.size(), level);
  if (ZSTD_isError(got))
    Broken(std::string("zstd could not compress: ") + ZSTD_getErrorName(got));
  inner.insert(inner.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(got));
  if (secondFrame) {
    // An empty frame is the least a second frame can be.
    const std::size_t empty = ZSTD_compress(frame.data(), frame.size(), nullptr, 0, level);
    inner.insert(inner.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(empty));
  }
  return valid;
}

// The content's frame as zstd itself decodes it, for a content that opened compressed to
// `size` bytes; one byte of room more shows a frame that would give more.
TBuffer Decompressed(const std::uint8_t* content, std::size_t contentSize, std::uint64_t size) {
  TBuffer out(static_cast<std::size_t>(size) + 1);
  const std::size_t got = ZSTD_decompress(out.data(), out.size(), content, contentSize);
  if (ZSTD_isError(got))
    Broken(std::string("a content that opened compressed is no zstd frame: ") + ZSTD_getErrorName(got));
  out.resize(got);
  return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Before libsodium is started by anyone: it takes its source of random bytes then.
  randombytes_set_implementation(&gFixed);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  gDraws = 0;
  quarvel::fuzz::TInput in(data, size);
  const std::uint8_t mode = in.Byte();
  const std::uint8_t tagCode = in.Byte();
  const std::uint8_t chunkCode = in.Byte();
  const std::uint8_t endCode = in.Byte();

  TSealing sealing;
  sealing.OddTag = tagCode == 0 ? kPush : tagCode;
  sealing.LastNotFinal = (mode & 0x04) != 0;
  sealing.MiddleOddTag = (mode & 0x08) != 0;
  sealing.MiddleChunk = chunkCode;
  if (mode & 0x10) {
    if (endCode & 0x80)
      sealing.Appended = 1 + (endCode & 0x3Fu);
    else if ((endCode & 0x7F) == 0x7F)
      sealing.DropLastChunk = true;
    else
      sealing.Cut = 1 + (endCode & 0x7Fu);
  }

  const bool valid = (mode & 2) != 0;
  TValid made;
  if (valid)
    made = ValidInner(in, mode);
  else
    made.Inner.assign(in.Rest(), in.Rest() + in.RestSize());
  const TBuffer& inner = made.Inner;
  std::size_t chunks = 0;
  const TBuffer container = SealInner(inner, sealing, chunks);
  const bool brokenRules = sealing.LastNotFinal || (sealing.MiddleOddTag && chunks >= 2) || (mode & 0x10) != 0;

  int starts = 0;
  protect::TOpened opened;
  TBuffer written;
  bool opens = false;
  try {
    protect::OpenWithKey(container.data(), container.size(), Key(), [&](const protect::TOpened& o) {
      ++starts;
      Check(starts == 1, "the writer was asked for a second time");
      opened = o;
      Check(o.Size <= kMaxOriginalSize, "a file of " + std::to_string(o.Size) + " bytes was announced");
      Check(o.Extension.size() <= protect::kMaxExtensionBytes, "extension longer than allowed");
      Check(o.Extension.find('/') == std::string::npos, "extension with a slash");
      return [&](const std::uint8_t* bytes, std::size_t count) {
        written.insert(written.end(), bytes, bytes + count);
        Check(written.size() <= opened.Size, "more bytes written than announced");
      };
    });
    opens = true;
  } catch (const protect::EProtectionError&) {
  } catch (const EOutOfMemory&) {
    return 0;
  } catch (const std::exception& error) {
    Broken(std::string("OpenWithKey raised an unknown error: ") + error.what());
  }

  if (valid && !brokenRules && !made.Lies)
    Check(opens, "a valid stream in a container made by the rules was refused");
  if (!opens) {
    Check(starts <= 1, "a refused container asked for its writer more than once");
    return 0;
  }
  Check(!brokenRules, "a container that breaks a writer's rules opened");
  Check(!made.Lies, "a stream that lies about its file opened");
  Check(starts == 1, "an opened container never asked for its writer");
  Check(written.size() == opened.Size, "an opened container wrote " + std::to_string(written.size()) +
                                           " bytes, it announced " + std::to_string(opened.Size));
  // What opened is what was sealed: the inner header as the stream has it, the content behind.
  Check(inner.size() >= kInnerFixedBytes, "a stream shorter than its header opened");
  const std::size_t extension = inner[9] | std::size_t{inner[10]} << 8;
  const std::size_t at = kInnerFixedBytes + extension;
  Check(inner.size() >= at, "a stream shorter than its extension opened");
  Check(opened.Extension ==
            std::string(inner.begin() + kInnerFixedBytes, inner.begin() + static_cast<std::ptrdiff_t>(at)),
        "the extension differs from the sealed one");
  Check((inner[0] & ~1u) == 0, "a stream with unknown flags opened");
  if ((inner[0] & 1) == 0)
    Check(written == TBuffer(inner.begin() + static_cast<std::ptrdiff_t>(at), inner.end()),
          "the written bytes differ from the sealed content");
  else
    Check(written == Decompressed(inner.data() + at, inner.size() - at, opened.Size),
          "the written bytes differ from the content's frame as zstd decodes it");
  if (valid)
    Check(written == made.File, "the written bytes differ from the sealed file");
  return 0;
}
