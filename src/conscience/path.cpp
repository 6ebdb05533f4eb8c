#include "conscience/path.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include <emmintrin.h>  // SSE2, part of every x86-64 processor

#include "text/ascii.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace ordel {

using text::ascii_lower;

namespace {

// Cyrillic letters drawn like a Latin letter, and the Latin letter they fold to.
constexpr std::pair<char32_t, char> kCyrillicLookAlikes[] = {
    {U'\u0410', 'A'}, {U'\u0412', 'B'}, {U'\u0415', 'E'}, {U'\u041A', 'K'}, {U'\u041C', 'M'},
    {U'\u041D', 'H'}, {U'\u041E', 'O'}, {U'\u0420', 'P'}, {U'\u0421', 'C'}, {U'\u0422', 'T'},
    {U'\u0425', 'X'}, {U'\u0430', 'a'}, {U'\u0435', 'e'}, {U'\u043E', 'o'}, {U'\u0440', 'p'},
    {U'\u0441', 'c'}, {U'\u0445', 'x'},
};
static_assert(std::size(kCyrillicLookAlikes) == 17);

// Characters that render as a slash and act as a separator.
constexpr char32_t kSlashLookAlikes[] = {U'\u2044', U'\u2215', U'\u29F5', U'\u29F9'};

// Invisible characters that would split a name without showing.
constexpr char32_t kInvisible[] = {U'\u200B', U'\u200C', U'\u200D', U'\u00AD', U'\uFEFF'};

constexpr std::size_t kFallback = std::string_view::npos;

constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  const char lower = static_cast<char>(c | 0x20);
  if (lower >= 'a' && lower <= 'f') {
    return lower - 'a' + 10;
  }
  return -1;
}

// The byte value of the two ASCII characters after a "%": both hexadecimal
// digits, or "+" and one digit. -1 when they do not read as a value.
constexpr int percent_value(char first, char second) noexcept {
  const int low = hex_value(second);
  if (low < 0) {
    return -1;
  }
  if (first == '+') {
    return low;
  }
  const int high = hex_value(first);
  return high < 0 ? -1 : high * 16 + low;
}

// Appends the look-alike folding of one character.
void append_folded(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
    return;
  }
  if (c >= 0x0300 && c <= 0x036F) {
    return;
  }
  for (const char32_t invisible : kInvisible) {
    if (c == invisible) {
      return;
    }
  }
  for (const auto& [cyrillic, latin] : kCyrillicLookAlikes) {
    if (c == cyrillic) {
      out.push_back(latin);
      return;
    }
  }
  for (const char32_t slash : kSlashLookAlikes) {
    if (c == slash) {
      out.push_back('/');
      return;
    }
  }
  if (c >= 0xFF01 && c <= 0xFF5E) {
    out.push_back(static_cast<char>(c - 0xFF01 + 0x21));
    return;
  }
  text::append_utf8(out, c);
}

// Rebuilds "/"-separated segments byte by byte, dropping empty and "."
// segments and resolving ".." as each segment ends. Writes into storage of at
// least (bytes put) + 1 bytes: every segment costs its own bytes plus one "/",
// and only the first segment is not preceded by a "/" of the input.
class SegmentWriter {
 public:
  explicit SegmentWriter(char* out) noexcept : out_(out) {}

  void put(char c) noexcept {
    if (c == '/') {
      end_segment();
      return;
    }
    if (!open_) {
      start_ = len_;
      out_[len_++] = '/';
      open_ = true;
    }
    out_[len_++] = c;
  }

  // Ends the last segment and returns the length of the result.
  [[nodiscard]] std::size_t finish() noexcept {
    end_segment();
    if (len_ == 0) {
      out_[len_++] = '/';
    }
    return len_;
  }

 private:
  void end_segment() noexcept {
    if (!open_) {
      return;
    }
    open_ = false;
    const std::string_view segment(out_ + start_ + 1, len_ - start_ - 1);
    if (segment == ".") {
      len_ = start_;
    } else if (segment == "..") {
      len_ = start_;
      while (len_ > 0 && out_[len_ - 1] != '/') {
        --len_;
      }
      if (len_ > 0) {
        --len_;
      }
    }
  }

  char* out_;
  std::size_t len_ = 0;
  std::size_t start_ = 0;
  bool open_ = false;
};

// Rebuilds the "/"-separated segments of `text` into `out` (capacity at
// least text.size() + 1), lower-casing ASCII letters when kLower: whole
// segments are found first, then copied. Works on bytes, so on any UTF-8
// text: "/" and "." never occur inside a multi-byte character.
template <bool kLower>
std::size_t rebuild_segments(std::string_view text, char* out) noexcept {
  const char* p = text.data();
  const char* const end = p + text.size();
  std::size_t len = 0;
  while (p < end) {
    if (*p == '/') {
      ++p;
      continue;
    }
    const char* const segment = p;
    while (p < end && *p != '/') {
      ++p;
    }
    const auto size = static_cast<std::size_t>(p - segment);
    if (size == 1 && segment[0] == '.') {
      continue;
    }
    if (size == 2 && segment[0] == '.' && segment[1] == '.') {
      // Drop the last collected segment together with its "/".
      while (len > 0 && out[--len] != '/') {
      }
      continue;
    }
    out[len++] = '/';
    for (std::size_t k = 0; k < size; ++k) {
      out[len++] = kLower ? ascii_lower(segment[k]) : segment[k];
    }
  }
  if (len == 0) {
    out[len++] = '/';
  }
  return len;
}

// Steps after the NUL test for a text of ASCII bytes, fused into one pass
// into `out` (capacity at least text.size() + 1). Returns the result length,
// or kFallback when a decoded byte is 0x80 or above: that byte is a Latin-1
// character and needs the general route.
std::size_t normalize_ascii(std::string_view text, char* out) noexcept {
  if (text.find('%') == std::string_view::npos) {
    return rebuild_segments<true>(text, out);
  }
  SegmentWriter writer(out);
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    if (text[i] != '%') {
      writer.put(ascii_lower(text[i]));
      ++i;
      continue;
    }
    if (size - i < 3) {
      for (; i < size; ++i) {
        writer.put(ascii_lower(text[i]));
      }
      break;
    }
    const int value = percent_value(text[i + 1], text[i + 2]);
    if (value < 0) {
      writer.put('%');
      writer.put(ascii_lower(text[i + 1]));
      writer.put(ascii_lower(text[i + 2]));
    } else if (value >= 0x80) {
      return kFallback;
    } else {
      writer.put(ascii_lower(static_cast<char>(value)));
    }
    i += 3;
  }
  return writer.finish();
}

// Steps after the NUL test for any valid UTF-8 text: percent-decoding and
// folding into one string, then lower-casing, then segments into `out`.
void normalize_general(std::string_view text, std::string& out) {
  std::string folded;
  folded.reserve(text.size());
  const std::size_t size = text.size();
  std::size_t pos = 0;
  while (pos < size) {
    const text::Decoded d = text::decode_at(text, pos);
    pos += d.length;
    if (d.code_point != U'%') {
      append_folded(folded, d.code_point);
      continue;
    }
    text::Decoded taken[2];
    std::size_t count = 0;
    while (count < 2 && pos < size) {
      taken[count] = text::decode_at(text, pos);
      pos += taken[count].length;
      ++count;
    }
    const int value = (count == 2 && taken[0].length == 1 && taken[1].length == 1)
                          ? percent_value(static_cast<char>(taken[0].code_point),
                                          static_cast<char>(taken[1].code_point))
                          : -1;
    if (value >= 0) {
      append_folded(folded, static_cast<char32_t>(value));
      continue;
    }
    append_folded(folded, U'%');
    for (std::size_t k = 0; k < count; ++k) {
      append_folded(folded, taken[k].code_point);
    }
  }

  std::string lowered;
  text::to_lower_into(folded, lowered);
  out.resize(lowered.size() + 1);
  SegmentWriter writer(out.data());
  for (const char c : lowered) {
    writer.put(c);
  }
  out.resize(writer.finish());
}

// How the plain-path scan treats each byte: printable ASCII other than "%"
// is part of a segment; "/" and "." need the segment checks; everything else
// (white space, controls, DEL, "%" which needs decoding, non-ASCII bytes
// which need the Unicode route) makes the text not plain.
enum class PlainByte : std::uint8_t { Segment, Slash, Dot, Other };
constexpr std::array<PlainByte, 256> kPlainBytes = [] {
  std::array<PlainByte, 256> table{};
  for (std::size_t c = 0; c < table.size(); ++c) {
    table[c] = c >= 0x21 && c <= 0x7E && c != '%' ? PlainByte::Segment : PlainByte::Other;
  }
  table['/'] = PlainByte::Slash;
  table['.'] = PlainByte::Dot;
  return table;
}();

// The plain-path test of `text` (path.h) in one pass, byte by byte, writing
// the lower-cased text to `out` as it goes. Only the bytes "/" and "." need
// more than a table look-up: a segment is checked when the "/" or the end
// that closes it is reached.
bool scan_plain_path(std::string_view text, char* out) noexcept {
  const std::size_t size = text.size();
  if (size == 0 || size > kMaxPathBytes || text[0] != '/') {
    return false;
  }
  // The start of the open segment, and whether it holds only dots so far.
  std::size_t segment_start = 1;
  bool only_dots = true;
  // A segment is fine unless it is empty (from "//" or a trailing "/",
  // which the rebuild drops) or "." or ".." (which it resolves).
  const auto segment_ok = [&](std::size_t end) {
    const std::size_t length = end - segment_start;
    return length != 0 && !(only_dots && length <= 2);
  };
  out[0] = '/';
  for (std::size_t i = 1; i < size; ++i) {
    const char c = text[i];
    switch (kPlainBytes[static_cast<unsigned char>(c)]) {
      case PlainByte::Segment:
        only_dots = false;
        break;
      case PlainByte::Dot:
        break;
      case PlainByte::Slash:
        if (!segment_ok(i)) {
          return false;
        }
        segment_start = i + 1;
        only_dots = true;
        break;
      case PlainByte::Other:
        return false;
    }
    out[i] = ascii_lower(c);
  }
  // "/" alone is plain: it is its own reading.
  return size == 1 || segment_ok(size);
}

// The common case of the plain-path test, sixteen bytes at a time: accepts
// a text of 8 bytes or more whose bytes are all printable ASCII other than
// "%", that starts with "/", has no "/" followed by "/" or "." and does not
// end with "/". Every text it accepts is plain (no empty segment, and a "."
// or ".." segment would start with "/."); it leaves the others, such as
// "/home/.config" or "/a/../b", to scan_plain_path, which decides exactly.
// Writes the lower-cased text to `out` as it goes.
//
// A block is sixteen bytes of the text: whole blocks from the start, then
// one ending at the text's end that overlaps the one before (its bytes are
// checked twice and written twice with the same values). A text of 8 to 15
// bytes is one block of two overlapping halves: its first eight bytes and
// its last eight.
class PlainPathBlocks {
 public:
  PlainPathBlocks(std::string_view text, char* out) noexcept : text_(text), out_(out) {}

  bool run() const noexcept {
    const std::size_t size = text_.size();
    if (size < 8 || size > kMaxPathBytes || text_[0] != '/' || text_[size - 1] == '/') {
      return false;
    }
    if (size < 16) {
      return halves_ok();
    }
    std::size_t at = 0;
    for (; at + 16 <= size; at += 16) {
      if (!block_ok(at)) {
        return false;
      }
    }
    return at == size || block_ok(size - 16);
  }

 private:
  struct Masks {
    std::uint32_t slashes;
    std::uint32_t dots;
    bool bad;  // a byte that is no segment byte, "/" or "."
  };

  // One bit per byte of `v`.
  static Masks classify(__m128i v) noexcept {
    const auto mask = [](__m128i m) { return static_cast<std::uint32_t>(_mm_movemask_epi8(m)); };
    // A signed compare: bytes from 0x80 on are negative, so below 0x21 too.
    const __m128i bad = _mm_or_si128(
        _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x21)), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F))),
        _mm_cmpeq_epi8(v, _mm_set1_epi8('%')));
    return {mask(_mm_cmpeq_epi8(v, _mm_set1_epi8('/'))), mask(_mm_cmpeq_epi8(v, _mm_set1_epi8('.'))),
            mask(bad) != 0};
  }

  static __m128i lower(__m128i v) noexcept {
    const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('A' - 1)),
                                        _mm_cmplt_epi8(v, _mm_set1_epi8('Z' + 1)));
    return _mm_or_si128(v, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
  }

  std::uint32_t slash_at(std::size_t at) const noexcept { return text_[at] == '/' ? 1 : 0; }

  // `follows_slash` has a bit for each byte whose preceding byte is "/".
  static bool segments_ok(const Masks& masks, std::uint32_t follows_slash) noexcept {
    return !masks.bad && (follows_slash & (masks.slashes | masks.dots)) == 0;
  }

  bool block_ok(std::size_t at) const noexcept {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text_.data() + at));
    const Masks masks = classify(v);
    const std::uint32_t before = at == 0 ? 0 : slash_at(at - 1);
    if (!segments_ok(masks, (masks.slashes << 1) | before)) {
      return false;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out_ + at), lower(v));
    return true;
  }

  bool halves_ok() const noexcept {
    const std::size_t second = text_.size() - 8;
    const __m128i v = _mm_unpacklo_epi64(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(text_.data())),
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(text_.data() + second)));
    const Masks masks = classify(v);
    // Byte 8 is text[second], whose preceding byte is text[second - 1] (none
    // for an 8-byte text, whose halves are the same), not byte 7 of the block.
    const std::uint32_t before_second = second == 0 ? 0 : slash_at(second - 1);
    const std::uint32_t follows_slash =
        ((masks.slashes << 1) & ~std::uint32_t{1 << 8}) | (before_second << 8);
    if (!segments_ok(masks, follows_slash)) {
      return false;
    }
    const __m128i lowered = lower(v);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out_), lowered);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out_ + second), _mm_unpackhi_epi64(lowered, lowered));
    return true;
  }

  std::string_view text_;
  char* out_;
};

bool quick_plain_path(std::string_view text, char* out) noexcept {
  return PlainPathBlocks(text, out).run();
}

// Removes leading and trailing White_Space characters.
std::string_view trim(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const text::Decoded d = text::decode_at(text, begin);
    if (!text::is_white_space(d.code_point)) {
      break;
    }
    begin += d.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t lead = end - 1;
    while (lead > begin && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) {
      --lead;
    }
    if (!text::is_white_space(text::decode_at(text, lead).code_point)) {
      break;
    }
    end = lead;
  }
  return text.substr(begin, end - begin);
}

// The first three steps: the length and NUL tests, which may end the
// normalization with a blocked text, and trimming.
struct Prepared {
  std::string_view text;  // the trimmed text, or the blocked result
  bool blocked = false;
  bool ascii = false;
};

Prepared prepare(std::string_view text) noexcept {
  if (text.size() > kMaxPathBytes) {
    return {kBlockedTooLong, true, false};
  }
  const std::string_view trimmed = trim(text);
  if (trimmed.find('\0') != std::string_view::npos) {
    return {kBlockedNullByte, true, false};
  }
  return {trimmed, false, text::is_ascii(trimmed)};
}

}  // namespace

void normalize_path_into(std::string_view text, std::string& out) {
  const Prepared prepared = prepare(text);
  if (prepared.blocked) {
    out.assign(prepared.text);
    return;
  }
  if (prepared.ascii) {
    out.resize(prepared.text.size() + 1);
    const std::size_t length = normalize_ascii(prepared.text, out.data());
    if (length != kFallback) {
      out.resize(length);
      return;
    }
  }
  normalize_general(prepared.text, out);
}

std::string normalize_path(std::string_view text) {
  std::string out;
  normalize_path_into(text, out);
  return out;
}

bool lower_plain_path(std::string_view text, PathBuffer& buffer) noexcept {
  return quick_plain_path(text, buffer.data()) || scan_plain_path(text, buffer.data());
}

std::string_view normalize_path_view(std::string_view text, PathBuffer& buffer,
                                     std::string& spill) {
  if (const auto plain = plain_path_normalized(text, buffer)) {
    return *plain;
  }
  const Prepared prepared = prepare(text);
  if (prepared.blocked) {
    return prepared.text;
  }
  if (prepared.ascii) {
    // The trimmed text is at most kMaxPathBytes long, so its result fits.
    const std::size_t length = normalize_ascii(prepared.text, buffer.data());
    if (length != kFallback) {
      return {buffer.data(), length};
    }
  }
  normalize_general(prepared.text, spill);
  return spill;
}

std::string_view literal_path_view(std::string_view text, PathBuffer& buffer) noexcept {
  if (text.size() > kMaxPathBytes) {
    return kBlockedTooLong;
  }
  if (text.find('\0') != std::string_view::npos) {
    return kBlockedNullByte;
  }
  return {buffer.data(), rebuild_segments<false>(text, buffer.data())};
}

bool literal_reads_as_normalized(std::string_view text) noexcept {
  const auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  if (!text.empty() && (is_space(text.front()) || is_space(text.back()))) {
    return false;
  }
  for (const char c : text) {
    if (c == '%' || static_cast<unsigned char>(c) >= 0x80) {
      return false;
    }
  }
  return true;
}

std::optional<FileUrl> parse_file_url(std::string_view text, PathBuffer& buffer) noexcept {
  if (text.size() > kMaxPathBytes) {
    return std::nullopt;
  }
  const auto is_control_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  const auto is_tab_or_newline = [](char c) { return c == '\t' || c == '\n' || c == '\r'; };

  std::size_t i = 0;
  while (i < text.size() && is_control_or_space(text[i])) {
    ++i;
  }
  constexpr std::string_view kScheme = "file:";
  for (std::size_t matched = 0; matched < kScheme.size();) {
    if (i == text.size()) {
      return std::nullopt;
    }
    const char c = text[i++];
    if (is_tab_or_newline(c)) {
      continue;
    }
    if (ascii_lower(c) != kScheme[matched]) {
      return std::nullopt;
    }
    ++matched;
  }
  const std::string_view rest = text.substr(i);

  std::size_t length = 0;
  bool cut = false;
  for (const char c : rest) {
    if (is_tab_or_newline(c)) {
      continue;
    }
    if (c == '?' || c == '#') {
      cut = true;
      break;
    }
    buffer[length++] = c == '\\' ? '/' : c;
  }
  // Trailing controls and spaces belong to the text's end only when no
  // query or fragment follows the path.
  while (!cut && length > 0 && is_control_or_space(buffer[length - 1])) {
    --length;
  }
  std::string_view path(buffer.data(), length);
  if (path.starts_with("//")) {
    const std::size_t slash = path.find('/', 2);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  return FileUrl{path, rest};
}

namespace path_internal {

bool reading_within(std::string_view path, std::string_view directory) noexcept {
  const auto is_blocked = [](std::string_view reading) {
    return reading == kBlockedTooLong || reading == kBlockedNullByte;
  };
  if (is_blocked(path) || is_blocked(directory)) {
    return false;
  }
  if (directory == "/") {
    return true;
  }
  return path.starts_with(directory) &&
         (path.size() == directory.size() || path[directory.size()] == '/');
}

}  // namespace path_internal

bool path_within(std::string_view path, std::string_view directory) {
  PathBuffer path_buffer;
  PathBuffer directory_buffer;
  using path_internal::reading_within;
  if (!reading_within(literal_path_view(path, path_buffer),
                      literal_path_view(directory, directory_buffer))) {
    return false;
  }
  std::string path_spill;
  std::string directory_spill;
  return reading_within(normalize_path_view(path, path_buffer, path_spill),
                        normalize_path_view(directory, directory_buffer, directory_spill));
}

namespace path_internal {

std::string normalize_path_general(std::string_view text) {
  const Prepared prepared = prepare(text);
  if (prepared.blocked) {
    return std::string(prepared.text);
  }
  std::string out;
  normalize_general(prepared.text, out);
  return out;
}

}  // namespace path_internal

}  // namespace ordel
