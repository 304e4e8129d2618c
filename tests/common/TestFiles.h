// Files and folders for tests: a fresh temporary folder per test, whole-file reads and writes,
// and running a piece of a test without root's right to write anywhere.
#pragma once

#include "Errors.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace quarvel::test {

class TTempDir {
public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return FPath; }
  std::string File(const std::string& name) const { return FPath + "/" + name; }
  // Names in the folder, sorted.
  std::vector<std::string> List() const;

private:
  std::string FPath;
};

// Names in a folder, sorted.
std::vector<std::string> ListFolder(const std::string& path);

std::vector<std::uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> RandomBytes(std::size_t count, std::uint32_t seed);
bool FileExists(const std::string& path);

// Every chunk of a PNG file but the pixel data, with its contents, in file order; IHDR without
// its interlace byte (a carrier is written without interlacing).
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> KeptPngChunks(const std::string& path);

// A PNG file with chunks (name, contents) put in right after its header, with their CRCs, as
// other programs write them.
std::vector<std::uint8_t> WithPngChunksAfterHeader(std::vector<std::uint8_t> file,
                                                   const std::vector<std::pair<std::string, std::string>>& chunks);

// Runs `body` in a child process that cannot write to read-only folders: as root, the child
// first gives up root and becomes the owner of `folder`'s parent temp files (nobody). Returns
// what body returned, or -1 when the child died. `folder` is made writable for that user
// beforehand; the caller then takes write permission away as needed inside body.
int RunAsUnprivileged(const std::function<int()>& body);

// The message of the exception that f raises, or "" when it raises none.
std::string ErrorOf(const std::function<void()>& f);

// What f raised: the message ("" for nothing) and, for an error of ours, its kind. Compared
// whole, a test says both what the user reads and what a caller would decide on.
struct TRaised {
  std::string Message;
  std::optional<TErrorKind> Kind;
  bool operator==(const TRaised& other) const { return Message == other.Message && Kind == other.Kind; }
};
TRaised RaisedBy(const std::function<void()>& f);
void PrintTo(const TRaised& raised, std::ostream* out);

// The numeric user the unprivileged child runs as (the caller's own when not root).
unsigned UnprivilegedUid();

} // namespace quarvel::test
