/*
 * Tests the UTF-8 helpers, the Unicode property and lower-casing functions and the substring
 * search. Most tests are tables of cases walked in a loop. Each case opens a SCOPED_TRACE, so a
 * failure names the input that caused it. The substring test takes std::string::find as the
 * reference answer, including its npos results and its treatment of empty needles.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "text/substring.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace ordel::text {
namespace {

std::string code_point_name(char32_t c) {
  char name[16];
  std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(c));
  return name;
}

TEST(Utf8, ValidatesWellFormedAndRejectsMalformed) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  // The ASCII case runs past eight bytes, and the last case puts an invalid byte at index 8,
  // directly after eight plain bytes. Validation must therefore hold for input longer than one
  // eight-byte stretch.
  const Case cases[] = {
      {"", true},
      {"plain ascii text longer than eight bytes", true},
      {"\xC3\xA9", true},              // é
      {"\xE2\x82\xAC", true},          // €
      {"\xF0\x9F\x98\x80", true},      // emoji
      {"\xC3", false},                 // truncated
      {"\xC0\xAF", false},             // overlong '/'
      {"\xE0\x80\xAF", false},         // overlong
      {"\xED\xA0\x80", false},         // surrogate
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"\x80", false},                 // lone continuation
      {"abcdefgh\xFF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

TEST(Utf8, DecodesEncodesAndCounts) {
  // The bytes are 'a' (1), é (2), € (3) and the emoji (4): ten bytes and four characters. The
  // characters start at offsets 0, 1, 3 and 6, which is why the checks below decode at 1 and 6.
  const std::string_view s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  EXPECT_EQ(count_chars(s), 4u);
  std::string rebuilt;
  // The loop advances by each decoded length. Re-encoding every decoded code point must rebuild
  // exactly the original bytes.
  for (std::size_t pos = 0; pos < s.size();) {
    const auto d = decode_at(s, pos);
    append_utf8(rebuilt, d.code_point);
    pos += d.length;
  }
  EXPECT_EQ(rebuilt, s);
  EXPECT_EQ(decode_at(s, 1).code_point, U'\u00E9');
  EXPECT_EQ(decode_at(s, 6).code_point, U'\U0001F600');
}

TEST(Utf8, PrefixCutsAtCharacterBoundary) {
  struct Case {
    std::string_view text;
    std::size_t max_bytes;
    std::string_view want;
  };
  // With a limit of 2 the cut falls inside é, so only "a" is kept. With a limit of 3 the cut falls
  // just after é, so "a" and é are both kept.
  const Case cases[] = {
      {"abcdef", 4, "abcd"},
      {"ab", 4, "ab"},
      // 'é' occupies bytes 1-2: a cut at 2 would split it.
      {"a\xC3\xA9z", 2, "a"},
      {"a\xC3\xA9z", 3, "a\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)) + " cut at " +
                 std::to_string(c.max_bytes));
    EXPECT_EQ(prefix_at_boundary(c.text, c.max_bytes), c.want);
  }
}

TEST(Unicode, Properties) {
  struct Case {
    std::string_view property;
    bool (*has)(char32_t);
    char32_t code_point;
    bool want;
  };
  // The numeric cases cover the three numeric categories, Nd, Nl and No. The white-space cases
  // include the no-break and ideographic spaces but exclude zero width space.
  const Case cases[] = {
      {"alphabetic", is_alphabetic, U'a', true},
      {"alphabetic", is_alphabetic, U'\u00E9', true},
      {"alphabetic", is_alphabetic, U'\u4E2D', true},
      {"alphabetic", is_alphabetic, U'_', false},
      {"alphabetic", is_alphabetic, U'1', false},
      {"numeric", is_numeric, U'7', true},
      {"numeric", is_numeric, U'\u0663', true},  // Arabic-Indic three (Nd)
      {"numeric", is_numeric, U'\u2167', true},  // Roman numeral eight (Nl)
      {"numeric", is_numeric, U'\u00BD', true},  // one half (No)
      {"numeric", is_numeric, U'x', false},
      {"uppercase", is_uppercase, U'Q', true},
      {"uppercase", is_uppercase, U'\u00C9', true},
      {"uppercase", is_uppercase, U'q', false},
      {"white space", is_white_space, U' ', true},
      {"white space", is_white_space, U'\u00A0', true},
      {"white space", is_white_space, U'\u3000', true},
      {"white space", is_white_space, U'\u200B', false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.property) + " " + code_point_name(c.code_point));
    EXPECT_EQ(c.has(c.code_point), c.want);
  }
}

TEST(Unicode, LowerCaseUsesFullRootMapping) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The last two cases change length. İ (two bytes) becomes i plus a combining dot (three bytes).
  // The second Σ lowers to final ς because it ends the word.
  const Case cases[] = {
      {"PATH", "path"},
      {"File_Path", "file_path"},
      {"\xC3\x89TC", "\xC3\xA9tc"},                   // ÉTC
      {"I", "i"},                                     // root locale: no dotless i
      {"\xC4\xB0", "i\xCC\x87"},                      // İ -> i + combining dot (full mapping)
      {"\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x82"},       // ΣΣ -> σς (final sigma)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(to_lower(c.in), c.out);
  }
}

TEST(Substring, AgreesWithPlainSearch) {
  // Periodic haystacks and needles that match long prefixes before failing
  // exhaust the fast path's budget and finish in the table-driven search.
  const std::string periodic = [] {
    // Eight bytes per repetition, 625 times, gives exactly 5000 bytes.
    std::string text;
    while (text.size() < 5000) text += "abaabaab";
    return text;
  }();
  const std::string long_a(4000, 'a');
  // The needle is 299 'a' followed by 'b'. Against long_a, every alignment matches 299 bytes and
  // then fails on the 'b'.
  std::string a_then_b(300, 'a');
  a_then_b.back() = 'b';
  const struct {
    std::string haystack;
    std::string needle;
  } cases[] = {
      {"", ""},           {"abc", ""},         {"", "a"},           {"abc", "abcd"},
      {"abc", "abc"},     {"xabcx", "abc"},    {"abcabd", "abd"},   {"aaab", "aab"},
      {long_a, a_then_b}, {long_a, "aaaa"},    {periodic, "abaabaabaabc"},
      {periodic, periodic.substr(7, 900)},     {periodic.substr(0, 4999), periodic.substr(1, 2000)},
      {std::string(long_a) + std::string(a_then_b), a_then_b},
  };
  for (const auto& c : cases) {
    // Only the first 20 bytes of the needle are shown, which keeps traces for the 2000-byte
    // needles readable.
    SCOPED_TRACE(c.needle.substr(0, 20));
    EXPECT_EQ(find_substring(c.haystack, c.needle), c.haystack.find(c.needle));
  }
}

}  // namespace
}  // namespace ordel::text
