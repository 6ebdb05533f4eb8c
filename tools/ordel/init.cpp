// `ordel init --from-mcp TOOLS_JSON [--out DIR] [--server NAME] [--force]`:
// writes a starter policy and the ordel.toml binding its tools from an MCP
// server's answer to `tools/list`.
//
// Every guess (an effect from a tool's name and annotations, a placeholder
// bound) is marked `// review:` in the policy. The policy is linted before it
// is written; findings that remain are listed with the reason they remain.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "cli.h"
#include "command.h"
#include "engine/engine.h"
#include "hook_fields.h"
#include "lexer/token.h"
#include "lint/lint.h"
#include "report/json.h"
#include "text/utf8.h"

namespace ordel::cli {
namespace {

// Shown by add_command as the one-line summary of `init`; kInitDetails below is the longer help
// text.
constexpr char kInitSummary[] =
    "Writes a starter policy and ordel.toml from an MCP server's tool list.";

constexpr char kInitDetails[] =
    R"text(TOOLS_JSON is the server's answer to tools/list (the result object with
"tools", or the whole JSON-RPC response), read from a file or from standard
input ("-"). Each tool becomes an intent named in PascalCase whose `takes`
are the tool's arguments (JSON schema types mapped to i64, f64, bool,
String, [T] and Map<String, String>), with an effect guessed from the
tool's name and annotations and bounds on its required arguments; every
guess is marked "// review:" in the policy. ordel.toml binds each tool to
its intent: as mcp__SERVER__TOOL (the name coding agents give MCP tools, for
`ordel hook`) with --server, or by the plain tool name (for the Python
ordel.Guard) without. An argument whose name the policy cannot use (not an
identifier, or a keyword) is renamed in ordel.toml.

Output: the two files written, in DIR (default: the current directory), and
the lints that `ordel check --strict` would still report, each with why it
remains.

Exit status: 0 when the files are written; 2 on any error (bad usage, input
that is not JSON or has no tools, a bad tool or argument name, two tools
with the same intent name, files that exist without --force), reported on
standard error.
)text";

// Filled by the options that add_init registers. tools_json is always set once parsing succeeds,
// because --from-mcp is required.
struct InitArgs {
  std::optional<std::string> tools_json;
  std::optional<std::string> out;
  std::optional<std::string> server;
  bool force = false;
};

// One argument of a tool, as the policy and ordel.toml show it.
struct Argument {
  std::string name;   // as the tool receives it
  std::string field;  // the policy's name for it (renamed when `name` cannot be one)
  // One of String, i64, f64, bool, [T] or Map<String, String>, as scalar_type maps the schema.
  std::string type;
  // Set from the schema's "required" list. Only required arguments get checks, because a
  // pre-condition on an optional one would deny every call that leaves it out.
  bool required = false;
  std::vector<std::string> checks;  // pre-conditions
};

// Built by read_tool. intent comes from pascal_case of name, and guess_effect sets effect,
// effect_reason and destructive.
struct Tool {
  std::vector<std::string> host_only;  // arguments left out: only the host sets them
  std::string name;
  std::string intent;
  std::string description;
  std::string effect;
  std::string effect_reason;
  // Set only by the destructiveHint annotation or a destroying word in the name; policy_text adds
  // the no_harm review note for it.
  bool destructive = false;
  std::vector<Argument> arguments;
};

// ORDEL_TOKEN_KINDS expands one callback per token category. Only the second (keywords) emits its
// text followed by a comma, so kKeywords holds every keyword spelling and nothing else.
#define ORDEL_INIT_SKIP(...)
#define ORDEL_INIT_KEYWORD(name, text) text,
constexpr std::string_view kKeywords[] = {
    ORDEL_TOKEN_KINDS(ORDEL_INIT_SKIP, ORDEL_INIT_KEYWORD, ORDEL_INIT_SKIP, ORDEL_INIT_SKIP)};
#undef ORDEL_INIT_KEYWORD
#undef ORDEL_INIT_SKIP

// True for an ASCII letter or "_" followed by letters, digits or "_", and only if the text is not
// a keyword. For example, "file_path" passes while "2fa" and "file-path" fail.
bool is_identifier(std::string_view name) {
  if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) {
    return false;
  }
  if (!std::all_of(name.begin(), name.end(),
                   [](unsigned char c) { return std::isalnum(c) || c == '_'; })) {
    return false;
  }
  // A keyword is a valid character sequence but cannot name a field, so field_name must rename it.
  return std::find(std::begin(kKeywords), std::end(kKeywords), name) == std::end(kKeywords);
}

// MCP tool names: letters, digits, "_", "-" and ".", at most 128.
bool is_tool_name(std::string_view name) {
  // Tool names and --server values are checked here. Every character of a valid name is therefore
  // safe to put unescaped inside the quoted TOML keys and the policy comments.
  return !name.empty() && name.size() <= 128 &&
         std::all_of(name.begin(), name.end(), [](unsigned char c) {
           return std::isalnum(c) || c == '_' || c == '-' || c == '.';
         });
}

// The words of a name: split at "_", "-", ".", digits-to-letters and
// lower-to-upper case changes; lower-cased.
std::vector<std::string> words_of(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  const auto flush = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (!std::isalnum(c)) {
      flush();
      continue;
    }
    // A split happens only where an upper-case letter follows a lower-case one; separators are
    // handled above by flushing and skipping.
    if (i > 0 && std::isupper(c) && std::islower(static_cast<unsigned char>(name[i - 1]))) {
      flush();
    }
    word += static_cast<char>(std::tolower(c));
  }
  flush();
  return words;
}

// Drops every non-alphanumeric byte and upper-cases the first character after one. So "list-files"
// becomes "ListFiles", "get_fileInfo" becomes "GetFileInfo", and "3d_view" becomes "3dView" and
// then "Tool3dView". Different tool names can map to one intent; read_tools rejects that.
std::string pascal_case(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (!std::isalnum(c)) continue;
    // When out is empty the left operand is true, so name[i - 1] is never read at i == 0.
    const bool starts_word = out.empty() || !std::isalnum(static_cast<unsigned char>(name[i - 1]));
    out += starts_word ? static_cast<char>(std::toupper(c)) : static_cast<char>(c);
  }
  if (out.empty() || std::isdigit(static_cast<unsigned char>(out[0]))) out = "Tool" + out;
  return out;
}

// A policy name for an argument the policy cannot name as it is.
std::string field_name(std::string_view name) {
  if (is_identifier(name)) return std::string(name);
  std::string out;
  for (const std::string& word : words_of(name)) {
    if (!out.empty()) out += '_';
    out += word;
  }
  if (out.empty() || std::isdigit(static_cast<unsigned char>(out[0]))) out = "arg_" + out;
  // Only a keyword can still fail here, since joined lower-case words made of letters, digits and
  // "_" with a letter or "_" first are otherwise identifiers.
  if (!is_identifier(out)) out += "_value";
  return out;
}

// Whole-word match: "files" does not match "file", which is why the word lists spell out plurals.
bool has_word(const std::vector<std::string>& words, std::initializer_list<std::string_view> set) {
  return std::any_of(words.begin(), words.end(), [&](const std::string& word) {
    return std::find(set.begin(), set.end(), word) != set.end();
  });
}

// Names whose last word says path, URL or command, as the lints read them.
bool says_path(const std::string& name) {
  const auto words = words_of(name);
  return !words.empty() &&
         has_word({words.back()}, {"path", "paths", "file", "filepath", "filename", "dir",
                                   "directory", "folder", "src", "source", "dest", "target"});
}
bool says_url(const std::string& name) {
  const auto words = words_of(name);
  return !words.empty() && has_word({words.back()}, {"url", "urls", "uri", "uris", "link",
                                                     "href", "webhook", "endpoint", "host"});
}

// Escapes only '"' and '\\'. checks_of passes only enum strings with no byte below 0x20, so no
// control character reaches the literal.
std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// A comment line's text: one line, without anything a lint would read.
std::string comment_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n' || c == '\r') break;
    out += c == '\t' ? ' ' : c;
  }
  for (std::size_t at; (at = out.find("ordel-allow")) != std::string::npos;) {
    out.replace(at, 11, "ordel allow");
  }
  // Over 160 bytes, the text is cut to 157 bytes. Trailing UTF-8 continuation bytes and then a
  // lead byte are dropped, so the cut never leaves a partial sequence, and "..." brings the result
  // to at most 160 bytes.
  if (out.size() > 160) {
    out.resize(157);
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) {
      out.pop_back();
    }
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
    out += "...";
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// A missing or non-object schema, a missing or unknown "type", and "string" all give String. A
// type list such as ["integer", "null"] uses its first non-"null" string, here giving i64.
std::string scalar_type(const Json& schema) {
  if (!schema.is_object()) return "String";
  auto type = schema.find("type");
  if (type == schema.end()) return "String";
  std::string name;
  if (type->is_string()) {
    name = type->get<std::string>();
  } else if (type->is_array()) {
    for (const Json& item : *type) {
      if (item.is_string() && item != "null") {
        name = item.get<std::string>();
        break;
      }
    }
  }
  if (name == "integer") return "i64";
  if (name == "number") return "f64";
  if (name == "boolean") return "bool";
  // Element types nest only one level. {"type": "array", "items": {"type": "integer"}} gives
  // "[i64]", but an array of arrays or of objects gives "[String]".
  if (name == "array") {
    const auto items = schema.find("items");
    const std::string inner = items == schema.end() ? "String" : scalar_type(*items);
    return "[" + (inner.starts_with('[') || inner.starts_with("Map") ? "String" : inner) + "]";
  }
  if (name == "object") return "Map<String, String>";
  return "String";
}

// Bounds taken from the schema, or placeholders, for a required argument.
std::vector<std::string> checks_of(const Argument& argument, const Json& schema) {
  std::vector<std::string> checks;
  const std::string& field = argument.field;
  if (argument.type == "String") {
    const auto values = schema.find("enum");
    // An empty enum, or one with a non-string value or a control byte, falls through to the length
    // bound below.
    if (values != schema.end() && values->is_array() && !values->empty() &&
        std::all_of(values->begin(), values->end(), [](const Json& v) {
          return v.is_string() &&
                 std::none_of(v.get_ref<const std::string&>().begin(),
                              v.get_ref<const std::string&>().end(),
                              [](unsigned char c) { return c < 0x20; });
        })) {
      // All values become one disjunction, for example enum ["a", "b"] on mode gives `mode == "a"
      // || mode == "b"`, and no length bound is added.
      std::string any;
      for (const Json& value : *values) {
        if (!any.empty()) any += " || ";
        any += field + " == " + quoted_literal(value.get<std::string>());
      }
      checks.push_back(any);
      return checks;
    }
    // The placeholder bound is 4096 for a path or URL name and 1048576 otherwise. A non-negative
    // integer maxLength replaces it, capped at 1 << 30, so a maxLength of 5000000000 gives
    // 1073741824.
    std::int64_t limit = says_path(field) || says_url(field) ? 4096 : 1048576;
    const auto max_length = schema.find("maxLength");
    if (max_length != schema.end() && max_length->is_number_unsigned()) {
      limit = static_cast<std::int64_t>(
          std::min<std::uint64_t>(max_length->get<std::uint64_t>(), 1u << 30));
    }
    checks.push_back("length(" + field + ") <= " + std::to_string(limit));
  } else if (argument.type == "i64") {
    // Each bound is added only when the schema holds it as an integer; a fractional minimum gives
    // no check.
    for (const auto& [key, op] : {std::pair{"minimum", ">="}, std::pair{"maximum", "<="}}) {
      const auto bound = schema.find(key);
      if (bound != schema.end() && bound->is_number_integer()) {
        checks.push_back(field + " " + op + " " + std::to_string(bound->get<std::int64_t>()));
      }
    }
  }
  return checks;
}

// The effect guessed from the tool's name, arguments and annotations, and
// the reason given in its review comment.
void guess_effect(Tool& tool, const Json& annotations) {
  const auto words = words_of(tool.name);
  // nullopt when the annotation is missing or not a boolean. Then `== true` is false and `!=
  // false` is true.
  const auto hint = [&annotations](const char* name) {
    const auto it = annotations.find(name);
    return it != annotations.end() && it->is_boolean() ? std::optional(it->get<bool>())
                                                       : std::nullopt;
  };
  const bool url_argument = std::any_of(tool.arguments.begin(), tool.arguments.end(),
                                        [](const Argument& a) { return says_url(a.field); });
  if (hint("destructiveHint") == true) {
    tool.effect = "WRITE";
    tool.effect_reason = "the annotation destructiveHint";
    tool.destructive = true;
  } else if (has_word(words, {"delete", "remove", "rm", "unlink", "erase", "wipe", "purge",
                              "destroy", "drop", "truncate", "kill", "terminate"})) {
    tool.effect = "WRITE";
    tool.effect_reason = "a name that destroys something";
    tool.destructive = true;
  } else if (has_word(words, {"fetch", "http", "download", "browse", "web", "request", "curl"}) ||
             (url_argument && hint("openWorldHint") != false)) {
    tool.effect = "NETWORK";
    tool.effect_reason = url_argument ? "a URL argument" : "a name that reaches the network";
  } else if (has_word(words, {"run", "exec", "execute", "shell", "command", "eval", "script",
                              "spawn"})) {
    tool.effect = "EXECUTE";
    tool.effect_reason = "a name that runs something";
  } else if (hint("readOnlyHint") == true) {
    tool.effect = "READ";
    tool.effect_reason = "the annotation readOnlyHint";
  } else if (has_word(words, {"get", "list", "read", "search", "find", "query", "describe",
                              "show", "view", "lookup", "count", "stat", "status", "info"})) {
    tool.effect = "READ";
    tool.effect_reason = "a name that reads";
  } else {
    tool.effect = "WRITE";
    tool.effect_reason = has_word(words, {"create", "update", "write", "set", "add", "edit",
                                          "put", "post", "send", "upload", "insert", "save"})
                             ? "a name that writes"
                             : "nothing (an unknown tool is taken to write)";
  }
}

// index only locates errors, as "tools[3]". The first bad tool, nameless argument or field clash
// ends the read with an error.
CliResult<Tool> read_tool(const Json& json, std::size_t index) {
  const std::string where = "tools[" + std::to_string(index) + "]";
  if (!json.is_object()) {
    return std::unexpected(where + " must be an object, not " + json.type_name());
  }
  const auto name = json.find("name");
  if (name == json.end() || !name->is_string()) {
    return std::unexpected(where + " has no name");
  }
  Tool tool;
  tool.name = name->get<std::string>();
  if (!is_tool_name(tool.name)) {
    return std::unexpected("tool name " + quote(tool.name) +
                           " is not 1 to 128 letters, digits, '_', '-' or '.'");
  }
  tool.intent = pascal_case(tool.name);
  if (const auto text = json.find("description"); text != json.end() && text->is_string()) {
    tool.description = comment_text(text->get<std::string>());
  }
  // Stands in for a missing or non-object inputSchema or annotations. It lives until read_tool
  // returns, which covers every use of the references bound to it.
  const Json empty = Json::object();
  const auto schema_it = json.find("inputSchema");
  const Json& schema = schema_it != json.end() && schema_it->is_object() ? *schema_it : empty;
  std::set<std::string> required;
  if (const auto list = schema.find("required"); list != schema.end() && list->is_array()) {
    for (const Json& item : *list) {
      if (item.is_string()) required.insert(item.get<std::string>());
    }
  }
  std::set<std::string> fields;
  if (const auto properties = schema.find("properties");
      properties != schema.end() && properties->is_object()) {
    for (const auto& [key, property] : properties->items()) {
      if (key.empty()) {
        return std::unexpected("tool " + quote(tool.name) + " has an argument without a name");
      }
      // Host-only keys are skipped before naming, so they appear in no `takes`, check or rename,
      // only in policy_text's review note.
      if (is_host_only_field(key)) {
        tool.host_only.push_back(key);
        continue;
      }
      Argument argument{.name = key, .field = field_name(key), .type = scalar_type(property),
                        .required = required.contains(key), .checks = {}};
      // The clash is on the policy name: "file-path" and "file_path" both become "file_path".
      if (!fields.insert(argument.field).second) {
        return std::unexpected("tool " + quote(tool.name) + ": two arguments are both named " +
                               quote(argument.field) + " in the policy");
      }
      if (argument.required) argument.checks = checks_of(argument, property);
      tool.arguments.push_back(std::move(argument));
    }
  }
  const auto annotations_it = json.find("annotations");
  guess_effect(tool, annotations_it != json.end() && annotations_it->is_object() ? *annotations_it
                                                                                 : empty);
  return tool;
}

// Checks UTF-8 before parsing. It parses with exceptions off, so bad JSON comes back as a
// discarded value rather than a throw.
CliResult<std::vector<Tool>> read_tools(const std::string& path) {
  auto content = read_input(path);
  if (!content) return std::unexpected(content.error());
  const std::string label = path == "-" ? "standard input" : quote(path);
  if (!text::is_valid_utf8(*content)) return std::unexpected(label + " is not valid UTF-8");
  const Json json = Json::parse(*content, nullptr, false);
  if (json.is_discarded()) return std::unexpected(label + " is not valid JSON");
  const Json* result = &json;
  // Accepts the whole JSON-RPC response by stepping into "result", but only when the top level
  // does not already hold "tools".
  if (json.is_object() && json.contains("result") && !json.contains("tools")) {
    result = &json["result"];
  }
  if (!result->is_object() || !result->contains("tools") || !(*result)["tools"].is_array()) {
    return std::unexpected(label + " has no \"tools\" array (the answer to tools/list)");
  }
  const Json& list = (*result)["tools"];
  if (list.empty()) return std::unexpected(label + " lists no tools");
  std::vector<Tool> tools;
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto tool = read_tool(list[i], i);
    if (!tool) return std::unexpected(label + ": " + tool.error());
    // Each tool is compared with all earlier ones, both on the raw name and on the intent it would
    // become.
    for (const Tool& earlier : tools) {
      if (earlier.name == tool->name) {
        return std::unexpected(label + ": the tool " + quote(tool->name) + " is listed twice");
      }
      if (earlier.intent == tool->intent) {
        return std::unexpected(label + ": the tools " + quote(earlier.name) + " and " +
                               quote(tool->name) + " would both be the intent " +
                               quote(tool->intent));
      }
    }
    tools.push_back(std::move(*tool));
  }
  return tools;
}

// The server name goes through field_name, so "my-server" gives module my_server; without --server
// the module is mcp_tools.
std::string module_name(const std::optional<std::string>& server) {
  return server ? field_name(*server) : std::string("mcp_tools");
}

// Every piece of external text is passed through comment_text before it enters a comment line;
// descriptions were already cleaned in read_tool. source contributes only its file name.
std::string policy_text(const std::vector<Tool>& tools, const std::optional<std::string>& server,
                        const std::string& source) {
  std::string out = "// Starter policy for the tools of ";
  out += server ? "the MCP server " + comment_text(*server) : std::string("an MCP server");
  out += ",\n// written by `ordel init --from-mcp " +
         comment_text(std::filesystem::path(source).filename().string()) + "`.\n";
  out += "// Every line marked \"review:\" is a guess: check it against what the tool does,\n";
  out += "// then tighten the pre-conditions (see docs/cli.md and the lints' pages).\n";
  out += "module " + module_name(server) + " {\n";
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const Tool& tool = tools[i];
    if (i > 0) out += '\n';
    out += "  // Tool " + quote(tool.name) + (tool.description.empty() ? "." : ": " + tool.description) + "\n";
    out += "  // review: effect " + tool.effect + ", guessed from " + tool.effect_reason + ".\n";
    // optional collects the fields without checks; checks gathers all required arguments'
    // pre-conditions into one pre clause for the intent.
    std::vector<std::string> optional;
    std::vector<std::string> checks;
    for (const Argument& argument : tool.arguments) {
      if (!argument.required) optional.push_back(argument.field);
      for (const std::string& check : argument.checks) checks.push_back(check);
      if (argument.field != argument.name) {
        out += "  // review: argument " + quote(comment_text(argument.name)) + " arrives as " +
               argument.field + " (renamed in ordel.toml).\n";
      }
    }
    if (!optional.empty()) {
      std::string names;
      for (const std::string& name : optional) names += (names.empty() ? "" : ", ") + name;
      out += "  // review: optional, so no pre-condition reads them (one would deny every\n";
      out += "  // call without them): " + names + ".\n";
    }
    for (const std::string& name : tool.host_only) {
      out += "  // review: argument " + quote(comment_text(name)) +
             " left out: only the host sets it (the hook and the Guard remove it).\n";
    }
    if (!checks.empty()) {
      out += "  // review: the bounds are the schema's or placeholders.\n";
    }
    if (tool.destructive) {
      out += "  // review: irreversible? no_harm asks for authorized=true of an intent named\n";
      out += "  // Delete..., Remove..., Drop..., which only the host's approval sets.\n";
    }
    if (tool.effect == "EXECUTE") {
      out += "  // review: a command, code, script or payload runs only with verified=true,\n";
      out += "  // which the host sets (verified = true in ordel.toml) once these\n";
      out += "  // pre-conditions vet it.\n";
    }
    out += "  intent " + tool.intent + " {\n";
    if (!tool.arguments.empty()) {
      std::string line = "    takes: ";
      for (std::size_t a = 0; a < tool.arguments.size(); ++a) {
        const std::string item = tool.arguments[a].field + ": " + tool.arguments[a].type;
        // The first item never wraps. Later ones wrap once the line plus ", " and the item would
        // pass 90 characters, and continuation lines are indented 11 spaces to sit under the text
        // after "    takes: ".
        if (a > 0 && line.size() + item.size() + 2 > 90) {
          out += line + ",\n";
          line = "           " + item;
        } else {
          line += (a > 0 ? ", " : "") + item;
        }
      }
      out += line + ";\n";
    }
    out += "    effect: " + tool.effect + ";\n";
    if (!checks.empty()) {
      out += "    pre: ";
      for (std::size_t c = 0; c < checks.size(); ++c) {
        // Continuation lines are indented 9 spaces, the width of "    pre: ", so the checks line
        // up.
        if (c > 0) out += ",\n         ";
        out += checks[c];
      }
      out += ";\n";
    }
    out += "  }\n";
  }
  out += "}\n";
  return out;
}

// The key uses the raw --server value, not module_name's renamed form, giving
// "mcp__my-server__list_files".
std::string toml_text(const std::vector<Tool>& tools, const std::optional<std::string>& server) {
  std::string out = "# Written by `ordel init --from-mcp`: how each tool's calls become requests\n";
  out += "# of policy.odl. Keys: docs/python.md (\"ordel.toml reference\").\n";
  out += server ? "# Tools are named as coding agents name MCP tools, for `ordel hook`.\n"
                : "# Tools have their plain names, for the Python ordel.Guard.\n";
  out += "\npolicy = \"policy.odl\"\n";
  out += "mode = \"enforce\"              # \"log-only\" allows everything and records what would be denied\n";
  out += "unknown_tool = \"deny\"\n";
  out += "# log = \"decisions.jsonl\"\n";
  out += "\n# The destinations NETWORK intents may reach.\n[channels]\nprefixes = []\naddresses = []\n";
  for (const Tool& tool : tools) {
    const std::string key = server ? "mcp__" + *server + "__" + tool.name : tool.name;
    out += "\n[tools.\"" + key + "\"]\n";
    out += "intent = \"" + tool.intent + "\"\n";
    std::string rename;
    std::string paths;
    for (const Argument& argument : tool.arguments) {
      if (argument.field != argument.name) {
        // dump() writes the tool's argument name as a JSON string literal, which becomes the
        // quoted key mapping it to the policy field.
        rename += std::string(rename.empty() ? "" : ", ") + Json(argument.name).dump() + " = \"" +
                  argument.field + "\"";
      }
      // The names the conscience reads as paths.
      const std::string& field = argument.field;
      // Only String arguments whose policy name is exactly one of these five are listed;
      // says_path's wider word list does not apply here.
      if (argument.type == "String" && (field == "path" || field == "file" ||
                                        field == "filepath" || field == "file_path" ||
                                        field == "filename")) {
        paths += std::string(paths.empty() ? "" : ", ") + "\"" + argument.field + "\"";
      }
    }
    if (!rename.empty()) out += "rename = { " + rename + " }\n";
    if (!paths.empty()) out += "paths = [" + paths + "]   # relative paths resolve against the cwd\n";
  }
  return out;
}

// Why a lint the starter policy triggers is left for a person.
std::string_view why_it_remains(Lint lint) {
  switch (lint) {
    case Lint::NetworkUndeclared:
      return "the destinations are the host's to choose: declare them in ordel.toml's "
             "[channels] and check with `ordel check --strict --channel PREFIX`";
    case Lint::UncoveredField:
      return "the argument is optional, so a pre-condition on it would deny every call "
             "without it: make it required, or bind it to a field the conscience reads";
    case Lint::DestructiveName:
      return "the intent's name is the tool's: rename the intent so that it contains the "
             "verb no_harm looks for (Delete, Remove, ...), here and in ordel.toml";
    case Lint::UncoveredIntent:
      return "the tool's command argument has another name: rename it to `command` in "
             "ordel.toml, here and in `takes`";
    default:
      return "see the lint's page in docs/lints";
  }
}

// It validates --server, reads the tools, then builds and lints both texts before touching the
// disk. It refuses existing files unless --force is given, then writes both files. Findings do not
// stop the write; they are reported afterwards.
int run_init(const InitArgs& args) {
  if (args.server && !is_tool_name(*args.server)) {
    print_error("--server: " + quote(*args.server) +
                " is not 1 to 128 letters, digits, '_', '-' or '.'");
    return kExitError;
  }
  const std::string& source = *args.tools_json;  // required by the parse
  auto tools = read_tools(source);
  if (!tools) {
    print_error(tools.error());
    return kExitError;
  }
  const std::string policy = policy_text(*tools, args.server, source);
  const std::string config = toml_text(*tools, args.server);

  // lint_source fails only when the generated policy does not compile; lints it finds come back as
  // the success value.
  auto findings = lint_source(policy, LintOptions{});
  if (!findings) {
    // Names are checked above; a tool named like a built-in type (String,
    // Bytes) is what remains to clash.
    print_error("the starter policy does not compile (a tool's intent name may clash with a "
                "type name): " + findings.error().text());
    return kExitError;
  }

  namespace fs = std::filesystem;
  const fs::path dir = args.out.value_or(".");
  const fs::path policy_path = dir / "policy.odl";
  const fs::path config_path = dir / "ordel.toml";
  std::error_code error;
  if (!args.force) {
    for (const fs::path& path : {policy_path, config_path}) {
      // With an error_code, a failed check counts as "does not exist" rather than throwing.
      if (fs::exists(path, error)) {
        print_error(quote(path.string()) + " exists (use --force to overwrite it)");
        return kExitError;
      }
    }
  }
  // An existing directory is not an error here.
  fs::create_directories(dir, error);
  if (error) {
    print_error("cannot create " + quote(dir.string()) + ": " + error.message());
    return kExitError;
  }
  // The pairs hold pointers, so the two texts are not copied into the initializer list.
  for (const auto& [path, text] : {std::pair{policy_path, &policy}, std::pair{config_path, &config}}) {
    // Binary mode writes "\n" unchanged where text mode would translate it. Closing before testing
    // the stream makes a failed flush count as a write error.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << *text;
    file.close();
    if (!file) {
      print_error("cannot write " + quote(path.string()));
      return kExitError;
    }
  }

  std::string out = "wrote " + policy_path.string() + " (" + std::to_string(tools->size()) +
                    (tools->size() == 1 ? " intent" : " intents") + ") and " +
                    config_path.string() + "\n";
  if (findings->empty()) {
    out += "`ordel check --strict` reports nothing; review the lines marked \"review:\"\n";
  } else {
    out += std::to_string(findings->size()) +
           (findings->size() == 1 ? " lint remains" : " lints remain") +
           " for `ordel check --strict`:\n";
    // Each finding is printed as path:line:col, with the reason it was left from why_it_remains.
    for (const Finding& finding : *findings) {
      out += "  " + policy_path.string() + ":" + std::to_string(finding.span.line) + ":" +
             std::to_string(finding.span.col) + ": " + std::string(lint_name(finding.lint)) +
             ": " + finding.message + "\n    why it remains: " +
             std::string(why_it_remains(finding.lint)) + "\n";
    }
  }
  write_text(stdout, out);
  return kExitOk;
}

}  // namespace

// args is shared by the parse callback and the action it stores, so it outlives add_init. run_init
// runs only through action, after parsing has filled args.
void add_init(CLI::App& root, Action& action) {
  CLI::App* command = add_command(root, "init", kInitSummary, kInitDetails);
  auto args = std::make_shared<InitArgs>();
  add_value_option(*command, "--from-mcp", "TOOLS_JSON", args->tools_json,
                   "the server's tools/list answer, a file or \"-\"")
      ->required();
  add_value_option(*command, "--out", "DIR", args->out,
                   "where to write policy.odl and ordel.toml\n(default: the current directory)");
  add_value_option(*command, "--server", "NAME", args->server,
                   "bind the tools as mcp__NAME__TOOL, as coding\nagents name MCP tools");
  add_flag(*command, "--force", args->force, "overwrite existing files");
  command->callback([args, &action] { action = [args] { return run_init(*args); }; });
}

}  // namespace ordel::cli
