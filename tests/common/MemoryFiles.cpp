#include "MemoryFiles.h"

#include "Errors.h"

#include <cstring>

namespace quarvel::test {

namespace {

// A BMP carrier is the picture's file with other pixels: every byte goes on as it comes.
class TPassOn : public TOutput {
public:
  explicit TPassOn(TOutput& file) : FFile(file) {}
  void WriteBuffer(const void* buffer, std::size_t count) override { FFile.WriteBuffer(buffer, count); }
  void Commit() override { FFile.Commit(); }

private:
  TOutput& FFile;
};

} // namespace

// TBitmap judges a whole file's bytes by the same rules TBitmapFile applies to its headers.
TBitmapInMemory::TBitmapInMemory(const std::uint8_t* data, std::size_t size) { FPicture.LoadFromMemory(data, size); }

void TBitmapInMemory::ReadBytes(std::uint64_t offset, void* buffer, std::size_t count) const {
  const std::uint64_t size = FPicture.FileSize();
  if (offset > size || count > size - offset)
    throw EInvalidGraphic();
  std::memcpy(buffer, FPicture.FileData() + offset, count);
}

std::unique_ptr<TOutput> TBitmapInMemory::CarrierWriter(TOutput& file) { return std::make_unique<TPassOn>(file); }

void TMemoryOutput::WriteBuffer(const void* buffer, std::size_t count) {
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  FBytes.insert(FBytes.end(), bytes, bytes + count);
}

} // namespace quarvel::test
