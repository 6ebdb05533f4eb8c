// Shared helpers of the command-line tool: reading input and diagnostics
// with a source excerpt.
#include "cli.h"

#include <unistd.h>

#include <cstring>
#include <utility>

#include "base/file.h"
#include "base/number_text.h"
#include "parser/parser.h"
#include "text/utf8.h"

namespace ordel::cli {

CliResult<std::string> read_input(const std::string& path) {
  const bool standard_input = path == "-";
  auto content = standard_input ? read_descriptor(STDIN_FILENO) : read_whole_file(path);
  if (!content) {
    std::string message = "cannot read ";
    message += standard_input ? std::string("standard input") : quote(path);
    message += ": ";
    message += std::strerror(content.error());
    return std::unexpected(std::move(message));
  }
  return std::move(*content);
}

Result<LoadedPolicy> load_policy(const std::string& path) {
  ORDEL_ASSIGN_OR_RETURN(std::string source, read_policy_file(path));
  ORDEL_ASSIGN_OR_RETURN(Engine engine, Engine::from_source(source));
  // The source compiled, so it parses; the engine keeps no syntax tree.
  ORDEL_ASSIGN_OR_RETURN(Module module, parse_source(source));
  return LoadedPolicy{std::move(source), std::move(engine), std::move(module)};
}

std::string located_error(std::string_view path, const PolicyError& error) {
  std::string out(path);
  if (error.span && error.span->line != 0) {
    out += ':';
    append_number(out, error.span->line);
    out += ':';
    append_number(out, error.span->col);
  }
  out += ": [";
  out += error_kind_name(error.kind);
  out += "] ";
  out += error.message;
  return out;
}

std::optional<std::string> source_excerpt(std::string_view source, std::uint64_t line,
                                          std::uint64_t col) {
  if (line == 0) {
    return std::nullopt;
  }
  // A line feed never occurs inside a multi-byte sequence, so lines can be
  // found by bytes.
  std::size_t begin = 0;
  for (std::uint64_t n = 1; n < line; ++n) {
    const std::size_t feed = source.find('\n', begin);
    if (feed == std::string_view::npos) {
      return std::nullopt;
    }
    begin = feed + 1;
  }
  std::string_view text = source.substr(begin, source.find('\n', begin) - begin);
  if (text.ends_with('\r')) {
    text.remove_suffix(1);
  }

  std::string out(text);
  out += '\n';
  // The caret goes under character `col`; a column past the end of the line
  // (an error at the line's end) puts it just after the last character.
  std::uint64_t before = col > 0 ? col - 1 : 0;
  for (std::size_t pos = 0; pos < text.size() && before > 0; --before) {
    const auto decoded = text::decode_at(text, pos);
    out += decoded.code_point == U'\t' ? '\t' : ' ';
    pos += decoded.length;
  }
  out += '^';
  return out;
}

CliResult<EngineOptions> engine_options(std::span<const std::string> prefixes,
                                        std::span<const std::string> addresses) {
  auto channels = DeclaredChannels::create(prefixes, addresses);
  if (!channels) {
    return std::unexpected(std::move(channels).error());
  }
  return EngineOptions{.channels = std::move(*channels)};
}

std::string quote(std::string_view text) {
  std::string out = "'";
  out += text;
  out += '\'';
  return out;
}

void print_error(std::string_view message) {
  std::fputs("ordel: ", stderr);
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
}

void write_text(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
}

}  // namespace ordel::cli
