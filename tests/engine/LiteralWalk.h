// A literal, slow rendering of the carrier procedure, one character per bit: bit strings from
// the engine's table, BinToInt for every value, one pixel-colour query per channel value. The
// fast engine must produce exactly what this produces: the same pixels, texts and
// notifications, in the same order.
#pragma once

#include "Bitmap.h"
#include "UKManage.h"

#include <optional>
#include <string>
#include <vector>

namespace quarvel::test {

// What a run reported, in order: 'h' progress while hiding, 'r' progress while reading,
// 'F' the finish notification.
struct TRun {
  std::string Events;
  std::string Extension;           // from a finish notification
  std::string SizeText;            // from a finish notification
  std::optional<TBitmap> Result;   // picture handed over by a hide
  std::vector<std::uint8_t> Bytes; // the file an extraction produced
  std::string Error;               // message of the error that ended the run, if any
  std::size_t EventsAtHeader = 0;  // Events.size() right after the header was decided
};

// Hides `data` (named with `extension`) into a copy of `picture`.
TRun LiteralHide(const KManage& engine, const std::string& extension, const std::vector<std::uint8_t>& data,
                 const TBitmap& picture);

// Reads a hidden file back: header, conversion, data bytes; the bytes instead of a file.
TRun LiteralExtract(const KManage& engine, const TBitmap& picture);

TRun LiteralReadHeader(const KManage& engine, const TBitmap& picture);

} // namespace quarvel::test
