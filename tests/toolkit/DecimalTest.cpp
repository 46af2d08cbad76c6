/*
 * Compares three ways of reading a decimal number from text, each at several integer widths, by
 * running the same texts through all of them. The table holds the expected value or "no" for every
 * combination, and the loop checks a row with eight calls. Read across, a row shows which rule
 * accepts signs or surrounding blanks; read down, the limit rows show where each width ends.
 */
#include "toolkit/Decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace pellucid {
namespace {

// One row per text; one column per rule and width, so that the rows show where rules differ.
TEST(Decimal, RulesSideBySide) {
  using I = std::optional<std::int64_t>;
  // An empty optional, the expected result wherever a text is refused.
  const I no;
  // The text is a std::string so that a row can hold a NUL byte, and the expected values are all
  // 64 bits wide so that one type serves every column. Their order must match the initialisers, as
  // nothing else ties a number to its rule.
  struct Case {
    const char* name;
    std::string text;
    I integer32, integer64, whole32, whole64, whole16, digits32, digits64, digits16;
  };
  // Columns: DecimalInteger int32, int64; WholeNumber int32, int64, uint16; DecimalDigits
  // int32, int64, uint16.
  const Case cases[] = {
      // --- valid ---
      {"zero", "0", 0, 0, 0, 0, 0, 0, 0, 0},
      {"plain", "42", 42, 42, 42, 42, 42, 42, 42, 42},
      {"leading zeros", "007", 7, 7, 7, 7, 7, 7, 7, 7},
      {"plus", "+42", 42, 42, 42, 42, 42, no, no, no},
      {"minus", "-42", -42, -42, -42, -42, no, no, no, no},
      {"minus zero", "-0", 0, 0, 0, 0, no, no, no, no},
      // --- blanks: only the whole-number rule trims ---
      {"leading blank", " 42", no, no, 42, 42, 42, no, no, no},
      {"trailing blank", "42 ", no, no, 42, 42, 42, no, no, no},
      {"line break and tab", "\t42\r\n", no, no, 42, 42, 42, no, no, no},
      {"NUL before the digits", std::string(1, '\0') + "42", no, no, 42, 42, 42, no, no, no},
      {"blank after the sign", "+ 42", no, no, no, no, no, no, no, no},
      {"blank inside", "4 2", no, no, no, no, no, no, no, no},
      // --- malformed ---
      {"empty", "", no, no, no, no, no, no, no, no},
      {"blanks only", "  ", no, no, no, no, no, no, no, no},
      {"sign only", "+", no, no, no, no, no, no, no, no},
      {"minus only", "-", no, no, no, no, no, no, no, no},
      {"two signs", "+-5", no, no, no, no, no, no, no, no},
      {"two minus", "--5", no, no, no, no, no, no, no, no},
      {"letters after digits", "12a", no, no, no, no, no, no, no, no},
      {"hexadecimal", "0x10", no, no, no, no, no, no, no, no},
      {"exponent", "1e3", no, no, no, no, no, no, no, no},
      {"fraction", "1.5", no, no, no, no, no, no, no, no},
      {"thousands separator", "1,024", no, no, no, no, no, no, no, no},
      {"full-width digit (GBK)", "\xa3\xb1", no, no, no, no, no, no, no, no},
      // --- limits ---
      {"uint16 max", "65535", 65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535},
      {"beyond uint16", "65536", 65536, 65536, 65536, 65536, no, 65536, 65536, no},
      {"int32 max", "2147483647", 2147483647, 2147483647, 2147483647, 2147483647, no, 2147483647,
       2147483647, no},
      {"beyond int32", "2147483648", no, 2147483648, no, 2147483648, no, no, 2147483648, no},
      {"int32 min", "-2147483648", -2147483648LL, -2147483648LL, -2147483648LL, -2147483648LL, no,
       no, no, no},
      {"below int32", "-2147483649", no, -2147483649LL, no, -2147483649LL, no, no, no, no},
      {"int64 max", "9223372036854775807", no, INT64_MAX, no, INT64_MAX, no, no, INT64_MAX, no},
      {"beyond int64", "9223372036854775808", no, no, no, no, no, no, no, no},
      {"int64 min", "-9223372036854775808", no, INT64_MIN, no, INT64_MIN, no, no, no, no},
      {"many leading zeros", std::string(40, '0') + "1", 1, 1, 1, 1, 1, 1, 1, 1},
  };
  // Turns the optional of each width into one of int64 for the comparison and keeps an empty one
  // empty. Every int32 and uint16 value fits, so nothing is lost.
  const auto widen = [](auto value) { return value ? I(*value) : I(); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes one leading sign but no blanks: "+42" gives 42 and " 42" gives nothing. The lower
    // limit counts too, so "-2147483648" is read although its magnitude does not fit a positive
    // int32.
    EXPECT_EQ(widen(DecimalInteger<std::int32_t>(c.text)), c.integer32);
    EXPECT_EQ(widen(DecimalInteger<std::int64_t>(c.text)), c.integer64);
    // Also accepts blanks, line breaks and NUL around the number, but not between the sign and the
    // digits: "\t42\r\n" is 42 and "+ 42" is refused.
    EXPECT_EQ(widen(WholeNumber<std::int32_t>(c.text)), c.whole32);
    EXPECT_EQ(widen(WholeNumber<std::int64_t>(c.text)), c.whole64);
    // An unsigned type refuses the minus sign itself, so even "-0" gives nothing, while "+42" is
    // still read.
    EXPECT_EQ(widen(WholeNumber<std::uint16_t>(c.text)), c.whole16);
    // Digits only, with no sign and no blanks. Length does not matter: forty zeros and a 1 still
    // give 1.
    EXPECT_EQ(widen(DecimalDigits<std::int32_t>(c.text)), c.digits32);
    EXPECT_EQ(widen(DecimalDigits<std::int64_t>(c.text)), c.digits64);
    // A value out of range is refused, not wrapped: "65535" is read, and "65536" gives nothing
    // instead of 0.
    EXPECT_EQ(widen(DecimalDigits<std::uint16_t>(c.text)), c.digits16);
  }
}

}  // namespace
}  // namespace pellucid
