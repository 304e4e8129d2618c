// File streams. Reading opens the file as it is; creating never touches the target until the
// whole content is written: it writes a temporary file in the target's folder and renames it
// over the target on Commit(), so a failure at any point leaves an existing file whole and no
// half-written file behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace quarvel {

// Storage for large byte buffers (whole pictures, hidden files). Elements are not zeroed on
// resize: such buffers are filled by a read or a copy right after. Large blocks come straight
// from the kernel with huge pages, which cuts the cost of first touching them many times over.
void* AllocateBytes(std::size_t count);
void ReleaseBytes(void* block, std::size_t count) noexcept;

template <class T> struct TUninitAllocator {
  using value_type = T;
  TUninitAllocator() = default;
  template <class U> TUninitAllocator(const TUninitAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(AllocateBytes(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { ReleaseBytes(p, n * sizeof(T)); }
  template <class U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
  template <class U, class... Args> void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U> bool operator==(const TUninitAllocator<U>&) const noexcept { return true; }
};
using TBytes = std::vector<std::uint8_t, TUninitAllocator<std::uint8_t>>;

enum class TFileMode { fmOpenRead, fmCreate };

class TFileStream {
public:
  // fmOpenRead raises EFOpenError, fmCreate EFCreateError, naming the path and the reason.
  TFileStream(const std::string& fileName, TFileMode mode);
  ~TFileStream();
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  const std::string& FileName() const { return FFileName; }

  // Size in bytes of a file opened for reading.
  std::int64_t Size() const;

  // Reads up to count bytes; returns how many arrived (fewer only at the end of the file).
  std::size_t Read(void* buffer, std::size_t count);
  // Reads exactly count bytes or raises EFOpenError.
  void ReadBuffer(void* buffer, std::size_t count);
  // Reads up to count bytes from `offset` on, leaving the position alone; returns how many
  // arrived. Several threads may read a file at once this way.
  std::size_t ReadAt(std::uint64_t offset, void* buffer, std::size_t count) const;

  // Writes all bytes or raises EFCreateError (a full disk, for instance).
  void WriteBuffer(const void* buffer, std::size_t count);

  // Puts the written content in place of the target. Without it, the destructor throws the
  // temporary file away and the target stays as it was.
  void Commit();

private:
  std::string FFileName;
  std::string FTempName;   // the temporary file while it is being written
  std::string FTargetPath; // what it replaces: the target, or the file a link points to
  TFileMode FMode;
  int FHandle = -1;
};

// Reads a whole file into memory.
TBytes ReadWholeFile(const std::string& fileName);

// Writes a whole file through a temporary file and a rename.
void WriteWholeFile(const std::string& fileName, const void* data, std::size_t count);

} // namespace quarvel
