#include "CarrierFile.h"

#include "TwoThreads.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace quarvel {

namespace {

using walk::RunOnTwoThreads;
using walk::TShared;

std::atomic<std::size_t> gBlockBytes{kFileBlockBytes};
constexpr std::uint64_t kMinBlockRows = 192;

// A stretch of the file: pixel rows [A, B) as the file stores them (file row 0 first), the
// columns [A, B) of a picture one pixel high, or bytes around the pixels.
struct TBlock {
  std::uint64_t Offset;
  std::size_t Size;
  bool Pixels;
  std::uint64_t A, B;
};

bool OneRow(const TBitmapLayout& l) { return l.Height == 1; }

// The pixel blocks of the file rows [a, b), or of the columns [a, b) of a picture one pixel high.
void AddPixelBlocks(const TBitmapLayout& l, std::uint64_t a, std::uint64_t b, std::vector<TBlock>& blocks) {
  const std::size_t limit = gBlockBytes.load(std::memory_order_relaxed);
  const auto bpp = static_cast<std::uint64_t>(l.BytesPerPixel);
  const std::uint64_t unit = OneRow(l) ? bpp : l.Stride;
  std::uint64_t perBlock = std::max<std::uint64_t>(OneRow(l) ? 16 : 1, limit / unit);
  if (!OneRow(l)) {
    // Every block costs each column a new start and a new stretch of the stream, so blocks of
    // very long rows keep a few hundred rows all the same; a third of the picture at most, so
    // that the blocks in memory at once are never more than the picture.
    if (limit >= kFileBlockBytes)
      perBlock = std::max(perBlock, std::min<std::uint64_t>(kMinBlockRows, static_cast<std::uint64_t>(l.Height) / 3));
    // The tile kernel walks rows in groups of 16, and best three groups at a time.
    if (perBlock > 48)
      perBlock -= perBlock % 48;
  }
  for (std::uint64_t s = a; s < b; s += perBlock) {
    const std::uint64_t e = std::min(b, s + perBlock);
    blocks.push_back({l.PixelOffset + s * unit, static_cast<std::size_t>((e - s) * unit), true, s, e});
  }
}

void AddByteBlocks(std::uint64_t from, std::uint64_t to, std::vector<TBlock>& blocks) {
  const std::size_t limit = gBlockBytes.load(std::memory_order_relaxed);
  for (std::uint64_t s = from; s < to; s += limit)
    blocks.push_back({s, static_cast<std::size_t>(std::min<std::uint64_t>(to - s, limit)), false, 0, 0});
}

// The whole file, in file order.
std::vector<TBlock> FileBlocks(const TBitmapLayout& l) {
  std::vector<TBlock> blocks;
  AddByteBlocks(0, l.PixelOffset, blocks);
  const auto rows = static_cast<std::uint64_t>(l.Height);
  const auto columns = static_cast<std::uint64_t>(l.Width);
  AddPixelBlocks(l, 0, OneRow(l) ? columns : rows, blocks);
  const std::uint64_t pixelsEnd =
      OneRow(l) ? l.PixelOffset + columns * static_cast<std::uint64_t>(l.BytesPerPixel) : l.PixelsEnd();
  AddByteBlocks(pixelsEnd, l.FileSize, blocks);
  return blocks;
}

// The pixel blocks that hold pixels of [first, end): the rows of one column's stretch, or all
// rows once the walk goes on to further columns.
std::vector<TBlock> WalkBlocks(const TBitmapLayout& l, std::uint64_t first, std::uint64_t end) {
  std::vector<TBlock> blocks;
  if (first >= end)
    return blocks;
  const auto h = static_cast<std::uint64_t>(l.Height);
  if (OneRow(l)) {
    AddPixelBlocks(l, first, end, blocks);
    return blocks;
  }
  std::uint64_t top = 0, bottom = h; // screen rows
  if (first / h == (end - 1) / h) {
    top = first % h;
    bottom = (end - 1) % h + 1;
  }
  if (l.TopDown)
    AddPixelBlocks(l, top, bottom, blocks);
  else
    AddPixelBlocks(l, h - bottom, h - top, blocks);
  return blocks;
}

std::size_t LargestBlock(const std::vector<TBlock>& blocks) {
  std::size_t largest = 0;
  for (const TBlock& b : blocks)
    largest = std::max(largest, b.Size);
  return largest;
}

// The pixels of a pixel block that has been read into `data`.
TCarrierPixels BlockPixels(const TBitmapLayout& l, const TBlock& b, std::uint8_t* data) {
  TCarrierPixels px = CarrierPixelsOf(l);
  px.Row0 = data;
  if (OneRow(l)) {
    px.FirstColumn = b.A;
    px.EndColumn = b.B;
  } else if (l.TopDown) {
    px.FirstRow = b.A;
    px.EndRow = b.B;
  } else {
    // File rows [A, B) are the screen rows [H - B, H - A), the first of them stored last.
    px.FirstRow = px.Height - b.B;
    px.EndRow = px.Height - b.A;
    px.Row0 = data + (b.B - 1 - b.A) * l.Stride;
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

void WriteCarrierFile(const TBitmapFile& picture, TFileStream& out, const std::uint8_t* stream, std::uint64_t first,
                      std::uint64_t end, const TWalkDone& done) {
  const TBitmapLayout& l = picture.Layout();
  const std::vector<TBlock> blocks = FileBlocks(l);
  const std::size_t largest = LargestBlock(blocks);
  TShared shared;
  std::atomic<std::size_t> next{0};
  std::size_t written = 0; // guarded by shared.Mutex
  // Each thread takes the next block, reads and walks it, and writes it once all blocks before
  // it are written: the file is written front to back, as a pipe or device needs it.
  RunOnTwoThreads(shared, [&](bool caller, bool) {
    TBytes buffer(largest);
    for (std::size_t i; (i = next.fetch_add(1)) < blocks.size();) {
      const TBlock& b = blocks[i];
      picture.ReadBytes(b.Offset, buffer.data(), b.Size);
      if (b.Pixels)
        WriteCarrierPart(BlockPixels(l, b, buffer.data()), stream, first, end);
      std::unique_lock<std::mutex> lock(shared.Mutex);
      shared.Changed.wait(lock, [&] { return written == i || shared.Failed; });
      if (shared.Failed)
        return;
      out.WriteBuffer(buffer.data(), b.Size);
      const std::size_t now = ++written;
      shared.Changed.notify_all();
      lock.unlock();
      if (caller)
        done(Proportion(first, end, now, blocks.size()));
    }
  });
  done(end);
}

void ReadCarrierFile(const TBitmapFile& picture, std::uint64_t first, std::uint64_t end, std::uint8_t* bytes,
                     const TWalkDone& done) {
  const TBitmapLayout& l = picture.Layout();
  const std::vector<TBlock> blocks = WalkBlocks(l, first, end);
  // The helper reads up to two blocks ahead of the walk.
  constexpr std::size_t kBuffers = 3;
  std::vector<TBytes> buffers(std::min(kBuffers, blocks.size()));
  for (TBytes& buffer : buffers)
    buffer.resize(LargestBlock(blocks));
  TShared shared;
  std::size_t read = 0, walked = 0; // guarded by shared.Mutex
  RunOnTwoThreads(shared, [&](bool caller, bool alone) {
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      TBytes& buffer = buffers[i % kBuffers];
      if (alone) {
        picture.ReadBytes(blocks[i].Offset, buffer.data(), blocks[i].Size);
        ReadCarrierPart(BlockPixels(l, blocks[i], buffer.data()), first, end, bytes, first / 3);
        done(Proportion(first, end, i + 1, blocks.size()));
        continue;
      }
      std::unique_lock<std::mutex> lock(shared.Mutex);
      if (!caller) {
        shared.Changed.wait(lock, [&] { return i < walked + kBuffers || shared.Failed; });
        if (shared.Failed)
          return;
        lock.unlock();
        picture.ReadBytes(blocks[i].Offset, buffer.data(), blocks[i].Size);
        lock.lock();
        read = i + 1;
        shared.Changed.notify_all();
        continue;
      }
      shared.Changed.wait(lock, [&] { return i < read || shared.Failed; });
      if (shared.Failed)
        return;
      lock.unlock();
      ReadCarrierPart(BlockPixels(l, blocks[i], buffer.data()), first, end, bytes, first / 3);
      lock.lock();
      walked = i + 1;
      shared.Changed.notify_all();
      lock.unlock();
      done(Proportion(first, end, i + 1, blocks.size()));
    }
  });
  done(end);
}

TWalkStart ReadWalkStart(const TBitmapFile& picture, std::uint64_t count) {
  const TBitmapLayout& l = picture.Layout();
  TWalkStart start;
  start.Pixels = CarrierPixelsOf(l);
  TCarrierPixels& px = start.Pixels;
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
    picture.ReadBytes(l.RowOffset(y), start.Bytes.data() + y * rowBytes, rowBytes);
  px.Row0 = start.Bytes.data();
  px.Step = static_cast<std::ptrdiff_t>(rowBytes);
  return start;
}

void SetFileBlockBytes(std::size_t bytes) {
  gBlockBytes.store(bytes == 0 ? kFileBlockBytes : bytes, std::memory_order_relaxed);
}

} // namespace quarvel
