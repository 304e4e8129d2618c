/*
 * Carries a file through a picture in both directions, three pixels per carrier byte, walking down
 * one column before starting the next. Fourteen header bytes come first, five for the extension
 * and nine for the size, filled up with '/'; the data bytes follow. Hiding and reading have to
 * agree on this order and on the split of a byte into three, three and two digits, the blue of its
 * third pixel being left out. Both readings run through one loop with a flag. Events collect in
 * the run as the loops go, and 'F' closes it unless an error ended the reading.
 */
#include "LiteralWalk.h"

#include "Errors.h"
#include "Text.h"

namespace quarvel::test {

namespace {

int Red(std::uint32_t c) { return static_cast<int>(c & 0xFF); }
int Green(std::uint32_t c) { return static_cast<int>((c >> 8) & 0xFF); }
int Blue(std::uint32_t c) { return static_cast<int>((c >> 16) & 0xFF); }

// Puts one digit into a channel value through its bit string.
int PutDigit(const KConvert& convert, const std::string& bits, char digit) {
  // Needs at least eight digits. With eight, the value moves by at most 1: 01110100 (116) given
  // '1' becomes 01110101 (117).
  std::string text = bits;
  text[7] = digit;
  return convert.BinToInt(text);
}

} // namespace

// Expects an extension of at most 5 bytes and 1 to 268435455 data bytes. With no data the budget
// is 0 and the loops do not start, so not even the header is written.
TRun LiteralHide(const KManage& engine, const std::string& extension, const std::vector<std::uint8_t>& data,
                 const TBitmap& picture) {
  KConvert convert;
  const auto& table = engine.BitStrings();
  TRun run;
  std::string header = extension;
  while (header.size() < 5)
    header += '/';
  header += std::to_string(data.size());
  while (header.size() < 14)
    header += '/';

  const auto n = static_cast<std::int32_t>(data.size());
  const std::int32_t bitBudget = 8 * n;
  // Grows by 8 per data byte and stands still during the header. Two data bytes take it from 1
  // over 9 to 17, past the budget of 16.
  std::int32_t bitCounter = 1;
  int headerPosition = 1;
  bool headerComplete = false;
  std::int32_t dataIndex = 0;
  int column = 0;
  int row = 0;
  TBitmap copy = picture;
  const int width = copy.Width();
  const int height = copy.Height();
  bool over = false;

  auto writePixel = [&](const std::string& bits, std::size_t firstDigit, bool withBlue, bool firstPixel) {
    const int r = Red(copy.GetPixel(column, row));
    const int g = Green(copy.GetPixel(column, row));
    const int b = Blue(copy.GetPixel(column, row));
    const int newR =
        PutDigit(convert, firstPixel ? table[static_cast<std::size_t>(r)] : convert.IntToBin(r), bits[firstDigit]);
    const int newG = PutDigit(convert, convert.IntToBin(g), bits[firstDigit + 1]);
    const int newB = withBlue ? PutDigit(convert, convert.IntToBin(b), bits[firstDigit + 2]) : b;
    copy.SetPixel(column, row, static_cast<std::uint32_t>(newR | (newG << 8) | (newB << 16)));
  };
  // Steps inside a carrier byte, which may straddle two columns: at height 10 the fourth byte
  // starts in row 9 and goes on in row 0 of the next column.
  auto nextRowChecked = [&] {
    ++row;
    if (row == height) {
      ++column;
      row = 0;
      if (column == width)
        over = true;
    }
  };

  while (!over && column < width && bitCounter <= bitBudget) {
    while (!over && row < height && bitCounter <= bitBudget) {
      const int byte = !headerComplete
                           ? static_cast<unsigned char>(header[static_cast<std::size_t>(headerPosition - 1)])
                           : data[static_cast<std::size_t>(dataIndex)];
      const std::string& bits = table[static_cast<std::size_t>(byte)];
      writePixel(bits, 0, true, true);
      nextRowChecked();
      if (over)
        break;
      writePixel(bits, 3, true, false);
      nextRowChecked();
      if (over)
        break;
      writePixel(bits, 6, false, false);
      // No wrap here: the byte is complete, so the inner loop's condition sees the column end and
      // the outer loop moves on.
      ++row;
      if (!headerComplete) {
        if (headerPosition == 14)
          headerComplete = true;
        else
          ++headerPosition;
      } else {
        ++dataIndex;
        bitCounter += 8;
      }
      // dataIndex is 0 throughout the header, so its 14 bytes report one by one.
      if (engine.ShowProgress() && dataIndex % 10 == 0 && bitCounter <= bitBudget)
        run.Events += 'h';
    }
    ++column;
    row = 0;
  }
  run.Events += 'F';
  run.Result = copy;
  return run;
}

namespace {

// The read side shared by the extraction and the header reading; `headerOnly` selects the
// header reading's stop after carrier byte 15 and its quieter column ends.
TRun LiteralRead(const KManage& engine, const TBitmap& picture, bool headerOnly) {
  KConvert convert;
  const auto& table = engine.BitStrings();
  TRun run;
  const int width = picture.Width();
  const int height = picture.Height();
  int column = 0;
  int row = 0;
  std::int32_t pixelCount = 0;
  std::int32_t size = 0;
  std::int32_t dataCount = 0;
  bool over = false;
  std::string digits;

  auto progress = [&] {
    if (engine.ShowProgress())
      run.Events += 'r';
  };
  auto readPixel = [&](bool withBlue) {
    digits += table[static_cast<std::size_t>(Red(picture.GetPixel(column, row)))][7];
    digits += table[static_cast<std::size_t>(Green(picture.GetPixel(column, row)))][7];
    if (withBlue)
      digits += table[static_cast<std::size_t>(Blue(picture.GetPixel(column, row)))][7];
    ++pixelCount;
    ++row;
  };
  // Serves the first and second pixel of a byte. A column ending on the third is dealt with at the
  // bottom of the loop, where the header reading stays silent.
  auto checkColumnEnd = [&] {
    if (row == height) {
      progress();
      ++column;
      row = 0;
      if (column == width)
        over = true;
    }
  };

  try {
    while (!over && column < width) {
      digits.clear();
      readPixel(true);
      checkColumnEnd();
      if (over)
        break;
      readPixel(true);
      checkColumnEnd();
      if (over)
        break;
      readPixel(false);
      const auto ch = static_cast<char>(convert.BinToInt(digits));
      // The count is a multiple of three here: 3 to 15 are the extension bytes, 18 to 42 the size
      // bytes.
      if (pixelCount <= 15) {
        if (ch != '/')
          run.Extension += ch;
      } else if (pixelCount <= 42) {
        if (ch != '/')
          run.SizeText += ch;
        if (pixelCount == 42 && !headerOnly) {
          size = StrToInt(run.SizeText);
          // Has to come before the cast below, which would turn a negative size into a huge
          // length.
          if (size < 0)
            throw ERangeError();
          run.Bytes.assign(static_cast<std::size_t>(size), 0);
          run.EventsAtHeader = run.Events.size();
        }
      } else if (headerOnly) {
        break; // carrier byte 15 read: the header reading stops here, quietly
      } else if (dataCount < size) {
        // After the last announced byte the walk still goes on to the end of the picture, because
        // the remaining columns have their events too.
        run.Bytes[static_cast<std::size_t>(dataCount)] = static_cast<std::uint8_t>(ch);
        ++dataCount;
      }
      if (row >= height) {
        if (!headerOnly)
          progress();
        row = 0;
        ++column;
      }
    }
  } catch (const std::exception& error) {
    run.Error = error.what();
    return run;
  }
  run.Events += 'F';
  return run;
}

} // namespace

TRun LiteralExtract(const KManage& engine, const TBitmap& picture) { return LiteralRead(engine, picture, false); }

TRun LiteralReadHeader(const KManage& engine, const TBitmap& picture) { return LiteralRead(engine, picture, true); }

} // namespace quarvel::test
