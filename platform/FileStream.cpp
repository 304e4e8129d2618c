#include "FileStream.h"

#include "Errors.h"
#include "Text.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarvel {

namespace {

// One read or write call moves at most this much; Linux caps a call near 2 GiB anyway.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The path a name finally points to, following symbolic links also to a file that does not
// exist yet; relative links count from the link's own folder.
std::string FollowLinks(const std::string& fileName) {
  std::string path = fileName;
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
      return path;
    std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<std::size_t>(length) >= target.size())
      return path;
    const std::string next(target.data(), static_cast<std::size_t>(length));
    path = (!next.empty() && next.front() == '/') ? next : FolderOf(path) + "/" + next;
  }
  throw EFCreateError(fileName, SystemErrorText(ELOOP));
}

mode_t CurrentUmask() {
  const mode_t mask = umask(022);
  umask(mask);
  return mask;
}

// Below this, the ordinary heap is as quick.
constexpr std::size_t kLargeBlock = std::size_t{2} << 20;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t LargeBlockSize(std::size_t count) { return (count + kHugePage - 1) / kHugePage * kHugePage; }

} // namespace

void* AllocateBytes(std::size_t count) {
  if (count < kLargeBlock)
    return ::operator new(count);
  // Huge pages cover only whole, aligned 2 MiB stretches: ask for one more and trim the ends.
  const std::size_t size = LargeBlockSize(count);
  void* raw = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED)
    throw std::bad_alloc();
  const auto at = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (at + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > at)
    ::munmap(raw, aligned - at);
  ::munmap(reinterpret_cast<void*>(aligned + size), at + kHugePage - aligned); // at least a page
  void* block = reinterpret_cast<void*>(aligned);
  ::madvise(block, size, MADV_HUGEPAGE);
  return block;
}

void ReleaseBytes(void* block, std::size_t count) noexcept {
  if (count < kLargeBlock)
    ::operator delete(block);
  else
    ::munmap(block, LargeBlockSize(count));
}

TFileStream::TFileStream(const std::string& fileName, TFileMode mode) : FFileName(fileName), FMode(mode) {
  if (mode == TFileMode::fmOpenRead) {
    // Without O_NONBLOCK a named pipe would wait here for a writer that never comes.
    FHandle = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (FHandle < 0)
      throw EFOpenError(fileName, SystemErrorText(errno));
    struct stat st {};
    const int err = ::fstat(FHandle, &st) != 0 ? errno
                    : S_ISDIR(st.st_mode)      ? EISDIR
                    : !S_ISREG(st.st_mode)     ? EINVAL // a pipe, socket or device has no file to read
                                               : 0;
    if (err != 0) {
      ::close(FHandle);
      FHandle = -1;
      throw EFOpenError(fileName, err == EINVAL ? "Das ist keine gewöhnliche Datei" : SystemErrorText(err));
    }
    ::fcntl(FHandle, F_SETFL, ::fcntl(FHandle, F_GETFL) & ~O_NONBLOCK);
    return;
  }

  // A name that ends in a separator names a folder, not a file.
  if (fileName.empty() || fileName.back() == '/')
    throw EFCreateError(fileName, SystemErrorText(fileName.empty() ? ENOENT : EISDIR));
  // Saving through a symbolic link updates (or creates) the file it points to and keeps the link.
  const std::string path = FollowLinks(fileName);
  struct stat target {};
  const bool exists = ::stat(path.c_str(), &target) == 0;
  if (exists && S_ISDIR(target.st_mode))
    throw EFCreateError(fileName, SystemErrorText(EISDIR));
  if (exists && !S_ISREG(target.st_mode)) {
    // A device is written into, never replaced by a file of ours; a pipe without a reader is
    // refused at once instead of waiting for one.
    FHandle = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NONBLOCK);
    if (FHandle < 0)
      throw EFCreateError(fileName, SystemErrorText(errno));
    ::fcntl(FHandle, F_SETFL, ::fcntl(FHandle, F_GETFL) & ~O_NONBLOCK);
    return;
  }
  if (exists) {
    // The file is replaced by renaming, which needs only the folder's permission; a file the
    // user may not write must stay as it is all the same.
    const int probe = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (probe < 0)
      throw EFCreateError(fileName, SystemErrorText(errno));
    ::close(probe);
  }

  const std::string base = ExtractFileName(path);
  const std::string folder = FolderOf(path);
  std::string pattern = folder + "/." + base + ".quarvel-XXXXXX";
  if (base.size() > 200) // keep the temporary name within the usual 255-byte limit
    pattern = folder + "/.quarvel-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  FHandle = ::mkostemp(name.data(), O_CLOEXEC);
  if (FHandle < 0)
    throw EFCreateError(fileName, SystemErrorText(errno));
  FTempName = name.data();
  FTargetPath = path;
  // A replaced file keeps its permissions (and, where we may, its owner); a new one gets what
  // the user's umask allows.
  const mode_t perms = exists ? (target.st_mode & 07777) : (0666 & ~CurrentUmask());
  ::fchmod(FHandle, perms);
  if (exists && ::fchown(FHandle, target.st_uid, target.st_gid) != 0) {
    // Only root may give a file away; anyone else keeps it as their own.
  }
}

TFileStream::~TFileStream() {
  if (FHandle >= 0)
    ::close(FHandle);
  if (!FTempName.empty())
    ::unlink(FTempName.c_str());
}

std::int64_t TFileStream::Size() const {
  struct stat st {};
  if (::fstat(FHandle, &st) != 0)
    throw EFOpenError(FFileName, SystemErrorText(errno));
  return static_cast<std::int64_t>(st.st_size);
}

namespace {

// Reads until `count` bytes have arrived or the file ends; readAt(buffer, count, done) is one
// read call for the bytes from `done` on.
template <class ReadCall>
std::size_t ReadFully(const std::string& fileName, void* buffer, std::size_t count, ReadCall&& readAt) {
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = readAt(out + done, std::min(count - done, kMaxChunk), done);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      throw EFOpenError(fileName, SystemErrorText(errno));
    }
    if (got == 0)
      break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

} // namespace

std::size_t TFileStream::Read(void* buffer, std::size_t count) {
  return ReadFully(FFileName, buffer, count,
                   [&](char* at, std::size_t chunk, std::size_t) { return ::read(FHandle, at, chunk); });
}

std::size_t TFileStream::ReadAt(std::uint64_t offset, void* buffer, std::size_t count) const {
  return ReadFully(FFileName, buffer, count, [&](char* at, std::size_t chunk, std::size_t done) {
    return ::pread(FHandle, at, chunk, static_cast<off_t>(offset + done));
  });
}

void TFileStream::ReadBuffer(void* buffer, std::size_t count) {
  if (Read(buffer, count) != count)
    throw EFOpenError(FFileName, "Die Datei ist kürzer als erwartet; sie wurde wohl während des Lesens geändert");
}

void TFileStream::WriteBuffer(const void* buffer, std::size_t count) {
  const auto* in = static_cast<const char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    const std::size_t chunk = std::min(count - done, kMaxChunk);
    const ssize_t put = ::write(FHandle, in + done, chunk);
    if (put < 0) {
      if (errno == EINTR)
        continue;
      throw EFCreateError(FFileName, SystemErrorText(errno));
    }
    if (put == 0)
      throw EFCreateError(FFileName, SystemErrorText(ENOSPC));
    done += static_cast<std::size_t>(put);
  }
}

void TFileStream::Commit() {
  if (FMode != TFileMode::fmCreate || FHandle < 0)
    return;
  // close() is where some file systems report a full disk for delayed writes.
  const int handle = FHandle;
  FHandle = -1;
  if (::close(handle) != 0)
    throw EFCreateError(FFileName, SystemErrorText(errno));
  if (FTempName.empty())
    return;
  if (::rename(FTempName.c_str(), FTargetPath.c_str()) != 0)
    throw EFCreateError(FFileName, SystemErrorText(errno));
  FTempName.clear();
}

TBytes ReadWholeFile(const std::string& fileName) {
  TFileStream in(fileName, TFileMode::fmOpenRead);
  const auto size = static_cast<std::size_t>(in.Size());
  TBytes data;
  try {
    data.resize(size);
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory();
  }
  in.ReadBuffer(data.data(), size);
  return data;
}

void WriteWholeFile(const std::string& fileName, const void* data, std::size_t count) {
  TFileStream out(fileName, TFileMode::fmCreate);
  out.WriteBuffer(data, count);
  out.Commit();
}

} // namespace quarvel
