// The pieces of the `ordel` command-line tool that its commands share:
// exit codes, reading input, and diagnostics with a source line and a caret.
// The command-line structure (commands, options, help, usage errors) is in
// command.h.
//
// The tool is a thin layer over the engine: it never changes a text the
// engine produces, it only arranges those texts for a terminal or as JSON.
// Command-line failures (bad usage, unreadable input) are plain message
// texts, kept apart from the engine's PolicyError.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/engine.h"
#include "parser/ast.h"

namespace ordel::cli {

// Exit codes shared by every command.
inline constexpr int kExitOk = 0;
// `check`: some policy failed to compile; `verify`: the request was denied.
inline constexpr int kExitFailed = 1;
// Bad usage, unreadable input, unknown intent, or an internal fault.
inline constexpr int kExitError = 2;

// A command-line failure: the one-line message shown after "ordel: ".
template <typename T>
using CliResult = std::expected<T, std::string>;

// The whole content of the file at `path`, or of standard input when `path`
// is "-". The error names the file and gives the system's reason.
[[nodiscard]] CliResult<std::string> read_input(const std::string& path);

// A policy file compiled, with the source text and syntax tree that the
// commands reporting on its source read.
struct LoadedPolicy {
  std::string source;
  Engine engine;
  Module module;
};

// Reads and compiles the policy at `path`; the error is the one
// Engine::from_file gives for the file.
[[nodiscard]] Result<LoadedPolicy> load_policy(const std::string& path);

// "PATH:LINE:COL: [Kind] message", or "PATH: [Kind] message" when the error
// has no usable position (no span, or the line-0 span of an error past the
// end of input).
[[nodiscard]] std::string located_error(std::string_view path, const PolicyError& error);

// The source line `line` (from 1) of valid UTF-8 `source` without its line
// terminator, and below it a caret under column `col` (from 1). Columns count
// characters; a tab before the column is repeated in the caret line so the
// caret lines up in a terminal. Nothing when the source has no such line.
[[nodiscard]] std::optional<std::string> source_excerpt(std::string_view source,
                                                        std::uint64_t line, std::uint64_t col);

// The engine options for declared channels; the error names the refused
// entry and why.
[[nodiscard]] CliResult<EngineOptions> engine_options(std::span<const std::string> prefixes,
                                                      std::span<const std::string> addresses);

// `text` between single quotes, as messages show names and arguments.
[[nodiscard]] std::string quote(std::string_view text);

// Writes "ordel: {message}" and a line feed to standard error.
void print_error(std::string_view message);

// Writes `text` to `out` unchanged (it may hold NUL bytes).
void write_text(std::FILE* out, std::string_view text);

}  // namespace ordel::cli
