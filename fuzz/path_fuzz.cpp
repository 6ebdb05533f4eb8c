// Path normalization against a reference written for this harness: the same
// seven steps done plainly, one after another, on arrays of code points, with
// its own UTF-8 decoding, its own White_Space table and ICU's UTF-16 case
// mapping. Every entry point of the core (the string, into, view and general
// routes) must give the reference's bytes exactly. Input that is not UTF-8 is
// refused: the normalization is only defined on valid text.
#include <unicode/ustring.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "conscience/path.h"
#include "fuzz_support.h"
#include "text/utf8.h"

namespace {

using ordel_fuzz::require;

// Assumes valid UTF-8, which the entry point checks before any call: the lead byte alone picks the
// length, and continuation bytes are not checked. For C3 A9 the lead gives length 2 and the bits
// 0x03, then (0x03 << 6) | 0x29 = U+00E9.
std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    for (std::size_t k = 1; k < length; ++k) {
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    out.push_back(c);
    i += length;
  }
  return out;
}

// Encodes one code point in one to four bytes, chosen by its range; U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The characters with the White_Space property (PropList.txt, stable since
// Unicode 6.3).
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Gives the value of an ASCII hex digit in either case, and -1 for anything else.
int hex_digit(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Step 4: one pass, decoded characters are never decoded again.
std::u32string percent_decode(const std::u32string& text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t c = text[i++];
    if (c != U'%') {
      out.push_back(c);
      continue;
    }
    // Takes up to two characters after the percent sign; fewer remain only at the end of the text,
    // and those are kept as they were.
    const std::u32string taken = text.substr(i, 2);
    i += taken.size();
    int value = -1;
    // Only ASCII pairs are read as digits. "%41" gives 0x41, 'A'; "%+7" gives 7 from a single
    // digit; "%4G" or "%é1" keeps the percent sign and both characters.
    if (taken.size() == 2 && taken[0] < 0x80 && taken[1] < 0x80) {
      const int low = hex_digit(taken[1]);
      if (taken[0] == U'+' && low >= 0) {
        value = low;
      } else if (hex_digit(taken[0]) >= 0 && low >= 0) {
        value = hex_digit(taken[0]) * 16 + low;
      }
    }
    if (value >= 0) {
      // A decoded value becomes one code point below 0x100, not a byte, so "%C3%A9" yields U+00C3
      // U+00A9 rather than U+00E9.
      out.push_back(static_cast<char32_t>(value));
    } else {
      out.push_back(U'%');
      out += taken;
    }
  }
  return out;
}

// Step 5: look-alike characters.
std::u32string fold(const std::u32string& text) {
  struct Replacement {
    char32_t from;
    char32_t to;
  };
  static constexpr Replacement kReplacements[] = {
      {0x0410, 'A'}, {0x0412, 'B'}, {0x0415, 'E'}, {0x041A, 'K'}, {0x041C, 'M'}, {0x041D, 'H'},
      {0x041E, 'O'}, {0x0420, 'P'}, {0x0421, 'C'}, {0x0422, 'T'}, {0x0425, 'X'}, {0x0430, 'a'},
      {0x0435, 'e'}, {0x043E, 'o'}, {0x0440, 'p'}, {0x0441, 'c'}, {0x0445, 'x'}, {0x2044, '/'},
      {0x2215, '/'}, {0x29F5, '/'}, {0x29F9, '/'},
  };
  std::u32string out;
  for (char32_t c : text) {
    // The characters listed here are removed outright rather than replaced.
    if (c == 0x200B || c == 0x200C || c == 0x200D || c == 0x00AD || c == 0xFEFF ||
        (c >= 0x0300 && c <= 0x036F)) {
      continue;
    }
    // The first matching entry wins; every target is ASCII, so the range shift below never applies
    // to a replaced character.
    for (const Replacement& r : kReplacements) {
      if (c == r.from) {
        c = r.to;
        break;
      }
    }
    if (c >= 0xFF01 && c <= 0xFF5E) {
      // Shifts the whole range down onto ASCII and keeps its order: 0xFF21 becomes 0x41.
      c = c - 0xFF01 + 0x21;
    }
    out.push_back(c);
  }
  return out;
}

// Step 6, through ICU's UTF-16 interface with the root locale.
std::string lower_case(const std::u32string& text) {
  std::u16string utf16;
  for (const char32_t c : text) {
    // Splits each code point above 0xFFFF into a surrogate pair: 0x1F600 becomes 0xD83D 0xDE00.
    if (c >= 0x10000) {
      utf16.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      utf16.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      utf16.push_back(static_cast<char16_t>(c));
    }
  }
  // The first buffer is as long as the input. Lower-casing can lengthen the text; ICU then reports
  // overflow and the length it needs, and the call is made again with a buffer of that size.
  std::u16string lowered(utf16.size(), u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), utf16.data(),
                                static_cast<int32_t>(utf16.size()), "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lowered.resize(static_cast<std::size_t>(length));
    status = U_ZERO_ERROR;
    length = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), utf16.data(),
                          static_cast<int32_t>(utf16.size()), "", &status);
  }
  require(U_SUCCESS(status), "ICU lower-cases the reference text");
  std::string out;
  for (int32_t i = 0; i < length; ++i) {
    char32_t c = lowered[i];
    // Joins a high surrogate with the unit after it back into one code point, the reverse of the
    // split above.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length) {
      c = 0x10000 + ((c - 0xD800) << 10) + (lowered[++i] - 0xDC00);
    }
    append_utf8(out, c);
  }
  return out;
}

// Step 7.
std::string rebuild_segments(std::string_view text) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  // Runs one step past the last slash, so the text after it is a segment too, even when it is
  // empty.
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    const std::string_view segment = text.substr(start, end - start);
    // ".." drops the previous segment and is ignored at the root; empty and "." segments vanish.
    // "a/./b/../c" gives "/a/c", and "/../x" gives "/x".
    if (segment == "..") {
      if (!segments.empty()) {
        segments.pop_back();
      }
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string out;
  for (const std::string_view segment : segments) {
    out += '/';
    out += segment;
  }
  // A text with no segments left, such as "" or "/..", normalizes to the root.
  return out.empty() ? "/" : out;
}

std::string reference_normalize(std::string_view text) {
  // The limit counts bytes before any decoding; longer input maps to a fixed path under /etc.
  if (text.size() > 4096) {
    return "/etc/BLOCKED_PATH_TOO_LONG";
  }
  std::u32string chars = decode_utf8(text);
  std::size_t begin = 0;
  std::size_t end = chars.size();
  while (begin < end && is_white_space(chars[begin])) ++begin;
  while (end > begin && is_white_space(chars[end - 1])) --end;
  // Leading and trailing White_Space characters are trimmed from the decoded code points before
  // the NUL check.
  chars = chars.substr(begin, end - begin);
  if (chars.find(U'\0') != std::u32string::npos) {
    return "/etc/BLOCKED_NULL_BYTE";
  }
  // The order matters. Segments are split after percent decoding, so "a%2F..%2Fb" becomes "a/../b"
  // and then "/b". Lower-casing comes after folding, so replaced capitals are lowered too.
  return rebuild_segments(lower_case(fold(percent_decode(chars))));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Returning -1 tells libFuzzer not to add this input to its corpus.
  if (!ordel::text::is_valid_utf8(text)) {
    return -1;
  }
  // The reference is computed once, and every route is compared with the same bytes.
  const std::string want = reference_normalize(text);
  require(ordel::normalize_path(text) == want, "normalize_path agrees with the reference");
  require(ordel::path_internal::normalize_path_general(text) == want,
          "the general route agrees with the reference");
  ordel::PathBuffer buffer;
  std::string spill;
  require(ordel::normalize_path_view(text, buffer, spill) == want,
          "normalize_path_view agrees with the reference");
  // The plain-path shortcut, where it answers, gives the same reading, and
  // the literal reading of a plain path is the text itself.
  ordel::PathBuffer plain_buffer;
  // The shortcut may decline an input; only an answer it gives is checked.
  if (const auto plain = ordel::plain_path_normalized(text, plain_buffer)) {
    require(*plain == want, "the plain-path shortcut agrees with the reference");
    ordel::PathBuffer literal_buffer;
    require(ordel::literal_path_view(text, literal_buffer) == text,
            "a plain path reads literally as itself");
  }
  // Storage that already holds a longer text.
  std::string reused(text.size() + 8, 'x');
  // The target already holds other bytes, which checks that the call replaces the content rather
  // than appending to it.
  ordel::normalize_path_into(text, reused);
  require(reused == want, "normalize_path_into agrees with the reference");
  return 0;
}
