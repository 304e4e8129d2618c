#include "FileStream.h"

#include "Errors.h"
#include "Text.h"
#include "Texts.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/random.h>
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

// Named temporary files being written, for RemoveTemporaryFiles(). A slot is claimed, filled and
// then published; the signal handler looks only at published slots and calls nothing but unlink.
enum : int { kSlotFree = 0, kSlotClaimed = 1, kSlotPublished = 2 };
struct TTempSlot {
  std::atomic<int> State{kSlotFree};
  char Path[PATH_MAX];
};
TTempSlot gTempSlots[64];
static_assert(std::atomic<int>::is_always_lock_free);

// The slot that now names `path`, or -1 when all are taken (the file is then only removed by its
// stream, not by a signal handler).
int RegisterTemporaryFile(const std::string& path) {
  if (path.size() >= PATH_MAX)
    return -1;
  for (int i = 0; i < static_cast<int>(std::size(gTempSlots)); ++i) {
    TTempSlot& slot = gTempSlots[i];
    int expected = kSlotFree;
    if (!slot.State.compare_exchange_strong(expected, kSlotClaimed))
      continue;
    std::memcpy(slot.Path, path.c_str(), path.size() + 1);
    slot.State.store(kSlotPublished);
    return i;
  }
  return -1;
}

void UnregisterTemporaryFile(int& slot) {
  if (slot >= 0)
    gTempSlots[slot].State.store(kSlotFree);
  slot = -1;
}

// An unnamed file gets its name through its entry under /proc; without /proc it could never be
// linked into place.
bool UnnamedFilesLinkable() {
  static const bool linkable = ::access("/proc/self/fd", X_OK) == 0;
  return linkable;
}

// "/folder/.name.quarvel-" followed by `random` letters: a temporary name beside `path`.
std::string TemporaryName(const std::string& path) {
  const std::string base = ExtractFileName(path);
  const std::string folder = FolderOf(path);
  // Keep the temporary name within the usual 255-byte limit.
  return base.size() > 200 ? folder + "/.quarvel-" : folder + "/." + base + ".quarvel-";
}

std::string RandomLetters(std::size_t count) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[16] = {};
  count = std::min(count, sizeof bytes);
  if (::getrandom(bytes, count, 0) != static_cast<ssize_t>(count)) {
    // Any value will do when the system has no randomness to give: a taken name is tried again.
    static std::atomic<unsigned> counter{0};
    const unsigned seed = counter.fetch_add(1) ^ static_cast<unsigned>(::getpid());
    for (std::size_t i = 0; i < count; ++i)
      bytes[i] = static_cast<unsigned char>(seed >> (i % 4 * 8));
  }
  std::string letters;
  for (std::size_t i = 0; i < count; ++i)
    letters += kLetters[bytes[i] % (sizeof kLetters - 1)];
  return letters;
}

// Makes the folder's new entry durable; some file systems cannot sync a folder, which is no error.
void SyncFolder(const std::string& path) {
  const int folder = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0)
    return;
  ::fsync(folder);
  ::close(folder);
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

TFileStream::TFileStream(const std::string& fileName, TFileMode mode, TTempKind temp, TReplace replace)
    : FFileName(fileName), FMode(mode), FMayReplace(replace == TReplace::Allowed) {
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
      throw EFOpenError(fileName, err == EINVAL ? std::string(texts::kNotARegularFile) : SystemErrorText(err));
    }
    ::fcntl(FHandle, F_SETFL, ::fcntl(FHandle, F_GETFL) & ~O_NONBLOCK);
    return;
  }

  // A name that ends in a separator names a folder, not a file.
  if (fileName.empty() || fileName.back() == '/')
    throw EFCreateError(fileName, SystemErrorText(fileName.empty() ? ENOENT : EISDIR));
  // A device, pipe or socket is written into, never replaced by a file of ours; a pipe without a
  // reader is refused at once instead of waiting for one. The system follows the links to it,
  // also those under /proc that name no path ("/dev/stdout" in a pipe).
  struct stat target {};
  if (!FMayReplace && ::lstat(fileName.c_str(), &target) == 0)
    throw ETargetExists(fileName);
  if (::stat(fileName.c_str(), &target) == 0 && !S_ISREG(target.st_mode) && !S_ISDIR(target.st_mode)) {
    FHandle = ::open(fileName.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NONBLOCK);
    if (FHandle < 0)
      throw EFCreateError(fileName, SystemErrorText(errno));
    ::fcntl(FHandle, F_SETFL, ::fcntl(FHandle, F_GETFL) & ~O_NONBLOCK);
    return;
  }
  // Saving through a symbolic link updates (or creates) the file it points to and keeps the link.
  const std::string path = FollowLinks(fileName);
  const bool exists = ::stat(path.c_str(), &target) == 0;
  if (exists && S_ISDIR(target.st_mode))
    throw EFCreateError(fileName, SystemErrorText(EISDIR));
  if (exists) {
    // The file is replaced by renaming, which needs only the folder's permission; a file the
    // user may not write must stay as it is all the same.
    const int probe = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (probe < 0)
      throw EFCreateError(fileName, SystemErrorText(errno));
    ::close(probe);
  }
  FTargetPath = path;
  FReplaces = exists;
  // A replaced file keeps its permissions (and, where we may, its owner); a new one gets what
  // the user's umask allows.
  const mode_t perms = exists ? (target.st_mode & 07777) : (0666 & ~CurrentUmask());
  if (temp == TTempKind::Unnamed && UnnamedFilesLinkable()) {
    FHandle = ::open(FolderOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, perms & 0777);
    FUnnamed = FHandle >= 0;
  }
  if (!FUnnamed) {
    // This file system has no unnamed files (or the caller asked for a name): the reason why
    // the folder cannot take a file comes from the named attempt.
    std::string pattern = TemporaryName(path) + "XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    FHandle = ::mkostemp(name.data(), O_CLOEXEC);
    if (FHandle < 0)
      throw EFCreateError(fileName, SystemErrorText(errno));
    FTempName = name.data();
    FTempSlot = RegisterTemporaryFile(FTempName);
  }
  ::fchmod(FHandle, perms);
  if (exists && ::fchown(FHandle, target.st_uid, target.st_gid) != 0) {
    // Only root may give a file away; anyone else keeps it as their own.
  }
}

TFileStream::TFileStream(int handle, const std::string& name) : FFileName(name), FMode(TFileMode::fmCreate) {
  FHandle = ::fcntl(handle, F_DUPFD_CLOEXEC, 0);
  if (FHandle < 0)
    throw EFCreateError(name, SystemErrorText(errno));
}

namespace {

// Writes zeros over a file's bytes and waits until they are on the disk: without the wait, a
// file that is dropped right after would lose the zeros with its cached pages and free its blocks
// with what they held.
void OverwriteWithZeros(int handle) noexcept {
  struct stat st {};
  if (::fstat(handle, &st) != 0)
    return;
  static const std::array<char, 64 * 1024> zeros{};
  for (off_t at = 0; at < st.st_size;) {
    const auto count = static_cast<std::size_t>(std::min<off_t>(st.st_size - at, zeros.size()));
    const ssize_t put = ::pwrite(handle, zeros.data(), count, at);
    if (put < 0 && errno == EINTR)
      continue;
    if (put <= 0)
      return;
    at += put;
  }
  ::fdatasync(handle);
}

} // namespace

TFileStream::~TFileStream() {
  // Still open for writing: the stream was not committed, and its temporary file is dropped.
  if (FHandle >= 0 && FWipeIfDropped && (FUnnamed || !FTempName.empty()))
    OverwriteWithZeros(FHandle);
  if (FHandle >= 0)
    ::close(FHandle); // an unnamed temporary file vanishes with it
  if (!FTempName.empty())
    ::unlink(FTempName.c_str());
  UnregisterTemporaryFile(FTempSlot);
}

void RemoveTemporaryFiles() noexcept {
  for (TTempSlot& slot : gTempSlots)
    if (slot.State.load() == kSlotPublished)
      ::unlink(slot.Path);
}

void IgnoreFileSizeSignal() noexcept {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGXFSZ, &ignore, nullptr);
}

bool TFileStream::IsSameFileAs(const std::string& path) const {
  struct stat mine {
  }, other{};
  return ::fstat(FHandle, &mine) == 0 && ::stat(path.c_str(), &other) == 0 && mine.st_dev == other.st_dev &&
         mine.st_ino == other.st_ino;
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

TBytes TFileStream::ReadToEnd(std::size_t limit) {
  TBytes data;
  std::size_t used = 0;
  try {
    while (used < limit) {
      if (used == data.size())
        data.resize(std::min(limit, std::max<std::size_t>(std::size_t{64} << 10, 2 * used)));
      const std::size_t got = Read(data.data() + used, data.size() - used);
      if (got == 0)
        break;
      used += got;
    }
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory();
  }
  data.resize(used);
  return data;
}

void TFileStream::ReadBuffer(void* buffer, std::size_t count) {
  if (Read(buffer, count) != count)
    throw EFOpenError(FFileName, std::string(texts::kChangedWhileRead));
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
      throw EFWriteError(FFileName, SystemErrorText(errno));
    }
    if (put == 0)
      throw EFWriteError(FFileName, SystemErrorText(ENOSPC));
    done += static_cast<std::size_t>(put);
  }
}

void TFileStream::LinkIntoPlace(int handle) {
  // The unnamed file is reached through its entry under /proc, which AT_SYMLINK_FOLLOW resolves
  // to the file itself (linking by the handle alone needs a privilege users lack).
  const std::string self = "/proc/self/fd/" + std::to_string(handle);
  if (!FReplaces) {
    // A new file appears under its name in one step, already whole.
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, FTargetPath.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      FUnnamed = false;
      return;
    }
    if (errno != EEXIST)
      throw EFCreateError(FFileName, SystemErrorText(errno));
    if (!FMayReplace)
      throw ETargetExists(FFileName);
    // Someone made the file meanwhile: it is replaced like any existing one.
  }
  // An existing file is replaced by a rename, which needs a name to rename.
  for (int attempt = 0;; ++attempt) {
    const std::string name = TemporaryName(FTargetPath) + RandomLetters(6);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      FTempName = name;
      FTempSlot = RegisterTemporaryFile(FTempName);
      break;
    }
    if (errno != EEXIST || attempt == 100)
      throw EFCreateError(FFileName, SystemErrorText(errno));
  }
  FUnnamed = false;
}

void TFileStream::MoveIntoFreePlace() {
  // A rename would replace a file that appeared meanwhile; this one refuses to.
  if (::renameat2(AT_FDCWD, FTempName.c_str(), AT_FDCWD, FTargetPath.c_str(), RENAME_NOREPLACE) == 0)
    return;
  if (errno == EEXIST)
    throw ETargetExists(FFileName);
  if (errno != EINVAL && errno != ENOSYS)
    throw EFCreateError(FFileName, SystemErrorText(errno));
  // A file system that cannot rename without replacing: a link, which never replaces, then the
  // temporary name goes.
  if (::link(FTempName.c_str(), FTargetPath.c_str()) != 0)
    throw errno == EEXIST ? ETargetExists(FFileName) : EFCreateError(FFileName, SystemErrorText(errno));
  ::unlink(FTempName.c_str());
}

void TFileStream::Commit() {
  if (FMode != TFileMode::fmCreate || FHandle < 0)
    return;
  // The new content reaches the disk before it takes an old file's place; otherwise a power cut
  // right after the rename could leave neither. A new file needs no such care.
  if (FReplaces && ::fdatasync(FHandle) != 0)
    throw EFWriteError(FFileName, SystemErrorText(errno));
  // close() is where some file systems report a full disk for delayed writes, so it comes before
  // the file gets its name; an unnamed file is named through a second handle to it.
  const int linkHandle = FUnnamed ? ::fcntl(FHandle, F_DUPFD_CLOEXEC, 0) : -1;
  if (FUnnamed && linkHandle < 0)
    throw EFCreateError(FFileName, SystemErrorText(errno));
  const int handle = FHandle;
  FHandle = -1;
  if (::close(handle) != 0) {
    const int error = errno;
    if (linkHandle >= 0)
      ::close(linkHandle);
    throw EFWriteError(FFileName, SystemErrorText(error));
  }
  if (linkHandle >= 0) {
    try {
      LinkIntoPlace(linkHandle);
    } catch (...) {
      ::close(linkHandle);
      throw;
    }
    ::close(linkHandle);
  }
  if (FTempName.empty())
    return;
  if (!FMayReplace)
    MoveIntoFreePlace();
  else if (::rename(FTempName.c_str(), FTargetPath.c_str()) != 0)
    throw EFCreateError(FFileName, SystemErrorText(errno));
  FTempName.clear();
  UnregisterTemporaryFile(FTempSlot);
  if (FReplaces)
    SyncFolder(FTargetPath);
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
