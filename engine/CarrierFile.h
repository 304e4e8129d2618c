// The carrier walks over a picture file that is read a block of rows at a time, for callers
// that need not hold the picture in memory (the command line). Reading, walking and writing
// overlap on two threads, so that a hide costs little more than copying the file.
//
// A block is a run of whole pixel rows of about kFileBlockBytes, or a stretch of one row where a
// row is longer than that (always in a picture one pixel high). Blocks are read and written in
// the order the file stores them. However wide the picture, a block holds at most
// kMaxFileBlockBytes, and a walk holds at most three blocks at once.
#pragma once

#include "Bitmap.h"
#include "CarrierWalk.h"
#include "FileStream.h"

#include <cstddef>
#include <cstdint>

namespace quarvel {

inline constexpr std::size_t kFileBlockBytes = std::size_t{8} << 20;
inline constexpr std::size_t kMaxFileBlockBytes = std::size_t{20} << 20;

// Writes the picture file to `out`, with the low bits of the walk's pixels [first, end) taken
// from `stream` (as WriteCarrierBits takes them) and every other byte as the file has it.
// done() is called on the calling thread only, with how far the walk has come in proportion to
// the blocks written, and last with `end`.
void WriteCarrierFile(const TBitmapFile& picture, TFileStream& out, const std::uint8_t* stream, std::uint64_t first,
                      std::uint64_t end, const TWalkDone& done);

// Reads the carrier bytes of the walk's pixels [first, end) (multiples of 3) into `bytes`, as
// ReadCarrierPart does: bytes[0] is carrier byte first / 3, and the buffer is 0 and reaches 8
// bytes beyond carrier byte end / 3. Only the blocks that hold such pixels are read, by a
// helper thread ahead of the walk. done() as for WriteCarrierFile.
void ReadCarrierFile(const TBitmapFile& picture, std::uint64_t first, std::uint64_t end, std::uint8_t* bytes,
                     const TWalkDone& done);

// The first `count` pixels of the walk, read from the file: the top rows of the first columns.
struct TWalkStart {
  TBytes Bytes;
  TCarrierPixels Pixels;
};
TWalkStart ReadWalkStart(const TBitmapFile& picture, std::uint64_t count);

// The largest block a walk over a picture file of this layout reads at once: a hide holds two
// of them, a read-back three.
std::size_t LargestFileBlock(const TBitmapLayout& layout);

// For tests: blocks of at most this many bytes (but at least 16 pixels of a row); 0 puts back
// kFileBlockBytes.
void SetFileBlockBytes(std::size_t bytes);

} // namespace quarvel
