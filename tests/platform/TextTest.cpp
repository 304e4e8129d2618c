/*
 * Pins down exact results of text and bitmap helpers: path splitting, caseless comparison, integer
 * parsing, byte-to-text conversion, header reading and the filling of message patterns. Where a
 * test loops over a table, the failing input or the case's name is streamed into the failure, and
 * the EXPECT macros let the remaining rows run. The tests share no state, so their order does not
 * matter.
 */
#include "Text.h"
#include "Bitmap.h"
#include "Errors.h"
#include "Texts.h"

#include <gtest/gtest.h>

namespace quarvel::test {
namespace {

// The extension keeps its dot, and a dot in a folder name does not count: "/a.d/README" has none.
// A name that starts with its only dot, such as ".bashrc", is all extension.
TEST(TextTest, ExtensionIsFromTheLastDotOfTheLastComponent) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases{
      {"/a/b/report.txt", "report.txt", ".txt"},
      {"archive.tar.gz", "archive.tar.gz", ".gz"},
      {"/a.d/README", "README", ""},
      {"name.", "name.", "."},
      {"/x/.bashrc", ".bashrc", ".bashrc"},
      {"dir/", "", ""},
      {"", "", ""}};
  for (const auto& [path, name, ext] : cases) {
    EXPECT_EQ(ExtractFileName(path), name) << path;
    EXPECT_EQ(ExtractFileExt(path), ext) << path;
  }
}

TEST(TextTest, SameTextIgnoresLetterCaseBeyondAscii) {
  EXPECT_TRUE(AnsiSameText(".BMP", ".bmp"));
  EXPECT_TRUE(AnsiSameText(".Bmp", ".bMP"));
  // In UTF-8 these umlauts take two bytes each (Ä is C3 84, ä is C3 A4), so folding only ASCII
  // letters would fail here.
  EXPECT_TRUE(AnsiSameText(".ÄÖÜ", ".äöü"));
  EXPECT_FALSE(AnsiSameText(".bmp", ".bmp.txt"));
  EXPECT_FALSE(AnsiSameText(".bmp", ".bnp"));
  EXPECT_TRUE(AnsiSameText("\xE4", "\xE4")); // not UTF-8: bytes compared
  // These bytes are ä and Ä in Windows-1252, but text that is not UTF-8 gets no case folding, so
  // they differ.
  EXPECT_FALSE(AnsiSameText("\xE4", "\xC4"));
}

// Leading spaces and one sign may precede the digits, and the sign stands before the hex prefix:
// "-$10" is -16. Nothing may follow the digits, not even a space.
TEST(TextTest, IntegerNotation) {
  const std::vector<std::pair<std::string, std::int64_t>> good{{"0", 0},
                                                               {"1234", 1234},
                                                               {"   42", 42},
                                                               {"+7", 7},
                                                               {"-5", -5},
                                                               {"$1F", 31},
                                                               {"0x1f", 31},
                                                               {"0X1F", 31},
                                                               {"-$10", -16},
                                                               {"007", 7},
                                                               {"9223372036854775807", INT64_MAX},
                                                               {"-9223372036854775808", INT64_MIN}};
  for (const auto& [text, value] : good) {
    std::int64_t got = 0;
    EXPECT_TRUE(TryStrToInt64(text, got)) << text;
    EXPECT_EQ(got, value) << text;
  }
  // "$8000000000000000" is 2^63, one more than INT64_MAX: hex input is refused as too large, not
  // wrapped to a negative number.
  for (const std::string bad : {"", " ", "12 ", "1a", "$", "0x", "--1", "+", "1.5", "\t1", "x1F", "9223372036854775808",
                                "$8000000000000000", "1 2"}) {
    std::int64_t got = 0;
    EXPECT_FALSE(TryStrToInt64(bad, got)) << "'" << bad << "'";
  }
  EXPECT_EQ(StrToInt("-2147483648"), INT32_MIN);
  EXPECT_EQ(StrToInt("$7FFFFFFF"), INT32_MAX);
  // "$FFFFFFFF" is 4294967295, so it is out of range and not read as -1.
  for (const std::string bad : {"2147483648", "$FFFFFFFF", "abc", ""}) {
    try {
      StrToInt(bad);
      // Reached only if nothing was thrown.
      ADD_FAILURE() << bad;
    } catch (const EConvertError& error) {
      EXPECT_EQ(error.what(), "'" + bad + "' ist kein gültiger Integerwert");
    }
  }
}

TEST(TextTest, ForeignBytesBecomeFileNameText) {
  EXPECT_EQ(BytesToFileNameText("txt"), "txt");
  EXPECT_EQ(BytesToFileNameText("ä€"), "ä€");            // valid UTF-8 stays
  // 0x80 and 0x9F tell Windows-1252 from Latin-1, where both are control characters.
  EXPECT_EQ(BytesToFileNameText("\x80\xE4\x9F"), "€äŸ"); // not UTF-8: Windows-1252
  // The explicit length keeps the NUL in the string; without it the test would only pass "a".
  EXPECT_EQ(BytesToFileNameText(std::string("a\0", 2)), "a_");
}

TEST(TextTest, BitCountIsReadWhereTheHeaderKeepsIt) {
  // A 14-byte file header plus a 40-byte info header; the bit count lies 14 bytes into the latter,
  // at 28.
  std::vector<std::uint8_t> info(54, 0);
  info[14] = 40;
  info[28] = 24;
  EXPECT_EQ(BitmapBitCount(info.data(), info.size()), 24);
  // The 12-byte core header has 2-byte dimensions, so its bit count lies at 14 + 10 = 24.
  std::vector<std::uint8_t> os2(26, 0);
  os2[14] = 12;
  os2[24] = 8;
  EXPECT_EQ(BitmapBitCount(os2.data(), os2.size()), 8);
  // 29 bytes cut the two-byte bit count in half.
  EXPECT_THROW(BitmapBitCount(info.data(), 29), EInvalidGraphic);
  EXPECT_THROW(BitmapBitCount(os2.data(), 10), EInvalidGraphic);
}

// Numbered places, filled in one pass: a translation may reorder them, and what a user named a
// file never turns into a place of its own.
TEST(FormatTextTest, FillsNumberedPlacesOnce) {
  struct TCase {
    const char* Name;
    std::string_view Pattern;
    // Refers to an array it does not own. Initialising the local array directly keeps those arrays
    // alive; copying the rows into a vector would leave this dangling.
    std::initializer_list<std::string_view> Values;
    std::string Text;
  };
  // A place is a percent sign and one digit from 1 to 9 that has a value; anything else stays as
  // written.
  const TCase cases[] = {{"in order",
                          "Datei %1 kann nicht geöffnet werden. %2",
                          {"a.txt", "Keine Berechtigung"},
                          "Datei a.txt kann nicht geöffnet werden. Keine Berechtigung"},
                         {"reordered", "%2, dann %1", {"eins", "zwei"}, "zwei, dann eins"},
                         {"one value in several places", "%1-Datei (*.%1)", {"txt"}, "txt-Datei (*.txt)"},
                         {"a value that holds a later number", "%1 und %2", {"%2", "b"}, "%2 und b"},
                         {"a value that holds its own number", "<%1>", {"%1"}, "<%1>"},
                         {"the ninth", "%9%1", {"1", "2", "3", "4", "5", "6", "7", "8", "9"}, "91"},
                         {"one digit only", "%10", {"a"}, "a0"},
                         {"a percent sign before a space", "%1 % belegt", {"42"}, "42 % belegt"},
                         {"a percent sign at the end", "50 %", {}, "50 %"},
                         {"two percent signs", "100%% und %1", {"x"}, "100%% und x"},
                         {"a percent sign before a letter", "%s und %d", {"x", "y"}, "%s und %d"},
                         {"zero is no place", "%0", {"x"}, "%0"},
                         {"a place without a value", "%1 %3", {"a", "b"}, "a %3"}};
  for (const TCase& c : cases)
    EXPECT_EQ(texts::FormatText(c.Pattern, c.Values), c.Text) << c.Name;
}

} // namespace
} // namespace quarvel::test
