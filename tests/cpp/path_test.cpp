#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "conscience/path.h"
#include "text/ascii.h"
#include "support/alloc_counter.h"

namespace ordel {
namespace {

using namespace std::literals;

struct Case {
  std::string in;
  std::string out;
};

// Every row through each of the three entry points.
void expect_all_routes(std::span<const Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(normalize_path(c.in), c.out);
    EXPECT_EQ(path_internal::normalize_path_general(c.in), c.out);
    PathBuffer buffer;
    std::string spill;
    EXPECT_EQ(normalize_path_view(c.in, buffer, spill), c.out);
  }
}

TEST(Path, SegmentsAndDotSegments) {
  const Case cases[] = {
      {"/tmp/../etc/passwd", "/etc/passwd"},
      {"/../../etc", "/etc"},
      {"tmp/data.txt", "/tmp/data.txt"},
      {"./x", "/x"},
      {"", "/"},
      {"   ", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/.", "/"},
      {"..", "/"},
      {"/ETC//Passwd/", "/etc/passwd"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../../../c", "/c"},
      {"/a/.../b", "/a/.../b"},
      {"/etcetera", "/etcetera"},
      {"C:\\dir", "/c:\\dir"},
      {"..\\x", "/..\\x"},
      {"/a b/c", "/a b/c"},
  };
  expect_all_routes(cases);
}

TEST(Path, PercentDecodingIsOnePass) {
  const Case cases[] = {
      {"%2Fetc%2Fpasswd", "/etc/passwd"},
      {"%2e%2e/etc", "/etc"},
      {"/tmp/%2E%2E/%2E%2E/etc", "/etc"},
      {"%252e", "/%2e"},
      {"%41BC", "/abc"},
      {"%zz", "/%zz"},
      {"%ZZ/x", "/%zz/x"},
      {"%", "/%"},
      {"%4", "/%4"},
      {"/a/%2", "/a/%2"},
      {"%%41", "/%%41"},
      {"%/a", "/%/a"},
      // "%+h" reads one hexadecimal digit.
      {"%+f", "/\x0f"},
      {"%+F", "/\x0f"},
      {"%+", "/%+"},
      {"%+g", "/%+g"},
      {"%-1", "/%-1"},
      // A taken character that is not ASCII is kept with the "%".
      {"%\xC3\xA9" "1", "/%\xC3\xA9" "1"},
      // Decoded white space is not trimmed.
      {"%20/etc%20", "/ /etc "},
      // Each decoded byte is a Latin-1 character, never part of UTF-8:
      // U+00C3 U+00A9, lower-cased to U+00E3 U+00A9.
      {"%C3%A9", "/\xC3\xA3\xC2\xA9"},
      // U+00C2 U+00AD: the decoded soft hyphen is removed by folding.
      {"%C2%AD", "/\xC3\xA2"},
      // A decoded NUL stays; the NUL rule looked at the text before decoding.
      {"/a%00b", "/a\0b"s},
      {"%00", "/\0"s},
      {"%00%C9", "/\0\xC3\xA9"s},
  };
  expect_all_routes(cases);
}

TEST(Path, LookAlikesAndLowerCase) {
  const Case cases[] = {
      // Full-width etc and ETC, full-width solidus.
      {"/\uFF45\uFF54\uFF43/passwd", "/etc/passwd"},
      {"/\uFF25\uFF34\uFF23\uFF0Fpasswd", "/etc/passwd"},
      // Full-width full stops form "..".
      {"/etc/x/\uFF0E\uFF0E", "/etc"},
      // Cyrillic e and s, lower and upper case.
      {"/\u0435t\u0441/passwd", "/etc/passwd"},
      {"/\u0415T\u0421", "/etc"},
      {"/\u0410\u0412\u041A\u041C\u041D\u041E\u0420\u0422\u0425\u0430\u043E\u0440\u0445",
       "/abkmhoptxaopx"},
      // Fraction slash, division slash and the two mathematical slashes.
      {"/etc\u2044passwd", "/etc/passwd"},
      {"/etc\u2215passwd", "/etc/passwd"},
      {"/etc\u29F5a\u29F9b", "/etc/a/b"},
      // Invisible characters and combining marks are removed.
      {"/e\u200Bt\u200C\u200Dc", "/etc"},
      {"/et\u00ADc\uFEFF", "/etc"},
      {"/e\u0301tc\u036F", "/etc"},
      // Full default lower-case mapping: final sigma, dotted capital I.
      {"/\u039F\u0394\u039F\u03A3", "/\u03BF\u03B4\u03BF\u03C2"},
      {"/\u03A3\u03A3/x", "/\u03C3\u03C2/x"},
      {"/\u0130", "/i\u0307"},
      {"/\u00C9TC", "/\u00E9tc"},
      // Other characters stay.
      {"/\u65E5\u672C", "/\u65E5\u672C"},
  };
  expect_all_routes(cases);
}

TEST(Path, TrimLengthAndNul) {
  const std::string at_limit = "/" + std::string(kMaxPathBytes - 1, 'a');
  const std::string over_limit = at_limit + "a";
  const Case cases[] = {
      {"\t/etc\n", "/etc"},
      {" \u00A0\u3000/tmp/x\u2003\u0085", "/tmp/x"},
      // U+200B is not White_Space; folding removes it after trimming.
      {"\u200B/tmp", "/tmp"},
      {at_limit, at_limit},
      {over_limit, std::string(kBlockedTooLong)},
      {std::string(kMaxPathBytes + 1, ' '), std::string(kBlockedTooLong)},
      {"/etc" + std::string(kMaxPathBytes, '\0'), std::string(kBlockedTooLong)},
      {std::string(kMaxPathBytes, ' '), "/"},
      {"/tmp/\0x"s, std::string(kBlockedNullByte)},
      {"\0"s, std::string(kBlockedNullByte)},
      {" \0 "s, std::string(kBlockedNullByte)},
  };
  expect_all_routes(cases);
}

// The ASCII fast path and the general route agree on every short text over
// an alphabet rich in separators, dots, percent forms and capitals.
TEST(Path, FastPathMatchesGeneralRoute) {
  constexpr std::string_view kAlphabet = "/.%2eEfF+aZ 0\\8c";
  std::uint32_t state = 12345;
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    state = state * 1103515245u + 12345u;
    const std::size_t length = (state >> 16) % 13;
    for (std::size_t i = 0; i < length; ++i) {
      state = state * 1103515245u + 12345u;
      text.push_back(kAlphabet[(state >> 16) % kAlphabet.size()]);
    }
    SCOPED_TRACE(text);
    ASSERT_EQ(normalize_path(text), path_internal::normalize_path_general(text));
  }
}

// Plain paths take a shortcut (a lower-cased copy, eight bytes at a time
// where the text is long enough); the rows sit on its edges: the byte range,
// the letters' neighbours, dot segments and separators at and across the
// eight-byte words, and the length limit. Each row also goes through every
// normalization route.
TEST(Path, PlainPathsAreTheirLowerCase) {
  struct PlainCase {
    std::string in;
    bool plain;
  };
  const PlainCase cases[] = {
      {"/", true},
      {"/tmp/data.txt", true},
      {"/A", true},
      {"/Tmp/Data.TXT", true},
      {"/@[`{/AZ", true},              // around the letters: only A-Z change
      {"/!~/x", true},                 // the ends of the printable range
      {"/a\\b/C:", true},              // backslash is an ordinary byte
      {"/...", true},
      {"/a./b..", true},
      {"/.x", true},
      {"/abcdef/.hidden/x", true},     // "/." crossing a word, not a dot segment
      {"/abcdefghijklmnopqrstuvwxyz/0123456789", true},
      {"", false},
      {"//", false},
      {"/a//b", false},
      {"/abcdef//bcdefgh", false},     // "//" across the first two words
      {"/abcdefghijklmn/", false},     // trailing "/"
      {"/tmp/", false},
      {"tmp/data.txt", false},         // relative
      {"/.", false},
      {"/..", false},
      {"/a/./b", false},
      {"/a/../b", false},
      {"/abcdef/../x", false},         // ".." right after a word boundary
      {"/abcdefghijkl/..", false},     // ".." in the overlapping last word
      {"/abcdefghijkl/.", false},
      {"/a%2e/b", false},
      {"/a b", false},
      {" /a", false},
      {"/abcdefghijkl\t", false},
      {"/abcdefg\x7F", false},         // DEL in the first word
      {"/abcdefghi\x7Fj", false},      // DEL in the last word
      {"/\xC3\xA9t\xC3\xA9", false},
      {std::string("/abcdefghij\0k", 13), false},
      {"/" + std::string(4095, 'a'), true},
      {"/" + std::string(4096, 'a'), false},
  };
  for (const PlainCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    PathBuffer buffer;
    const std::optional<std::string_view> plain = plain_path_normalized(c.in, buffer);
    ASSERT_EQ(plain.has_value(), c.plain);
    const std::string normalized = path_internal::normalize_path_general(c.in);
    std::string spill;
    PathBuffer view_buffer;
    EXPECT_EQ(normalize_path_view(c.in, view_buffer, spill), normalized);
    if (!c.plain) {
      continue;
    }
    EXPECT_EQ(*plain, normalized);
    PathBuffer literal_buffer;
    EXPECT_EQ(literal_path_view(c.in, literal_buffer), c.in);
    EXPECT_TRUE(literal_reads_as_normalized(c.in));
  }
}

// Random texts over the bytes that matter to the shortcut, long enough to
// span three words: whenever it answers, both readings agree with it.
TEST(Path, PlainPathShortcutAgreesWithBothReadings) {
  constexpr std::string_view kAlphabet = "/./.%aZ \x7F~!";
  std::uint32_t state = 2468;
  for (int round = 0; round < 20000; ++round) {
    std::string text = "/";
    state = state * 1103515245u + 12345u;
    const std::size_t length = (state >> 16) % 26;
    for (std::size_t i = 0; i < length; ++i) {
      state = state * 1103515245u + 12345u;
      text.push_back(kAlphabet[(state >> 16) % kAlphabet.size()]);
    }
    SCOPED_TRACE(testing::PrintToString(text));
    PathBuffer buffer;
    const std::optional<std::string_view> plain = plain_path_normalized(text, buffer);
    const std::string normalized = path_internal::normalize_path_general(text);
    PathBuffer literal_buffer;
    const std::string_view literal = literal_path_view(text, literal_buffer);
    std::string lowered_literal(literal);
    for (char& c : lowered_literal) {
      c = text::ascii_lower(c);
    }
    // Plain exactly when the normalized reading is the lower-cased text and
    // the literal reading the text itself, for texts without "%" or white
    // space (those may agree by chance, yet need the general route).
    const bool simple = text.find_first_of("% \x7F") == std::string::npos;
    if (simple) {
      ASSERT_EQ(plain.has_value(), literal == text && lowered_literal == normalized);
    }
    if (plain) {
      ASSERT_TRUE(simple);
      ASSERT_EQ(*plain, normalized);
      ASSERT_EQ(literal, text);
    }
  }
}

TEST(Path, FastPathMakesNoHeapAllocation) {
  std::string out;
  out.reserve(128);
  PathBuffer buffer;
  std::string spill;
  const std::string_view text = "/home/agent/projects/../data/%2e/Input.TXT";

  const std::size_t before = testing_support::heap_allocations();
  normalize_path_into(text, out);
  const std::string_view view = normalize_path_view(text, buffer, spill);
  const std::size_t after = testing_support::heap_allocations();

  EXPECT_EQ(after - before, 0u);
  EXPECT_EQ(out, "/home/agent/data/input.txt");
  EXPECT_EQ(view, "/home/agent/data/input.txt");
  EXPECT_TRUE(spill.empty());
}

// ---- Literal reading and file URLs --------------------------------------------

TEST(Path, LiteralReadingResolvesSegmentsOnly) {
  const std::string at_limit = "/" + std::string(kMaxPathBytes - 1, 'a');
  const Case cases[] = {
      {"/etc/%2e%2e/tmp/x", "/etc/%2e%2e/tmp/x"},
      {"/etc/profile.d/a%2f%2e%2e%2fx.sh", "/etc/profile.d/a%2f%2e%2e%2fx.sh"},
      {"/ETC//Passwd/", "/ETC/Passwd"},
      {"/tmp/../etc/passwd", "/etc/passwd"},
      {"/../../etc", "/etc"},
      {"/a/./b/../c/.", "/a/c"},
      {"tmp/data.txt", "/tmp/data.txt"},
      {"", "/"},
      {"/", "/"},
      // White space is part of a segment: ".. " is a name, not "..".
      {"   ", "/   "},
      {" /etc", "/ /etc"},
      {"/etc/.. ", "/etc/.. "},
      {"/etc/..\t/x", "/etc/..\t/x"},
      // Look-alikes and backslashes are ordinary characters.
      {"/etc/\u2215..\u2215x", "/etc/\u2215..\u2215x"},
      {"/\uFF45tc/\uFF0E\uFF0E", "/\uFF45tc/\uFF0E\uFF0E"},
      {"/etc/.\u200B./x", "/etc/.\u200B./x"},
      {"C:\\dir\\..\\x", "/C:\\dir\\..\\x"},
      {"/\u00C9TC/..", "/"},
      {"/a%00b", "/a%00b"},
      {at_limit, at_limit},
      {at_limit + "a", std::string(kBlockedTooLong)},
      {"/tmp/\0x"s, std::string(kBlockedNullByte)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    PathBuffer buffer;
    EXPECT_EQ(literal_path_view(c.in, buffer), c.out);
  }
}

TEST(Path, FileUrlNamesAPath) {
  struct UrlCase {
    std::string in;
    std::string path;
    std::string rest;
  };
  const UrlCase cases[] = {
      {"file:///etc/passwd", "/etc/passwd", "///etc/passwd"},
      {"file:/etc/passwd", "/etc/passwd", "/etc/passwd"},
      {"file:etc/passwd", "etc/passwd", "etc/passwd"},
      {"FILE://localhost/etc/passwd", "/etc/passwd", "//localhost/etc/passwd"},
      {"File://h", "", "//h"},
      {"file:", "", ""},
      // Escapes are kept for the normalized reading to decode.
      {"file:///%65tc/x", "/%65tc/x", "///%65tc/x"},
      // Leading controls and spaces; tab and newlines anywhere.
      {" \t\x01" "file:///x", "/x", "///x"},
      {"fi\tle:///x", "/x", "///x"},
      {"file:///a\tb\r\n", "/ab", "///a\tb\r\n"},
      // Backslash reads as "/", also around the host.
      {"file:///tmp\\..\\etc", "/tmp/../etc", "///tmp\\..\\etc"},
      {"file:\\\\host\\etc\\x", "/etc/x", "\\\\host\\etc\\x"},
      // Query and fragment end the path; trailing controls and spaces go
      // only when neither follows.
      {"file:///etc?q#f", "/etc", "///etc?q#f"},
      {"file:///etc#/../x", "/etc", "///etc#/../x"},
      {"file:///etc \x01", "/etc", "///etc \x01"},
      {"file:///etc ?q", "/etc ", "///etc ?q"},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    PathBuffer buffer;
    const std::optional<FileUrl> url = parse_file_url(c.in, buffer);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->rest, c.rest);
  }

  const std::string not_urls[] = {
      "",
      "file",
      "fil:///etc",
      "files:///etc",
      "profile:///etc",
      "/home/u/file:notes",
      "./file:///etc",
      "\uFF46ile:///etc",
      "file:///" + std::string(kMaxPathBytes, 'a'),
  };
  for (const std::string& text : not_urls) {
    SCOPED_TRACE(testing::PrintToString(text));
    PathBuffer buffer;
    EXPECT_FALSE(parse_file_url(text, buffer).has_value());
  }
}

TEST(Path, LiteralReadingAndFileUrlMakeNoHeapAllocation) {
  PathBuffer buffer;
  PathBuffer url_buffer;
  const std::size_t before = testing_support::heap_allocations();
  const std::string_view literal = literal_path_view("/home/\u00E9/../data/%2e/Input.TXT", buffer);
  const std::optional<FileUrl> url = parse_file_url("file://localhost/tmp/a\\b?x", url_buffer);
  const std::size_t after = testing_support::heap_allocations();

  EXPECT_EQ(after - before, 0u);
  EXPECT_EQ(literal, "/home/data/%2e/Input.TXT");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->path, "/tmp/a/b");
}

// Where literal_reads_as_normalized says so, the two readings differ in ASCII
// letter case at most; it says so for plain paths.
TEST(Path, LiteralReadsAsNormalizedOnlyWhenItDoes) {
  const auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) {
      c = text::ascii_lower(c);
    }
    return out;
  };
  constexpr std::string_view kAlphabet = "/.%2eE \t\\aZ\xC3\xA9";
  std::uint32_t state = 54321;
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    state = state * 1103515245u + 12345u;
    const std::size_t length = (state >> 16) % 12;
    for (std::size_t i = 0; i < length; ++i) {
      state = state * 1103515245u + 12345u;
      const char c = kAlphabet[(state >> 16) % kAlphabet.size()];
      // Keep the text valid UTF-8: the two bytes of U+00E9 go together.
      if (c == '\xC3' || c == '\xA9') {
        text += "\xC3\xA9";
      } else {
        text.push_back(c);
      }
    }
    if (!literal_reads_as_normalized(text)) {
      continue;
    }
    SCOPED_TRACE(testing::PrintToString(text));
    PathBuffer buffer;
    ASSERT_EQ(lower(literal_path_view(text, buffer)), normalize_path(text));
  }
  for (const std::string_view plain : {"/tmp/data.txt", "", "/ETC/x", "a/../b", "C:\\x"}) {
    EXPECT_TRUE(literal_reads_as_normalized(plain)) << plain;
  }
  for (const std::string_view other : {"/a%2e", " /tmp", "/tmp\t", "/\xC3\xA9"}) {
    EXPECT_FALSE(literal_reads_as_normalized(other)) << other;
  }
}

// ---- within ------------------------------------------------------------------

TEST(Path, WithinNeedsBothReadings) {
  const std::string too_long = "/workspace/" + std::string(kMaxPathBytes, 'a');
  const struct {
    std::string_view path;
    std::string_view directory;
    bool literal;     // at or under in the literal reading
    bool normalized;  // at or under in the normalized reading
  } cases[] = {
      {"/workspace/src/main.py", "/workspace", true, true},
      {"/workspace", "/workspace", true, true},
      {"/workspace/", "/workspace", true, true},
      {"/workspace/src", "/workspace/", true, true},
      {"//workspace///src//", "/workspace", true, true},
      {"/workspace/./src/../lib", "/workspace", true, true},
      {"/anything", "/", true, true},
      {"/", "/workspace", false, false},
      // Whole segments: a sibling sharing the prefix is outside.
      {"/workspace2/x", "/workspace", false, false},
      {"/workspace-old/x", "/workspace", false, false},
      // ".." climbs out in both readings; never above the root.
      {"/workspace/../home/alice/.ssh/id_rsa", "/workspace", false, false},
      {"/workspace/../../../workspace/x", "/workspace", true, true},
      // Escapes: the file system reads "%2e%2e" as a name, the normalized
      // reading as "..". Either way out of the directory is out.
      {"/workspace/%2e%2e/var/lib/secrets.db", "/workspace", true, false},
      {"/workspace/a%2F..%2F..%2Fetc", "/workspace", true, false},
      {"/tmp/%2e%2e/workspace/x", "/workspace", false, true},
      // Letter case: a different directory to the file system.
      {"/Workspace/x", "/workspace", false, true},
      {"/workspace/x", "/WORKSPACE", false, true},
      // Full-width and Cyrillic look-alikes, zero-width characters.
      {"/\xEF\xBD\x97orkspace/x", "/workspace", false, true},
      {"/w\xD0\xBErkspace/x", "/workspace", false, true},
      {"/work\xE2\x80\x8Bspace/x", "/workspace", false, true},
      {"/workspace/\xE2\x80\x8B../etc", "/workspace", true, false},
      // Relative paths count from the root.
      {"workspace/x", "/workspace", true, true},
      {"src/main.py", "/workspace", false, false},
      // No path: U+0000 or over-long text lies within nothing.
      {"/workspace/a\0b"sv, "/workspace", false, false},
      {too_long, "/workspace", false, false},
      {"/etc/passwd", "/etc/x\0"sv, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path.substr(0, 60)) + " within " + std::string(c.directory));
    PathBuffer path_buffer;
    PathBuffer directory_buffer;
    EXPECT_EQ(path_internal::reading_within(literal_path_view(c.path, path_buffer),
                                            literal_path_view(c.directory, directory_buffer)),
              c.literal);
    EXPECT_EQ(path_internal::reading_within(normalize_path(c.path), normalize_path(c.directory)),
              c.normalized);
    EXPECT_EQ(path_within(c.path, c.directory), c.literal && c.normalized);
  }
}

TEST(Path, WithinMakesNoHeapAllocationForAscii) {
  const auto before = testing_support::heap_allocations();
  bool inside = path_within("/workspace/project/src/main.py", "/workspace");
  inside = path_within("/tmp/%2e%2e/workspace/x", "/workspace") || inside;
  EXPECT_TRUE(inside);
  EXPECT_EQ(testing_support::heap_allocations(), before);
}

}  // namespace
}  // namespace ordel
