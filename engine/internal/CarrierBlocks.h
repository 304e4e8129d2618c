// The one walk over a picture's pixels, a block of rows at a time, for both places a picture can
// be: in memory (the window), where each block is walked where it lies, and in its file (the
// command line), where blocks are read with positional reads, or decoded in turn from a
// compressed picture, and the carrier is written out block after block. Hiding runs on two
// threads; reading overlaps the reading of the file with the walk.
//
// Words used here:
//   block    a run of whole pixel rows of about kFileBlockBytes, or a stretch of one row where a
//            row is longer than that (always in a picture one pixel high); its bytes lie together
//            in the file. Blocks are visited in the order the file stores them.
//   walk     the pixels [first, end) in walk order (CarrierWalk.h); a block holds some of them.
// However wide the picture, a block holds at most kMaxFileBlockBytes, and a walk over a file
// holds at most three blocks at once.
#pragma once

#include "Bitmap.h"
#include "CarrierWalk.h"
#include "FileStream.h"

#include <cstddef>
#include <cstdint>

namespace quarvel {

// Where a walk finds the picture's bytes to read them: in memory, or in its file.
class TPictureBytes {
public:
  // The picture in memory.
  explicit TPictureBytes(const TBitmap& picture);
  // The picture's file, read a block at a time.
  explicit TPictureBytes(const TPictureSource& file);

  const TBitmapLayout& Layout() const { return FLayout; }
  bool InMemory() const { return FFile == nullptr; }
  // Fetches must come one at a time, front to back (a picture decoded as it is read).
  bool Sequential() const { return FFile != nullptr && FFile->Sequential(); }
  // Bytes [offset, offset + size) of the picture file: where they lie in memory, or read from
  // the file into `buffer`.
  const std::uint8_t* Fetch(std::uint64_t offset, std::size_t size, std::uint8_t* buffer) const;

protected:
  TPictureBytes(const TBitmapLayout& layout, const std::uint8_t* bytes) : FLayout(layout), FBytes(bytes) {}
  TBitmapLayout FLayout;
  const std::uint8_t* FBytes = nullptr;
  const TPictureSource* FFile = nullptr;
};

// The same, for a walk that writes: a picture in memory is written in place (detached from its
// copies first, so that they keep their pixels); a file's blocks are fetched into buffers that
// the walk may change before they are written out.
class TWritablePictureBytes : public TPictureBytes {
public:
  explicit TWritablePictureBytes(TBitmap& picture);
  explicit TWritablePictureBytes(const TPictureSource& file) : TPictureBytes(file) {}
  std::uint8_t* Fetch(std::uint64_t offset, std::size_t size, std::uint8_t* buffer) const;

private:
  std::uint8_t* FWritable = nullptr;
};

// Writes the low bits of the walk's pixels [first, end) from `stream` (as WriteCarrierPart takes
// them). In memory they are written in place; with `out`, every byte of the picture file is
// written to it, in file order (a pipe, a device or an encoder works), the pixels' other bits and
// everything around the pixels as the file has them. done() is called on the calling thread only, with how
// far the walk has come in proportion to the blocks done, and last with `end`.
void WriteCarrierBlocks(const TWritablePictureBytes& picture, TOutput* out, const std::uint8_t* stream,
                        std::uint64_t first, std::uint64_t end, const TWalkDone& done,
                        const TWalkSettings& settings = {});

// Reads the carrier bytes of the walk's pixels [first, end) (multiples of 3) into `bytes`, as
// ReadCarrierPart does: bytes[0] is carrier byte first / 3, and the buffer is 0 and reaches 8
// bytes beyond carrier byte end / 3. Only the blocks that hold such pixels are visited; a file's
// are read by a helper thread ahead of the walk. done() as for WriteCarrierBlocks.
void ReadCarrierBlocks(const TPictureBytes& picture, std::uint64_t first, std::uint64_t end, std::uint8_t* bytes,
                       const TWalkDone& done, const TWalkSettings& settings = {});

// The largest block a walk over a picture of this layout reads at once: a hide holds two of
// them, a read-back three.
std::size_t LargestFileBlock(const TBitmapLayout& layout, const TWalkSettings& settings = {});

} // namespace quarvel
