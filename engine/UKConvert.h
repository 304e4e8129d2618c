// KConvert: integers as texts of binary digits and back.
#pragma once

#include <cstdint>
#include <string>

namespace quarvel {

class KConvert {
public:
  // Reads a text of decimal digits as a number in base 2, first character most significant.
  // Digits 2 to 9 are weighted by position like a 1. A character that is no decimal digit
  // raises EConvertError naming it; a sum beyond the signed 32-bit range raises ERangeError.
  std::int32_t BinToInt(const std::string& digits) const;

  // The binary digits of value, most significant first, padded with zeros to at least eight
  // characters; 0 and negative values give "00000000".
  std::string IntToBin(std::int32_t value) const;
};

} // namespace quarvel
