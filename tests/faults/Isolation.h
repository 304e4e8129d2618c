// Running part of a test in a child process, so that a crash, a hang or an allocation beyond a
// limit ends the child instead of the test program and can be reported as what it was.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace quarvel::test {

// AddressSanitizer reserves terabytes of address space for its shadow memory; a limit on the
// address space cannot be set under it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

struct TIsolation {
  // Address space the child may take beyond what it has when it starts; 0 sets no limit. Not
  // applied under AddressSanitizer.
  std::uint64_t ExtraAddressSpace = 0;
  // After this long the child counts as hung and is stopped.
  unsigned Seconds = 60;
};

// Runs `body` in a child process. `body` returns "" when all is well, otherwise what went
// wrong. Returns that text, or why the child ended otherwise: a signal, a hang, an exception
// that escaped `body`, an exit without an answer (a sanitizer's report).
std::string RunIsolated(const std::function<std::string()>& body, const TIsolation& isolation = {});

// Whether a limited address space applies in RunIsolated.
inline bool AddressLimitApplies() { return !kAddressSanitizer; }

} // namespace quarvel::test
