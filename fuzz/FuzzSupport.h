// What the fuzzers share: stopping with a readable reason, taking numbers off the front of the
// fuzzer's input, bytes drawn from a seed, and a scratch folder for the files a run writes.
#pragma once

#include "CarrierWalk.h"
#include "Errors.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

// For a check's own loop over millions of pixels or bytes: left out of the coverage feedback,
// since its compares tell the fuzzer nothing about the program and would cost a large input most
// of its run. Never inlined, so that it stays out wherever it is called.
#define QUARVEL_FUZZ_UNCOVERED __attribute__((noinline, no_sanitize("coverage")))

namespace quarvel::fuzz {

// A broken promise: say which and stop, so that libFuzzer keeps the input as a finding.
[[noreturn]] inline void Broken(const std::string& what) {
  std::fprintf(stderr, "\n*** %s\n", what.c_str());
  std::abort();
}

inline void Check(bool ok, const std::string& what) {
  if (!ok)
    Broken(what);
}

// Runs a reader on the fuzzer's bytes: true when it read them, false when it refused them with
// one of the errors a reader may raise (damage, a kind it does not take, a lack of memory);
// anything else escapes and is a finding.
template <class Read> bool ReadOrRefuse(const Read& read) {
  try {
    read();
    return true;
  } catch (const EInvalidGraphic&) {
  } catch (const ECapacityError&) {
  } catch (const EOutOfMemory&) {
  } catch (const std::bad_alloc&) {
  }
  return false;
}

// The fuzzer's bytes, consumed from the front; past the end every number is 0, so that any
// input, however short, describes a case.
class TInput {
public:
  TInput(const std::uint8_t* data, std::size_t size) : FData(data), FSize(size) {}

  std::uint8_t Byte() { return FPos < FSize ? FData[FPos++] : 0; }
  std::uint32_t U16() { return static_cast<std::uint32_t>(Byte()) | (static_cast<std::uint32_t>(Byte()) << 8); }
  const std::uint8_t* Rest() const { return FData + FPos; }
  std::size_t RestSize() const { return FSize - FPos; }
  void Skip(std::size_t count) { FPos += count < RestSize() ? count : RestSize(); }

private:
  const std::uint8_t* FData;
  std::size_t FSize;
  std::size_t FPos = 0;
};

// A file to hide of `size` bytes: the input's remaining bytes, repeated, each mixed with `salt`
// and its position, so that short inputs still make files of every size.
inline std::string PayloadOf(const TInput& in, std::size_t size, std::uint8_t salt) {
  std::string payload(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    payload[i] = static_cast<char>((in.RestSize() ? in.Rest()[i % in.RestSize()] : 0) ^ (salt + i));
  return payload;
}

// How the engine walks, as an input byte chooses it: bit 0 the kernels (portable or the
// fastest), bits 1 and 2 the pieces (as in use, or up to 8, 512 or `largestPiece` pixels from
// `pieceCode`), bit 3 two threads even for a small picture. The blocks are each target's own.
inline TWalkSettings WalkSettingsOf(std::uint8_t walk, std::uint32_t pieceCode, std::uint32_t largestPiece) {
  TWalkSettings settings;
  settings.Kernels = (walk & 1) ? TWalkKernels::Portable : TWalkKernels::Fastest;
  switch ((walk >> 1) & 3) {
  case 0: break; // as in use
  case 1: settings.PiecePixels = 1 + pieceCode % 8; break;
  case 2: settings.PiecePixels = 1 + pieceCode % 512; break;
  default: settings.PiecePixels = 1 + pieceCode % largestPiece; break;
  }
  if (walk & 8)
    settings.ParallelPixels = 0;
  return settings;
}

// Bytes drawn from a seed (splitmix64): pixels of large pictures, whose bytes in the input would
// make inputs long.
QUARVEL_FUZZ_UNCOVERED inline void FillRandom(std::uint8_t* data, std::size_t size, std::uint64_t state) {
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    z ^= z >> 31;
    std::memcpy(data + i, &z, size - i < 8 ? size - i : 8);
  }
}

// A folder of its own for the whole run (under $TMPDIR), emptied after every input, so that what
// an engine call leaves behind can be listed.
class TScratch {
public:
  TScratch() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quarvel-fuzz-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr)
      Broken("no scratch folder");
    FPath = name.data();
  }
  ~TScratch() {
    Clear();
    ::rmdir(FPath.c_str());
  }
  TScratch(const TScratch&) = delete;
  TScratch& operator=(const TScratch&) = delete;
  const std::string& Path() const { return FPath; }
  std::vector<std::string> List() const {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(FPath.c_str())) {
      while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
          names.push_back(name);
      }
      ::closedir(dir);
    }
    return names;
  }
  void Clear() const {
    for (const auto& name : List())
      ::unlink((FPath + "/" + name).c_str());
  }

private:
  std::string FPath;
};

// What the engine writes (the carrier, the extracted file), emptied after every input.
inline TScratch& Scratch() {
  static TScratch scratch;
  return scratch;
}

// Where the pictures and the files to hide lie, apart from what the engine writes.
inline TScratch& InputScratch() {
  static TScratch scratch;
  return scratch;
}

} // namespace quarvel::fuzz
