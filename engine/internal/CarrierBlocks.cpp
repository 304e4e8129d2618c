#include "CarrierBlocks.h"

#include "CarrierLayout.h"
#include "ColumnLayout.h"
#include "TwoThreads.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace quarvel {

namespace {

using walk::RunOnTwoThreads;
using walk::TShared;
using walk::TwoProcessors;

constexpr std::uint64_t kMinBlockRows = 192;

// A stretch of the file: the pixels of file rows [RowA, RowB) (file row 0 first) in columns
// [ColumnA, ColumnB), or bytes around the pixels. A block of pixels is either whole rows or a
// stretch of one row; either way its bytes lie together in the file.
struct TBlock {
  std::uint64_t Offset;
  std::size_t Size;
  bool Pixels;
  std::uint64_t RowA, RowB;
  std::uint64_t ColumnA, ColumnB;
};

// Whole rows per block, or 0 when a row is too long for a block and is cut into stretches.
std::uint64_t RowsPerBlock(const TBitmapLayout& layout, std::size_t limit) {
  if (layout.Height == 1 || layout.Stride > limit)
    return 0;
  std::uint64_t rows = limit / layout.Stride;
  if (limit >= kFileBlockBytes) {
    // Every block costs each column a new start and a new stretch of the stream, so blocks of
    // long rows keep a few hundred rows all the same: a third of the picture at most, so that
    // the blocks in memory at once are never more than the picture, and never more than
    // kMaxFileBlockBytes, so that they are never more than a few dozen MiB either.
    const std::uint64_t many = std::min<std::uint64_t>(kMinBlockRows, static_cast<std::uint64_t>(layout.Height) / 3);
    rows = std::max(rows, std::min<std::uint64_t>(many, kMaxFileBlockBytes / layout.Stride));
  }
  // The tile kernel walks rows in groups of 16, and best three groups at a time.
  if (rows > 48)
    rows -= rows % 48;
  return std::max<std::uint64_t>(rows, 1);
}

// The pixel blocks of file rows [rowA, rowB), and of them only columns [columnA, columnB) where
// rows are cut into stretches.
void AddPixelBlocks(const TBitmapLayout& layout, std::size_t limit, std::uint64_t rowA, std::uint64_t rowB,
                    std::uint64_t columnA, std::uint64_t columnB, std::vector<TBlock>& blocks) {
  const auto bpp = static_cast<std::uint64_t>(layout.BytesPerPixel);
  const auto width = static_cast<std::uint64_t>(layout.Width);
  const std::uint64_t rows = RowsPerBlock(layout, limit);
  if (rows > 0) {
    for (std::uint64_t s = rowA; s < rowB; s += rows) {
      const std::uint64_t e = std::min(rowB, s + rows);
      blocks.push_back({layout.PixelOffset + s * layout.Stride, static_cast<std::size_t>((e - s) * layout.Stride), true,
                        s, e, 0, width});
    }
    return;
  }
  const std::uint64_t columns = std::max<std::uint64_t>(16, limit / bpp);
  for (std::uint64_t row = rowA; row < rowB; ++row) {
    for (std::uint64_t s = columnA; s < columnB; s += columns) {
      const std::uint64_t e = std::min(columnB, s + columns);
      blocks.push_back({layout.PixelOffset + row * layout.Stride + s * bpp, static_cast<std::size_t>((e - s) * bpp),
                        true, row, row + 1, s, e});
    }
  }
}

void AddByteBlocks(std::size_t limit, std::uint64_t from, std::uint64_t to, std::vector<TBlock>& blocks) {
  for (std::uint64_t s = from; s < to; s += limit)
    blocks.push_back({s, static_cast<std::size_t>(std::min<std::uint64_t>(to - s, limit)), false, 0, 0, 0, 0});
}

// The whole file, in file order. Row padding goes with the row before it, except behind the
// stretches of a row that was cut.
std::vector<TBlock> FileBlocks(const TBitmapLayout& layout, std::size_t limit) {
  std::vector<TBlock> blocks;
  AddByteBlocks(limit, 0, layout.PixelOffset, blocks);
  const auto rows = static_cast<std::uint64_t>(layout.Height);
  const auto width = static_cast<std::uint64_t>(layout.Width);
  if (RowsPerBlock(layout, limit) > 0) {
    AddPixelBlocks(layout, limit, 0, rows, 0, width, blocks);
  } else {
    const std::uint64_t rowBytes = width * static_cast<std::uint64_t>(layout.BytesPerPixel);
    for (std::uint64_t row = 0; row < rows; ++row) {
      AddPixelBlocks(layout, limit, row, row + 1, 0, width, blocks);
      // The padding of the last row is part of the bytes behind the pixels.
      if (row + 1 < rows)
        AddByteBlocks(limit, layout.PixelOffset + row * layout.Stride + rowBytes,
                      layout.PixelOffset + (row + 1) * layout.Stride, blocks);
    }
  }
  const std::uint64_t pixelsEnd =
      RowsPerBlock(layout, limit) > 0
          ? layout.PixelsEnd()
          : layout.PixelOffset + (rows - 1) * layout.Stride + width * static_cast<std::uint64_t>(layout.BytesPerPixel);
  AddByteBlocks(limit, pixelsEnd, layout.FileSize, blocks);
  return blocks;
}

// The pixel blocks that hold pixels of [first, end): the rows of one column's stretch, or all
// rows once the walk goes on to further columns; of rows cut into stretches, only the stretches
// of the columns the walk reaches.
std::vector<TBlock> WalkBlocks(const TBitmapLayout& layout, std::size_t limit, std::uint64_t first, std::uint64_t end) {
  std::vector<TBlock> blocks;
  if (first >= end)
    return blocks;
  const auto h = static_cast<std::uint64_t>(layout.Height);
  std::uint64_t top = 0, bottom = h; // screen rows
  if (first / h == (end - 1) / h) {
    top = first % h;
    bottom = (end - 1) % h + 1;
  }
  const std::uint64_t columnA = first / h, columnB = (end - 1) / h + 1;
  if (layout.TopDown)
    AddPixelBlocks(layout, limit, top, bottom, columnA, columnB, blocks);
  else
    AddPixelBlocks(layout, limit, h - bottom, h - top, columnA, columnB, blocks);
  return blocks;
}

std::size_t LargestBlock(const std::vector<TBlock>& blocks) {
  std::size_t largest = 0;
  for (const TBlock& b : blocks)
    largest = std::max(largest, b.Size);
  return largest;
}

// The pixels of a pixel block that has been read into `data`.
template <class Byte> TPixelsOf<Byte> BlockPixels(const TBitmapLayout& layout, const TBlock& b, Byte* data) {
  TPixelsOf<Byte> px = CarrierPixelsOf(layout).At(data);
  px.FirstColumn = b.ColumnA;
  px.EndColumn = b.ColumnB;
  if (layout.TopDown) {
    px.FirstRow = b.RowA;
    px.EndRow = b.RowB;
  } else {
    // File rows [A, B) are the screen rows [H - B, H - A), the first of them stored last.
    px.FirstRow = px.Height - b.RowB;
    px.EndRow = px.Height - b.RowA;
    px.Row0 = data + (b.RowB - 1 - b.RowA) * layout.Stride;
  }
  return px;
}

// How far the walk [first, end) has come once `done` of `total` blocks are through.
std::uint64_t Proportion(std::uint64_t first, std::uint64_t end, std::size_t done, std::size_t total) {
  if (total == 0 || done >= total)
    return end;
  const std::uint64_t span = end - first;
  return first + span / total * done + span % total * done / total;
}

} // namespace

TPictureBytes::TPictureBytes(const TBitmap& picture) : FLayout(picture.Layout()), FBytes(picture.FileData()) {}

TPictureBytes::TPictureBytes(const TPictureSource& file) : FLayout(file.Layout()), FFile(&file) {}

const std::uint8_t* TPictureBytes::Fetch(std::uint64_t offset, std::size_t size, std::uint8_t* buffer) const {
  if (FFile == nullptr)
    return FBytes + offset;
  FFile->ReadBytes(offset, buffer, size);
  return buffer;
}

TWritablePictureBytes::TWritablePictureBytes(TBitmap& picture)
    : TPictureBytes(picture.Layout(), nullptr), FWritable(picture.MutableFileData()) {
  FBytes = FWritable;
}

std::uint8_t* TWritablePictureBytes::Fetch(std::uint64_t offset, std::size_t size, std::uint8_t* buffer) const {
  if (FFile == nullptr)
    return FWritable + offset;
  FFile->ReadBytes(offset, buffer, size);
  return buffer;
}

namespace {

// Whether a walk over these blocks is worth a second thread: in memory, only a large one; from a
// file, whenever there is more than one block, since reading and writing overlap the walk.
bool TwoThreadsPay(const TPictureBytes& picture, const std::vector<TBlock>& blocks, std::uint64_t first,
                   std::uint64_t end, const TWalkSettings& settings) {
  if (blocks.size() < 2 || !TwoProcessors())
    return false;
  return !picture.InMemory() || end - first >= settings.ParallelPixels;
}

} // namespace

void WriteCarrierBlocks(const TWritablePictureBytes& picture, TOutput* out, const std::uint8_t* stream,
                        std::uint64_t first, std::uint64_t end, const TWalkDone& done, const TWalkSettings& settings) {
  const TBitmapLayout& layout = picture.Layout();
  // Written out, the file is written whole; in place, only the blocks that hold pixels of the walk
  // change.
  const std::vector<TBlock> blocks =
      out ? FileBlocks(layout, settings.BlockBytes) : WalkBlocks(layout, settings.BlockBytes, first, end);
  const std::size_t largest = picture.InMemory() ? 0 : LargestBlock(blocks);
  TShared shared;
  std::atomic<std::size_t> next{0};
  std::size_t finished = 0; // guarded by shared.Mutex
  std::size_t fetched = 0;  // guarded by shared.Mutex
  const bool inTurn = picture.Sequential();
  // Each thread takes the next block, fetches and walks it, and writes it out once all blocks
  // before it are written: the file is written front to back, as a pipe or device needs it. A
  // picture decoded as it is read gives its blocks in turn too: one thread decodes the next block
  // while the other walks and writes its own.
  auto work = [&](bool caller) {
    TBytes buffer(largest);
    for (std::size_t i; (i = next.fetch_add(1)) < blocks.size();) {
      const TBlock& b = blocks[i];
      if (inTurn) {
        std::unique_lock<std::mutex> lock(shared.Mutex);
        shared.Changed.wait(lock, [&] { return fetched == i || shared.Failed; });
        if (shared.Failed)
          return;
      }
      std::uint8_t* data = picture.Fetch(b.Offset, b.Size, buffer.data());
      if (inTurn) {
        const std::lock_guard<std::mutex> lock(shared.Mutex);
        fetched = i + 1;
        shared.Changed.notify_all();
      }
      if (b.Pixels)
        WriteCarrierPart(BlockPixels(layout, b, data), stream, first, end, settings);
      std::unique_lock<std::mutex> lock(shared.Mutex);
      if (out) {
        shared.Changed.wait(lock, [&] { return finished == i || shared.Failed; });
        if (shared.Failed)
          return;
        out->WriteBuffer(data, b.Size);
      }
      const std::size_t now = ++finished;
      shared.Changed.notify_all();
      lock.unlock();
      if (caller)
        done(Proportion(first, end, now, blocks.size()));
    }
  };
  if (TwoThreadsPay(picture, blocks, first, end, settings))
    RunOnTwoThreads(shared, [&](bool caller, bool) { work(caller); });
  else
    work(true);
  done(end);
}

namespace {

// A short start of the walk, a header, is read from a file pixel by pixel rather than in blocks
// of whole rows, which in a wide picture would be far more than it needs.
constexpr std::uint64_t kStartPixels = 4096;

// The first `count` pixels of the walk: the top rows of the first columns, read from the file,
// or all pixels of a picture in memory.
struct TWalkStart {
  TBytes Bytes;
  TCarrierPixels Pixels;
};

TWalkStart ReadWalkStart(const TPictureBytes& picture, std::uint64_t count) {
  const TBitmapLayout& layout = picture.Layout();
  TWalkStart start;
  start.Pixels = CarrierPixelsOf(layout);
  TCarrierPixels& px = start.Pixels;
  if (picture.InMemory()) {
    if (px.Width * px.Height > 0)
      px.Row0 = picture.Fetch(layout.RowOffset(0), 0, nullptr);
    return start;
  }
  count = std::min(count, px.Width * px.Height);
  if (count == 0) {
    px.EndColumn = px.EndRow = 0;
    return start;
  }
  px.EndColumn = std::min(px.Width, (count + px.Height - 1) / px.Height);
  px.EndRow = std::min(px.Height, count);
  const std::size_t rowBytes = px.EndColumn * px.BytesPerPixel;
  start.Bytes.resize(px.EndRow * rowBytes);
  for (std::uint64_t y = 0; y < px.EndRow; ++y)
    picture.Fetch(layout.RowOffset(y), rowBytes, start.Bytes.data() + y * rowBytes);
  px.Row0 = start.Bytes.data();
  px.Step = static_cast<std::ptrdiff_t>(rowBytes);
  return start;
}

} // namespace

void ReadCarrierBlocks(const TPictureBytes& picture, std::uint64_t first, std::uint64_t end, std::uint8_t* bytes,
                       const TWalkDone& done, const TWalkSettings& settings) {
  if (!picture.InMemory() && end <= kStartPixels) {
    const TWalkStart start = ReadWalkStart(picture, end);
    ReadCarrierPart(start.Pixels, first, end, bytes, first / 3, settings);
    done(end);
    return;
  }
  const TBitmapLayout& layout = picture.Layout();
  const std::vector<TBlock> blocks = WalkBlocks(layout, settings.BlockBytes, first, end);
  auto walk = [&](std::size_t i, const std::uint8_t* data) {
    ReadCarrierPart(BlockPixels(layout, blocks[i], data), first, end, bytes, first / 3, settings);
    done(Proportion(first, end, i + 1, blocks.size()));
  };
  // The helper reads up to two blocks ahead of the walk; in memory there is nothing to read.
  constexpr std::size_t kBuffers = 3;
  std::vector<TBytes> buffers(picture.InMemory() ? 1 : std::min(kBuffers, blocks.size()));
  for (TBytes& buffer : buffers)
    buffer.resize(picture.InMemory() ? 0 : LargestBlock(blocks));
  if (picture.InMemory() || blocks.size() < 2) {
    for (std::size_t i = 0; i < blocks.size(); ++i)
      walk(i, picture.Fetch(blocks[i].Offset, blocks[i].Size, buffers[0].data()));
    done(end);
    return;
  }
  TShared shared;
  std::size_t read = 0, walked = 0; // guarded by shared.Mutex
  RunOnTwoThreads(shared, [&](bool caller, bool alone) {
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      TBytes& buffer = buffers[i % kBuffers];
      if (alone) {
        walk(i, picture.Fetch(blocks[i].Offset, blocks[i].Size, buffer.data()));
        continue;
      }
      std::unique_lock<std::mutex> lock(shared.Mutex);
      if (!caller) {
        shared.Changed.wait(lock, [&] { return i < walked + kBuffers || shared.Failed; });
        if (shared.Failed)
          return;
        lock.unlock();
        picture.Fetch(blocks[i].Offset, blocks[i].Size, buffer.data());
        lock.lock();
        read = i + 1;
        shared.Changed.notify_all();
        continue;
      }
      shared.Changed.wait(lock, [&] { return i < read || shared.Failed; });
      if (shared.Failed)
        return;
      lock.unlock();
      walk(i, buffer.data());
      lock.lock();
      walked = i + 1;
      shared.Changed.notify_all();
    }
  });
  done(end);
}

std::size_t LargestFileBlock(const TBitmapLayout& layout, const TWalkSettings& settings) {
  return LargestBlock(FileBlocks(layout, settings.BlockBytes));
}

} // namespace quarvel

namespace quarvel {

namespace {

class TColumnWalk final : public TCarrierLayout {
public:
  std::uint64_t PixelsOf(std::uint64_t bytes) const override { return column::PixelsOf(bytes); }
  std::uint64_t BytesIn(std::uint64_t pixels) const override { return column::BytesIn(pixels); }
  void Write(const TWritablePictureBytes& picture, TOutput* out, const std::uint8_t* stream, std::uint64_t count,
             const TWalkDone& done, const TWalkSettings& settings) const override {
    WriteCarrierBlocks(picture, out, stream, 0, column::PixelsOf(count), done, settings);
  }
  void Read(const TPictureBytes& picture, std::uint64_t first, std::uint64_t end, std::uint8_t* bytes,
            const TWalkDone& done, const TWalkSettings& settings) const override {
    ReadCarrierBlocks(picture, column::PixelsOf(first), column::PixelsOf(end), bytes, done, settings);
  }
  std::uint64_t ReadSteps(const TBitmapLayout& picture) const override {
    return static_cast<std::uint64_t>(picture.Width);
  }
  std::uint64_t ReadStepsBefore(const TBitmapLayout& picture, std::uint64_t pixel) const override {
    return column::ColumnsBefore(static_cast<std::uint64_t>(picture.Width), static_cast<std::uint64_t>(picture.Height),
                                 pixel);
  }
  // The walk stops once the last byte is complete. It tells each column it leaves, except one
  // that ends with a byte's third pixel, which it leaves only after that byte.
  std::uint64_t ReadStepsOfBytes(const TBitmapLayout& picture, std::uint64_t bytes) const override {
    const auto width = static_cast<std::uint64_t>(picture.Width), height = static_cast<std::uint64_t>(picture.Height);
    const std::uint64_t stop = std::min(width * height, column::PixelsOf(bytes));
    std::uint64_t steps = 0;
    for (std::uint64_t column = 0; column < column::ColumnsBefore(width, height, stop); ++column)
      if ((column + 1) * height % column::kPixelsPerByte != 0)
        ++steps;
    return steps;
  }
};

} // namespace

const TCarrierLayout& ColumnLayout() {
  static const TColumnWalk layout;
  return layout;
}

} // namespace quarvel
