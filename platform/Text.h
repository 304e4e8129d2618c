// Text helpers. Text is bytes; file names are the bytes of the local file-name encoding (UTF-8).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quarvel {

// The last component of a path: everything after its last '/'.
std::string ExtractFileName(std::string_view path);

// The extension of a path's last component, dot included: from its last dot to the end,
// or empty when that component has no dot. A dot in a folder name does not count.
std::string ExtractFileExt(std::string_view path);

// Compares two texts without regard to letter case, under the user's locale. Texts that are
// not valid UTF-8 compare byte by byte after ASCII folding.
bool AnsiSameText(std::string_view a, std::string_view b);

// Integer notation shared by every conversion from text: optional leading blanks, an optional
// sign, then decimal digits, or hexadecimal digits after "$" or "0x"/"0X". Nothing may follow
// and the value must fit the type.
bool TryStrToInt64(std::string_view text, std::int64_t& value);
bool TryStrToInt(std::string_view text, std::int32_t& value);

// As TryStrToInt, but a text that does not convert raises EConvertError naming the text.
std::int32_t StrToInt(std::string_view text);

// Bytes that arrive from outside and become part of a file name: valid UTF-8 stays as it is;
// anything else is taken as Windows-1252 (how such pictures are made elsewhere) and turned into
// UTF-8. Control characters (NUL, newline, escape, DEL, the C1 range) have no business in a file
// name and become '_'.
std::string BytesToFileNameText(std::string_view bytes);

// The same bytes for a terminal: control characters are shown as escapes ("\n", "\t", "\x1b",
// "\u009b") instead of acting on the terminal, and a backslash as "\\", so that what is
// printed tells the bytes apart.
std::string PrintableText(std::string_view bytes);

} // namespace quarvel
