// Reading ordel.toml with toml++, key by key, in the order and with the
// texts of the Python package's reader.
#include "hook_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <tuple>
#include <set>
#include <toml++/toml.h>

#include "base/file.h"
#include "hook_fields.h"
#include "record.h"

namespace ordel::cli {
namespace {

// The keys allowed at the top of the file. known() names this set when it reports an unknown key,
// and std::set orders that list alphabetically, not in the order written here.
const std::set<std::string> kTopKeys = {"policy", "mode", "log", "unknown_tool", "channels",
                                        "limits",
                                        "tools"};
// Keys allowed inside [channels]. Each holds an array of strings, which Reader::strings reads.
const std::set<std::string> kChannelKeys = {"prefixes", "addresses"};
// Keys allowed in each [tools.NAME] table. read_binding requires `intent` and treats the other
// five as optional.
const std::set<std::string> kToolKeys = {"intent", "rename", "set", "paths", "approval",
                                         "verified"};

// A value's kind as messages name it: the words the Python reader uses for
// the same TOML value.
std::string type_words(const toml::node& node) {
  // The date, time and datetime words carry no article, so a message reads e.g. "must be a string,
  // not date". Any other kind falls to "nothing".
  switch (node.type()) {
    case toml::node_type::string: return "a string";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a number";
    case toml::node_type::array: return "an array";
    case toml::node_type::table: return "a table";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "datetime";
    default: return "nothing";
  }
}

// `text` as Python's repr() shows a plain string: between single quotes.
std::string repr(std::string_view text) { return quote(text); }

// A table's entries in the order the file writes them (toml++ keeps tables
// sorted by key; each key remembers where it stood).
std::vector<std::pair<std::string, const toml::node*>> in_file_order(const toml::table& table) {
  // Each entry is keyed by its key's source line and column. The name and node pointer are carried
  // along, and the pointers stay valid only while `table` lives.
  std::vector<std::tuple<toml::source_index, toml::source_index, std::string, const toml::node*>>
      entries;
  for (const auto& [key, node] : table) {
    entries.emplace_back(key.source().begin.line, key.source().begin.column,
                         std::string(key.str()), &node);
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
  });
  std::vector<std::pair<std::string, const toml::node*>> out;
  out.reserve(entries.size());
  for (auto& entry : entries) {
    out.emplace_back(std::move(std::get<2>(entry)), std::get<3>(entry));
  }
  return out;
}

// The separator goes only between items: {"a", "b"} with ", " gives "a, b".
std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// `path` made absolute against the working directory, resolved lexically.
std::string normalized_absolute(const std::string& path) {
  // Absolute paths are only resolved. Relative ones are resolved against the working directory:
  // with cwd "/home/u", "../x/./y" becomes "/home/u/../x/./y" and then "/home/x/y".
  if (path.starts_with('/')) return lexically_resolved(path);
  std::vector<char> buffer(4096);
  const char* cwd = ::getcwd(buffer.data(), buffer.size());
  // If getcwd fails, for instance because the directory is longer than the 4096-byte buffer, the
  // path is resolved against "/" instead.
  return lexically_resolved(std::string(cwd != nullptr ? cwd : "/") + "/" + path);
}

// An absolute `path` is returned as given and is not resolved. A relative one is appended without
// doubling the slash: base "/" with "p.toml" gives "/p.toml", and base "/etc/o" with "p" gives
// "/etc/o/p".
std::string joined_path(const std::string& base, const std::string& path) {
  if (path.starts_with('/')) return path;
  return base == "/" ? base + path : base + "/" + path;
}

// Checks the values of one parsed file; every error names the file and key.
class Reader {
 public:
  // The path is used only as the prefix of every message built by fail().
  explicit Reader(std::string path) : path_(std::move(path)) {}

  // Builds "PATH: KEY: problem", or "PATH: problem" when `key` is empty, as parse_file uses for
  // errors about the whole file. For example, "a.toml" with key "mode" gives "a.toml: mode: …".
  std::string fail(std::string_view key, std::string_view problem) const {
    std::string out = path_ + ": ";
    if (!key.empty()) {
      out += key;
      out += ": ";
    }
    out += problem;
    return out;
  }

  // Walks the keys in file order, so the first unknown key written is the one reported. `prefix`
  // names nested keys, e.g. "tools.x." followed by "foo".
  CliResult<void> known(const toml::table& table, const std::set<std::string>& allowed,
                        std::string_view prefix) const {
    for (const auto& [key, node] : in_file_order(table)) {
      if (!allowed.contains(key)) {
        const std::vector<std::string> sorted(allowed.begin(), allowed.end());
        return std::unexpected(fail(std::string(prefix) + key,
                                    "unknown key (expected one of: " + join(sorted, ", ") + ")"));
      }
    }
    return {};
  }

  // Returns a copy of the string value. Any other kind fails with e.g. "must be a string, not an
  // integer".
  CliResult<std::string> string(const toml::node& node, std::string_view key) const {
    if (const auto* value = node.as_string()) return value->get();
    return std::unexpected(fail(key, "must be a string, not " + type_words(node)));
  }

  // `what` names the expected kind in the message. The returned pointer points into the parsed
  // document.
  CliResult<const toml::table*> table(const toml::node& node, std::string_view key,
                                      std::string_view what) const {
    if (const auto* value = node.as_table()) return value;
    return std::unexpected(
        fail(key, "must be " + std::string(what) + ", not " + type_words(node)));
  }

  // A value that is not a string fails first with string()'s message. A string outside `choices`
  // gets a message listing every choice and the given text, each passed through repr, in the order
  // `choices` gives them.
  CliResult<std::string> choice(const toml::node& node, std::string_view key,
                                const std::vector<std::string>& choices) const {
    auto text = string(node, key);
    if (!text) return text;
    if (std::find(choices.begin(), choices.end(), *text) == choices.end()) {
      std::vector<std::string> quoted;
      for (const std::string& item : choices) quoted.push_back(repr(item));
      return std::unexpected(
          fail(key, "must be one of " + join(quoted, ", ") + ", not " + repr(*text)));
    }
    return text;
  }

  // Every element must be a string, and the first element that is not stops the read with e.g.
  // "not hold an integer". An empty array gives an empty vector.
  CliResult<std::vector<std::string>> strings(const toml::node& node,
                                              std::string_view key) const {
    const auto* items = node.as_array();
    if (items == nullptr) {
      return std::unexpected(
          fail(key, "must be an array of strings, not " + type_words(node)));
    }
    std::vector<std::string> out;
    for (const toml::node& item : *items) {
      const auto* text = item.as_string();
      if (text == nullptr) {
        return std::unexpected(
            fail(key, "must be an array of strings, not hold " + type_words(item)));
      }
      out.push_back(text->get());
    }
    return out;
  }

  // Pairs are kept in file order. A non-string entry is reported under key.name, e.g.
  // "tools.x.rename.path".
  CliResult<std::vector<std::pair<std::string, std::string>>> string_table(
      const toml::node& node, std::string_view key) const {
    auto body = table(node, key, "a table of strings");
    if (!body) return std::unexpected(body.error());
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, item] : in_file_order(**body)) {
      const auto* text = item->as_string();
      if (text == nullptr) {
        return std::unexpected(fail(std::string(key) + "." + name,
                                    "must be a string, not " + type_words(*item)));
      }
      out.emplace_back(name, text->get());
    }
    return out;
  }

 private:
  std::string path_;
};

// `set`: scalars only, converted to field texts as the Python package's
// fields_from_args converts arguments.
CliResult<std::vector<std::pair<std::string, std::string>>> set_fields(const Reader& reader,
                                                                       const toml::node& node,
                                                                       std::string_view key) {
  // Strings are taken as they are, booleans become "true" or "false", and integers become their
  // decimal text. Floats go through float_field_text, which rejects nan and infinities. Arrays,
  // tables, dates and times are rejected with the entry's full key.
  auto body = reader.table(node, key, "a table");
  if (!body) return std::unexpected(body.error());
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, item] : in_file_order(**body)) {
    const std::string item_key = std::string(key) + "." + name;
    if (const auto* text = item->as_string()) {
      out.emplace_back(name, text->get());
    } else if (const auto* flag = item->as_boolean()) {
      out.emplace_back(name, flag->get() ? "true" : "false");
    } else if (const auto* integer = item->as_integer()) {
      out.emplace_back(name, std::to_string(integer->get()));
    } else if (const auto* number = item->as_floating_point()) {
      auto text = float_field_text(name, number->get());
      if (!text) return std::unexpected(reader.fail(item_key, text.error()));
      out.emplace_back(name, std::move(*text));
    } else {
      return std::unexpected(reader.fail(
          item_key, "must be a string, boolean or number, not " + type_words(*item)));
    }
  }
  return out;
}

// Checks run in a fixed order: that the entry is a table, unknown keys, the required intent, then
// rename, set, paths, approval and verified. So the first failing key in this order is the one
// reported, whatever order the file uses.
CliResult<ToolBinding> read_binding(const Reader& reader, const std::string& name,
                                    const toml::node& node, const Engine& engine) {
  const std::string prefix = "tools." + name;
  auto body_or = reader.table(node, prefix, "a table");
  if (!body_or) return std::unexpected(body_or.error());
  const toml::table& body = **body_or;
  if (auto known = reader.known(body, kToolKeys, prefix + "."); !known) {
    return std::unexpected(known.error());
  }
  ToolBinding binding;
  const toml::node* intent = body.get("intent");
  if (intent == nullptr) {
    return std::unexpected(
        reader.fail(prefix + ".intent", "missing (the policy's intent this tool is)"));
  }
  auto intent_name = reader.string(*intent, prefix + ".intent");
  if (!intent_name) return std::unexpected(intent_name.error());
  // The intent must exist in the already compiled engine. The known names are sorted so the
  // message lists them in a stable order.
  if (!engine.has_intent(*intent_name)) {
    std::vector<std::string> known = engine.intents();
    std::sort(known.begin(), known.end());
    return std::unexpected(reader.fail(prefix + ".intent", "the policy has no intent " +
                                                               repr(*intent_name) + " (" +
                                                               join(known, ", ") + ")"));
  }
  binding.intent = std::move(*intent_name);

  if (const toml::node* rename = body.get("rename")) {
    auto pairs = reader.string_table(*rename, prefix + ".rename");
    if (!pairs) return std::unexpected(pairs.error());
    for (const auto& [source, target] : *pairs) {
      // No argument may be renamed onto a host-only field; is_host_only_field matches "authorized"
      // and "verified" in any letter case.
      if (is_host_only_field(target)) {
        return std::unexpected(reader.fail(prefix + ".rename." + source,
                                           repr(target) + " is set by the host only"));
      }
    }
    binding.rename = std::move(*pairs);
  }
  if (const toml::node* set = body.get("set")) {
    auto fields = set_fields(reader, *set, prefix + ".set");
    if (!fields) return std::unexpected(fields.error());
    for (const auto& [field, value] : *fields) {
      // Names under `set` face the same host-only check, so neither field can be supplied through
      // the tool's configuration.
      if (is_host_only_field(field)) {
        return std::unexpected(reader.fail(
            prefix + ".set." + field,
            "authorized comes only from the approver; verified from `verified = true`"));
      }
    }
    binding.set = std::move(*fields);
  }
  if (const toml::node* paths = body.get("paths")) {
    auto names = reader.strings(*paths, prefix + ".paths");
    if (!names) return std::unexpected(names.error());
    binding.paths = std::move(*names);
  }
  if (const toml::node* approval = body.get("approval")) {
    // If `approval` is absent, ToolBinding's default "ask" stays.
    auto word = reader.choice(*approval, prefix + ".approval", {"ask", "deny"});
    if (!word) return std::unexpected(word.error());
    binding.approval = std::move(*word);
  }
  if (const toml::node* verified = body.get("verified")) {
    // Only a TOML boolean is accepted: the string "true" is rejected.
    const auto* flag = verified->as_boolean();
    if (flag == nullptr) {
      return std::unexpected(reader.fail(prefix + ".verified",
                                         "must be a boolean, not " + type_words(*verified)));
    }
    binding.verified = flag->get();
  }
  return binding;
}

CliResult<toml::table> parse_file(const Reader& reader, const std::string& path) {
  auto content = read_whole_file(path);
  if (!content) {
    // The read error is an error code turned into text with strerror. It is reported with an empty
    // key, so the message reads "PATH: cannot be read: …".
    return std::unexpected(
        reader.fail("", std::string("cannot be read: ") + std::strerror(content.error())));
  }
  try {
    // Passing `path` makes toml++ record it as the document's source. A syntax error is caught and
    // reported with the line and column where it begins.
    return toml::parse(*content, path);
  } catch (const toml::parse_error& error) {
    const auto& where = error.source().begin;
    return std::unexpected(reader.fail(
        "", "is not valid TOML: " + std::string(error.description()) + " (at line " +
                std::to_string(where.line) + ", column " + std::to_string(where.column) + ")"));
  }
}

}  // namespace

// Steps run in a fixed order: parse, top-level keys, policy, mode, unknown_tool, log, channels,
// limits, the store location, then compiling the policy and limits, opening the store, and last
// the tools. Each binding's intent is checked against the compiled engine.
CliResult<GuardConfig> load_guard_config(const std::string& path) {
  const Reader reader(path);
  auto parsed = parse_file(reader, path);
  if (!parsed) return std::unexpected(parsed.error());
  const toml::table& data = *parsed;
  if (auto known = reader.known(data, kTopKeys, ""); !known) {
    return std::unexpected(known.error());
  }
  // The directory of the absolute config path: "/etc/ordel/ordel.toml" gives "/etc/ordel", and
  // "/ordel.toml" gives slash 0 and so "/". normalized_absolute always returns a leading '/', so
  // rfind always finds a slash.
  const std::string base = [&] {
    const std::string absolute = normalized_absolute(path);
    const std::size_t slash = absolute.rfind('/');
    return slash == 0 ? std::string("/") : absolute.substr(0, slash);
  }();

  const toml::node* policy_node = data.get("policy");
  if (policy_node == nullptr) {
    return std::unexpected(
        reader.fail("policy", "missing (the policy file, relative to this file)"));
  }
  auto policy_name = reader.string(*policy_node, "policy");
  if (!policy_name) return std::unexpected(policy_name.error());
  // The policy name is taken relative to the config file's directory unless it is absolute.
  const std::string policy_path = joined_path(base, *policy_name);

  // These defaults equal GuardConfig's, so leaving a key out and writing its default give the same
  // result.
  std::string mode = "enforce";
  if (const toml::node* node = data.get("mode")) {
    auto word = reader.choice(*node, "mode", {"enforce", "log-only"});
    if (!word) return std::unexpected(word.error());
    mode = std::move(*word);
  }
  std::string unknown_tool = "deny";
  if (const toml::node* node = data.get("unknown_tool")) {
    auto word = reader.choice(*node, "unknown_tool", {"deny", "allow"});
    if (!word) return std::unexpected(word.error());
    unknown_tool = std::move(*word);
  }
  std::optional<std::string> log;
  if (const toml::node* node = data.get("log")) {
    auto name = reader.string(*node, "log");
    if (!name) return std::unexpected(name.error());
    // The log path is also taken relative to the config file's directory.
    log = joined_path(base, *name);
  }

  ChannelArgs channels;
  if (const toml::node* node = data.get("channels")) {
    auto table = reader.table(*node, "channels", "a table");
    if (!table) return std::unexpected(table.error());
    if (auto known = reader.known(**table, kChannelKeys, "channels."); !known) {
      return std::unexpected(known.error());
    }
    if (const toml::node* prefixes = (*table)->get("prefixes")) {
      auto items = reader.strings(*prefixes, "channels.prefixes");
      if (!items) return std::unexpected(items.error());
      channels.prefixes = std::move(*items);
    }
    if (const toml::node* addresses = (*table)->get("addresses")) {
      auto items = reader.strings(*addresses, "channels.addresses");
      if (!items) return std::unexpected(items.error());
      channels.addresses = std::move(*items);
    }
  }

  // Without [limits] or its `store` key, the store text is "memory".
  std::string store_text = "memory";
  if (const toml::node* node = data.get("limits")) {
    auto table = reader.table(*node, "limits", "a table");
    if (!table) return std::unexpected(table.error());
    // `store` is the only key allowed inside [limits].
    if (auto known = reader.known(**table, {"store"}, "limits."); !known) {
      return std::unexpected(known.error());
    }
    if (const toml::node* store = (*table)->get("store")) {
      auto text = reader.string(*store, "limits.store");
      if (!text) return std::unexpected(text.error());
      store_text = std::move(*text);
    }
  }
  // A relative SQLite path is relative to this file, as `log` is.
  constexpr std::string_view kSqlite = "sqlite:";
  // Only "sqlite:" followed by something is rewritten: "sqlite:db/l.db" with base "/etc/o" becomes
  // "sqlite:/etc/o/db/l.db". A bare "sqlite:" passes to parse_store_location unchanged.
  if (store_text.starts_with(kSqlite) && store_text.size() > kSqlite.size()) {
    store_text = std::string(kSqlite) + joined_path(base, store_text.substr(kSqlite.size()));
  }
  auto store_location = parse_store_location(store_text);
  // Errors about the store location are reported under limits.store.
  if (!store_location) return std::unexpected(reader.fail("limits.store", store_location.error().message));

  // The policy is read once: the digest is of the bytes that compiled.
  struct stat status {};
  // A missing path and a path that is not a regular file, such as a directory, both give "no such
  // file".
  if (::stat(policy_path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::unexpected(reader.fail("policy", "no such file: " + policy_path));
  }
  // The declared channels become engine options, and their errors are reported under "channels".
  auto options = engine_options(channels.prefixes, channels.addresses);
  if (!options) return std::unexpected(reader.fail("channels", options.error()));
  // These bytes are read once and feed the compile, the session limits and the sha256. So the
  // recorded digest is of exactly what compiled.
  auto source = read_policy_file(policy_path);
  if (!source) {
    return std::unexpected(reader.fail("policy", located_error(policy_path, source.error())));
  }
  auto engine = Engine::from_source(*source, std::move(*options));
  if (!engine) {
    return std::unexpected(reader.fail("policy", located_error(policy_path, engine.error())));
  }

  // The bounds come from the same source text as the engine. Bounds that cannot be enforced fail
  // the whole load.
  auto limits = SessionLimits::from_source(*source);
  if (!limits) {
    return std::unexpected(reader.fail(
        "policy", "the policy's bounds cannot be enforced: " + limits.error().message));
  }
  // The store is opened only after the policy compiled and its bounds were accepted.
  std::shared_ptr<LimitStore> store = open_limit_store(*store_location);

  // `store` is both kept and asked for its description. `limits` becomes nullopt when the policy
  // declares no bound, so an empty SessionLimits is never stored.
  GuardConfig config{
      .file = path,
      .policy = {policy_path, sha256_hex(*source), std::move(channels)},
      .engine = std::move(*engine),
      .mode = std::move(mode),
      .unknown_tool = std::move(unknown_tool),
      .log = std::move(log),
      .tools = {},
      .limits = limits->all().empty() ? std::nullopt : std::optional(std::move(*limits)),
      .store = store,
      .store_name = store->description(),
  };
  // Tools are read last because read_binding checks each intent against config.engine. They are
  // read in file order, so the first bad tool written is the one reported, but the std::map then
  // holds them sorted by name.
  if (const toml::node* node = data.get("tools")) {
    auto table = reader.table(*node, "tools", "a table");
    if (!table) return std::unexpected(table.error());
    for (const auto& [name, body] : in_file_order(**table)) {
      auto binding = read_binding(reader, name, *body, config.engine);
      if (!binding) return std::unexpected(binding.error());
      config.tools.emplace(name, std::move(*binding));
    }
  }
  return config;
}

// Splits on '/', drops empty and "." segments, and lets ".." remove the previous segment, doing
// nothing at the root: "/a/../../b" gives "/b". A leading slash is not required: "a/b" also gives
// "/a/b".
std::string lexically_resolved(std::string_view absolute) {
  std::vector<std::string_view> parts;
  std::string_view rest = absolute;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    // With no slash left, the whole remainder is the last segment and `rest` is emptied, which
    // ends the loop.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const std::string_view part : parts) {
    out += '/';
    out += part;
  }
  // Input that resolves to no segments, such as "", "/" or "/..", gives "/".
  return out.empty() ? "/" : out;
}

}  // namespace ordel::cli
