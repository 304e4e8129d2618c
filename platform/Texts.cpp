/*
 * Fills numbered placeholders in the user's texts and words sizes through the same routine.
 */
#include "Texts.h"

namespace quarvel::texts {

std::string FormatText(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] >= '1' && pattern[i + 1] <= '9') {
      const auto number = static_cast<std::size_t>(pattern[i + 1] - '1');
      // Too high a number falls through and its "%" is copied as it stands; the digit follows on
      // the next turn.
      if (number < values.size()) {
        out += values.begin()[number];
        ++i;
        continue;
      }
    }
    out += pattern[i];
  }
  return out;
}

std::string SizeText(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  if (bytes >= kMiB && bytes % kMiB == 0)
    return FormatText(kSizeMiB, {std::to_string(bytes / kMiB)});
  // 67108864 gives "64 MiB", 1572864 gives "1572864 Bytes", and 0 counts as bytes. The temporary
  // string outlives the call that views it.
  return FormatText(kSizeBytes, {std::to_string(bytes)});
}

} // namespace quarvel::texts
