/*
 * Pins down the conversion between integers and strings of binary digits, and what a newly built
 * engine holds. Tables of inputs check each direction by itself, then the two together, then the
 * inputs that must throw. The engine test decodes the bit table with BinToInt, so a failure there
 * can come from the table or from the conversion.
 */
#include "Errors.h"
#include "UKConvert.h"
#include "UKManage.h"

#include <gtest/gtest.h>

namespace quarvel::test {
namespace {

TEST(ConvertTest, IntToBinGivesEightDigitsOrMore) {
  const KConvert convert;
  // Eight digits is a minimum, not a limit: 256 takes nine. Negative values all give eight zeros,
  // so they cannot be converted back.
  const std::vector<std::pair<std::int32_t, std::string>> cases{
      {0, "00000000"},   {1, "00000001"},    {5, "00000101"},  {128, "10000000"},
      {255, "11111111"}, {256, "100000000"}, {-1, "00000000"}, {INT32_MIN, "00000000"}};
  for (const auto& [value, text] : cases)
    EXPECT_EQ(convert.IntToBin(value), text) << value;
}

TEST(ConvertTest, BinToIntReadsDigitsAsBaseTwo) {
  const KConvert convert;
  // Digits are weighted, not checked for being 0 or 1: "12" gives 1 * 2 + 2 = 4. Leading zeros may
  // exceed 32 digits, since the value decides the range.
  const std::vector<std::pair<std::string, std::int32_t>> cases{{"00000000", 0},
                                                                {"10000000", 128},
                                                                {"0000000101", 5},
                                                                {"", 0},
                                                                {"11111111", 255},
                                                                {"2", 2},
                                                                {"12", 4},
                                                                {std::string(31, '1'), 2147483647},
                                                                {std::string(100, '0') + "1", 1}};
  for (const auto& [text, value] : cases)
    EXPECT_EQ(convert.BinToInt(text), value) << text;
  for (int v = 0; v < 256; ++v)
    EXPECT_EQ(convert.BinToInt(convert.IntToBin(v)), v);
}

TEST(ConvertTest, BinToIntRefusesWithTheUsersMessages) {
  const KConvert convert;
  struct TCase {
    std::string Text;
    std::string Message;
  };
  // The first three hold a character that is no digit, and the message quotes it. The others
  // exceed 2147483647: "2" and thirty ones make 2 * 2^30 + 2^30 - 1.
  const std::vector<TCase> cases{{"0101a010", "'a' ist kein gültiger Integerwert"},
                                 {" 1", "' ' ist kein gültiger Integerwert"},
                                 {"-1", "'-' ist kein gültiger Integerwert"},
                                 {"1" + std::string(31, '0'), "Fehler bei Bereichsprüfung"},
                                 {"2" + std::string(30, '1'), "Fehler bei Bereichsprüfung"},
                                 {"1" + std::string(70, '0'), "Fehler bei Bereichsprüfung"}};
  for (const auto& c : cases) {
    try {
      convert.BinToInt(c.Text);
      // Reached only when BinToInt returned without throwing.
      ADD_FAILURE() << "no error for " << c.Text;
    } catch (const EQuarvelError& error) {
      EXPECT_EQ(error.what(), c.Message) << c.Text;
    }
  }
}

TEST(ConvertTest, NewEngineHasItsTableAndNothingInstalled) {
  const KManage engine;
  EXPECT_FALSE(engine.ShowProgress());
  EXPECT_FALSE(engine.FOnFinish);
  EXPECT_FALSE(engine.FOnProgress);
  const KConvert convert;
  for (int i = 0; i < 256; ++i) {
    const std::string& bits = engine.BitStrings()[static_cast<std::size_t>(i)];
    // Stops the test before index 7 is written below in a shorter string.
    ASSERT_EQ(bits.size(), 8u);
    EXPECT_EQ(convert.BinToInt(bits), i);
    // The last character is the least significant bit.
    std::string cleared = bits, set = bits;
    // For 5, "00000101" becomes "00000100", which is 4; setting the last digit leaves 5.
    cleared[7] = '0';
    set[7] = '1';
    EXPECT_EQ(convert.BinToInt(cleared), i & ~1);
    EXPECT_EQ(convert.BinToInt(set), i | 1);
  }
}

} // namespace
} // namespace quarvel::test
