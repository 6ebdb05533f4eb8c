// The readings of a path field under which the conscience compares it with
// its directories: the normalized reading, the literal reading and, for a
// file URL, the path the URL names.
//
// Normalized reading (normalize_path and its variants), the canonical
// absolute form in which percent-encoding, look-alike characters, letter case,
// repeated separators and dot segments cannot carry a path past a prefix test.
// In order: a text longer than kMaxPathBytes becomes kBlockedTooLong; white
// space (Unicode White_Space) is trimmed from both ends; a remaining U+0000
// gives kBlockedNullByte. Otherwise the text is percent-decoded in one pass
// ("%hh" and "%+h"; each decoded byte is the character U+0000 to U+00FF, never
// re-decoded and never read as UTF-8), look-alike characters are folded
// (zero-width characters, the soft hyphen and combining marks U+0300-U+036F
// removed; Cyrillic look-alike letters, full-width ASCII forms and slash-like
// characters replaced), the Unicode default full lower-case mapping (root
// locale) is applied, and the "/"-separated segments are rebuilt without
// empty, "." and ".." segments. The result always starts with "/" and ends
// with "/" only when it is "/" itself; a relative text is read from the root.
// Backslash is an ordinary character.
//
// Input must be valid UTF-8. The functions never fail, keep no state and are
// safe to call from any number of threads. An ASCII text whose decoded bytes
// are all ASCII takes a fast path that does not call into ICU and builds no
// intermediate strings.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ordel {

inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::string_view kBlockedTooLong = "/etc/BLOCKED_PATH_TOO_LONG";
inline constexpr std::string_view kBlockedNullByte = "/etc/BLOCKED_NULL_BYTE";

[[nodiscard]] std::string normalize_path(std::string_view text);

// Same as normalize_path, writing into `out` (replacing its content) so a
// caller can reuse its capacity: a fast-path text allocates nothing when
// `out` already holds text.size() + 1 bytes of capacity. `text` must not
// refer into `out`.
void normalize_path_into(std::string_view text, std::string& out);

// Caller-provided storage large enough for every fast-path result (at most
// one byte longer than the longest accepted text).
using PathBuffer = std::array<char, kMaxPathBytes + 1>;

// Same as normalize_path, without heap allocation on the fast path: the
// result is written into `buffer` on the fast path, into `spill` (replacing
// its content) otherwise, or is one of the static blocked texts. The returned
// view stays valid until the storage it refers to is reused or destroyed.
[[nodiscard]] std::string_view normalize_path_view(std::string_view text, PathBuffer& buffer,
                                                   std::string& spill);

// Literal reading: the path as the operating system resolves the text
// itself. The text is read byte for byte, with no trimming, percent-decoding,
// look-alike folding or change of letter case; only "/" separates, and the
// segments are rebuilt as by the normalization (empty and "." segments
// dropped, ".." removing the segment before it, a relative text read from
// the root). So "/etc/%2e%2e/x" reads as "/etc/%2e%2e/x", where the
// normalized reading is "/x", and "/etc/.. " (trailing space) as
// "/etc/.. ". A text that normalization blocks (too long, or containing
// U+0000 anywhere) gives the same blocked text. Never allocates: the result
// is written into `buffer` or is a static blocked text, and stays valid
// until `buffer` is reused or destroyed.
[[nodiscard]] std::string_view literal_path_view(std::string_view text,
                                                 PathBuffer& buffer) noexcept;

// True when the literal reading of `text` equals its normalized reading but
// for ASCII letter case, so a comparison that ignores case need not read it
// twice: an ASCII text without "%" and without white space at either end.
// A false answer says nothing.
[[nodiscard]] bool literal_reads_as_normalized(std::string_view text) noexcept;

// A plain path is "/" alone or "/"-separated segments after a leading "/",
// each segment non-empty, neither "." nor "..", of printable ASCII characters
// (U+0021 to U+007E) other than "%". Such a text has nothing to trim, decode,
// fold or rebuild: its literal reading is the text itself, its normalized
// reading the text with ASCII letters lower-cased, and it is no file URL.
// Most paths agents send are plain, so the readings take this shortcut.
//
// Whether `text` is plain; when it is, its normalized reading is written to
// the first text.size() bytes of `buffer`, in the same pass that tests
// plainness (otherwise the buffer's content is unspecified). Never
// allocates.
[[nodiscard]] bool lower_plain_path(std::string_view text, PathBuffer& buffer) noexcept;

// The normalized reading of a plain path, in `buffer`; nothing when `text`
// is not plain. Inline, so that the view stays in registers on the hot path
// instead of going through memory as a returned optional.
[[nodiscard]] inline std::optional<std::string_view> plain_path_normalized(
    std::string_view text, PathBuffer& buffer) noexcept {
  if (!lower_plain_path(text, buffer)) {
    return std::nullopt;
  }
  return std::string_view(buffer.data(), text.size());
}

// The paths a file URL names. Both views are to be read as paths (in both
// readings above).
struct FileUrl {
  // The path as URL parsers give it: the text after "file:" with tab, line
  // feed and carriage return removed, backslash read as "/", cut at the first
  // "?" or "#" (otherwise trailing controls and spaces removed), and an
  // authority dropped: after a leading "//", everything up to the next "/".
  // Percent escapes are kept; the normalized reading decodes them.
  std::string_view path;
  // The text after "file:" exactly as it stands, for programs that strip the
  // prefix and open the remainder.
  std::string_view rest;
};

// Recognizes a file URL: after any leading controls and spaces (bytes up to
// U+0020), the scheme "file:" in any ASCII letter case, tab, line feed and
// carriage return inside it ignored, as URL parsers do. Accepted are
// therefore "file:///p", "file://HOST/p" (any host, "localhost" included),
// "file:/p" and "file:p"; each names the path p, and a relative p is read
// from the root like any path. Gives nothing for any other text and for a
// text longer than kMaxPathBytes (whose readings are blocked already).
// `path` refers into `buffer`, `rest` into `text`. Never allocates.
[[nodiscard]] std::optional<FileUrl> parse_file_url(std::string_view text,
                                                    PathBuffer& buffer) noexcept;

// True when `path` lies at or under `directory` in both readings: the
// literal one (literal_path_view) and the normalized one (normalize_path),
// each comparing whole segments ("/workspace2" is not under "/workspace").
// Requiring both makes the answer safe for allow-lists: neither
// percent-decoding, look-alike folding, lower-casing nor ".." can make a
// path count as inside when the file system would put it outside. A text
// that is no path (longer than kMaxPathBytes, or holding U+0000), on either
// side, lies within nothing. The engine never touches the file system, so
// symbolic links are not resolved: hosts that need that pass real paths.
// Input must be valid UTF-8. No heap allocation for ASCII texts.
[[nodiscard]] bool path_within(std::string_view path, std::string_view directory);

namespace path_internal {

// One reading of path_within: `path` at or under `directory`, both readings
// as literal_path_view or normalize_path give them, by whole segments.
[[nodiscard]] bool reading_within(std::string_view path, std::string_view directory) noexcept;

// The normalization without the ASCII fast path: every text goes through
// code-point decoding and ICU lower-casing. Exposed so tests can check that
// both routes agree.
[[nodiscard]] std::string normalize_path_general(std::string_view text);

}  // namespace path_internal

}  // namespace ordel
