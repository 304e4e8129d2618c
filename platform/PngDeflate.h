// The pixel data of a PNG carrier: its rows filtered and deflated into one zlib stream, in blocks
// of about a MiB that two threads compress at once, each block with the settings that pay for
// it. libpng's writer compresses the rows on one thread with one setting chosen for smooth
// pictures, while a carrier's low bits are noise where they carry and the picture's own
// elsewhere; so the rows come here instead, and libpng writes only the chunks around them.
//
// How the blocks join is what pigz does: each is deflated on its own (zlib, raw), primed with the
// last 32 KiB of the data before it and ended with a full flush, so their outputs follow one
// another as one deflate stream; the last one ends it, and the Adler-32 of the whole comes from
// the blocks' own, combined. What each block gets is measured: every sixteenth block is
// compressed with each candidate setting (stored, Huffman codes alone, runs, zlib's level 6;
// level 9 too for a picture of a single block), the smallest is kept, and the blocks after it
// use the winner until the next measurement. The output depends only on the rows, not on how the
// threads took turns.
//
// A keyed carrier is written otherwise (TPngWriterDeflate): the way the picture's own writer wrote
// the picture, found in the picture's file (FindWriterSettings), so that the file shows no other
// hand than that writer's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace quarvel {

// One of the settings a block may get: a zlib level and strategy.
struct TDeflateSetting {
  int Level = 6;
  int Strategy = 0; // Z_DEFAULT_STRATEGY
  friend bool operator==(const TDeflateSetting&, const TDeflateSetting&) = default;
};

// How the rows are cut into blocks and how often the settings are measured; tests use small
// blocks to have many of them.
struct TDeflatePlan {
  // A block is closed at the first row that takes it to this many bytes: large enough that a
  // block's start, primed with its predecessor's end, costs next to nothing; small enough that
  // two of them and their outputs are all the memory the encoding needs.
  std::size_t BlockBytes = std::size_t{1} << 20;
  // Every this many blocks the candidates are measured again: a picture changes from top to
  // bottom (a sky, then a street), and what the hidden bits make of it with it. Even, so that
  // the measured blocks are all the helper thread's.
  std::uint64_t MeasureEvery = 16;
};

// What compresses a PNG's rows into its pixel data, a row at a time.
class TRowDeflate {
public:
  // Takes the compressed bytes in order; may throw, which ends the encoding.
  using TSink = std::function<void(const std::uint8_t* data, std::size_t count)>;
  virtual ~TRowDeflate() = default;
  // The next row; the stream is complete, and handed to the sink, with the last one.
  virtual void AddRow(const std::uint8_t* row) = 0;
  // The rows whose compressed bytes went to the sink.
  virtual std::uint64_t RowsDone() const = 0;
};

class TPngDeflate : public TRowDeflate {
public:
  // Rows of `rowBytes` bytes (without the filter type), `pixelBytes` a pixel, `rows` of them.
  TPngDeflate(std::size_t rowBytes, unsigned pixelBytes, std::uint64_t rows, TSink sink, TDeflatePlan plan = {});
  ~TPngDeflate() override;
  TPngDeflate(const TPngDeflate&) = delete;
  TPngDeflate& operator=(const TPngDeflate&) = delete;

  void AddRow(const std::uint8_t* row) override;
  std::uint64_t RowsDone() const override;
  // The setting each block got, in order (for the benchmark and tests).
  const std::vector<TDeflateSetting>& Settings() const;

private:
  struct TState;
  std::unique_ptr<TState> F;
};

// How a writer picks each row's filter type (0 None, 1 Sub, 2 Up, 3 Average, 4 Paeth): of the
// first Count types in Order, the one whose filtered bytes, taken as signed, have the least sum
// of absolute values, the earlier one where sums tie. A single type is a fixed filter.
struct TFilterRule {
  std::array<std::uint8_t, 5> Order{0, 1, 2, 3, 4};
  std::size_t Count = 5;
  friend bool operator==(const TFilterRule&, const TFilterRule&) = default;
};
// libpng's and ImageMagick's adaptive rule: every type, in the order of their numbers.
inline constexpr TFilterRule kMinSumFilter{};
// Pillow's: Up before Sub, and Average only when it optimises.
inline constexpr TFilterRule kPillowFilter{{0, 2, 1, 4, 0}, 4};
inline constexpr TFilterRule kPillowOptimizeFilter{{0, 2, 1, 3, 4}, 5};

// The filter type `rule` picks for a row, and the filtered row. `prior` is the row above (zeros
// for the first); `out` gets the type, then the row.
void FilterRow(const std::uint8_t* row, const std::uint8_t* prior, std::size_t rowBytes, unsigned pixelBytes,
               std::uint8_t* out, const TFilterRule& rule = kMinSumFilter);

// How a PNG writer writes its pixel data: one zlib stream with these settings, the rows filtered
// by this rule, cut into IDAT chunks of this size (all but the last). The defaults are libpng's.
struct TPngWriterSettings {
  int Level = 6;
  int Strategy = 1; // Z_FILTERED
  int MemLevel = 8;
  int WindowBits = 15;
  TFilterRule Filter = kMinSumFilter;
  std::size_t IdatBytes = 8192; // 0: the whole stream in one IDAT chunk
  friend bool operator==(const TPngWriterSettings&, const TPngWriterSettings&) = default;
};

// What a PNG file shows of how its pixel data was written: the length of each IDAT chunk, the
// start of the zlib stream they hold, and the first rows of the picture as decoded (none of an
// interlaced picture, whose stream holds its passes), `RowBytes` each.
struct TPngStreamSample {
  std::vector<std::uint32_t> IdatLengths;
  std::vector<std::uint8_t> Start;
  std::vector<std::uint8_t> Rows;
  std::size_t RowBytes = 0;
  unsigned PixelBytes = 0;
};
// The stream's first bytes a sample keeps, and the decoded bytes its rows cover at most: enough
// for zlib to have written its first blocks of any picture.
inline constexpr std::size_t kSampleBytes = std::size_t{1} << 20;

// The settings that reproduce the sample's stream: its IDAT size when all but the last chunk share
// one (one chunk alone: the smallest of the common writers' sizes it fits, else one chunk), the
// zlib settings whose output starts as the stream does (the levels its header names, the common
// strategies, memory levels and windows, those of a common writer with its IDAT size first),
// and the filter rule that picks the filter each sampled row has. What is not found is libpng's.
TPngWriterSettings FindWriterSettings(const TPngStreamSample& sample);

// The pixel data as a writer with `settings` writes it: one zlib stream deflated on this thread
// without a flush, handed to the sink one IDAT chunk's bytes at a time.
class TPngWriterDeflate : public TRowDeflate {
public:
  TPngWriterDeflate(std::size_t rowBytes, unsigned pixelBytes, std::uint64_t rows, const TPngWriterSettings& settings,
                    TSink sink);
  ~TPngWriterDeflate() override;
  TPngWriterDeflate(const TPngWriterDeflate&) = delete;
  TPngWriterDeflate& operator=(const TPngWriterDeflate&) = delete;

  void AddRow(const std::uint8_t* row) override;
  std::uint64_t RowsDone() const override;

private:
  struct TState;
  std::unique_ptr<TState> F;
};

} // namespace quarvel
