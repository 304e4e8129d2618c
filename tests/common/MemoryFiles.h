// A picture file and an output file in memory, for the walks that read a picture and write its
// carrier a block at a time. With blocks of a few bytes, a real file costs a system call for
// every block, and a test that cuts a picture into hundreds of thousands of them spends its time
// in the kernel instead of in the walk. The engine cannot tell the difference: it reads any
// TPictureSource and writes into any TOutput, so tests with tiny blocks use these, and those with
// the usual blocks keep real files.
#pragma once

#include "Bitmap.h"
#include "FileStream.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quarvel::test {

// The bytes of a BMP file, read as TBitmapFile reads an opened file: the headers judged the same
// way, a read past the end refused with EInvalidGraphic, the carrier's bytes passed on as they
// come. It is no file, so no path names it.
class TBitmapInMemory : public TPictureSource {
public:
  // EInvalidGraphic where TBitmapFile would refuse the same bytes in a file.
  TBitmapInMemory(const std::uint8_t* data, std::size_t size);
  // The file TBitmap::SaveToFile would write.
  explicit TBitmapInMemory(const TBitmap& picture) : TBitmapInMemory(picture.FileData(), picture.FileSize()) {}

  const TPictureFormat& Format() const override { return BitmapFormat(); }
  const TBitmapLayout& Layout() const override { return FPicture.Layout(); }
  void ReadBytes(std::uint64_t offset, void* buffer, std::size_t count) const override;
  bool IsSameFileAs(const std::string&) const override { return false; }
  std::unique_ptr<TOutput> CarrierWriter(TOutput& file) override;

private:
  TBitmap FPicture;
};

// An output that keeps every byte it is given. Committed() tells whether it was committed: a
// file appears under its name only then, and a test that reads the file relies on that.
class TMemoryOutput : public TOutput {
public:
  void WriteBuffer(const void* buffer, std::size_t count) override;
  void Commit() override { FCommitted = true; }
  const std::vector<std::uint8_t>& Bytes() const { return FBytes; }
  bool Committed() const { return FCommitted; }

private:
  std::vector<std::uint8_t> FBytes;
  bool FCommitted = false;
};

} // namespace quarvel::test
