/*
 * Splits paths, compares names without regard to case, parses integers and makes bytes from
 * outside fit for file names or a terminal. The text functions share one route: bytes are decoded
 * to code points by a strict UTF-8 decoder, changed or compared one code point at a time, and
 * encoded again where text is returned. Comparison falls back to raw bytes when decoding fails,
 * while outside text falls back to Windows-1252. The integer parsers are layered, so the 64-bit
 * one alone knows the notation and the others narrow its result or turn failure into an exception.
 */
#include "Text.h"

#include "Errors.h"

#include <clocale>
#include <cstdio>
#include <cwctype>
#include <langinfo.h>
#include <locale.h>
#include <optional>
#include <vector>

namespace quarvel {

std::string ExtractFileName(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The last dot counts only if it lies after the last slash: in "a.b/c" the dot is at 1 and the
// name starts at 4, so the result is empty. A name that starts with its only dot is all extension,
// and "x." gives ".".
std::string ExtractFileExt(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto start = slash == std::string_view::npos ? 0 : slash + 1;
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos || dot < start)
    return {};
  return std::string(path.substr(dot));
}

namespace {

// Decodes UTF-8 into code points; nullopt when the bytes are not valid UTF-8.
std::optional<std::u32string> DecodeUtf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    std::size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1Fu;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0Fu;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07u;
      len = 4;
    } else {
      return std::nullopt;
    }
    // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
    // is refused rather than read past it.
    if (i + len > s.size())
      return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80)
        return std::nullopt;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    // Overlong forms, surrogates and values past Unicode are not UTF-8.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // The minimum is indexed by sequence length: C0 80 decodes to 0 with length 2, below 0x80, and
    // is refused. A plain NUL byte has length 1 and passes.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return std::nullopt;
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Checks nothing itself; its callers pass code points from the strict decoder, the Windows-1252
// table or a single byte. U+20AC takes the three-byte branch and becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Case folding follows the user's locale when it is a UTF-8 one; under the plain C locale
// (tests, services) the built-in C.UTF-8 locale still folds every letter, not just ASCII.
locale_t FoldingLocale() {
  // Built on the first call and kept for the life of the process, so a later change of the locale
  // environment has no effect. The result is null if C.UTF-8 cannot be had either, which Fold()
  // takes as ASCII only.
  static const locale_t loc = [] {
    locale_t user = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
    if (user != nullptr) {
      const std::string codeset = nl_langinfo_l(CODESET, user);
      if (codeset == "UTF-8")
        return user;
      freelocale(user);
    }
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return utf8;
  }();
  return loc;
}

char32_t Fold(char32_t cp, locale_t loc) {
  if (loc == static_cast<locale_t>(nullptr))
    return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
}

} // namespace

bool AnsiSameText(std::string_view a, std::string_view b) {
  const auto da = DecodeUtf8(a);
  const auto db = DecodeUtf8(b);
  const locale_t loc = FoldingLocale();
  // One undecodable text is enough to compare both as bytes, since code points on one side and
  // bytes on the other would not match up.
  if (!da || !db) {
    if (a.size() != b.size())
      return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (Fold(static_cast<unsigned char>(a[i]), nullptr) != Fold(static_cast<unsigned char>(b[i]), nullptr))
        return false;
    }
    return true;
  }
  // Folding maps one code point to one, so the counts must agree: "ß" (one) never equals "SS"
  // (two).
  if (da->size() != db->size())
    return false;
  for (std::size_t i = 0; i < da->size(); ++i) {
    if (Fold((*da)[i], loc) != Fold((*db)[i], loc))
      return false;
  }
  return true;
}

// Writes `value` only on success. The sign comes before the base prefix, so "-$10" is -16; a sign
// or prefix with no digit after it is refused.
bool TryStrToInt64(std::string_view text, std::int64_t& value) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ')
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  unsigned base = 10;
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i == text.size())
    return false;
  // The magnitude may reach 2^63 for the most negative value.
  const std::uint64_t limit = negative ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
  std::uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return false;
    // Tests before multiplying, so the magnitude cannot overflow. At 922337203685477580 a further
    // 7 passes for a positive number, but 8 gives a bound of 922337203685477579 and is refused;
    // with a minus sign 8 still fits.
    if (magnitude > (limit - digit) / base)
      return false;
    magnitude = magnitude * base + digit;
  }
  // Negated while unsigned, because 2^63 has no positive counterpart in the signed type.
  value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

// Parses at full width first, so values beyond 32 bits are refused instead of truncated; `value`
// then stays untouched.
bool TryStrToInt(std::string_view text, std::int32_t& value) {
  std::int64_t wide;
  if (!TryStrToInt64(text, wide) || wide < INT32_MIN || wide > INT32_MAX)
    return false;
  value = static_cast<std::int32_t>(wide);
  return true;
}

std::int32_t StrToInt(std::string_view text) {
  std::int32_t value;
  if (!TryStrToInt(text, value))
    throw EConvertError(std::string(text));
  return value;
}

namespace {

// The code points of bytes that arrive from outside: valid UTF-8 as it stands, anything else
// taken as Windows-1252 (how such pictures are made elsewhere).
std::u32string DecodeOutsideText(std::string_view bytes) {
  if (auto utf8 = DecodeUtf8(bytes))
    return *utf8;
  // Windows-1252 differs from Latin-1 only in 0x80..0x9F; the five holes map to the C1 controls.
  static constexpr char32_t kHigh[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                         0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                         0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                         0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::u32string out;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    // Byte 0x80 becomes U+20AC through the table, while 0xE9 is its own code point, U+00E9.
    out += (c >= 0x80 && c < 0xA0) ? kHigh[c - 0x80] : static_cast<char32_t>(c);
  }
  return out;
}

// Control characters move a terminal's cursor, clear its screen or end a line: C0, DEL and C1.
bool IsControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp < 0xA0); }

} // namespace

std::string BytesToFileNameText(std::string_view bytes) {
  std::string out;
  for (const char32_t cp : DecodeOutsideText(bytes))
    AppendUtf8(out, IsControl(cp) ? U'_' : cp);
  return out;
}

std::string PrintableText(std::string_view bytes) {
  std::string out;
  for (const char32_t cp : DecodeOutsideText(bytes)) {
    char escape[12];
    // Each `continue` here goes on with the next code point of the loop, not just out of the
    // switch. The backslash is doubled so that a literal "\n" in the input differs from an escaped
    // newline.
    switch (cp) {
    case U'\\': out += "\\\\"; continue;
    case U'\n': out += "\\n"; continue;
    case U'\r': out += "\\r"; continue;
    case U'\t': out += "\\t"; continue;
    default: break;
    }
    if (!IsControl(cp)) {
      AppendUtf8(out, cp);
      continue;
    }
    // Control characters end at 0x9F, so the longest escape is six characters and its terminator,
    // within the buffer.
    std::snprintf(escape, sizeof escape, cp < 0x80 ? "\\x%02x" : "\\u%04x", static_cast<unsigned>(cp));
    out += escape;
  }
  return out;
}

} // namespace quarvel
