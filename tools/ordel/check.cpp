// `ordel check [--strict] [--format text|json|sarif] [--allow NAME]...
// [--channel PREFIX]... [--channel-address ADDRESS]... POLICY...`: compiles
// each policy, lints the ones that compile and reports both.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>


#include "base/number_text.h"
#include "base/version.h"
#include "cli.h"
#include "command.h"
#include "engine/engine.h"
#include "lint/lint.h"
#include "parser/parser.h"
#include "report/json.h"

namespace ordel::cli {
namespace {


constexpr char kCheckSummary[] =
    "Compiles policies, reports the first error of each and lints the rest.";

// This help text describes what report_text, report_json, sarif_log and run_check actually print
// and return, so it must change along with them.
constexpr char kCheckDetails[] =
    R"text(Compiling lexes, parses and type-checks. A policy that compiles is then
linted: each finding is a warning about something that will not do at
verification what it looks like it does. Each file is reported on standard
output, in the order given:
  PATH:LINE:COL: warning[NAME]: message
                                    then the source line, a caret under COL
                                    and "  help: ..." with the fix, if any
  PATH: ok (N intents)              or "PATH: ok (N intents, W warnings)"
  PATH:LINE:COL: [Kind] message     then the source line and a caret under COL
  PATH: [Kind] message              for an error without a source position
Lines and columns count from 1; columns count characters, not bytes. A
compilation stops at its first error, so each failing file shows one error
and no warnings. A comment "// ordel-allow: NAME" on a finding's line or the
line above silences that finding; --allow NAME silences a lint everywhere.

--format json prints one JSON object instead:
  {"files": [{"path": "...", "intents": N|null,
              "error": null|{"kind", "message", "line", "column"},
              "findings": [{"lint", "line", "column", "message", "help"}]}]}
--format sarif prints a SARIF 2.1.0 log: every lint is a rule, each finding
a result of level "warning", each compile error one of level "error" with
the rule "compile-error".

Exit status: 0 when every policy compiles (warnings allowed), 1 when any
does not, or with --strict when any warning remains, 2 on bad usage.
)text";

// Chosen from the --format string by format_named.
enum class Format : std::uint8_t { Text, Json, Sarif };

struct CheckArgs {
  std::vector<std::string> paths;
  bool strict = false;
  // Limited by add_choice_option to "text", "json" or "sarif".
  std::string format = "text";
  std::vector<std::string> allow;
  ChannelArgs channels;
};

// What `check` found in one file: the compile error, or the intent count
// and the findings that remain after --allow.
struct FileReport {
  std::string path;
  // Text output uses this for excerpts. run_check clears it before keeping a report for JSON or
  // SARIF.
  std::string source;  // empty when the file could not be read
  // When this is set, intents and findings were never filled in.
  std::optional<PolicyError> error;
  std::size_t intents = 0;
  std::vector<Finding> findings;
};

// Steps are read, compile, count intents, parse again to lint, then drop the allowed lints. A read
// failure or a compile failure is stored as the report's error and ends the work for that file, so
// a failing file never has findings. If the second parse fails, findings stay empty.
FileReport check_file(const std::string& path, const LintOptions& options,
                      const std::vector<Lint>& allowed) {
  FileReport report{.path = path};
  auto source = read_policy_file(path);
  if (!source) {
    report.error = std::move(source).error();
    return report;
  }
  report.source = std::move(*source);
  const auto engine = Engine::from_source(report.source);
  if (!engine) {
    report.error = engine.error();
    return report;
  }
  report.intents = engine->intents().size();
  // The source compiled, so it parses.
  if (const auto module = parse_source(report.source)) {
    report.findings = lint_module(*module, report.source, options);
  }
  // This filters after linting, so any lint named by --allow is removed from every file. Each
  // finding does a linear search of the allowed list.
  std::erase_if(report.findings, [&](const Finding& finding) {
    return std::find(allowed.begin(), allowed.end(), finding.lint) != allowed.end();
  });
  return report;
}

// ---- Text ------------------------------------------------------------------

// The source line and a caret under `line`:`col`, each ending in a line
// feed; nothing when the source has no such line.
void append_excerpt(std::string& out, std::string_view source, std::uint64_t line,
                    std::uint64_t col) {
  if (auto excerpt = source_excerpt(source, line, col)) {
    out += *excerpt;
    out += '\n';
  }
}

// Adds 's' unless the count is exactly 1, giving "0 intents", "1 intent" and "2 warnings".
void append_count(std::string& out, std::size_t count, std::string_view noun) {
  append_number(out, count);
  out += ' ';
  out += noun;
  if (count != 1) {
    out += 's';
  }
}

// A failing file produces its located error and, only when the error has a span, an excerpt. It
// gets no "ok" line. Otherwise each finding is printed, then a summary such as "p.ordel: ok (3
// intents, 1 warning)".
std::string report_text(const FileReport& report) {
  std::string out;
  if (report.error) {
    const PolicyError& error = *report.error;
    out = located_error(report.path, error);
    out += '\n';
    if (error.span) {
      append_excerpt(out, report.source, error.span->line, error.span->col);
    }
    return out;
  }
  for (const Finding& finding : report.findings) {
    out += report.path;
    if (finding.span.line != 0) {
      out += ':';
      append_number(out, finding.span.line);
      out += ':';
      append_number(out, finding.span.col);
    }
    out += ": warning[";
    out += lint_name(finding.lint);
    out += "]: ";
    out += finding.message;
    out += '\n';
    append_excerpt(out, report.source, finding.span.line, finding.span.col);
    if (!finding.help.empty()) {
      out += "  help: ";
      out += finding.help;
      out += '\n';
    }
  }
  out += report.path;
  out += ": ok (";
  append_count(out, report.intents, "intent");
  if (!report.findings.empty()) {
    out += ", ";
    append_count(out, report.findings.size(), "warning");
  }
  out += ")\n";
  return out;
}

// ---- JSON ------------------------------------------------------------------

Json report_json(const FileReport& report) {
  Json out;
  out["path"] = report.path;
  // Null rather than 0 separates a file that failed from one that compiled with no intents.
  out["intents"] = report.error ? Json(nullptr) : Json(report.intents);
  if (report.error) {
    const PolicyError& error = *report.error;
    // An error without a span is reported with the default Span's line and column.
    const Span span = error.span.value_or(Span{});
    out["error"] = {{"kind", error_kind_name(error.kind)},
                    {"message", error.message},
                    {"line", position_json(span.line)},
                    {"column", position_json(span.col)}};
  } else {
    out["error"] = nullptr;
  }
  auto findings = Json::array();
  for (const Finding& finding : report.findings) {
    findings.push_back(finding_json(finding));
  }
  out["findings"] = std::move(findings);
  return out;
}

// ---- SARIF -----------------------------------------------------------------

constexpr std::string_view kCompileErrorRule = "compile-error";

// `path` as a URI reference: every byte but unreserved characters and "/"
// percent-encoded, an absolute path as a file URI.
std::string path_uri(std::string_view path) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = path.starts_with('/') ? "file://" : "";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                       (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' ||
                       c == '~' || c == '/';
    if (plain) {
      out += c;
    } else {
      out += '%';
      // High nibble first, then low nibble: a space (0x20) becomes "%20".
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

Json sarif_rule(std::string_view id, std::string_view summary) {
  return {{"id", id}, {"shortDescription", {{"text", summary}}}};
}

Json sarif_result(std::string_view rule, std::size_t rule_index, std::string_view level,
                  std::string message, const std::string& path, std::uint64_t line,
                  std::uint64_t col) {
  Json location;
  location["physicalLocation"]["artifactLocation"]["uri"] = path_uri(path);
  // Without a line there is no region, only the file. A column of 0 is raised to 1, because SARIF
  // columns start at 1.
  if (line != 0) {
    location["physicalLocation"]["region"] = {{"startLine", line},
                                              {"startColumn", col == 0 ? 1 : col}};
  }
  return {{"ruleId", rule},
          {"ruleIndex", rule_index},
          {"level", level},
          {"message", {{"text", std::move(message)}}},
          {"locations", Json::array({std::move(location)})}};
}

Json sarif_log(const std::vector<FileReport>& reports) {
  auto rules = Json::array();
  // One rule per entry of kLintNames, in that order. A finding's ruleIndex below is its Lint's
  // numeric value, which points at its own rule only because the rules are pushed in this same
  // order. The compile-error rule is appended last, at index kLintNames.size().
  for (std::size_t i = 0; i < kLintNames.size(); ++i) {
    const auto lint = static_cast<Lint>(i);
    rules.push_back(sarif_rule(lint_name(lint), lint_summary(lint)));
  }
  const std::size_t compile_error_index = rules.size();
  rules.push_back(sarif_rule(kCompileErrorRule, "The policy does not compile."));

  auto results = Json::array();
  for (const FileReport& report : reports) {
    if (report.error) {
      const PolicyError& error = *report.error;
      const Span span = error.span.value_or(Span{});
      // Gives the message form "[Kind] message". The continue skips the findings loop, which is
      // empty for a failing file anyway.
      std::string message = "[";
      message += error_kind_name(error.kind);
      message += "] ";
      message += error.message;
      results.push_back(sarif_result(kCompileErrorRule, compile_error_index, "error",
                                     std::move(message), report.path, span.line, span.col));
      continue;
    }
    for (const Finding& finding : report.findings) {
      // Any help text is appended after a line feed.
      std::string message = finding.message;
      if (!finding.help.empty()) {
        message += "\nhelp: ";
        message += finding.help;
      }
      results.push_back(sarif_result(lint_name(finding.lint),
                                     static_cast<std::size_t>(finding.lint), "warning",
                                     std::move(message), report.path, finding.span.line,
                                     finding.span.col));
    }
  }

  Json run;
  run["tool"]["driver"] = {{"name", "ordel"},
                           {"version", kLibraryVersion},
                           {"rules", std::move(rules)}};
  // Columns count characters, as every position the tool reports does.
  run["columnKind"] = "unicodeCodePoints";
  run["results"] = std::move(results);
  return {{"$schema", "https://json.schemastore.org/sarif-2.1.0.json"},
          {"version", "2.1.0"},
          {"runs", Json::array({std::move(run)})}};
}

void write_json(const Json& json) {
  // Pretty-printed with an indent of 2, followed by a final line feed.
  std::string text = json_text(json, 2);
  text += '\n';
  write_text(stdout, text);
}

// ---- The command -----------------------------------------------------------

Format format_named(std::string_view name) {
  // Any name other than "json" or "sarif" falls back to text.
  if (name == "json") {
    return Format::Json;
  }
  return name == "sarif" ? Format::Sarif : Format::Text;
}

int run_check(const CheckArgs& args) {
  // The lints only ask whether channels are declared; entries that a host
  // could not declare are refused all the same, as verify refuses them.
  if (auto options = engine_options(args.channels.prefixes, args.channels.addresses); !options) {
    print_error(options.error());
    return kExitError;
  }
  // Lints are told only whether any prefix or address was given, not what those channels are.
  const LintOptions options{.channels_declared =
                                !args.channels.prefixes.empty() ||
                                !args.channels.addresses.empty()};
  std::vector<Lint> allowed;
  // Names are resolved again into Lint values. A name find_lint rejects is skipped here.
  for (const std::string& name : args.allow) {
    // The option's check has accepted every name.
    if (const auto lint = find_lint(name)) {
      allowed.push_back(*lint);
    }
  }

  const Format format = format_named(args.format);
  std::vector<FileReport> reports;
  bool failed = false;
  for (const std::string& path : args.paths) {
    FileReport report = check_file(path, options, allowed);
    // Once set, failed stays set. Later files are still checked and reported, so a single run
    // reports every file.
    failed = failed || report.error || (args.strict && !report.findings.empty());
    if (format == Format::Text) {
      // Each file is reported as soon as it is checked.
      write_text(stdout, report_text(report));
    } else {
      // JSON and SARIF print no excerpts. Dropping the source means only the smaller reports are
      // held until the end.
      report.source.clear();
      reports.push_back(std::move(report));
    }
  }
  // Text output has already been written file by file, so only JSON and SARIF are written here,
  // once, after every file.
  if (format == Format::Json) {
    auto files = Json::array();
    for (const FileReport& report : reports) {
      files.push_back(report_json(report));
    }
    write_json({{"files", std::move(files)}});
  } else if (format == Format::Sarif) {
    write_json(sarif_log(reports));
  }
  // A bad channel option has already returned kExitError above. Here only pass or fail remains.
  return failed ? kExitFailed : kExitOk;
}

// Used as the --allow validator: nullopt accepts the name. A rejected name gets a message listing
// every lint name, comma-separated, in kLintNames order.
std::optional<std::string> unknown_lint(const std::string& name) {
  if (find_lint(name)) {
    return std::nullopt;
  }
  std::string message = "unknown lint " + quote(name) + " for '--allow'; the lints are ";
  for (std::size_t i = 0; i < kLintNames.size(); ++i) {
    if (i > 0) {
      message += ", ";
    }
    message += kLintNames[i];
  }
  return message;
}

}  // namespace

void add_check(CLI::App& root, Action& action) {
  CLI::App* command = add_command(root, "check", kCheckSummary, kCheckDetails);
  // Shared ownership keeps the parsed arguments alive after add_check returns, because both
  // lambdas below hold them.
  auto args = std::make_shared<CheckArgs>();
  add_arguments(*command, "policies", "POLICY", args->paths, "a policy file")->required();
  add_flag(*command, "--strict", args->strict,
           "exit with status 1 when any warning remains");
  add_choice_option(*command, "--format", {"text", "json", "sarif"}, args->format,
                    "how to report: text (the default), one JSON\n"
                    "object, or a SARIF 2.1.0 log");
  add_repeated_option(*command, "--allow", "NAME", args->allow,
                      "silence the lint NAME in every file\n"
                      "(repeatable)",
                      unknown_lint);
  add_channel_options(*command, args->channels);
  // Parsing only stores the action. run_check runs later, when the caller invokes action, so
  // `action` must outlive the parse.
  command->callback([args, &action] { action = [args] { return run_check(*args); }; });
}

}  // namespace ordel::cli
