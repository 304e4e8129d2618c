// The fast kernels of the carrier walk, for x86-64 processors with AVX2 and BMI2.
//
// The walk goes down columns, the picture lies in memory row by row; the kernels turn one into
// the other with bit masks. Take 16 rows of a band and one byte of a pixel column in them (say
// the red bytes of column x): their low bits form a 16-bit mask, the first row in the top bit.
// Sixteen 32-byte loads, each shifted into place, give these masks for 32 byte columns at once.
// The masks of a column's red, green and blue bytes describe 16 consecutive pixels of the walk;
// bit deposits (pdep) interleave them into 48 bits in walk order, and a bit extract (pext)
// drops the blue bit of every third pixel, which carries nothing. What is left is exactly the
// carrier stream's bits for those 16 pixels, in order, and is appended to the column's part of
// the output. Hiding runs the same steps backwards and merges the new low bits into the rows.
//
// The code is compiled for AVX2 and BMI2 through function attributes and runs only after the
// processor has been asked; the rest of the program stays plain x86-64.
#include "CarrierWalkKernels.h"
#include "ColumnLayout.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUARVEL_X86_KERNELS 1
#include <cpuid.h>
#include <immintrin.h>
#else
#define QUARVEL_X86_KERNELS 0
#endif

#include <algorithm>
#include <cstring>

namespace quarvel::walk {

#if QUARVEL_X86_KERNELS

namespace {

#define QUARVEL_AVX2 __attribute__((target("avx2,bmi,bmi2")))

// The channel bits of 16 consecutive pixels of the walk in one 48-bit word, the first pixel
// highest: pixel i's red at bit 47 - 3i, green at 46 - 3i, blue at 45 - 3i. Read from the top,
// that is the order of the carrier stream.
constexpr std::uint64_t EveryThirdBit(unsigned from) {
  std::uint64_t bits = 0;
  for (unsigned i = 0; i < 16; ++i)
    bits |= std::uint64_t{1} << (from + 3 * i);
  return bits;
}
constexpr std::uint64_t kRedBits = EveryThirdBit(2);
constexpr std::uint64_t kGreenBits = EveryThirdBit(1);
constexpr std::uint64_t kBlueBits = EveryThirdBit(0);

// For a group of `count` pixels (up to 16) whose first one is at position j0 of its carrier
// byte: which of the 48 bits carry stream bits (Keep, with Count of them), and which pixels
// may have their red and green (EnableRG) and blue (EnableB) written, as 16-bit masks with the
// first pixel in the top bit.
struct TGroupTables {
  std::uint64_t Keep[3][17];
  unsigned Count[3][17];
  std::uint16_t EnableRG[3][17];
  std::uint16_t EnableB[3][17];
};

constexpr TGroupTables MakeGroupTables() {
  TGroupTables t{};
  for (unsigned j0 = 0; j0 < 3; ++j0) {
    for (unsigned count = 0; count <= 16; ++count) {
      std::uint64_t keep = 0;
      unsigned bits = 0;
      unsigned rg = 0;
      unsigned b = 0;
      for (unsigned i = 0; i < count; ++i) {
        keep |= (std::uint64_t{1} << (47 - 3 * i)) | (std::uint64_t{1} << (46 - 3 * i));
        rg |= 1u << (15 - i);
        bits += 2;
        if ((j0 + i) % 3 != 2) {
          keep |= std::uint64_t{1} << (45 - 3 * i);
          b |= 1u << (15 - i);
          ++bits;
        }
      }
      t.Keep[j0][count] = keep;
      t.Count[j0][count] = bits;
      t.EnableRG[j0][count] = static_cast<std::uint16_t>(rg);
      t.EnableB[j0][count] = static_cast<std::uint16_t>(b);
    }
  }
  return t;
}
constexpr TGroupTables kGroups = MakeGroupTables();

using column::StreamBit;

// The n (1..57) stream bits from bit `bit` on, as the low bits of the result.
QUARVEL_AVX2 inline std::uint64_t FetchBits(const std::uint8_t* stream, std::uint64_t bit, unsigned n) {
  std::uint64_t word;
  std::memcpy(&word, stream + (bit >> 3), 8);
  return (__builtin_bswap64(word) << (bit & 7)) >> (64 - n);
}

// ORs the n (1..57) low bits of `bits` into the window at stream bit `bit`.
QUARVEL_AVX2 inline void OrBits(TByteWindow& out, std::uint64_t bit, std::uint64_t bits, unsigned n) {
  std::uint8_t* at = out.Bytes + ((bit >> 3) - out.Base);
  std::uint64_t word;
  std::memcpy(&word, at, 8);
  word = __builtin_bswap64(__builtin_bswap64(word) | (bits << (64 - (bit & 7) - n)));
  std::memcpy(at, &word, 8);
}

QUARVEL_AVX2 inline __m256i Load32(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
QUARVEL_AVX2 inline void Store32(std::uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
QUARVEL_AVX2 inline __m128i Load16(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
QUARVEL_AVX2 inline void Store16(std::uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// The low bit of each byte as one bit of the result, byte 0 lowest.
QUARVEL_AVX2 inline std::uint64_t LowBits32(__m256i v) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(v, 7)));
}
QUARVEL_AVX2 inline std::uint64_t LowBits16(__m128i v) {
  return static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_slli_epi16(v, 7)));
}

QUARVEL_AVX2 inline __m128i Reverse16(__m128i v) {
  return _mm_shuffle_epi8(v, _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
}
QUARVEL_AVX2 inline __m256i Reverse32(__m256i v) {
  const __m256i inLane = _mm256_shuffle_epi8(v, _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,
                                                                 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
  return _mm256_permute4x64_epi64(inLane, 0x4E);
}

// Bit k of `bits` as byte k (0 or 1).
QUARVEL_AVX2 inline __m256i BitsToBytes32(std::uint32_t bits) {
  const __m256i spread = _mm256_shuffle_epi8(
      _mm256_set1_epi32(static_cast<int>(bits)),
      _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3));
  const __m256i select = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
  return _mm256_min_epu8(_mm256_and_si256(spread, select), _mm256_set1_epi8(1));
}
QUARVEL_AVX2 inline __m128i BitsToBytes16(std::uint32_t bits) {
  const __m128i spread = _mm_shuffle_epi8(_mm_set1_epi32(static_cast<int>(bits)),
                                          _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1));
  const __m128i select = _mm_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
  return _mm_min_epu8(_mm_and_si128(spread, select), _mm_set1_epi8(1));
}

// ---------------------------------------------------------------------------------------------
// Tiles: bands of columns, in blocks of groups of 16 rows. A block's masks are gathered (or,
// when hiding, produced) for all its groups first; then each column goes through the block's
// groups in order, so that its part of the stream is read or written in one sequential run.

constexpr unsigned kMod3[19] = {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0};

struct TBand {
  std::uint64_t Height;
  std::size_t BytesPerPixel;
  std::size_t Start;     // first byte of the band within a row
  std::size_t End;       // one past its last byte
  std::size_t LastChunk; // the last place a 32-byte chunk fits in a row
  std::size_t Base;      // row byte of a group's mask entry 0
  std::size_t Entries;   // mask entries per group: the bytes that the chunks cover
  std::uint64_t RowLo, RowHi;
  std::uint64_t BlockRows; // a multiple of 48, so that blocks hold whole triples of groups

  // rowLimit: the chunks stay below this byte of a row (the row's end, or where the part of
  // the picture that another thread works on begins).
  TBand(const TCarrierPixels& px, std::uint64_t bx, std::uint64_t bx1, std::uint64_t from, std::uint64_t to,
        std::size_t rowLimit)
      : Height(px.Height), BytesPerPixel(px.BytesPerPixel), Start(bx * px.BytesPerPixel), End(bx1 * px.BytesPerPixel),
        LastChunk(rowLimit - 32), Base(std::min(Start, LastChunk)),
        Entries((End - Start + 31) / 32 * 32 + (Start - Base)), RowLo(px.FirstRow), RowHi(px.EndRow),
        BlockRows(48 * std::max<std::uint64_t>(1, kTileBlockEntries / (3 * Entries))) {
    if (bx1 - bx == 1) {
      RowLo = std::max(RowLo, from - bx * Height);
      RowHi = std::min(RowHi, to - bx * Height);
    }
  }
  // Chunks of 32 bytes cover the band; one that would run past the row's end (or the other
  // thread's part) is moved back over bytes already covered.
  std::size_t Chunk(std::size_t start) const { return std::min(start, LastChunk); }
};

// Asks for rows ahead of the ones being worked on: a band touches each row only briefly, at a
// distance of many kilobytes from the last row, which the processor's own prefetching does not
// foresee.
inline void PrefetchGroup(const TBand& band, const std::uint8_t* top, std::ptrdiff_t step, std::uint64_t y0,
                          std::uint64_t rowEnd) {
  constexpr int kAhead = 2; // groups
  if (y0 + 16 * (kAhead + 1) > rowEnd)
    return;
  const std::uint8_t* next = top + 16 * kAhead * step;
  for (int r = 0; r < 16; ++r) {
    for (std::size_t c = band.Start; c < band.End; c += 64)
      __builtin_prefetch(next + r * step + c);
    __builtin_prefetch(next + r * step + band.End - 1);
  }
}

// Walks the cache lines of the band's rows [y, yEnd) a few at a time, so that the rows a later
// pass needs arrive while the columns are being worked on.
class TRowPrefetch {
public:
  TRowPrefetch(const TBand& band, const TCarrierPixels& px, std::uint64_t y, std::uint64_t yEnd,
               std::uint64_t spreadOver)
      : FRow(PixelAddress(px, 0, y) + band.Start), FStep(px.Step), FRows(yEnd > y ? yEnd - y : 0),
        FBytes(band.End - band.Start) {
    const std::uint64_t lines = FRows * ((FBytes + 63) / 64 + 1);
    FPerCall = spreadOver ? (lines + spreadOver - 1) / spreadOver : lines;
  }
  void Next() {
    for (std::uint64_t i = 0; i < FPerCall && FRows; ++i) {
      __builtin_prefetch(FRow + FOffset);
      if (FOffset >= FBytes) {
        FOffset = 0;
        FRow += FStep;
        --FRows;
      } else {
        FOffset = std::min(FOffset + 64, FBytes);
      }
    }
  }

private:
  const std::uint8_t* FRow;
  std::ptrdiff_t FStep;
  std::uint64_t FRows;
  std::size_t FBytes;
  std::size_t FOffset = 0;
  std::uint64_t FPerCall;
};

// The low bits of rows [0, rows) of 32 bytes as the 32 byte columns' 16-bit masks (row 0 in
// bit 15), stored to masks[0..31].
QUARVEL_AVX2 inline void GatherMasks(const std::uint8_t* p, std::ptrdiff_t step, unsigned rows, std::uint16_t* masks) {
  const __m256i ones = _mm256_set1_epi8(1);
  // Rows 0..7 build the high bytes of the masks, rows 8..15 the low bytes; shifting the 16-bit
  // lanes by one carries nothing across bytes within eight rows.
  __m256i high = _mm256_setzero_si256();
  __m256i low = _mm256_setzero_si256();
  if (rows == 16) {
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r)
      high = _mm256_or_si256(_mm256_slli_epi16(high, 1), _mm256_and_si256(Load32(p + r * step), ones));
#pragma GCC unroll 8
    for (int r = 8; r < 16; ++r)
      low = _mm256_or_si256(_mm256_slli_epi16(low, 1), _mm256_and_si256(Load32(p + r * step), ones));
  } else {
    for (unsigned r = 0; r < 16; ++r) {
      const __m256i row =
          r < rows ? _mm256_and_si256(Load32(p + static_cast<std::ptrdiff_t>(r) * step), ones) : _mm256_setzero_si256();
      if (r < 8)
        high = _mm256_or_si256(_mm256_slli_epi16(high, 1), row);
      else
        low = _mm256_or_si256(_mm256_slli_epi16(low, 1), row);
    }
  }
  const __m256i a = _mm256_unpacklo_epi8(low, high); // byte columns 0..7 and 16..23
  const __m256i b = _mm256_unpackhi_epi8(low, high); // 8..15 and 24..31
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(masks), _mm256_permute2x128_si256(a, b, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(masks + 16), _mm256_permute2x128_si256(a, b, 0x31));
}

// 32 16-bit masks as two registers of bytes: their low bytes (rows 8..15) and high bytes
// (rows 0..7), each in byte column order.
QUARVEL_AVX2 inline void SplitMasks(const std::uint16_t* masks, __m256i& low, __m256i& high) {
  const __m256i m0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(masks));
  const __m256i m1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(masks + 16));
  const __m256i byte = _mm256_set1_epi16(0xFF);
  low = _mm256_permute4x64_epi64(_mm256_packus_epi16(_mm256_and_si256(m0, byte), _mm256_and_si256(m1, byte)), 0xD8);
  high = _mm256_permute4x64_epi64(_mm256_packus_epi16(_mm256_srli_epi16(m0, 8), _mm256_srli_epi16(m1, 8)), 0xD8);
}

// Row r of a group: the bit of each byte column's mask for that row, as 0 or 1 per byte.
QUARVEL_AVX2 inline __m256i RowBits(__m256i low, __m256i high, int r) {
  const __m256i ones = _mm256_set1_epi8(1);
  return _mm256_and_si256(_mm256_srli_epi16(r < 8 ? high : low, r < 8 ? 7 - r : 15 - r), ones);
}

QUARVEL_AVX2 inline void MergeRow(std::uint8_t* p, __m256i valLow, __m256i valHigh, __m256i enLow, __m256i enHigh,
                                  int r) {
  const __m256i bits = RowBits(valLow, valHigh, r);
  const __m256i enable = RowBits(enLow, enHigh, r);
  Store32(p, _mm256_or_si256(_mm256_andnot_si256(enable, Load32(p)), bits));
}

using TColumn = TTileColumn;

// Starts column x of the band on the pixels [from, to) in the band's rows; false when it has
// none of them.
inline bool StartColumn(const TBand& band, std::uint64_t x, std::uint64_t from, std::uint64_t to, TColumn& c) {
  const std::uint64_t top = x * band.Height;
  const std::uint64_t lo = std::max(from, top + band.RowLo);
  const std::uint64_t hi = std::min(to, top + band.RowHi);
  if (lo >= hi)
    return false;
  c.RowA = lo - top;
  c.RowB = hi - top;
  c.Phase = static_cast<unsigned>(lo % 3);
  c.Bit = StreamBit(lo);
  c.Acc = 0;
  c.Count = 0;
  return true;
}

// Three whole groups are 48 pixels, 16 carrier bytes: 128 stream bits whatever the position
// of their first pixel in its carrier byte. So a column takes its whole groups three at a time,
// with bit masks that stay the same all down the column, and reads or writes 16 stream bytes
// at once. Other groups (at the ends of the column's rows) go one by one.
struct TTriple {
  std::uint64_t Keep[3];
  unsigned Count[3];
  std::uint16_t EnableB[3];

  explicit TTriple(unsigned phase) {
    for (unsigned i = 0; i < 3; ++i) {
      Keep[i] = kGroups.Keep[kMod3[phase + i]][16];
      Count[i] = kGroups.Count[kMod3[phase + i]][16];
      EnableB[i] = kGroups.EnableB[kMod3[phase + i]][16];
    }
  }
};

// x << (64 - n) and x >> (64 - n) for n from 0 to 64, without the undefined shift by 64.
inline std::uint64_t ShiftUpRest(std::uint64_t x, unsigned n) { return (x << 1) << (63 - n); }
inline std::uint64_t ShiftDownRest(std::uint64_t x, unsigned n) { return (x >> 1) >> (63 - n); }

// Reading, a column stores only whole bytes of its part of the stream, and the byte it shares
// with the previous column. That byte is read first, so it keeps what the previous column put
// there; a previous column that is still to finish ORs its part in later. Bits that do not make
// a whole byte yet wait in Acc (Count < 8 of them). At the end the column ORs its last bits in.
inline void BeginStoring(TColumn& c, const TByteWindow& out) {
  const std::uint64_t bit = c.Bit;
  c.Byte = bit >> 3;
  c.Count = static_cast<unsigned>(bit & 7);
  c.Acc = c.Count ? static_cast<std::uint64_t>(out.Bytes[c.Byte - out.Base] >> (8 - c.Count)) : 0;
}

// Appends n (up to 48) bits one byte at a time.
inline void AppendBits(TColumn& c, std::uint8_t* window, std::uint64_t bits, unsigned n) {
  std::uint64_t acc = (c.Acc << n) | bits;
  c.Count += n;
  for (; c.Count >= 8; ++c.Byte) {
    c.Count -= 8;
    window[c.Byte] = static_cast<std::uint8_t>(acc >> c.Count);
  }
  c.Acc = acc & ((std::uint64_t{1} << c.Count) - 1);
}

// Appends 128 bits, hi first, as two 8-byte stores.
QUARVEL_AVX2 inline void AppendBits128(TColumn& c, std::uint8_t* window, std::uint64_t hi, std::uint64_t lo) {
  const std::uint64_t outHi = ShiftUpRest(c.Acc, c.Count) | (hi >> c.Count);
  const std::uint64_t outLo = ShiftUpRest(hi, c.Count) | (lo >> c.Count);
  c.Acc = lo & ((std::uint64_t{1} << c.Count) - 1);
  const std::uint64_t words[2] = {__builtin_bswap64(outHi), __builtin_bswap64(outLo)};
  std::memcpy(window + c.Byte, words, 16);
  c.Byte += 16;
}

inline void FinishStoring(const TColumn& c, std::uint8_t* window) {
  if (c.Count)
    window[c.Byte] |= static_cast<std::uint8_t>(c.Acc << (8 - c.Count));
}

// The stream bits of 16 pixels (or fewer, in the top bits of the masks) of a column.
QUARVEL_AVX2 inline std::uint64_t GroupWord(const std::uint16_t* g, const TByteChannels& ch, unsigned shift) {
  const std::uint64_t red = static_cast<std::uint16_t>(g[ch.Red] << shift);
  const std::uint64_t green = static_cast<std::uint16_t>(g[ch.Green] << shift);
  const std::uint64_t blue = static_cast<std::uint16_t>(g[ch.Blue] << shift);
  return _pdep_u64(red, kRedBits) | _pdep_u64(green, kGreenBits) | _pdep_u64(blue, kBlueBits);
}

QUARVEL_AVX2 void ReadTiles(const TCarrierPixels& px, const TByteChannels& ch, std::uint64_t bx, std::uint64_t bx1,
                            std::uint64_t from, std::uint64_t to, TByteWindow& out, TTileScratch& scratch) {
  const TBand band(px, bx, bx1, from, to, px.Width * px.BytesPerPixel);
  std::uint16_t* masks = scratch.Masks.get();
  TColumn* columns = scratch.Columns.get();
  // Window positions relative to its first byte, in registers.
  std::uint8_t* const window = out.Bytes;
  for (std::uint64_t x = bx; x < bx1; ++x) {
    TColumn& c = columns[x - bx];
    if (StartColumn(band, x, from, to, c)) {
      BeginStoring(c, out);
      c.Byte -= out.Base;
    } else {
      c.RowA = c.RowB = 0;
    }
  }

  for (std::uint64_t yb = band.RowLo; yb < band.RowHi; yb += band.BlockRows) {
    const std::uint64_t ye = std::min(band.RowHi, yb + band.BlockRows);
    for (std::uint64_t y0 = yb; y0 < ye; y0 += 16) {
      const auto rows = static_cast<unsigned>(std::min<std::uint64_t>(16, ye - y0));
      const std::uint8_t* top = PixelAddress(px, 0, y0);
      PrefetchGroup(band, top, px.Step, y0, band.RowHi);
      std::uint16_t* groupMasks = masks + (y0 - yb) / 16 * band.Entries;
      for (std::size_t start = band.Start; start < band.End; start += 32) {
        const std::size_t c = band.Chunk(start);
        GatherMasks(top + c, px.Step, rows, groupMasks + (c - band.Base));
      }
    }
    TRowPrefetch nextBlock(band, px, ye, std::min(band.RowHi, ye + band.BlockRows), bx1 - bx);
    const std::size_t entries = band.Entries;
    for (std::uint64_t x = bx; x < bx1; ++x) {
      nextBlock.Next();
      // A copy in registers: the stores into the window could otherwise be taken to change it.
      TColumn c = columns[x - bx];
      const std::uint64_t yz = std::min(ye, c.RowB);
      std::uint64_t y = std::max(yb, c.RowA);
      const std::uint16_t* m = masks + (x * band.BytesPerPixel - band.Base);
      while (y < yz) {
        const std::uint64_t g = (y - yb) / 16;
        const auto shift = static_cast<unsigned>(y - yb - 16 * g);
        if (shift == 0 && yz - y >= 48) {
          const TTriple t(c.Phase);
          const std::uint16_t* g0 = m + g * entries;
          for (; yz - y >= 48; y += 48, g0 += 3 * entries) {
            const std::uint64_t s0 = _pext_u64(GroupWord(g0, ch, 0), t.Keep[0]);
            const std::uint64_t s1 = _pext_u64(GroupWord(g0 + entries, ch, 0), t.Keep[1]);
            const std::uint64_t s2 = _pext_u64(GroupWord(g0 + 2 * entries, ch, 0), t.Keep[2]);
            // s0, s1, s2 hold Count[0] + Count[1] + Count[2] = 128 bits.
            const std::uint64_t hi = (s0 << (64 - t.Count[0])) | (s1 >> (64 - t.Count[2]));
            const std::uint64_t lo = (s1 << t.Count[2]) | s2;
            AppendBits128(c, window, hi, lo);
          }
          continue;
        }
        const auto count = static_cast<unsigned>(std::min<std::uint64_t>(yb + 16 * g + 16, yz) - y);
        AppendBits(c, window, _pext_u64(GroupWord(m + g * entries, ch, shift), kGroups.Keep[c.Phase][count]),
                   kGroups.Count[c.Phase][count]);
        c.Phase = kMod3[c.Phase + count];
        y += count;
      }
      columns[x - bx] = c;
    }
  }
  for (std::uint64_t x = bx; x < bx1; ++x) {
    const TColumn& c = columns[x - bx];
    if (c.RowA < c.RowB)
      FinishStoring(c, window);
  }
}

// Hiding: the 128 stream bits from bit `bit` on, as two words, the first bit highest.
QUARVEL_AVX2 inline void FetchBits128(const std::uint8_t* stream, std::uint64_t bit, std::uint64_t& hi,
                                      std::uint64_t& lo) {
  const std::uint8_t* p = stream + (bit >> 3);
  const auto u = static_cast<unsigned>(bit & 7);
  std::uint64_t a, b;
  std::memcpy(&a, p, 8);
  std::memcpy(&b, p + 8, 8);
  a = __builtin_bswap64(a);
  b = __builtin_bswap64(b);
  hi = (a << u) | ShiftDownRest(b, u);
  lo = (b << u) | (static_cast<std::uint64_t>(p[16]) >> (8 - u));
}

// The masks of one group from its stream bits.
QUARVEL_AVX2 inline void PutGroupMasks(std::uint16_t* v, std::uint16_t* e, const TByteChannels& ch, std::uint64_t word,
                                       unsigned shift, std::uint16_t enableRG, std::uint16_t enableB) {
  v[ch.Red] = static_cast<std::uint16_t>(_pext_u64(word, kRedBits) >> shift);
  v[ch.Green] = static_cast<std::uint16_t>(_pext_u64(word, kGreenBits) >> shift);
  v[ch.Blue] = static_cast<std::uint16_t>(_pext_u64(word, kBlueBits) >> shift);
  e[ch.Red] = e[ch.Green] = static_cast<std::uint16_t>(enableRG >> shift);
  e[ch.Blue] = static_cast<std::uint16_t>(enableB >> shift);
}

QUARVEL_AVX2 void WriteTiles(const TWritablePixels& px, const TByteChannels& ch, const std::uint8_t* stream,
                             std::uint64_t bx, std::uint64_t bx1, std::uint64_t from, std::uint64_t to,
                             std::size_t rowLimit, TTileScratch& scratch) {
  const TBand band(px, bx, bx1, from, to, rowLimit);
  const std::uint64_t h = band.Height;
  std::uint16_t* values = scratch.Masks.get();
  std::uint16_t* enables = values + kTileBlockEntries;
  TColumn* columns = scratch.Columns.get();
  // Entries that no column writes (alpha bytes, and bytes of chunks reaching past the band)
  // must hold 0; they stay so from piece to piece as long as the band's layout stays the same.
  const std::uint64_t layout = (band.Entries << 32) ^ ((band.Start - band.Base) << 16) ^ (band.End - band.Start);
  if (layout != scratch.Layout) {
    std::fill(values, values + 2 * kTileBlockEntries, std::uint16_t{0});
    scratch.Layout = layout;
  }
  for (std::uint64_t x = bx; x < bx1; ++x) {
    TColumn& c = columns[x - bx];
    if (!StartColumn(band, x, from, to, c))
      c.RowA = c.RowB = 0;
  }

  for (std::uint64_t yb = band.RowLo; yb < band.RowHi; yb += band.BlockRows) {
    const std::uint64_t ye = std::min(band.RowHi, yb + band.BlockRows);
    const std::uint64_t groups = (ye - yb + 15) / 16;
    const std::size_t entries = band.Entries;
    TRowPrefetch thisBlock(band, px, yb, ye, bx1 - bx);
    for (std::uint64_t x = bx; x < bx1; ++x) {
      thisBlock.Next();
      TColumn c = columns[x - bx];
      const std::size_t at = x * band.BytesPerPixel - band.Base;
      const std::uint64_t yz = std::min(ye, c.RowB);
      std::uint64_t y = std::max(yb, c.RowA);
      // Each column reads its own stretch of the stream: ask for it ahead.
      if (y < yz) {
        const std::uint8_t* s = stream + (c.Bit >> 3);
        const std::uint8_t* e = stream + (StreamBit(x * h + yz) >> 3);
        for (; s < e; s += 64)
          __builtin_prefetch(s);
      }
      // Groups the column has no rows in write nothing.
      for (std::uint64_t g = 0; g < groups; ++g) {
        const std::uint64_t y0 = yb + 16 * g;
        if (y0 + 16 > y && y0 < yz)
          continue;
        std::uint16_t* v = values + g * entries + at;
        std::uint16_t* e = enables + g * entries + at;
        v[ch.Red] = v[ch.Green] = v[ch.Blue] = 0;
        e[ch.Red] = e[ch.Green] = e[ch.Blue] = 0;
      }
      while (y < yz) {
        const std::uint64_t g = (y - yb) / 16;
        const auto shift = static_cast<unsigned>(y - yb - 16 * g);
        if (shift == 0 && yz - y >= 48) {
          const TTriple t(c.Phase);
          std::uint16_t* v = values + g * entries + at;
          std::uint16_t* e = enables + g * entries + at;
          for (; yz - y >= 48; y += 48, v += 3 * entries, e += 3 * entries) {
            std::uint64_t hi, lo;
            FetchBits128(stream, c.Bit, hi, lo);
            c.Bit += 128;
            const std::uint64_t s0 = hi >> (64 - t.Count[0]);
            const std::uint64_t s1 = ((hi << t.Count[0]) | (lo >> (64 - t.Count[0]))) >> (64 - t.Count[1]);
            const std::uint64_t s2 = lo & ((std::uint64_t{1} << t.Count[2]) - 1);
            PutGroupMasks(v, e, ch, _pdep_u64(s0, t.Keep[0]), 0, 0xFFFF, t.EnableB[0]);
            PutGroupMasks(v + entries, e + entries, ch, _pdep_u64(s1, t.Keep[1]), 0, 0xFFFF, t.EnableB[1]);
            PutGroupMasks(v + 2 * entries, e + 2 * entries, ch, _pdep_u64(s2, t.Keep[2]), 0, 0xFFFF, t.EnableB[2]);
          }
          continue;
        }
        const auto count = static_cast<unsigned>(std::min<std::uint64_t>(yb + 16 * g + 16, yz) - y);
        const unsigned n = kGroups.Count[c.Phase][count];
        const std::uint64_t word = _pdep_u64(FetchBits(stream, c.Bit, n), kGroups.Keep[c.Phase][count]);
        PutGroupMasks(values + g * entries + at, enables + g * entries + at, ch, word, shift,
                      kGroups.EnableRG[c.Phase][count], kGroups.EnableB[c.Phase][count]);
        c.Bit += n;
        c.Phase = kMod3[c.Phase + count];
        y += count;
      }
      columns[x - bx] = c;
    }
    for (std::uint64_t g = 0; g < groups; ++g) {
      const std::uint64_t y0 = yb + 16 * g;
      const auto rows = static_cast<unsigned>(std::min<std::uint64_t>(16, ye - y0));
      std::uint8_t* top = PixelAddress(px, 0, y0);
      const std::size_t groupAt = g * entries;
      for (std::size_t start = band.Start; start < band.End; start += 32) {
        const std::size_t c = band.Chunk(start);
        __m256i valLow, valHigh, enLow, enHigh;
        SplitMasks(values + groupAt + (c - band.Base), valLow, valHigh);
        SplitMasks(enables + groupAt + (c - band.Base), enLow, enHigh);
        std::uint8_t* p = top + c;
        if (rows == 16) {
#pragma GCC unroll 16
          for (int r = 0; r < 16; ++r)
            MergeRow(p + r * px.Step, valLow, valHigh, enLow, enHigh, r);
        } else {
          for (int r = 0; r < static_cast<int>(rows); ++r)
            MergeRow(p + r * px.Step, valLow, valHigh, enLow, enHigh, r);
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Runs: pictures one pixel high or wide, 16 pixels at a time.

// Bit u * unit + offset for the 16 pixels u of a group.
constexpr std::uint64_t EveryUnit(unsigned unit, unsigned offset) {
  std::uint64_t bits = 0;
  for (unsigned u = 0; u < 16; ++u)
    bits |= std::uint64_t{1} << (u * unit + offset);
  return bits;
}

// Where a group's channel bytes lie among the low bits of its 16 * unit bytes. The kernels
// want the walk's first pixel in the top bits; a run that goes up in memory (a row, or a
// top-down column) is therefore read back to front, which also turns each pixel's bytes around.
struct TRunChannels {
  bool Forward;
  unsigned Unit;
  std::uint64_t Red, Green, Blue;

  template <class Byte>
  TRunChannels(const TPixelRunOf<Byte>& run, const TByteChannels& ch) : Forward(run.Stride > 0), Unit(run.Unit) {
    auto at = [&](std::uint32_t offset) { return EveryUnit(Unit, Forward ? Unit - 1 - offset : offset); };
    Red = at(ch.Red);
    Green = at(ch.Green);
    Blue = at(ch.Blue);
  }

  // The lowest byte of the group [p, p + 16) in memory.
  template <class Byte> Byte* Group(const TPixelRunOf<Byte>& run, std::uint64_t p) const {
    return run.Pixel0 + static_cast<std::ptrdiff_t>((Forward ? p : p + 15) - run.First) * run.Stride;
  }
};

// The low bits of a group's bytes, in the kernels' order (see TRunChannels).
QUARVEL_AVX2 inline std::uint64_t RunLowBits(const TRunChannels& rc, const std::uint8_t* g) {
  if (rc.Unit == 4) {
    const __m256i v0 = Load32(g);
    const __m256i v1 = Load32(g + 32);
    if (rc.Forward)
      return LowBits32(Reverse32(v1)) | (LowBits32(Reverse32(v0)) << 32);
    return LowBits32(v0) | (LowBits32(v1) << 32);
  }
  if (rc.Forward)
    return LowBits16(Reverse16(Load16(g + 32))) | (LowBits32(Reverse32(Load32(g))) << 16);
  return LowBits32(Load32(g)) | (LowBits16(Load16(g + 32)) << 32);
}

// A group's bytes as masks of 0/1 per byte in memory order, from bits in the kernels' order.
struct TRunBytes {
  __m256i A;
  __m256i B; // 4-byte units: bytes 32..63; 3-byte units: only the low 16 bytes are used
};

QUARVEL_AVX2 inline TRunBytes RunBytes(const TRunChannels& rc, std::uint64_t bits) {
  TRunBytes out;
  if (rc.Unit == 4) {
    const __m256i first = BitsToBytes32(static_cast<std::uint32_t>(bits));
    const __m256i second = BitsToBytes32(static_cast<std::uint32_t>(bits >> 32));
    out.A = rc.Forward ? Reverse32(second) : first;
    out.B = rc.Forward ? Reverse32(first) : second;
  } else if (rc.Forward) {
    // Bytes 0..15 of memory are bits 47..32, bytes 16..47 are bits 31..0.
    out.B = _mm256_castsi128_si256(Reverse16(BitsToBytes16(static_cast<std::uint32_t>(bits >> 32))));
    out.A = Reverse32(BitsToBytes32(static_cast<std::uint32_t>(bits)));
  } else {
    out.A = BitsToBytes32(static_cast<std::uint32_t>(bits));
    out.B = _mm256_castsi128_si256(BitsToBytes16(static_cast<std::uint32_t>(bits >> 32)));
  }
  return out;
}

QUARVEL_AVX2 inline void MergeRun(const TRunChannels& rc, std::uint8_t* g, const TRunBytes& bits,
                                  const TRunBytes& enable) {
  if (rc.Unit == 4) {
    Store32(g, _mm256_or_si256(_mm256_andnot_si256(enable.A, Load32(g)), bits.A));
    Store32(g + 32, _mm256_or_si256(_mm256_andnot_si256(enable.B, Load32(g + 32)), bits.B));
    return;
  }
  // 3-byte units: a 32-byte part and a 16-byte part (first in memory when reading forward).
  std::uint8_t* part32 = rc.Forward ? g + 16 : g;
  std::uint8_t* part16 = rc.Forward ? g : g + 32;
  Store32(part32, _mm256_or_si256(_mm256_andnot_si256(enable.A, Load32(part32)), bits.A));
  Store16(part16, _mm_or_si128(_mm_andnot_si128(_mm256_castsi256_si128(enable.B), Load16(part16)),
                               _mm256_castsi256_si128(bits.B)));
}

QUARVEL_AVX2 std::uint64_t ReadRun(const TPixelRun& run, const TByteChannels& ch, std::uint64_t from, std::uint64_t to,
                                   TByteWindow& out) {
  const TRunChannels rc(run, ch);
  std::uint64_t p = from;
  auto j0 = static_cast<unsigned>(p % 3);
  for (; p + 16 <= to; p += 16, j0 = j0 == 2 ? 0 : j0 + 1) {
    const std::uint64_t low = RunLowBits(rc, rc.Group(run, p));
    const std::uint64_t word = _pdep_u64(_pext_u64(low, rc.Red), kRedBits) |
                               _pdep_u64(_pext_u64(low, rc.Green), kGreenBits) |
                               _pdep_u64(_pext_u64(low, rc.Blue), kBlueBits);
    OrBits(out, StreamBit(p), _pext_u64(word, kGroups.Keep[j0][16]), kGroups.Count[j0][16]);
  }
  return p;
}

QUARVEL_AVX2 std::uint64_t WriteRun(const TWritableRun& run, const TByteChannels& ch, const std::uint8_t* stream,
                                    std::uint64_t from, std::uint64_t to) {
  const TRunChannels rc(run, ch);
  // Which bytes a group may change depends only on the position of its first pixel in its
  // carrier byte.
  TRunBytes enable[3];
  for (unsigned j = 0; j < 3; ++j) {
    const std::uint64_t bits = _pdep_u64(kGroups.EnableRG[j][16], rc.Red) |
                               _pdep_u64(kGroups.EnableRG[j][16], rc.Green) |
                               _pdep_u64(kGroups.EnableB[j][16], rc.Blue);
    enable[j] = RunBytes(rc, bits);
  }
  std::uint64_t p = from;
  auto j0 = static_cast<unsigned>(p % 3);
  for (; p + 16 <= to; p += 16, j0 = j0 == 2 ? 0 : j0 + 1) {
    const std::uint64_t word = _pdep_u64(FetchBits(stream, StreamBit(p), kGroups.Count[j0][16]), kGroups.Keep[j0][16]);
    const std::uint64_t bits = _pdep_u64(_pext_u64(word, kRedBits), rc.Red) |
                               _pdep_u64(_pext_u64(word, kGreenBits), rc.Green) |
                               _pdep_u64(_pext_u64(word, kBlueBits), rc.Blue);
    MergeRun(rc, rc.Group(run, p), RunBytes(rc, bits), enable[j0]);
  }
  return p;
}

bool ProcessorSuitsKernels() {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("bmi2"))
    return false;
  // AMD processors before Zen 3, and Hygon's, run pdep and pext in microcode at a small
  // fraction of the speed; the portable kernel is faster there.
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx))
    return false;
  const bool amd = ebx == 0x68747541 /* "Auth"enticAMD */ || ebx == 0x6F677948 /* "Hygo"nGenuine */;
  if (amd) {
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
      return false;
    unsigned family = (eax >> 8) & 0xF;
    if (family == 0xF)
      family += (eax >> 20) & 0xFF;
    if (family < 0x19)
      return false;
  }
  return true;
}

} // namespace

bool X86KernelsUsable() {
  static const bool usable = ProcessorSuitsKernels();
  return usable;
}

void X86WriteTiles(const TWritablePixels& pixels, const TByteChannels& channels, const std::uint8_t* stream,
                   std::uint64_t bx, std::uint64_t bx1, std::uint64_t from, std::uint64_t to, std::size_t rowLimit,
                   TTileScratch& scratch) {
  WriteTiles(pixels, channels, stream, bx, bx1, from, to, rowLimit, scratch);
}

void X86ReadTiles(const TCarrierPixels& pixels, const TByteChannels& channels, std::uint64_t bx, std::uint64_t bx1,
                  std::uint64_t from, std::uint64_t to, TByteWindow& out, TTileScratch& scratch) {
  ReadTiles(pixels, channels, bx, bx1, from, to, out, scratch);
}

std::uint64_t X86WriteRun(const TWritableRun& run, const TByteChannels& channels, const std::uint8_t* stream,
                          std::uint64_t from, std::uint64_t to) {
  return WriteRun(run, channels, stream, from, to);
}

std::uint64_t X86ReadRun(const TPixelRun& run, const TByteChannels& channels, std::uint64_t from, std::uint64_t to,
                         TByteWindow& out) {
  return ReadRun(run, channels, from, to, out);
}

#else

bool X86KernelsUsable() { return false; }

// Never called where X86KernelsUsable() is false.
void X86WriteTiles(const TWritablePixels&, const TByteChannels&, const std::uint8_t*, std::uint64_t, std::uint64_t,
                   std::uint64_t, std::uint64_t, std::size_t, TTileScratch&) {}
void X86ReadTiles(const TCarrierPixels&, const TByteChannels&, std::uint64_t, std::uint64_t, std::uint64_t,
                  std::uint64_t, TByteWindow&, TTileScratch&) {}
std::uint64_t X86WriteRun(const TWritableRun&, const TByteChannels&, const std::uint8_t*, std::uint64_t from,
                          std::uint64_t) {
  return from;
}
std::uint64_t X86ReadRun(const TPixelRun&, const TByteChannels&, std::uint64_t from, std::uint64_t, TByteWindow&) {
  return from;
}

#endif

} // namespace quarvel::walk
