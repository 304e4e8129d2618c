// What the fuzzers share: stopping with a readable reason, and taking numbers off the front of
// the fuzzer's input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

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

} // namespace quarvel::fuzz
