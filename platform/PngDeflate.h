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
#pragma once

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

class TPngDeflate {
public:
  // Takes the compressed bytes in order; may throw, which ends the encoding.
  using TSink = std::function<void(const std::uint8_t* data, std::size_t count)>;
  // Rows of `rowBytes` bytes (without the filter type), `pixelBytes` a pixel, `rows` of them.
  TPngDeflate(std::size_t rowBytes, unsigned pixelBytes, std::uint64_t rows, TSink sink, TDeflatePlan plan = {});
  ~TPngDeflate();
  TPngDeflate(const TPngDeflate&) = delete;
  TPngDeflate& operator=(const TPngDeflate&) = delete;

  // The next row; the stream is complete, and handed to the sink, with the last one.
  void AddRow(const std::uint8_t* row);
  // The rows whose compressed bytes went to the sink.
  std::uint64_t RowsDone() const;
  // The setting each block got, in order (for the benchmark and tests).
  const std::vector<TDeflateSetting>& Settings() const;

private:
  struct TState;
  std::unique_ptr<TState> F;
};

// The filter type of each row PNG's adaptive rule would pick, and the filtered row: of None, Sub,
// Up, Average and Paeth, the one whose bytes, taken as signed, have the least sum of absolute
// values. `prior` is the row above (zeros for the first); `out` gets the type, then the row.
void FilterRow(const std::uint8_t* row, const std::uint8_t* prior, std::size_t rowBytes, unsigned pixelBytes,
               std::uint8_t* out);

} // namespace quarvel
