#include "UKManage.h"

#include "Errors.h"
#include "FileStream.h"
#include "Text.h"

#include <algorithm>
#include <new>

namespace quarvel {

namespace {

// About this many pixels make one band of columns: enough to keep the loop's overhead small,
// few enough that a band's share of every row and the file bytes it carries stay in cache,
// and that progress is reported often during a long run.
constexpr std::uint64_t kBandPixels = std::uint64_t{1} << 18;
constexpr std::uint64_t kMaxBandColumns = 4096;

// The pixel rows of a picture as the walks see them; Byte is const for the walks that only read.
template <class Byte> struct TPixelRows {
  Byte* Row0;
  std::ptrdiff_t Step;
  std::size_t BytesPerPixel;
  std::uint64_t Width;
  std::uint64_t Height;
  TChannelBit Red, Green, Blue;

  TPixelRows(const TBitmap& bitmap, Byte* row0)
      : Row0(row0), Step(bitmap.LineStep()), BytesPerPixel(static_cast<std::size_t>(bitmap.BytesPerPixel())),
        Width(static_cast<std::uint64_t>(bitmap.Width())), Height(static_cast<std::uint64_t>(bitmap.Height())),
        Red(bitmap.LowBit(chRed)), Green(bitmap.LowBit(chGreen)), Blue(bitmap.LowBit(chBlue)) {}

  Byte* Pixel(std::uint64_t p) const {
    const std::uint64_t x = p / Height;
    const std::uint64_t y = p % Height;
    return Row0 + static_cast<std::ptrdiff_t>(y) * Step + static_cast<std::ptrdiff_t>(x * BytesPerPixel);
  }

  // The low bits of red, green and blue of one pixel as bits 2, 1 and 0.
  unsigned LowBits(const std::uint8_t* px) const {
    return ((px[Red.Offset] & Red.Mask) ? 4u : 0u) | ((px[Green.Offset] & Green.Mask) ? 2u : 0u) |
           ((px[Blue.Offset] & Blue.Mask) ? 1u : 0u);
  }
};

// Visits the pixel numbers [first, end) of the walk (pixel p lies in column p / height, row
// p % height), each exactly once, handing visit() the pixel's first byte and its number.
// Columns are taken in bands, each band row by row, so memory is read mostly in order. After
// each band, done(n) says that all pixels below n have been visited.
template <class Byte, class Visit, class Done>
void WalkPixels(const TPixelRows<Byte>& rows, std::uint64_t first, std::uint64_t end, Visit&& visit, Done&& done) {
  if (first >= end)
    return;
  const std::uint64_t h = rows.Height;
  const std::uint64_t lastColumn = (end - 1) / h;
  const std::uint64_t band = std::clamp<std::uint64_t>(kBandPixels / h, 1, kMaxBandColumns);
  for (std::uint64_t bx = first / h; bx <= lastColumn; bx += band) {
    const std::uint64_t bx1 = std::min(bx + band, lastColumn + 1);
    if (bx1 - bx == 1) {
      // One tall column: go down it in slices, so progress is still reported on the way.
      const std::uint64_t top = bx * h;
      const std::uint64_t from = std::max(first, top);
      const std::uint64_t to = std::min(end, top + h);
      Byte* column = rows.Row0 + static_cast<std::ptrdiff_t>(bx * rows.BytesPerPixel);
      for (std::uint64_t s = from; s < to; s += kBandPixels) {
        const std::uint64_t sEnd = std::min(s + kBandPixels, to);
        for (std::uint64_t p = s; p < sEnd; ++p)
          visit(column + static_cast<std::ptrdiff_t>(p - top) * rows.Step, p);
        done(sEnd);
      }
      continue;
    }
    for (std::uint64_t y = 0; y < h; ++y) {
      // Columns of this band whose pixel in row y lies in [first, end).
      std::uint64_t xa = bx;
      if (first > y)
        xa = std::max(xa, (first - y + h - 1) / h);
      const std::uint64_t xb = end > y ? std::min(bx1, (end - 1 - y) / h + 1) : bx;
      if (xa >= xb)
        continue;
      Byte* row = rows.Row0 + static_cast<std::ptrdiff_t>(y) * rows.Step;
      Byte* px = row + xa * rows.BytesPerPixel;
      std::uint64_t p = xa * h + y;
      for (std::uint64_t x = xa; x < xb; ++x, p += h, px += rows.BytesPerPixel)
        visit(px, p);
    }
    done(std::min(end, bx1 * h));
  }
}

// Extension text of a hidden file: its name's characters after the last dot.
std::string HiddenExtension(const std::string& fileName) {
  const std::string ext = ExtractFileExt(fileName);
  return ext.empty() ? std::string() : ext.substr(1);
}

std::string PaddedTo(std::string text, std::size_t width) {
  if (text.size() < width)
    text.append(width - text.size(), kPadChar);
  return text;
}

// Reads carrier bytes 1 to `count` straight from the pixels, in walk order, as a walk that
// handles one pixel at a time would, and tells `leaveColumn` each time the walk leaves a
// column: `afterDecision` is false when the column ended with a carrier byte's first or second
// pixel (the walk notices right away) and true when it ended with a third pixel (the walk
// notices after the byte was decided). `decide` gets each complete byte with its number from
// 1. The pixels of an incomplete last byte are still walked, for their column ends.
template <class Decide, class Leave>
void WalkHeaderBytes(const TPixelRows<const std::uint8_t>& rows, std::uint64_t count, Decide&& decide, Leave&& leaveColumn) {
  const std::uint64_t pixels = rows.Width * rows.Height;
  const std::uint64_t stop = std::min(pixels, 3 * count);
  for (std::uint64_t k = 0; 3 * k < stop; ++k) {
    unsigned byte = 0;
    bool thirdEndsColumn = false;
    for (unsigned j = 0; j < 3; ++j) {
      const std::uint64_t p = 3 * k + j;
      if (p >= stop)
        return; // the picture ended inside this byte
      const unsigned bits = rows.LowBits(rows.Pixel(p));
      byte |= j == 0 ? bits << 5 : j == 1 ? bits << 2 : (bits >> 1);
      const bool endsColumn = (p + 1) % rows.Height == 0;
      if (j < 2 && endsColumn)
        leaveColumn(false);
      else if (endsColumn)
        thirdEndsColumn = true;
    }
    decide(static_cast<unsigned char>(byte), k + 1);
    if (thirdEndsColumn)
      leaveColumn(true);
  }
}

} // namespace

std::int64_t CarrierCapacity(const TBitmap& bitmap) {
  const auto pixels = static_cast<std::int64_t>(bitmap.Width()) * bitmap.Height();
  return pixels < kCarrierHeaderPixels ? 0 : (pixels - kCarrierHeaderPixels) / 3;
}

bool HeaderSizeAccepted(const std::string& sizeText, const TBitmap& bitmap) {
  std::int64_t size;
  return TryStrToInt64(sizeText, size) && size <= CarrierCapacity(bitmap);
}

std::int64_t HideProgressSteps(std::int64_t size) {
  return size < 1 ? 0 : kCarrierHeaderBytes + (size - 1) / 10;
}

std::string ExtractTargetName(const std::string& FileName, const std::string& Extension) {
  const std::string ext = BytesToFileNameText(Extension);
  if (AnsiSameText(ExtractFileExt(FileName), "." + ext))
    return FileName;
  return FileName + "." + ext;
}

KManage::KManage() : FConvert(std::make_unique<KConvert>()) {
  for (int i = 0; i < 256; ++i)
    FBitStrings[static_cast<std::size_t>(i)] = FConvert->IntToBin(i);
}

void KManage::HideFile(const std::string& FileName, const TBitmap& Bitmap) {
  const std::string extension = HiddenExtension(FileName);
  if (extension.size() > kExtensionFieldBytes)
    throw ECapacityError("Die Dateiendung ist zu lang! Sie darf höchstens 5 Zeichen haben.");

  TFileStream in(FileName, TFileMode::fmOpenRead);
  const std::int64_t size = in.Size();
  if (size == 0)
    throw ECapacityError("Die Datei ist leer und kann nicht versteckt werden!");
  if (size > kMaxHiddenFileSize)
    throw ECapacityError("Die Datei ist zu groß! Es können höchstens 268435455 Bytes versteckt werden.");
  const std::int64_t capacity = CarrierCapacity(Bitmap);
  if (size > capacity)
    throw ECapacityError("Das Bild ist zu klein für die Datei! Es fasst höchstens " + std::to_string(capacity) +
                         " Bytes.");

  TBytes data;
  try {
    data.resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory();
  }
  in.ReadBuffer(data.data(), data.size());

  const std::string header = PaddedTo(PaddedTo(extension, kExtensionFieldBytes) + std::to_string(size),
                                      kCarrierHeaderBytes);
  auto copy = std::make_unique<TBitmap>(Bitmap);
  const TPixelRows<std::uint8_t> rows(*copy, copy->MutableScanLine(0));

  const auto n = static_cast<std::uint64_t>(size);
  const TChannelBit r = rows.Red, g = rows.Green, b = rows.Blue;
  auto put = [](std::uint8_t* px, TChannelBit c, unsigned bit) {
    px[c.Offset] = static_cast<std::uint8_t>((px[c.Offset] & ~c.Mask) | (bit ? c.Mask : 0));
  };
  auto visit = [&](std::uint8_t* px, std::uint64_t p) {
    const std::uint64_t k = p / 3;
    const auto j = static_cast<unsigned>(p - 3 * k);
    const unsigned byte = k < kCarrierHeaderBytes ? static_cast<unsigned char>(header[k]) : data[k - kCarrierHeaderBytes];
    if (j == 0) {
      put(px, r, byte & 0x80);
      put(px, g, byte & 0x40);
      put(px, b, byte & 0x20);
    } else if (j == 1) {
      put(px, r, byte & 0x10);
      put(px, g, byte & 0x08);
      put(px, b, byte & 0x04);
    } else {
      put(px, r, byte & 0x02);
      put(px, g, byte & 0x01);
    }
  };
  // Notifications follow carrier bytes: one after each header byte, then one after every
  // tenth data byte except the last one. `sent` counts complete carrier bytes reported.
  std::uint64_t sent = 0;
  auto steps = [n](std::uint64_t bytes) {
    const std::uint64_t headerSteps = std::min<std::uint64_t>(bytes, kCarrierHeaderBytes);
    const std::uint64_t dataBytes = bytes > kCarrierHeaderBytes ? std::min(bytes - kCarrierHeaderBytes, n - 1) : 0;
    return headerSteps + dataBytes / 10;
  };
  auto done = [&](std::uint64_t pixelsDone) {
    const std::uint64_t bytes = pixelsDone / 3;
    for (std::uint64_t s = steps(sent), e = steps(bytes); s < e; ++s)
      Progress(true);
    sent = bytes;
  };
  WalkPixels(rows, 0, 3 * (kCarrierHeaderBytes + n), visit, done);

  if (FOnFinish)
    FOnFinish(std::move(copy), std::string(), std::string(), false);
}

void KManage::ExtractFile(const std::string& FileName, const TBitmap& Bitmap) {
  const TPixelRows<const std::uint8_t> rows(Bitmap, Bitmap.Empty() ? nullptr : Bitmap.ScanLine(0));
  const std::uint64_t pixels = rows.Width * rows.Height;

  // Every column the walk leaves is reported once, in order.
  std::uint64_t columnsReported = 0;
  auto reportColumnsBefore = [&](std::uint64_t pixelsDone) {
    const std::uint64_t columns = std::min(rows.Width, rows.Height == 0 ? 0 : pixelsDone / rows.Height);
    for (; columnsReported < columns; ++columnsReported)
      Progress(false);
  };

  std::string extension, sizeText;
  TBytes data;
  std::uint64_t size = 0;
  WalkHeaderBytes(
      rows, kCarrierHeaderBytes,
      [&](unsigned char byte, std::uint64_t number) {
        std::string& field = number <= kExtensionFieldBytes ? extension : sizeText;
        if (byte != kPadChar)
          field += static_cast<char>(byte);
        if (number < kCarrierHeaderBytes)
          return;
        const std::int32_t announced = StrToInt(sizeText);
        if (announced < 0)
          throw ERangeError();
        if (announced > CarrierCapacity(Bitmap))
          throw ECapacityError("Die im Bild angegebene Dateigröße ist größer, als das Bild fassen kann!");
        size = static_cast<std::uint64_t>(announced);
        try {
          data.assign(size, 0);
        } catch (const std::bad_alloc&) {
          throw EOutOfMemory();
        }
      },
      [&](bool) {
        ++columnsReported;
        Progress(false);
      });

  if (pixels < kCarrierHeaderPixels) {
    // The header never completed: there is no size to trust and nothing to write.
    reportColumnsBefore(pixels);
    throw EConvertError(sizeText);
  }

  const std::uint64_t first = kCarrierHeaderPixels;
  std::uint8_t* out = data.data();
  auto visit = [&](const std::uint8_t* px, std::uint64_t p) {
    const std::uint64_t k = p / 3;
    const auto j = static_cast<unsigned>(p - 3 * k);
    const unsigned bits = rows.LowBits(px);
    out[k - kCarrierHeaderBytes] |= static_cast<std::uint8_t>(j == 0 ? bits << 5 : j == 1 ? bits << 2 : bits >> 1);
  };
  WalkPixels(rows, first, first + 3 * size, visit, reportColumnsBefore);
  reportColumnsBefore(pixels);

  TFileStream target(ExtractTargetName(FileName, extension), TFileMode::fmCreate);
  target.WriteBuffer(data.data(), data.size());
  target.Commit();

  if (FOnFinish)
    FOnFinish(nullptr, std::string(), std::string(), true);
}

void KManage::ReadHeader(const TBitmap& Bitmap) {
  const TPixelRows<const std::uint8_t> rows(Bitmap, Bitmap.Empty() ? nullptr : Bitmap.ScanLine(0));
  std::string extension, sizeText;
  // The walk stops once carrier byte 15 is complete; a column that ends with a byte's third
  // pixel is left without a notification.
  WalkHeaderBytes(
      rows, kCarrierHeaderBytes + 1,
      [&](unsigned char byte, std::uint64_t number) {
        if (number > kCarrierHeaderBytes || byte == kPadChar)
          return;
        (number <= kExtensionFieldBytes ? extension : sizeText) += static_cast<char>(byte);
      },
      [&](bool afterDecision) {
        if (!afterDecision)
          Progress(false);
      });
  if (FOnFinish)
    FOnFinish(nullptr, extension, sizeText, true);
}

} // namespace quarvel
