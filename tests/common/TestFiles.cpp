/*
 * Gives tests temporary folders, whole-file reads and writes, repeatable bytes, caught errors in
 * comparable form, a child process without root, and PNG files taken apart or extended by chunk. A
 * temporary folder lives as long as its TTempDir, whose destructor removes it with its contents.
 * Failed setup, reading or writing throws std::runtime_error, while listing and clean-up pass over
 * folders they cannot open. The PNG helpers work on bytes in memory and decode no pixels.
 */
#include "TestFiles.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quarvel::test {

namespace {
constexpr unsigned kNobody = 65534;

// Deletes depth first, since rmdir takes only an empty folder. lstat does not follow symbolic
// links, so a link to a folder is unlinked and its target stays untouched.
void RemoveTree(const std::string& path) {
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..")
        continue;
      const std::string child = path + "/" + name;
      struct stat st {};
      if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // A test may have taken permissions away from this folder; without them its entries could
        // not be listed or removed.
        chmod(child.c_str(), 0700);
        RemoveTree(child);
      } else {
        unlink(child.c_str());
      }
    }
    closedir(dir);
  }
  rmdir(path.c_str());
}
} // namespace

TTempDir::TTempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the six X's in place, hence the writable,
  // null-terminated copy below.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/quarvel-test-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  FPath = name.data();
  // Let an unprivileged child work here too.
  chmod(FPath.c_str(), 0777);
}

TTempDir::~TTempDir() { RemoveTree(FPath); }

std::vector<std::string> TTempDir::List() const { return ListFolder(FPath); }

std::vector<std::string> ListFolder(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..")
        names.push_back(name);
    }
    closedir(dir);
  }
  // readdir promises no order; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out)
    throw std::runtime_error("cannot write " + path);
}

// The standard fixes mt19937's sequence, so a seed gives the same bytes on every platform; each
// byte is the low eight bits of one draw.
std::vector<std::uint8_t> RandomBytes(std::size_t count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> bytes(count);
  for (auto& b : bytes)
    b = static_cast<std::uint8_t>(rng());
  return bytes;
}

// True for a folder too, and for a symbolic link whose target is missing, as lstat looks at the
// link itself.
bool FileExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

TRaised RaisedBy(const std::function<void()>& f) {
  try {
    // Handlers are tried in order, so the one that keeps the kind stands before the general one.
    f();
  } catch (const EQuarvelError& error) {
    return {error.what(), error.Kind()};
  } catch (const std::exception& error) {
    return {error.what(), std::nullopt};
  }
  return {};
}

namespace {

const char* KindName(TErrorKind kind) {
  switch (kind) {
  case TErrorKind::Convert: return "Convert";
  case TErrorKind::Range: return "Range";
  case TErrorKind::OutOfMemory: return "OutOfMemory";
  case TErrorKind::FileOpen: return "FileOpen";
  case TErrorKind::FileCreate: return "FileCreate";
  case TErrorKind::FileWrite: return "FileWrite";
  case TErrorKind::TargetExists: return "TargetExists";
  case TErrorKind::InvalidPicture: return "InvalidPicture";
  case TErrorKind::UnsupportedPicture: return "UnsupportedPicture";
  case TErrorKind::KeyedUnsupported: return "KeyedUnsupported";
  case TErrorKind::SchemeUnsupported: return "SchemeUnsupported";
  case TErrorKind::InvalidArgument: return "InvalidArgument";
  case TErrorKind::Capacity: return "Capacity";
  case TErrorKind::PasswordEmpty: return "PasswordEmpty";
  case TErrorKind::PasswordTooLong: return "PasswordTooLong";
  case TErrorKind::WrongPassword: return "WrongPassword";
  case TErrorKind::ContainerCut: return "ContainerCut";
  case TErrorKind::NotAContainer: return "NotAContainer";
  case TErrorKind::NewerFormat: return "NewerFormat";
  case TErrorKind::UnsafeLimits: return "UnsafeLimits";
  case TErrorKind::NoProtectedFile: return "NoProtectedFile";
  case TErrorKind::Cancelled: return "Cancelled";
  }
  return "?";
}

} // namespace

// GoogleTest finds this by argument-dependent lookup when a comparison fails, so it must stay in
// TRaised's namespace.
void PrintTo(const TRaised& raised, std::ostream* out) {
  *out << '"' << raised.Message << "\" (" << (raised.Kind ? KindName(*raised.Kind) : "no kind") << ')';
}

unsigned UnprivilegedUid() { return geteuid() == 0 ? kNobody : geteuid(); }

int RunAsUnprivileged(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The group goes first: once the user is no longer root, setgid would be refused.
    if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0))
      _exit(250);
    // _exit skips the exit handlers and stdio buffers copied from the parent. Only the low eight
    // bits of the result reach it, so body should return 0 to 255, and not 250, which also reports
    // a failed change of user.
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

std::vector<std::pair<std::string, std::vector<std::uint8_t>>> KeptPngChunks(const std::string& path) {
  const auto file = ReadFileBytes(path);
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> chunks;
  // Starts behind the 8-byte signature. A chunk takes 12 bytes beyond its data: length, name and
  // CRC, four each.
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::size_t length =
        std::size_t{file[at]} << 24 | std::size_t{file[at + 1]} << 16 | std::size_t{file[at + 2]} << 8 | file[at + 3];
    // The loop condition keeps this subtraction from wrapping. A chunk that claims more data than
    // is left ends the walk, and those before it are still returned.
    if (length > file.size() - at - 12)
      break;
    const auto from = file.begin() + static_cast<std::ptrdiff_t>(at);
    std::string name(from + 4, from + 8);
    std::vector<std::uint8_t> data(from + 8, from + 8 + static_cast<std::ptrdiff_t>(length));
    // The interlace byte is the last of IHDR's 13; it is zeroed, not removed, so the contents keep
    // their length.
    if (name == "IHDR" && data.size() > 12)
      data[12] = 0;
    if (name != "IDAT")
      chunks.emplace_back(name, data);
    at += 12 + length;
  }
  return chunks;
}

std::vector<std::uint8_t> WithPngChunksAfterHeader(std::vector<std::uint8_t> file,
                                                   const std::vector<std::pair<std::string, std::string>>& chunks) {
  const auto bigEndian = [](std::vector<std::uint8_t>& out, std::uint32_t value) {
    out.insert(out.end(), {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                           static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
  };
  std::vector<std::uint8_t> added;
  for (const auto& [name, data] : chunks) {
    bigEndian(added, static_cast<std::uint32_t>(data.size()));
    // The CRC covers name and data but not the length, and the length counts the data alone: a
    // four-letter name with 5 bytes of data stores length 5 and adds 17 bytes.
    const std::string body = name + data;
    added.insert(added.end(), body.begin(), body.end());
    bigEndian(added, static_cast<std::uint32_t>(
                         ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  }
  // IHDR's 25 bytes are 13 of data and the 12 around them. The file must hold at least these 33
  // bytes, as the insertion point is not checked.
  constexpr std::size_t kAfterHeader = 8 + 25; // the signature and IHDR
  file.insert(file.begin() + kAfterHeader, added.begin(), added.end());
  return file;
}

} // namespace quarvel::test
