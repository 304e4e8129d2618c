#include "UKConvert.h"

#include "Errors.h"

#include <cstdint>
#include <limits>

namespace quarvel {

std::int32_t KConvert::BinToInt(const std::string& digits) const {
  const std::size_t n = digits.size();
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = digits[i];
    if (c < '0' || c > '9')
      throw EConvertError(std::string(1, c));
    const int d = c - '0';
    if (d == 0)
      continue;
    // Weight 2^(n-1-i). From 2^31 on, any non-zero digit alone leaves the 32-bit range, and
    // the weight itself would leave 64 bits for long texts.
    const std::size_t power = n - 1 - i;
    if (power >= 31)
      throw ERangeError();
    sum += static_cast<std::int64_t>(d) << power;
    if (sum > std::numeric_limits<std::int32_t>::max())
      throw ERangeError();
  }
  return static_cast<std::int32_t>(sum);
}

std::string KConvert::IntToBin(std::int32_t value) const {
  std::string text;
  while (value >= 1) {
    text.insert(text.begin(), static_cast<char>('0' + value % 2));
    value /= 2;
  }
  if (text.size() < 8)
    text.insert(0, 8 - text.size(), '0');
  return text;
}

} // namespace quarvel
