#include "Png.h"

#include "Errors.h"
#include "PngDeflate.h"
#include "Texts.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

namespace quarvel {

namespace {

constexpr std::array<std::uint8_t, 8> kSignature{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// A chunk's name as the number its four bytes make, first letter highest.
constexpr std::uint32_t Tag(std::string_view name) {
  return std::uint32_t{static_cast<std::uint8_t>(name[0])} << 24 |
         std::uint32_t{static_cast<std::uint8_t>(name[1])} << 16 |
         std::uint32_t{static_cast<std::uint8_t>(name[2])} << 8 | std::uint32_t{static_cast<std::uint8_t>(name[3])};
}
std::string NameOf(std::uint32_t tag) {
  return {static_cast<char>(tag >> 24), static_cast<char>(tag >> 16), static_cast<char>(tag >> 8),
          static_cast<char>(tag)};
}

constexpr std::uint32_t kIHDR = Tag("IHDR"), kPLTE = Tag("PLTE"), kIDAT = Tag("IDAT"), kIEND = Tag("IEND");
// Bit 5 of a letter is set in lower case: in the first letter it says "ancillary", in the fourth
// "safe to copy".
constexpr bool Critical(std::uint32_t tag) { return (tag & 0x20000000u) == 0; }
constexpr bool SafeToCopy(std::uint32_t tag) { return (tag & 0x20u) != 0; }

// What becomes of a chunk other than IHDR, PLTE, IDAT and IEND (which libpng reads and writes) in
// a carrier. The carrier's pixels differ from the picture's in their low bits, and a carrier of a
// colour-keyed picture is RGBA.
enum class TRule : std::uint8_t {
  Keep,     // written again byte for byte, in its place
  MendKey,  // the colour key: becomes the carrier's alpha channel (a valid one; else dropped)
  MendBits, // significant bits: red, green and blue become 8, alpha stays (a valid one)
  Drop,     // left out, and named in DroppedChunks()
  Refuse    // the picture is refused, naming the chunk
};

struct TRuleRow {
  std::uint32_t Name;
  TRule Rule;
};

// The one table of chunks we know. The PNG rules let a program that changes the pixels copy a
// chunk it does not know only when the chunk is "safe to copy" (fourth letter in lower case),
// and never go on with a critical chunk (first letter in upper case) it does not know; known
// chunks are kept where the changed pixels leave them true.
constexpr TRuleRow kRules[] = {
    // Colour space, physical size and place, background, texts, Exif, histogram and suggested
    // palettes: as true of the carrier as of the picture. Several have an upper-case fourth
    // letter (unsafe for a program that does not know them); we know them.
    {Tag("iCCP"), TRule::Keep},
    {Tag("sRGB"), TRule::Keep},
    {Tag("gAMA"), TRule::Keep},
    {Tag("cHRM"), TRule::Keep},
    {Tag("cICP"), TRule::Keep},
    {Tag("mDCV"), TRule::Keep},
    {Tag("cLLI"), TRule::Keep},
    {Tag("pHYs"), TRule::Keep},
    {Tag("sCAL"), TRule::Keep},
    {Tag("pCAL"), TRule::Keep},
    {Tag("oFFs"), TRule::Keep},
    {Tag("sTER"), TRule::Keep},
    {Tag("bKGD"), TRule::Keep},
    {Tag("hIST"), TRule::Keep},
    {Tag("sPLT"), TRule::Keep},
    {Tag("tEXt"), TRule::Keep},
    {Tag("zTXt"), TRule::Keep},
    {Tag("iTXt"), TRule::Keep},
    {Tag("eXIf"), TRule::Keep},
    // The time of the last change of the pixels: kept, so that a carrier does not tell when it
    // was made.
    {Tag("tIME"), TRule::Keep},
    // The colour key: its pixels keep their transparency as alpha 0 of an RGBA carrier, whatever
    // their low bits become.
    {Tag("tRNS"), TRule::MendKey},
    // The bits of red, green and blue that carry meaning: every bit does now.
    {Tag("sBIT"), TRule::MendBits},
    // False once the pixels change: Apple's offsets into the old pixel data, a C2PA manifest that
    // holds a hash of the old file, a signature over the old file.
    {Tag("iDOT"), TRule::Drop},
    {Tag("caBX"), TRule::Drop},
    {Tag("dSIG"), TRule::Drop},
    // An animation (APNG): its control and its frames go together (all three are unsafe to
    // copy), leaving the picture as the still it shows without them; never one without the
    // others.
    {Tag("acTL"), TRule::Drop},
    {Tag("fcTL"), TRule::Drop},
    {Tag("fdAT"), TRule::Drop},
};

constexpr TRule RuleOf(std::uint32_t tag) {
  for (const TRuleRow& row : kRules)
    if (row.Name == tag)
      return row.Rule;
  if (Critical(tag))
    return TRule::Refuse;
  return SafeToCopy(tag) ? TRule::Keep : TRule::Drop;
}

// A chunk's length may not exceed this (the PNG rules).
constexpr std::uint32_t kMaxChunkLength = 0x7FFFFFFF;

// Bytes go to and from libpng through buffers of this size: libpng asks for a few bytes at a
// time (a chunk's length, its name), which would otherwise cost a system call each.
constexpr std::int64_t kInputBuffer = std::int64_t{256} << 10;
constexpr std::size_t kOutputBuffer = std::size_t{1} << 20;
// The pixel data is written in chunks of at most this size.
constexpr std::size_t kMaxIdat = std::size_t{4} << 20;
// Chunks that are only checked (dropped ones, pixel data after the last row) pass through this.
constexpr std::size_t kSkipBuffer = std::size_t{64} << 10;

// libpng's errors end in a jump back to where setjmp was called; neither they nor warnings are
// printed: the caller says what went wrong.
void Fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void Warn(png_structp, png_const_charp) {}

// Runs one step of libpng's work where an error of libpng jumps back to; false when it did. No
// object with a destructor lives in this frame, and the step is a plain function: the jump
// skips no destructor. After a failed step the libpng struct may only be destroyed.
using TStep = void (*)(png_structp png, png_infop info, void* arg);
bool RunStep(png_structp png, png_infop info, TStep step, void* arg) {
  if (setjmp(png_jmpbuf(png)) != 0)
    return false;
  step(png, info, arg);
  return true;
}

std::uint32_t BigEndian(const std::uint8_t* at) {
  return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | at[3];
}

std::uint32_t Crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t count) {
  while (count > 0) {
    const auto n = static_cast<uInt>(std::min<std::size_t>(count, std::numeric_limits<uInt>::max()));
    crc = static_cast<std::uint32_t>(crc32(crc, data, n));
    data += n;
    count -= n;
  }
  return crc;
}

[[noreturn]] void RaiseInvalid() { throw EInvalidGraphic(std::string(texts::kInvalidPng)); }

// A chunk's length and name as the file has them.
struct TChunkHead {
  std::array<std::uint8_t, 8> Bytes{};
  std::uint32_t Length = 0;
  std::uint32_t Name = 0;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Reading
//
// libpng sees the signature, IHDR, PLTE, IDAT and IEND only: every other chunk is taken out of
// the bytes on their way to libpng (TChunkFilter::Give) and kept, mended or dropped by the table
// above, or the picture is refused. So no limit of libpng's can drop a chunk unseen, and a kept
// chunk is read once, straight into the vector that holds it. Every CRC is checked here as the bytes pass
// (libpng is told not to). Once the last row is decoded, libpng is let go: it would otherwise
// inflate whatever compressed data follows the rows (a gigabyte of zeros in a megabyte of file);
// the rest of the file is read here instead, its pixel data only checked against its CRCs.
//
// A reader is made of four parts. The input hands out the file's bytes (or the memory's). A
// chunk filter is one reading's way through the chunks: what libpng is given, the table's
// verdicts, the CRCs; it is made anew whenever a reading starts from the beginning, and it keeps
// what it finds in the reader's TPngFound, which the first reading fills and later ones only
// check. The decoder is libpng's side of one reading. The key-mark queue passes a colour-keyed
// picture's marks to the writer of its carrier, on another thread.

namespace {

// The bytes of a PNG file, or of a PNG file in memory, from the first on.
class TPngInput {
public:
  explicit TPngInput(const std::string& fileName) : FFile(std::in_place, fileName, TFileMode::fmOpenRead) {
    const std::int64_t size = FFile->Size();
    FSize = size > 0 ? static_cast<std::uint64_t>(size) : 0;
    FBuffer.resize(static_cast<std::size_t>(std::clamp<std::int64_t>(size, 64, kInputBuffer)));
  }
  TPngInput(const std::uint8_t* data, std::size_t size) : FMemory(data), FSize(size) {}
  TPngInput(const TPngInput&) = delete;
  TPngInput& operator=(const TPngInput&) = delete;

  // Back to the first byte, for a reading anew.
  void Rewind() {
    FAt = 0;
    FBufferAt = FBufferEnd = 0;
  }

  // Reads `count` bytes; false at the end or on an error of the file (kept as Error()).
  bool Fill(std::uint8_t* out, std::size_t count) noexcept {
    if (!FFile) {
      if (count > FSize - FAt)
        return false;
      std::memcpy(out, FMemory + FAt, count);
      FAt += count;
      return true;
    }
    while (count > 0) {
      if (FBufferAt == FBufferEnd) {
        try {
          // A large read goes straight to its target.
          if (count >= FBuffer.size()) {
            const std::size_t n = FFile->ReadAt(FAt, out, count);
            FAt += n;
            if (n == 0)
              return false;
            out += n;
            count -= n;
            continue;
          }
          FBufferEnd = FFile->ReadAt(FAt, FBuffer.data(), FBuffer.size());
        } catch (...) {
          FError = std::current_exception();
          return false;
        }
        FAt += FBufferEnd;
        FBufferAt = 0;
        if (FBufferEnd == 0)
          return false;
      }
      const std::size_t n = std::min(count, FBufferEnd - FBufferAt);
      std::memcpy(out, FBuffer.data() + FBufferAt, n);
      FBufferAt += n;
      out += n;
      count -= n;
    }
    return true;
  }

  // The bytes not read yet (as far as the system says).
  std::uint64_t Remaining() const {
    if (!FFile)
      return FSize - FAt;
    const std::uint64_t at = FAt - (FBufferEnd - FBufferAt);
    return FSize == 0 ? std::numeric_limits<std::uint64_t>::max() : FSize - std::min(FSize, at);
  }

  bool IsSameFileAs(const std::string& path) const { return FFile && FFile->IsSameFileAs(path); }
  // The error of the file that ended a Fill, kept across libpng's jump; it stays.
  const std::exception_ptr& Error() const { return FError; }

private:
  std::optional<TFileStream> FFile;
  const std::uint8_t* FMemory = nullptr;
  std::uint64_t FSize = 0; // of the file (0 when the system does not say) or the memory
  std::uint64_t FAt = 0;   // the next byte of the file or the memory to read
  TBytes FBuffer;
  std::size_t FBufferAt = 0, FBufferEnd = 0;
  std::exception_ptr FError;
};

// What the readings found besides the rows. The first reading collects the chunks before the
// pixels, the first one to reach the end those after them; a reading anew (the walk went back)
// checks the chunks again but keeps what the first found.
struct TPngFound {
  std::vector<TPngChunk> Chunks;
  std::vector<std::size_t> BitsToMend; // sBIT chunks among Chunks still as the file had them
  std::vector<std::string> Dropped;
  std::unordered_set<std::uint32_t> DroppedNames;
  // The colour key of an RGB picture (tRNS).
  bool Keyed = false;
  std::array<std::uint8_t, 3> Key{};
  // The IDAT lengths and the stream's start, of the first reading only.
  TPngStreamSample Sample;
  bool Sampling = true;
  bool HeadCollected = false, TailCollected = false;

  // sBIT as the carrier has it: 8 significant bits of red, green and blue, alpha's as it was
  // (and 8 for the alpha a colour-keyed picture's carrier gains).
  void MendBits() {
    for (const std::size_t i : BitsToMend) {
      std::vector<std::uint8_t>& bits = Chunks[i].Data;
      std::vector<std::uint8_t> mended{8, 8, 8};
      if (bits.size() == 4)
        mended.push_back(bits[3]);
      else if (Keyed)
        mended.push_back(8);
      bits = std::move(mended);
    }
    BitsToMend.clear();
  }
};

// One reading's way through the chunks, from the signature on: the stream libpng is given (the
// signature, then IHDR, PLTE, IDAT and IEND, each checked against its CRC as it passes), every
// other chunk judged by the table on the way, and once the rows are in, the rest of the file up
// to IEND. What ends the reading (damage, a refusal, an error) is kept for Raise.
class TChunkFilter {
public:
  TChunkFilter(TPngInput& input, const TPngLimits& limits, TPngFound& found)
      : FInput(&input), FLimits(&limits), FFound(&found) {}

  // libpng's read function: the input as libpng may see it. False ends libpng's reading: on a
  // damaged or refused picture, an error of the file, or once the rows are done (`rowsDone`).
  bool Give(std::uint8_t* out, std::size_t count, bool rowsDone) noexcept {
    try {
      while (count > 0) {
        if (FHeadAt < FHeadEnd) {
          const std::size_t n = std::min(count, FHeadEnd - FHeadAt);
          std::memcpy(out, FHead.data() + FHeadAt, n);
          FHeadAt += n;
          out += n;
          count -= n;
        } else if (rowsDone) {
          return false; // the rest is ReadTail's
        } else if (!FSigned) {
          if (!FInput->Fill(FHead.data(), kSignature.size()))
            return Damage();
          FHeadAt = 0;
          FHeadEnd = kSignature.size();
          FSigned = true;
        } else if (FDataLeft > 0) {
          const std::size_t n = std::min<std::size_t>(count, FDataLeft);
          if (!ReadData(FCrc, out, n))
            return false;
          TPngStreamSample& sample = FFound->Sample;
          if (FCurrent == kIDAT && FFound->Sampling && sample.Start.size() < kSampleBytes)
            sample.Start.insert(sample.Start.end(), out, out + std::min(n, kSampleBytes - sample.Start.size()));
          if (FCurrent == kIHDR) {
            const std::size_t at = FHeaderData.size() - std::min<std::size_t>(FDataLeft, FHeaderData.size());
            std::memcpy(FHeaderData.data() + at, out, std::min(n, FHeaderData.size() - at));
          }
          FDataLeft -= static_cast<std::uint32_t>(n);
          out += n;
          count -= n;
        } else if (FCrcDue) {
          FCrcDue = false;
          if (!CheckCrc(FCrc, FHead.data()))
            return false;
          FHeadAt = 0;
          FHeadEnd = 4;
        } else if (!NextForLibpng()) {
          return false;
        }
      }
      return true;
    } catch (...) {
      FError = std::current_exception();
      return false;
    }
  }

  // The rest of the file once the rows are in: the pixel data left is checked against its CRCs
  // but not inflated, the chunks after it are taken as before it, up to IEND. False when that
  // ends the reading.
  bool ReadTail() {
    FHeadAt = FHeadEnd = 0; // a head libpng did not take was read already
    bool done = true;
    if (FDataLeft > 0) {
      done = SkipData(FCrc, FDataLeft);
      FDataLeft = 0;
    }
    if (done && FCrcDue) {
      FCrcDue = false;
      std::array<std::uint8_t, 4> stored{};
      done = CheckCrc(FCrc, stored.data());
    }
    while (done) {
      TChunkHead head;
      if (!ReadHead(head)) {
        done = false;
        break;
      }
      if (head.Name == kIDAT) {
        if (FFound->Sampling)
          FFound->Sample.IdatLengths.push_back(head.Length);
        done = !FChunkAfterPixels && ReadChunk(head, nullptr);
        if (!done)
          FDamaged = true;
        continue;
      }
      FChunkAfterPixels = true;
      if (head.Name == kIEND) {
        done = (head.Length == 0 || Damage()) && ReadChunk(head, nullptr);
        break;
      }
      if (head.Name == kIHDR || head.Name == kPLTE) {
        done = Damage();
        break;
      }
      done = Take(head);
    }
    if (!done)
      return false;
    FFound->MendBits();
    FFound->TailCollected = true;
    FFound->Sampling = false;
    FEnded = true;
    return true;
  }

  // Whether the reading went through to IEND.
  bool Ended() const { return FEnded; }
  // Whether nothing ended the reading.
  bool Clean() const { return !FDamaged && !FError && !FInput->Error() && FRefusal.empty(); }
  // Ends the reading with `why` for the user; false.
  bool Refuse(std::string why) {
    FRefusal = std::move(why);
    return false;
  }
  // Raises what ended the reading.
  [[noreturn]] void Raise() const {
    if (FInput->Error())
      std::rethrow_exception(FInput->Error());
    if (FError)
      std::rethrow_exception(FError);
    if (!FRefusal.empty())
      throw ECapacityError(FRefusal, TErrorKind::UnsupportedPicture);
    RaiseInvalid();
  }

private:
  bool Damage() {
    FDamaged = true;
    return false;
  }

  bool ReadHead(TChunkHead& head) {
    if (!FInput->Fill(head.Bytes.data(), head.Bytes.size()))
      return Damage();
    head.Length = BigEndian(head.Bytes.data());
    head.Name = BigEndian(head.Bytes.data() + 4);
    if (head.Length > kMaxChunkLength)
      return Damage();
    for (std::size_t i = 4; i < 8; ++i) {
      const std::uint8_t c = head.Bytes[i];
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
        return Damage();
    }
    return true;
  }

  // Reads a chunk's CRC and compares it with `crc`.
  bool CheckCrc(std::uint32_t crc, std::uint8_t* bytes) {
    if (!FInput->Fill(bytes, 4))
      return Damage();
    return BigEndian(bytes) == crc || Damage();
  }

  // Reads `count` bytes of a chunk's data into `out`, adding them to the CRC.
  bool ReadData(std::uint32_t& crc, std::uint8_t* out, std::size_t count) {
    if (!FInput->Fill(out, count))
      return Damage();
    crc = Crc32(crc, out, count);
    return true;
  }

  // Reads `count` bytes of a chunk's data without keeping them, adding them to the CRC.
  bool SkipData(std::uint32_t& crc, std::uint64_t count) {
    std::array<std::uint8_t, kSkipBuffer> scratch;
    while (count > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, scratch.size()));
      if (!ReadData(crc, scratch.data(), n))
        return false;
      count -= n;
    }
    return true;
  }

  // A whole chunk after its head: read into `out` (which has its length), or only checked.
  bool ReadChunk(const TChunkHead& head, std::uint8_t* out) {
    std::uint32_t crc = Crc32(0, head.Bytes.data() + 4, 4);
    std::array<std::uint8_t, 4> stored{};
    const bool read = out != nullptr ? ReadData(crc, out, head.Length) : SkipData(crc, head.Length);
    return read && CheckCrc(crc, stored.data());
  }

  TPngPlace PlaceNow() const {
    return FSawPixels ? TPngPlace::AfterPixels : FSawPalette ? TPngPlace::BeforePixels : TPngPlace::BeforePalette;
  }
  bool Collecting() const { return FSawPixels ? !FFound->TailCollected : !FFound->HeadCollected; }

  void NoteDropped(std::uint32_t name) {
    if (Collecting() && FFound->DroppedNames.insert(name).second)
      FFound->Dropped.push_back(NameOf(name));
  }

  bool Drop(const TChunkHead& head) {
    if (!ReadChunk(head, nullptr))
      return false;
    NoteDropped(head.Name);
    return true;
  }

  bool Keep(const TChunkHead& head) {
    if (head.Length > FInput->Remaining())
      return Damage();
    const std::string name = NameOf(head.Name);
    const TPngLimits& limits = *FLimits;
    if (head.Length > limits.MaxChunkBytes)
      return Refuse(texts::FormatText(texts::kPngChunkTooLarge, {name, texts::SizeText(limits.MaxChunkBytes)}));
    if (head.Length > limits.MaxChunksBytes - std::min(FChunkBytes, limits.MaxChunksBytes))
      return Refuse(texts::FormatText(texts::kPngChunksTooLarge, {texts::SizeText(limits.MaxChunksBytes)}));
    FChunkBytes += head.Length;
    if (!Collecting())
      return ReadChunk(head, nullptr);
    TPngChunk chunk;
    std::memcpy(chunk.Name.data(), name.data(), 4);
    chunk.Place = PlaceNow();
    chunk.Data.resize(head.Length);
    if (!ReadChunk(head, chunk.Data.data()))
      return false;
    FFound->Chunks.push_back(std::move(chunk));
    return true;
  }

  int ColourType() const { return FHeaderData[9]; }

  // A chunk other than IHDR, PLTE, IDAT and IEND, after its head: judged by the table.
  bool Take(const TChunkHead& head) {
    if (++FChunkCount > FLimits->MaxChunks)
      return Refuse(texts::FormatText(texts::kPngTooManyChunks, {std::to_string(FLimits->MaxChunks)}));
    switch (RuleOf(head.Name)) {
    case TRule::Keep: return Keep(head);
    case TRule::Drop: return Drop(head);
    case TRule::Refuse:
      // A damaged chunk is damaged, whatever its name says.
      return ReadChunk(head, nullptr) && Refuse(texts::FormatText(texts::kPngUnknownCritical, {NameOf(head.Name)}));
    case TRule::MendKey: {
      // An RGB picture's first tRNS before the pixels, with a red, a green and a blue sample:
      // libpng compares an 8-bit pixel with each sample's low byte, and so do we. Any other tRNS
      // means nothing to libpng (it ignores it) and is dropped.
      if (ColourType() != PNG_COLOR_TYPE_RGB || FKeyTaken || FSawPixels || head.Length != 6)
        return Drop(head);
      std::array<std::uint8_t, 6> key{};
      if (!ReadChunk(head, key.data()))
        return false;
      FKeyTaken = true;
      if (!FFound->HeadCollected) {
        FFound->Keyed = true;
        FFound->Key = {key[1], key[3], key[5]};
      }
      return true;
    }
    case TRule::MendBits: {
      // One value from 1 to 8 per channel, as libpng accepts it; another one is dropped.
      const std::uint32_t channels = ColourType() == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : 3;
      if (head.Length != channels)
        return Drop(head);
      std::array<std::uint8_t, 4> bits{};
      if (!ReadChunk(head, bits.data()))
        return false;
      if (std::any_of(bits.begin(), bits.begin() + channels, [](std::uint8_t b) { return b == 0 || b > 8; })) {
        NoteDropped(head.Name);
        return true;
      }
      return KeepBits(head, bits.data());
    }
    }
    return Damage();
  }

  // Keeps a valid sBIT chunk, read already, to be mended once the picture's kind is known.
  bool KeepBits(const TChunkHead& head, const std::uint8_t* data) {
    FChunkBytes += head.Length;
    if (!Collecting())
      return true;
    TPngChunk chunk;
    const std::string name = NameOf(head.Name);
    std::memcpy(chunk.Name.data(), name.data(), 4);
    chunk.Place = PlaceNow();
    chunk.Data.assign(data, data + head.Length);
    FFound->BitsToMend.push_back(FFound->Chunks.size());
    FFound->Chunks.push_back(std::move(chunk));
    return true;
  }

  // Finds the next chunk for libpng, taking out the chunks that are ours on the way, and makes
  // its head the next bytes to give.
  bool NextForLibpng() {
    for (;;) {
      TChunkHead head;
      if (!ReadHead(head))
        return false;
      if (!FSawHeader && head.Name != kIHDR)
        return Damage(); // the header comes first
      FSawHeader = true;
      if (head.Name == kIDAT) {
        if (FChunkAfterPixels)
          return Damage(); // the pixel data is one run of IDAT chunks
        FSawPixels = true;
        if (FFound->Sampling)
          FFound->Sample.IdatLengths.push_back(head.Length);
      } else if (FSawPixels) {
        FChunkAfterPixels = true;
      }
      if (head.Name == kIHDR || head.Name == kPLTE || head.Name == kIDAT || head.Name == kIEND) {
        FSawPalette = FSawPalette || head.Name == kPLTE;
        FHead = head.Bytes;
        FHeadAt = 0;
        FHeadEnd = 8;
        FCurrent = head.Name;
        FDataLeft = head.Length;
        FCrcDue = true;
        FCrc = Crc32(0, head.Bytes.data() + 4, 4);
        return true;
      }
      if (!Take(head))
        return false;
    }
  }

  TPngInput* FInput;
  const TPngLimits* FLimits;
  TPngFound* FFound;
  // The stream given to libpng: bytes ready to give (the signature, a chunk's length and name,
  // its CRC), then the data of the chunk libpng reads, then its CRC.
  std::array<std::uint8_t, 8> FHead{};
  std::size_t FHeadAt = 0, FHeadEnd = 0;
  bool FSigned = false;
  std::uint32_t FCurrent = 0; // the chunk libpng reads
  std::uint32_t FDataLeft = 0;
  bool FCrcDue = false;
  std::uint32_t FCrc = 0;
  std::array<std::uint8_t, 13> FHeaderData{}; // IHDR's contents, caught on the way
  // Where the reading stands among the chunks.
  bool FSawHeader = false, FSawPalette = false, FSawPixels = false, FChunkAfterPixels = false;
  std::uint32_t FChunkCount = 0;
  std::uint64_t FChunkBytes = 0;
  bool FKeyTaken = false;
  bool FEnded = false;
  // What ended the reading.
  bool FDamaged = false;
  std::string FRefusal;
  std::exception_ptr FError; // an error in the filter, kept across libpng's jump
};

// libpng's side of one reading: its read struct, fed by a chunk filter, and where the decoding
// of the rows stands. Made anew with the filter for each reading.
class TPngDecoder {
public:
  explicit TPngDecoder(TChunkFilter& filter) : FFilter(filter) {
    FPng = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, Fail, Warn);
    FInfo = FPng ? png_create_info_struct(FPng) : nullptr;
    if (FPng == nullptr || FInfo == nullptr) {
      png_destroy_read_struct(&FPng, &FInfo, nullptr);
      throw EOutOfMemory();
    }
    png_set_read_fn(FPng, this, [](png_structp png, png_bytep out, png_size_t count) {
      auto& decoder = *static_cast<TPngDecoder*>(png_get_io_ptr(png));
      if (!decoder.FFilter.Give(out, count, decoder.RowsDone()))
        png_error(png, "input");
    });
  }
  ~TPngDecoder() { png_destroy_read_struct(&FPng, &FInfo, nullptr); }
  TPngDecoder(const TPngDecoder&) = delete;
  TPngDecoder& operator=(const TPngDecoder&) = delete;

  // Runs a step on libpng's struct; false when libpng failed (its struct may then only go).
  bool Run(TStep step, void* arg) { return RunStep(FPng, FInfo, step, arg); }
  png_structp Png() const { return FPng; }
  png_infop Info() const { return FInfo; }

  // libpng is ready to give the picture's `height` rows: from now on its row counters count.
  void StartRows(std::uint64_t height) { FHeight = height; }
  // Whether libpng has given every row: it then goes on inflating only to check the end.
  bool RowsDone() const {
    return FHeight.has_value() &&
           (png_get_current_pass_number(FPng) >= 7 || png_get_current_row_number(FPng) >= *FHeight);
  }

  std::uint64_t Next = 0; // the row libpng gives next
  bool RowKept = false;   // the reader's row buffer holds row Next - 1

private:
  TChunkFilter& FFilter;
  png_structp FPng = nullptr;
  png_infop FInfo = nullptr;
  std::optional<std::uint64_t> FHeight; // once rows are being decoded
};

// Which decoded pixels of a colour-keyed picture showed the key, passed from the reader, which
// adds the marks of each row it decodes, to the writer of its carrier, which takes them on
// another thread as its rows come. Pixels are counted row by row from the top.
class TKeyMarks {
public:
  // Until a writer holds the queue, the marks of at most `ahead` bytes are kept and older ones
  // let go, so that reading alone (an extraction) does not gather them for the whole picture.
  TKeyMarks(const std::array<std::uint8_t, 3>& key, std::uint64_t width, std::uint64_t ahead)
      : FKey(key), FWidth(width), FAhead(ahead) {}

  // Marks which pixels of decoded row `y` show the key, unless they are marked already.
  void Add(std::uint64_t y, const std::uint8_t* row) {
    const std::lock_guard<std::mutex> lock(FMutex);
    if (FStopped || y * FWidth != FEnd)
      return;
    for (std::uint64_t x = 0; x < FWidth; ++x, row += 3, ++FEnd) {
      if (FEnd % 64 == 0)
        FMarks.push_back(0);
      if (row[0] == FKey[0] && row[1] == FKey[1] && row[2] == FKey[2])
        FMarks.back() |= std::uint64_t{1} << (FEnd % 64);
    }
    if (!FHeld)
      while (FMarks.size() > 1 && FMarks.size() * sizeof(std::uint64_t) > FAhead) {
        FMarks.pop_front();
        FFirst += 64;
      }
  }

  // The alpha of row `y` of the carrier: 0 where the picture's pixel showed the key, 255
  // elsewhere. The marks of the rows before it are let go.
  void Take(std::uint64_t y, std::uint8_t* alpha) {
    const std::lock_guard<std::mutex> lock(FMutex);
    const std::uint64_t begin = y * FWidth, end = begin + FWidth;
    if (begin < FFirst || end > FEnd)
      throw std::logic_error("TPngWriter: the colour key's marks of row " + std::to_string(y) +
                             " are not at hand; make the writer before the reader goes further than "
                             "TPngLimits::KeyMarksAhead");
    for (std::uint64_t p = begin - FFirst, x = 0; x < FWidth; ++x, ++p)
      alpha[x] = (FMarks[p / 64] >> (p % 64) & 1) != 0 ? 0 : 255;
    while (!FMarks.empty() && FFirst + 64 <= end) {
      FMarks.pop_front();
      FFirst += 64;
    }
  }

  // A writer takes the marks: none is let go before it has.
  void Hold() {
    const std::lock_guard<std::mutex> lock(FMutex);
    FHeld = true;
  }
  // Nobody takes them (a whole picture finds them in its rows): none is kept.
  void Stop() {
    const std::lock_guard<std::mutex> lock(FMutex);
    FStopped = true;
  }

private:
  const std::array<std::uint8_t, 3> FKey;
  const std::uint64_t FWidth;
  const std::uint64_t FAhead;
  std::mutex FMutex;
  // Pixel p in [FFirst, FEnd) showed the key when bit p % 64 of FMarks[(p - FFirst) / 64] is set.
  std::deque<std::uint64_t> FMarks;
  std::uint64_t FFirst = 0, FEnd = 0;
  bool FHeld = false;
  bool FStopped = false;
};

} // namespace

struct TPngReader::TState {
  TState(const std::string& fileName, const TPngLimits& limits) : Limits(limits), Input(fileName) {}
  TState(const std::uint8_t* data, std::size_t size, const TPngLimits& limits) : Limits(limits), Input(data, size) {}

  const TPngLimits Limits;
  TPngInput Input;
  TPngFound Found;
  TChunkFilter Filter{Input, Limits, Found};
  std::optional<TPngDecoder> Decoder;
  std::optional<TKeyMarks> Marks; // of a colour-keyed picture
  bool Failed = false;
  bool Opened = false;

  // The picture as the first reading found it.
  TBitmapLayout Layout;
  bool Interlaced = false;
  std::vector<std::uint8_t> Palette;

  // The decoded rows at hand: row Decoder->Next - 1 while Decoder->RowKept, and every row of an
  // interlaced picture once it was decoded (its rows come complete only with its last pass).
  TBytes Row;
  TBytes Whole;

  [[noreturn]] void Raise() {
    Failed = true;
    Filter.Raise();
  }

  // A step on the picture's info. A step that libpng left once the last row was out (in its
  // check of the rest of the compressed data, which the filter stops) ends well.
  void Step(TStep step, void* arg = nullptr) {
    if (Failed)
      Raise();
    if (Decoder->Run(step, arg))
      return;
    if (Decoder->RowsDone() && Filter.Clean())
      return;
    Raise();
  }

  // Starts reading from the beginning and reads up to the pixels. A picture read anew must be
  // the one it was.
  void Open() {
    Decoder.reset();
    // A reading anew does not sample again: the first one saw the chunks as they are.
    Found.Sampling = Found.Sampling && !Opened;
    Input.Rewind();
    Filter = TChunkFilter(Input, Limits, Found);
    Decoder.emplace(Filter);
    Step([](png_structp png, png_infop info, void*) {
      // The filter checks every CRC; libpng need not.
      png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
      // What libpng would let pass with a warning, dropping it, is an error: nothing is lost
      // unseen.
      png_set_benign_errors(png, 0);
      // libpng never sees a chunk it would cache; its length bounds on IDAT chunks are not ours
      // (the data is read a piece at a time).
      png_set_chunk_cache_max(png, 0);
      png_set_chunk_malloc_max(png, 0);
      png_read_info(png, info);
    });
    png_structp const libpng = Decoder->Png();
    png_infop const libpngInfo = Decoder->Info();
    const TPngHeader header{png_get_image_width(libpng, libpngInfo), png_get_image_height(libpng, libpngInfo),
                            png_get_bit_depth(libpng, libpngInfo), png_get_color_type(libpng, libpngInfo)};
    const std::string refusal = PngCarrierRefusal(header);
    if (!refusal.empty()) {
      Filter.Refuse(refusal);
      Raise();
    }
    const std::uint32_t width = header.Width, height = header.Height;
    const std::uint64_t bytes = PngPixelBytes(header);
    if (bytes > kMaxPixelBytes || width > 0x7FFFFFFF || height > 0x7FFFFFFF)
      Raise();
    TBitmapLayout layout;
    layout.BytesPerPixel = header.ColourType == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : 3;
    layout.Width = static_cast<int>(width);
    layout.Height = static_cast<int>(height);
    layout.TopDown = true;
    layout.PixelOffset = 0;
    layout.Stride = std::size_t{width} * static_cast<std::size_t>(layout.BytesPerPixel);
    // Red, green and blue are the first three bytes of a pixel.
    layout.Shift = {0, 8, 16};
    layout.FileSize = bytes;
    const bool interlaced = png_get_interlace_type(libpng, libpngInfo) != PNG_INTERLACE_NONE;
    if (Opened && (layout.Width != Layout.Width || layout.Height != Layout.Height ||
                   layout.BytesPerPixel != Layout.BytesPerPixel || interlaced != Interlaced))
      Raise();
    // Read anew, the picture stays as the first reading found it: a writer on another thread may
    // be looking at it.
    if (!Found.HeadCollected) {
      Layout = layout;
      Interlaced = interlaced;
      png_colorp colours = nullptr;
      int count = 0;
      if (png_get_PLTE(libpng, libpngInfo, &colours, &count) != 0)
        for (int i = 0; i < count; ++i)
          Palette.insert(Palette.end(), {colours[i].red, colours[i].green, colours[i].blue});
      Found.MendBits();
      Found.HeadCollected = true;
      if (Found.Keyed)
        Marks.emplace(Found.Key, width, Limits.KeyMarksAhead);
      Row.resize(Layout.Stride);
    }
    Step([](png_structp png, png_infop info, void*) {
      png_set_interlace_handling(png);
      png_read_update_info(png, info);
    });
    Decoder->StartRows(static_cast<std::uint64_t>(Layout.Height));
    Opened = true;
  }

  // The alpha of row `y` of the carrier: 0 where the picture's pixel showed the key, 255
  // elsewhere.
  void TakeAlpha(std::uint64_t y, std::uint8_t* alpha) {
    if (!Interlaced) {
      Marks->Take(y, alpha);
      return;
    }
    // The decoded rows stay as they were; the walk changes copies.
    if (Whole.empty())
      throw std::logic_error("TPngWriter: a row of the picture was written before it was read");
    const std::uint8_t* row = Whole.data() + y * Layout.Stride;
    const std::array<std::uint8_t, 3>& key = Found.Key;
    for (std::uint64_t x = 0; x < static_cast<std::uint64_t>(Layout.Width); ++x, row += 3)
      alpha[x] = row[0] == key[0] && row[1] == key[1] && row[2] == key[2] ? 0 : 255;
  }

  void ReadRow(std::uint8_t* into) {
    Step([](png_structp png, png_infop, void* row) { png_read_row(png, static_cast<png_bytep>(row), nullptr); }, into);
    if (Marks)
      Marks->Add(Decoder->Next, into);
    ++Decoder->Next;
  }

  // All rows of an interlaced picture: its passes fill them in turn.
  void ReadWhole() {
    Whole.resize(Layout.FileSize);
    std::vector<png_bytep> starts(static_cast<std::size_t>(Layout.Height));
    for (std::size_t y = 0; y < starts.size(); ++y)
      starts[y] = Whole.data() + y * Layout.Stride;
    Step([](png_structp png, png_infop, void* rows) { png_read_image(png, static_cast<png_bytepp>(rows)); },
         starts.data());
    Decoder->Next = static_cast<std::uint64_t>(Layout.Height);
  }

  void ReadTail() {
    if (!Filter.ReadTail())
      Raise();
  }
};

const TPictureFormat& PngFormat() {
  static const TPictureFormat format{"png", texts::kPngFilter, texts::kNoHiddenFileInPicture};
  return format;
}

const TPictureFormat& TPngReader::Format() const { return PngFormat(); }

namespace {

// The carrier of a PNG picture, compressed as its rows come, with the picture's chunks. The
// writer is made when the first row arrives, since it writes the chunks before the pixels at
// once: a hide refused before it begins writes nothing.
class TPngCarrierWriter : public TOutput {
public:
  TPngCarrierWriter(TPngReader& picture, TOutput& file) : FPicture(picture), FFile(file) {}
  void WriteBuffer(const void* buffer, std::size_t count) override { Writer().WriteBuffer(buffer, count); }
  void Commit() override { Writer().Commit(); }

private:
  TPngWriter& Writer() {
    if (!FWriter)
      FWriter.emplace(FFile, FPicture);
    return *FWriter;
  }
  TPngReader& FPicture;
  TOutput& FFile;
  std::optional<TPngWriter> FWriter;
};

} // namespace

std::unique_ptr<TOutput> TPngReader::CarrierWriter(TOutput& file) {
  return std::make_unique<TPngCarrierWriter>(*this, file);
}

std::string TPngReader::CarrierNotice() const { return NotKeptMessage(DroppedChunks()); }

TPngReader::TPngReader(const std::string& fileName, const TPngLimits& limits)
    : F(std::make_unique<TState>(fileName, limits)) {
  F->Open();
}

TPngReader::TPngReader(const std::uint8_t* data, std::size_t size, const TPngLimits& limits)
    : F(std::make_unique<TState>(data, size, limits)) {
  F->Open();
}

TPngReader::~TPngReader() = default;

const TBitmapLayout& TPngReader::Layout() const { return F->Layout; }
const std::vector<TPngChunk>& TPngReader::Chunks() const { return F->Found.Chunks; }
const std::vector<std::string>& TPngReader::DroppedChunks() const { return F->Found.Dropped; }
const std::vector<std::uint8_t>& TPngReader::Palette() const { return F->Palette; }
bool TPngReader::Interlaced() const { return F->Interlaced; }
bool TPngReader::ColourKeyed() const { return F->Found.Keyed; }

bool TPngReader::IsSameFileAs(const std::string& path) const { return F->Input.IsSameFileAs(path); }

void TPngReader::ReadBytes(std::uint64_t offset, void* buffer, std::size_t count) const {
  TState& s = *F;
  if (s.Failed)
    s.Raise();
  if (offset > s.Layout.FileSize || count > s.Layout.FileSize - offset)
    RaiseInvalid();
  auto* out = static_cast<std::uint8_t*>(buffer);
  if (s.Interlaced) {
    if (s.Whole.empty())
      s.ReadWhole();
    std::memcpy(out, s.Whole.data() + offset, count);
    return;
  }
  const std::size_t stride = s.Layout.Stride;
  while (count > 0) {
    const std::uint64_t row = offset / stride;
    const auto at = static_cast<std::size_t>(offset % stride);
    const std::size_t n = std::min(count, stride - at);
    if (!(s.Decoder->RowKept && row + 1 == s.Decoder->Next)) {
      // A row behind the decoder: decoding starts anew (the walk does so at most once or twice).
      if (row < s.Decoder->Next)
        s.Open();
      TPngDecoder& decoder = *s.Decoder;
      for (; decoder.Next < row; decoder.RowKept = true)
        s.ReadRow(s.Row.data());
      if (n == stride) {
        s.ReadRow(out);
        decoder.RowKept = false;
      } else {
        s.ReadRow(s.Row.data());
        decoder.RowKept = true;
      }
    }
    if (s.Decoder->RowKept)
      std::memcpy(out, s.Row.data() + at, n);
    out += n;
    offset += n;
    count -= n;
  }
}

void TPngReader::ReadToEnd() {
  TState& s = *F;
  if (s.Failed)
    s.Raise();
  if (s.Filter.Ended())
    return;
  if (s.Interlaced && s.Whole.empty())
    s.ReadWhole();
  while (s.Decoder->Next < static_cast<std::uint64_t>(s.Layout.Height)) {
    s.ReadRow(s.Row.data());
    s.Decoder->RowKept = true;
  }
  s.ReadTail();
}

// ---------------------------------------------------------------------------------------------
// Writing

struct TPngWriter::TState {
  explicit TState(TOutput& out) : Out(out) {}
  ~TState() { png_destroy_write_struct(&Png, &Info); }

  TOutput& Out;
  TBytes Buffer;
  std::size_t Used = 0;
  std::exception_ptr OutputError; // an error of the output, kept across libpng's jump
  png_structp Png = nullptr;
  png_infop Info = nullptr;
  bool Failed = false;
  bool Finished = false;
  TBitmapLayout Layout;
  std::uint64_t Rows = 0; // rows written
  TBytes Row;             // the start of a row that came in parts
  // The chunks to write, not copied: the reader's, the picture's, or Tail.
  const std::vector<TPngChunk>* Chunks = nullptr;
  std::vector<TPngChunk> Tail; // the chunks after the pixels, of a writer given its chunks
  TPngReader* Source = nullptr;
  // A colour-keyed picture's carrier is RGBA: its alpha comes from the reader's marks, or from
  // the picture's (bit p % 64 of word p / 64 for pixel p).
  bool Keyed = false;
  const std::vector<std::uint64_t>* KeyMarks = nullptr;
  TBytes Alpha, Expanded;
  // The pixel data: the rows, filtered and deflated here rather than by libpng (PngDeflate.h).
  std::unique_ptr<TRowDeflate> Deflate;
  // Given, the pixel data is written as a writer with these settings writes it.
  const TPngWriterSettings* Settings = nullptr;
  TWriteProgress Progress;

  bool Push(const std::uint8_t* data, std::size_t count) noexcept {
    try {
      if (Used + count > Buffer.size()) {
        Out.WriteBuffer(Buffer.data(), Used);
        Used = 0;
      }
      if (count >= Buffer.size()) {
        Out.WriteBuffer(data, count);
        return true;
      }
      std::memcpy(Buffer.data() + Used, data, count);
      Used += count;
      return true;
    } catch (...) {
      OutputError = std::current_exception();
      return false;
    }
  }

  [[noreturn]] void Raise() {
    Failed = true;
    if (OutputError)
      std::rethrow_exception(OutputError);
    throw EOutOfMemory(); // libpng fails to write only when it cannot get memory
  }

  void Step(TStep step, void* arg = nullptr) {
    if (Failed || !RunStep(Png, Info, step, arg))
      Raise();
  }

  // Writes the chunks of one place, where libpng's writing stands now.
  void WriteChunks(TPngPlace place) {
    if (Chunks == nullptr)
      return;
    for (const TPngChunk& chunk : *Chunks) {
      if (chunk.Place != place)
        continue;
      Step(
          [](png_structp png, png_infop, void* arg) {
            const auto& c = *static_cast<const TPngChunk*>(arg);
            png_write_chunk(png, reinterpret_cast<png_const_bytep>(c.Name.data()), c.Data.data(), c.Data.size());
          },
          const_cast<TPngChunk*>(&chunk));
    }
  }

  void Start(const std::vector<std::uint8_t>& palette) {
    const TBitmapLayout& layout = Layout;
    if (layout.Width <= 0 || layout.Height <= 0 || layout.PixelOffset != 0 || !layout.TopDown ||
        layout.Shift != decltype(layout.Shift){0, 8, 16} || (layout.BytesPerPixel != 3 && layout.BytesPerPixel != 4) ||
        (Keyed && layout.BytesPerPixel != 3) ||
        layout.Stride != static_cast<std::size_t>(layout.Width) * static_cast<std::size_t>(layout.BytesPerPixel))
      RaiseInvalid();
    if (Keyed) {
      Alpha.resize(static_cast<std::size_t>(layout.Width));
      Expanded.resize(static_cast<std::size_t>(layout.Width) * 4);
    }
    // A small picture's file is small: the buffer need not be larger.
    Buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kOutputBuffer, layout.FileSize + 4096)));
    Png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, Fail, Warn);
    Info = Png ? png_create_info_struct(Png) : nullptr;
    if (Png == nullptr || Info == nullptr)
      throw EOutOfMemory();
    png_set_write_fn(
        Png, this,
        [](png_structp png, png_bytep data, png_size_t count) {
          if (!static_cast<TState*>(png_get_io_ptr(png))->Push(data, count))
            png_error(png, "output");
        },
        [](png_structp) {});
    std::vector<png_color> colours;
    for (std::size_t i = 0; i + 2 < palette.size(); i += 3)
      colours.push_back({palette[i], palette[i + 1], palette[i + 2]});
    struct TStart {
      TState* State;
      std::vector<png_color>* Colours;
    } start{this, &colours};
    Step(
        [](png_structp png, png_infop info, void* arg) {
          const auto& [state, suggested] = *static_cast<TStart*>(arg);
          const TBitmapLayout& rows = state->Layout;
          const bool alpha = rows.BytesPerPixel == 4 || state->Keyed;
          png_set_IHDR(png, info, static_cast<png_uint_32>(rows.Width), static_cast<png_uint_32>(rows.Height), 8,
                       alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                       PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
          if (!suggested->empty())
            png_set_PLTE(png, info, suggested->data(), static_cast<int>(suggested->size()));
          png_write_info_before_PLTE(png, info);
        },
        &start);
    WriteChunks(TPngPlace::BeforePalette);
    Step([](png_structp png, png_infop info, void*) { png_write_info(png, info); });
    WriteChunks(TPngPlace::BeforePixels);
    const unsigned pixelBytes = Keyed ? 4 : static_cast<unsigned>(layout.BytesPerPixel);
    const std::size_t rowBytes = static_cast<std::size_t>(layout.Width) * pixelBytes;
    const auto rows = static_cast<std::uint64_t>(layout.Height);
    if (Settings != nullptr)
      Deflate = std::make_unique<TPngWriterDeflate>(
          rowBytes, pixelBytes, rows, *Settings,
          [this](const std::uint8_t* data, std::size_t count) { WriteIdat(data, count, count); });
    else
      Deflate = std::make_unique<TPngDeflate>(
          rowBytes, pixelBytes, rows,
          [this](const std::uint8_t* data, std::size_t count) { WriteIdat(data, count, kMaxIdat); });
  }

  // Writes compressed pixel data as IDAT chunks, none larger than `most`.
  void WriteIdat(const std::uint8_t* data, std::size_t count, std::size_t most) {
    struct TPiece {
      const std::uint8_t* Data;
      std::size_t Count;
    };
    while (count > 0) {
      TPiece piece{data, std::min(count, most)};
      Step(
          [](png_structp png, png_infop, void* arg) {
            const auto& p = *static_cast<const TPiece*>(arg);
            png_write_chunk(png, reinterpret_cast<png_const_bytep>("IDAT"), p.Data, p.Count);
          },
          &piece);
      data += piece.Count;
      count -= piece.Count;
    }
  }

  void WriteRow(const std::uint8_t* row) {
    if (Rows >= static_cast<std::uint64_t>(Layout.Height))
      RaiseInvalid();
    if (Keyed) {
      const auto width = static_cast<std::size_t>(Layout.Width);
      if (Source != nullptr) {
        Source->F->TakeAlpha(Rows, Alpha.data());
      } else {
        const std::uint64_t first = Rows * width;
        for (std::size_t x = 0; x < width; ++x) {
          const std::uint64_t p = first + x;
          Alpha[x] = ((*KeyMarks)[p / 64] >> (p % 64) & 1) != 0 ? 0 : 255;
        }
      }
      std::uint8_t* to = Expanded.data();
      for (std::size_t x = 0; x < width; ++x, row += 3, to += 4) {
        to[0] = row[0];
        to[1] = row[1];
        to[2] = row[2];
        to[3] = Alpha[x];
      }
      row = Expanded.data();
    }
    const std::uint64_t done = Deflate->RowsDone();
    Deflate->AddRow(row);
    ++Rows;
    if (Progress && Deflate->RowsDone() != done)
      Progress(Deflate->RowsDone(), static_cast<std::uint64_t>(Layout.Height));
  }
};

TPngWriter::TPngWriter(TOutput& out, const TBitmapLayout& layout, const std::vector<TPngChunk>& chunks,
                       const std::vector<std::uint8_t>& palette)
    : F(std::make_unique<TState>(out)) {
  F->Layout = layout;
  F->Chunks = &chunks;
  F->Start(palette);
  for (const TPngChunk& chunk : chunks)
    if (chunk.Place == TPngPlace::AfterPixels)
      F->Tail.push_back(chunk);
  F->Chunks = &F->Tail;
}

TPngWriter::TPngWriter(TOutput& out, TPngReader& source) : F(std::make_unique<TState>(out)) {
  F->Layout = source.Layout();
  F->Chunks = &source.Chunks();
  F->Source = &source;
  F->Keyed = source.ColourKeyed();
  if (F->Keyed)
    source.F->Marks->Hold();
  F->Start(source.Palette());
}

TPngWriter::TPngWriter(TOutput& out, const TPngWriterSettings* settings, const TBitmapLayout& layout,
                       const TPngPicture& picture)
    : F(std::make_unique<TState>(out)) {
  F->Layout = layout;
  F->Settings = settings;
  F->Chunks = &picture.FChunks;
  F->Keyed = picture.FColourKeyed;
  if (F->Keyed) {
    if (layout.Width != picture.FKeyWidth || layout.Height != picture.FKeyHeight)
      RaiseInvalid();
    F->KeyMarks = &picture.FKeyMarks;
  }
  F->Start(picture.FPalette);
}

TPngWriter::~TPngWriter() = default;

void TPngWriter::WriteBuffer(const void* buffer, std::size_t count) {
  TState& s = *F;
  const auto* data = static_cast<const std::uint8_t*>(buffer);
  const std::size_t stride = s.Layout.Stride;
  while (count > 0) {
    if (s.Row.empty() && count >= stride) {
      s.WriteRow(data);
      data += stride;
      count -= stride;
      continue;
    }
    // A row that comes in parts is gathered first.
    const std::size_t n = std::min(count, stride - s.Row.size());
    s.Row.insert(s.Row.end(), data, data + n);
    data += n;
    count -= n;
    if (s.Row.size() == stride) {
      s.WriteRow(s.Row.data());
      s.Row.clear();
    }
  }
}

void TPngWriter::Finish() {
  TState& s = *F;
  if (s.Finished)
    return;
  if (s.Rows != static_cast<std::uint64_t>(s.Layout.Height) || !s.Row.empty())
    RaiseInvalid();
  if (s.Source != nullptr)
    s.Source->ReadToEnd();
  s.WriteChunks(TPngPlace::AfterPixels);
  s.Step([](png_structp png, png_infop, void*) {
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
  });
  s.Out.WriteBuffer(s.Buffer.data(), s.Used);
  s.Used = 0;
  s.Finished = true;
}

void TPngWriter::SetProgress(TWriteProgress progress) { F->Progress = std::move(progress); }

void TPngWriter::Commit() {
  Finish();
  F->Out.Commit();
}

// ---------------------------------------------------------------------------------------------

std::string NotKeptMessage(const std::vector<std::string>& dropped) {
  std::string names;
  for (const std::string& name : dropped) {
    if (!names.empty())
      names += texts::kNotKeptSeparator;
    names += name;
  }
  return names.empty() ? std::string() : texts::FormatText(texts::kNotKept, {names});
}

bool IsPngSignature(const std::uint8_t* data, std::size_t size) {
  return size >= kSignature.size() && std::memcmp(data, kSignature.data(), kSignature.size()) == 0;
}

std::optional<TPngHeader> ReadPngHeader(const std::uint8_t* data, std::size_t size) {
  // The signature, IHDR's length and name, then width, height, bit depth and colour type.
  constexpr std::size_t kHeaderEnd = 8 + 8 + 10;
  if (size < kHeaderEnd || !IsPngSignature(data, size) || std::memcmp(data + 12, "IHDR", 4) != 0)
    return std::nullopt;
  TPngHeader header;
  header.Width = png_get_uint_32(data + 16);
  header.Height = png_get_uint_32(data + 20);
  header.BitDepth = data[24];
  header.ColourType = data[25];
  return header;
}

std::uint64_t PngPixelBytes(const TPngHeader& header) {
  // (2^32 - 1)^2 pixels still fit 64 bits; their bytes may not.
  const std::uint64_t pixels = std::uint64_t{header.Width} * header.Height;
  const std::uint64_t channels = header.ColourType == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : 3;
  constexpr std::uint64_t kMost = std::numeric_limits<std::int64_t>::max();
  return pixels > kMost / channels ? kMost : pixels * channels;
}

std::string PngCarrierRefusal(const TPngHeader& header) {
  std::string_view why;
  if (header.ColourType == PNG_COLOR_TYPE_PALETTE)
    why = texts::kPngPalette;
  else if (header.ColourType == PNG_COLOR_TYPE_GRAY || header.ColourType == PNG_COLOR_TYPE_GRAY_ALPHA)
    why = texts::kPngGrey;
  else if (header.BitDepth == 16)
    why = texts::kPngSixteenBits;
  else if (header.BitDepth != 8)
    why = texts::kPngFewBits;
  return why.empty() ? std::string() : texts::FormatText(texts::kPngNotACarrier, {std::string(why)});
}

TPngPicture TPngPicture::FromRows(TBitmap pixels, std::vector<TPngChunk> chunks, std::vector<std::string> dropped) {
  TPngPicture picture;
  picture.FPixels = std::move(pixels);
  picture.FChunks = std::move(chunks);
  picture.FDropped = std::move(dropped);
  return picture;
}

void TPngPicture::LoadFromFile(const std::string& fileName, const TPngLimits& limits) {
  TPngReader reader(fileName, limits);
  Take(reader);
}

void TPngPicture::LoadFromMemory(const std::uint8_t* data, std::size_t size, const TPngLimits& limits) {
  TPngReader reader(data, size, limits);
  Take(reader);
}

void TPngPicture::Take(TPngReader& reader) {
  TPngReader::TState& s = *reader.F;
  const TBitmapLayout layout = reader.Layout();
  if (s.Marks)
    s.Marks->Stop();
  TBytes rows(static_cast<std::size_t>(layout.FileSize));
  reader.ReadBytes(0, rows.data(), rows.size());
  reader.ReadToEnd();
  std::vector<std::uint64_t> marks;
  if (s.Found.Keyed) {
    // One bit a pixel, from the rows as they were decoded.
    const auto pixels = static_cast<std::uint64_t>(layout.Width) * static_cast<std::uint64_t>(layout.Height);
    marks.assign(static_cast<std::size_t>((pixels + 63) / 64), 0);
    const std::uint8_t* at = rows.data();
    for (std::uint64_t p = 0; p < pixels; ++p, at += 3)
      if (at[0] == s.Found.Key[0] && at[1] == s.Found.Key[1] && at[2] == s.Found.Key[2])
        marks[p / 64] |= std::uint64_t{1} << (p % 64);
  }
  FPixels = TBitmap::FromRows(layout, std::move(rows));
  FChunks = reader.Chunks();
  FDropped = reader.DroppedChunks();
  FPalette = reader.Palette();
  FInterlaced = reader.Interlaced();
  FColourKeyed = s.Found.Keyed;
  FKeyMarks = std::move(marks);
  FKeyWidth = layout.Width;
  FKeyHeight = layout.Height;
  FSample = std::move(s.Found.Sample);
  if (!FInterlaced) {
    // The rows the sampled stream covers at most, to find the rule that filtered them.
    FSample.RowBytes = FPixels.Layout().Stride;
    FSample.PixelBytes = static_cast<unsigned>(layout.BytesPerPixel);
    const std::size_t sampled =
        std::min(static_cast<std::size_t>(layout.Height), kSampleBytes / (FSample.RowBytes + 1) + 1);
    FSample.Rows.assign(FPixels.FileData(), FPixels.FileData() + sampled * FSample.RowBytes);
  }
}

void TPngPicture::SaveToFile(const std::string& fileName, const TBitmap& pixels, const TWriteProgress& progress) const {
  TFileStream out(fileName, TFileMode::fmCreate);
  Save(out, pixels, progress, nullptr);
  out.Commit();
}

void TPngPicture::SaveToStream(TFileStream& stream, const TBitmap& pixels, const TWriteProgress& progress) const {
  Save(stream, pixels, progress, nullptr);
}

void TPngPicture::SaveToFile(const std::string& fileName, const TBitmap& pixels, const TPngWriterSettings& settings,
                             const TWriteProgress& progress) const {
  TFileStream out(fileName, TFileMode::fmCreate);
  Save(out, pixels, progress, &settings);
  out.Commit();
}

void TPngPicture::SaveToStream(TFileStream& stream, const TBitmap& pixels, const TPngWriterSettings& settings) const {
  Save(stream, pixels, {}, &settings);
}

void TPngPicture::Save(TOutput& out, const TBitmap& pixels, const TWriteProgress& progress,
                       const TPngWriterSettings* settings) const {
  TPngWriter writer(out, settings, pixels.Layout(), *this);
  writer.SetProgress(progress);
  writer.WriteBuffer(pixels.FileData(), pixels.FileSize());
  writer.Finish();
}

} // namespace quarvel
