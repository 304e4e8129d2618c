// Arbitrary texts at the integer conversions that read a carrier header's size field. Each is
// checked against a plain reading of its notation in 128-bit arithmetic, and the 32-bit
// conversion against the 64-bit one, so that the header check and the extraction can never
// disagree about a size text.
#include "Errors.h"
#include "FuzzSupport.h"
#include "Text.h"
#include "UKConvert.h"

#include <limits>
#include <optional>
#include <string_view>

using namespace quarvel;
using quarvel::fuzz::Check;

namespace {

// Blanks, a sign, then decimal digits, or hexadecimal ones after "$" or "0x"; nothing after.
std::optional<std::int64_t> PlainInt64(std::string_view t) {
  std::size_t i = t.find_first_not_of(' ');
  if (i == std::string_view::npos)
    return std::nullopt;
  bool negative = false;
  if (t[i] == '+' || t[i] == '-')
    negative = t[i++] == '-';
  int base = 10;
  if (t.substr(i, 1) == "$") {
    base = 16;
    i += 1;
  } else if (t.substr(i, 2) == "0x" || t.substr(i, 2) == "0X") {
    base = 16;
    i += 2;
  }
  if (i >= t.size())
    return std::nullopt;
  __int128 value = 0;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    int digit = -1;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    if (digit < 0)
      return std::nullopt;
    value = value * base + digit;
    if (value > (static_cast<__int128>(1) << 64))
      return std::nullopt; // far beyond any 64-bit value; stop before 128 bits overflow too
  }
  if (negative)
    value = -value;
  if (value < std::numeric_limits<std::int64_t>::min() || value > std::numeric_limits<std::int64_t>::max())
    return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// Binary digits, first most significant, digits 2 to 9 weighted like a 1 times their value;
// the first character that is no digit, or the first step beyond the 32-bit range, decides.
enum class TBinOutcome { Value, ConvertError, RangeError };
TBinOutcome PlainBinToInt(std::string_view t, std::int32_t& value) {
  __int128 sum = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c < '0' || c > '9')
      return TBinOutcome::ConvertError;
    const std::size_t power = t.size() - 1 - i;
    if (c != '0' && power >= 40)
      return TBinOutcome::RangeError;
    if (c != '0')
      sum += static_cast<__int128>(c - '0') << power;
    if (sum > std::numeric_limits<std::int32_t>::max())
      return TBinOutcome::RangeError;
  }
  value = static_cast<std::int32_t>(sum);
  return TBinOutcome::Value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string shown = "'" + text + "'";

  std::int64_t wide = 0;
  const bool wideOk = TryStrToInt64(text, wide);
  const auto plain = PlainInt64(text);
  Check(wideOk == plain.has_value(), "TryStrToInt64 " + std::string(wideOk ? "takes " : "refuses ") + shown);
  if (wideOk)
    Check(wide == *plain, "TryStrToInt64 reads " + shown + " as " + std::to_string(wide));

  const bool fits32 =
      wideOk && wide >= std::numeric_limits<std::int32_t>::min() && wide <= std::numeric_limits<std::int32_t>::max();
  std::int32_t narrow = 0;
  Check(TryStrToInt(text, narrow) == fits32, "TryStrToInt and TryStrToInt64 disagree on " + shown);
  try {
    const std::int32_t value = StrToInt(text);
    Check(fits32 && value == wide, "StrToInt takes " + shown + " as " + std::to_string(value));
  } catch (const EConvertError& error) {
    Check(!fits32, "StrToInt refuses " + shown);
    // Compared as the C string that what() gives: a NUL byte in the text ends it there.
    const std::string message = "'" + text + "' ist kein gültiger Integerwert";
    Check(std::string(error.what()) == message.c_str(), "StrToInt's message");
  }

  const KConvert convert;
  std::int32_t expected = 0;
  const TBinOutcome outcome = PlainBinToInt(text, expected);
  try {
    const std::int32_t value = convert.BinToInt(text);
    Check(outcome == TBinOutcome::Value && value == expected,
          "BinToInt reads " + shown + " as " + std::to_string(value));
  } catch (const EConvertError&) {
    Check(outcome == TBinOutcome::ConvertError, "BinToInt refuses " + shown + " as no number");
  } catch (const ERangeError&) {
    Check(outcome == TBinOutcome::RangeError, "BinToInt refuses " + shown + " as out of range");
  }
  if (fits32 && wide >= 0)
    Check(convert.BinToInt(convert.IntToBin(static_cast<std::int32_t>(wide))) == wide,
          "IntToBin and back for " + shown);
  return 0;
}
