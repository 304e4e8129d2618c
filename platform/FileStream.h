// File streams. Reading opens the file as it is; creating never touches the target until the
// whole content is written: it writes a temporary file in the target's folder and puts it in
// the target's place on Commit(), so a failure at any point leaves an existing file whole and
// no half-written file behind.
//
// The temporary file has no name where the file system allows it (O_TMPFILE): a run that is
// killed leaves nothing at all. Elsewhere it is a hidden file beside the target, which the
// destructor removes and which RemoveTemporaryFiles() removes from a signal handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

// How a created file is written before it takes the target's place. Unnamed is the rule; Named
// is what file systems without unnamed files get, and lets tests take that path anywhere.
enum class TTempKind { Unnamed, Named };

// Whether a created file may take the place of one that exists. Never refuses a target that
// exists when the stream is opened, and one that appears under the name before Commit() puts the
// file there (another program writing the same name at the same time): ETargetExists either way,
// and the other file stays as it is.
enum class TReplace { Allowed, Never };

// How far the writing of a file is: `done` of `total` (rows, bytes), told as it moves on; a total
// of 0 says that the work goes on without a count. An error it raises ends the writing, and the
// file is not written.
using TWriteProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Where a file's bytes go, front to back: a file, or an encoder in front of one.
class TOutput {
public:
  virtual ~TOutput() = default;
  // Writes all bytes or raises an error.
  virtual void WriteBuffer(const void* buffer, std::size_t count) = 0;
  // Ends the output once every byte is in; without it, nothing takes the target's place.
  virtual void Commit() = 0;
};

class TFileStream : public TOutput {
public:
  // fmOpenRead raises EFOpenError, fmCreate EFCreateError, naming the path and the reason.
  TFileStream(const std::string& fileName, TFileMode mode, TTempKind temp = TTempKind::Unnamed,
              TReplace replace = TReplace::Allowed);
  // Writes to a handle that is already open (standard output): no temporary file, and Commit()
  // only checks that everything arrived. `name` is what messages call it.
  TFileStream(int handle, const std::string& name);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  const std::string& FileName() const { return FFileName; }

  // Size in bytes of a file opened for reading.
  std::int64_t Size() const;

  // Reads up to count bytes; returns how many arrived (fewer only at the end of the file).
  std::size_t Read(void* buffer, std::size_t count);
  // Reads exactly count bytes or raises EFOpenError.
  void ReadBuffer(void* buffer, std::size_t count);
  // Reads from the position to the end of the file, but at most `limit` bytes: for files whose
  // size the system does not know beforehand (those under /proc say 0).
  TBytes ReadToEnd(std::size_t limit);
  // Reads up to count bytes from `offset` on, leaving the position alone; returns how many
  // arrived. Several threads may read a file at once this way.
  std::size_t ReadAt(std::uint64_t offset, void* buffer, std::size_t count) const;

  // Writes all bytes or raises EFWriteError (a full disk, for instance).
  void WriteBuffer(const void* buffer, std::size_t count) override;

  // Puts the written content in place of the target. Without it, the destructor throws the
  // temporary file away and the target stays as it was. A file that replaces another one is on
  // the disk before the old one goes, so that a power cut leaves one of them whole.
  void Commit() override;

  // Whether `path` (links followed) is the file this stream reads.
  bool IsSameFileAs(const std::string& path) const;

  // For content that must not outlive a failure (a file as its password opened it): when the
  // stream ends without Commit(), what was written is overwritten with zeros, which reach the
  // disk, before the temporary file goes. A dropped file gives its blocks back as they are.
  void WipeIfDropped() { FWipeIfDropped = true; }

private:
  void LinkIntoPlace(int handle);
  void MoveIntoFreePlace();
  std::string FFileName;
  std::string FTempName;   // a named temporary file, or the name an unnamed one gets at the end
  std::string FTargetPath; // what it replaces: the target, or the file a link points to
  TFileMode FMode;
  bool FUnnamed = false;   // the temporary file has no name yet (O_TMPFILE)
  bool FReplaces = false;  // the target existed when the stream was opened
  bool FMayReplace = true; // TReplace::Allowed
  int FTempSlot = -1;      // where RemoveTemporaryFiles() finds FTempName
  int FHandle = -1;
  bool FWipeIfDropped = false;
};

// Removes the named temporary files of every stream that is being written. Safe to call from
// a signal handler: a run that is interrupted leaves no temporary file behind.
void RemoveTemporaryFiles() noexcept;

// Makes a write beyond the file size the process may write (`ulimit -f`) fail with EFBIG, which
// the stream reports as any write error ("… kann nicht geschrieben werden"), instead of ending the
// process by SIGXFSZ with nothing said and a temporary file left. For a program's start.
void IgnoreFileSizeSignal() noexcept;

// Reads a whole file into memory.
TBytes ReadWholeFile(const std::string& fileName);

// Writes a whole file through a temporary file and a rename.
void WriteWholeFile(const std::string& fileName, const void* data, std::size_t count);

} // namespace quarvel
