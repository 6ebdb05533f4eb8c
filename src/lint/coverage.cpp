/*
 * Reports which fields of an intent look like a path, command, URL or host and are checked by
 * nothing. A field counts only if it is a String or array of String and its name, split into
 * lower-case words at underscores, case changes and digit edges, ends (past trailing qualifiers
 * such as name or list) in a word from kKindWords. Such a field is covered when a built-in
 * predicate for the intent's effect reads it, compared case-insensitively, or when its name
 * appears as an identifier anywhere in the intent's preconditions. policy_coverage gathers this
 * per intent with the predicates that take part, the fields each reads, the precondition count and
 * the destructive-name flag.
 */
#include "lint/coverage.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <variant>

#include "base/overloaded.h"
#include "conscience/conscience.h"
#include "lint/lint_internal.h"
#include "text/ascii.h"
#include "text/unicode.h"

namespace ordel {

namespace lint_internal {

namespace {

// Pairs a head word with the kind it signals; field_kind takes the first entry whose word matches.
struct KindWord {
  std::string_view word;
  FieldKind kind;
};

// The words that make a field name say path, command, URL or host when they
// are its head (its last word, past the qualifiers below). The list is kept
// narrow on purpose: "code" (zip_code), "address" (a street address),
// "location" (a city), "server" (server_id) and "payload" name data as
// often as anything executable or reachable, so they do not count.
constexpr KindWord kKindWords[] = {
    {"path", FieldKind::Path},          {"paths", FieldKind::Path},
    {"pathname", FieldKind::Path},      {"file", FieldKind::Path},
    {"files", FieldKind::Path},         {"filepath", FieldKind::Path},
    {"filename", FieldKind::Path},      {"filenames", FieldKind::Path},
    {"dir", FieldKind::Path},           {"dirs", FieldKind::Path},
    {"directory", FieldKind::Path},     {"directories", FieldKind::Path},
    {"folder", FieldKind::Path},        {"folders", FieldKind::Path},
    {"src", FieldKind::Path},           {"source", FieldKind::Path},
    {"dest", FieldKind::Path},          {"dst", FieldKind::Path},
    {"destination", FieldKind::Path},   {"target", FieldKind::Path},
    {"cmd", FieldKind::Command},        {"cmds", FieldKind::Command},
    {"command", FieldKind::Command},    {"commands", FieldKind::Command},
    {"cmdline", FieldKind::Command},    {"argv", FieldKind::Command},
    {"shell", FieldKind::Command},      {"script", FieldKind::Command},
    {"scripts", FieldKind::Command},    {"exec", FieldKind::Command},
    {"url", FieldKind::Url},            {"urls", FieldKind::Url},
    {"uri", FieldKind::Url},            {"uris", FieldKind::Url},
    {"link", FieldKind::Url},           {"links", FieldKind::Url},
    {"href", FieldKind::Url},           {"webhook", FieldKind::Url},
    {"webhooks", FieldKind::Url},       {"endpoint", FieldKind::Url},
    {"endpoints", FieldKind::Url},      {"proxy", FieldKind::Url},
    {"host", FieldKind::Host},          {"hosts", FieldKind::Host},
    {"hostname", FieldKind::Host},
};

// Trailing words that qualify the head without changing what the field
// holds: `file_name`, `command_line`, `url_text`, `host_list`.
constexpr std::string_view kQualifierWords[] = {"name", "names", "line", "text",
                                                "str",  "string", "value", "list"};

// ASCII-only tests, independent of locale; any byte outside the ASCII letters and digits never
// marks a word edge.
bool is_lower_ascii(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper_ascii(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A String, or an array of String (argv, a list of paths).
bool is_textual(const TypeExpr& type) {
  // Only one Array level is unwrapped, so an array of arrays of String is not textual; a null
  // element type is not textual either.
  const TypeExpr* current = &type;
  if (const auto* array = std::get_if<TypeExpr::Array>(&current->node)) {
    current = array->element;
  }
  const auto* named = current ? std::get_if<TypeExpr::Named>(&current->node) : nullptr;
  return named && named->name == "String";
}

}  // namespace

// When a name is declared more than once only its last declaration is kept, in declaration order:
// A, B, then A again gives B and the second A.
std::vector<const IntentDecl*> intents_in_use(const Module& module) {
  std::unordered_map<std::string_view, const IntentDecl*> last;
  for (const Declaration& declaration : module.declarations) {
    if (const auto* intent = std::get_if<IntentDecl>(&declaration.node)) {
      last.insert_or_assign(intent->name, intent);
    }
  }
  std::vector<const IntentDecl*> in_use;
  for (const Declaration& declaration : module.declarations) {
    const auto* intent = std::get_if<IntentDecl>(&declaration.node);
    if (intent && last.at(intent->name) == intent) {
      in_use.push_back(intent);
    }
  }
  return in_use;
}

// A name's index in kEffectSourceNames is cast to EffectClass, so that table's order must match
// the enum's; a missing or unknown effect gives nullopt.
std::optional<EffectClass> written_effect(const IntentDecl& intent) {
  if (!intent.effect) {
    return std::nullopt;
  }
  const auto found = std::ranges::find(kEffectSourceNames, *intent.effect);
  if (found == kEffectSourceNames.end()) {
    return std::nullopt;
  }
  return static_cast<EffectClass>(found - kEffectSourceNames.begin());
}

// The last site with that name, since a later clause overrides; null when there is none.
const ClauseSite* last_clause(const IntentDecl& intent, std::string_view name) {
  const ClauseSite* last = nullptr;
  for (const ClauseSite& site : intent.clause_sites) {
    if (site.name == name) {
      last = &site;
    }
  }
  return last;
}

// E.g. "HTTPRequest_file2Name" gives http, request, file, 2, name: the P before "Re" ends a
// capital run, the underscore flushes, and each digit edge splits.
std::vector<std::string> name_words(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  const auto flush = [&] {
    if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '_') {
      flush();
      continue;
    }
    if (!word.empty()) {
      // Safe: a non-empty word means at least one character came before, and that character was
      // not an underscore, since an underscore empties the word.
      const char last = name[i - 1];
      const bool digit_edge = is_digit(c) != is_digit(last);
      // "fileName": lower to upper; "HTTPRequest": the last capital of a run
      // that a lower-case letter follows starts the next word.
      const bool upper_edge =
          is_upper_ascii(c) &&
          (is_lower_ascii(last) ||
           (is_upper_ascii(last) && i + 1 < name.size() && is_lower_ascii(name[i + 1])));
      if (digit_edge || upper_edge) {
        flush();
      }
    }
    word += text::ascii_lower(c);
  }
  flush();
  return words;
}

// E.g. "targetFileName" splits into target, file, name; "name" is a qualifier and is skipped, so
// the head "file" gives Path. Only trailing qualifiers are skipped, and a name made only of
// qualifiers such as "name" gives nullopt.
std::optional<FieldKind> field_kind(const Param& field) {
  if (!is_textual(field.ty)) {
    return std::nullopt;
  }
  const std::vector<std::string> words = name_words(field.name);
  auto head = words.rbegin();
  while (head != words.rend() &&
         std::ranges::find(kQualifierWords, std::string_view(*head)) != std::end(kQualifierWords)) {
    ++head;
  }
  if (head == words.rend()) {
    return std::nullopt;
  }
  for (const KindWord& entry : kKindWords) {
    if (entry.word == *head) {
      return entry.kind;
    }
  }
  return std::nullopt;
}

// ASCII names are lowered byte by byte; any other name goes through full Unicode lowering.
std::string lower_key(std::string_view name) {
  if (!text::is_ascii(name)) {
    return text::to_lower(name);
  }
  std::string out(name);
  for (char& c : out) c = text::ascii_lower(c);
  return out;
}

// Compares the lowered field name with the names fields_read gives for that effect, so URL and url
// match when the predicate's names are lower case; no names means no read.
bool predicate_reads(const Predicate& predicate, EffectClass effect, std::string_view field) {
  const std::span<const std::string_view> names = fields_read(predicate, effect);
  if (names.empty()) {
    return false;
  }
  const std::string key = lower_key(field);
  return std::ranges::find(names, std::string_view(key)) != names.end();
}

// Walks every expression and statement reachable from the preconditions depth-first and stops at
// the first identifier equal to the field. Unlike predicate_reads the match is case-sensitive, and
// a field after a dot is not searched, only the object before it.
bool pre_mentions(const IntentDecl& intent, std::string_view field) {
  // An explicit stack: operator chains may nest deeper than any stack frame
  // budget, though the parser bounds every other nesting.
  using Node = std::variant<const Expr*, const Stmt*>;
  std::vector<Node> pending;
  for (const Expr& pre : intent.pre) pending.emplace_back(&pre);
  const auto push_block = [&](const Block& block) {
    for (const Stmt& stmt : block.stmts) pending.emplace_back(&stmt);
  };
  const auto push_fields = [&](const List<FieldValue>& fields) {
    for (const FieldValue& value : fields) pending.emplace_back(&value.value);
  };
  while (!pending.empty()) {
    const Node node = pending.back();
    pending.pop_back();
    if (const Stmt* const* stmt = std::get_if<const Stmt*>(&node)) {
      std::visit(overloaded{
                     [&](const Stmt::Let& let) { pending.emplace_back(&let.value); },
                     [&](const Stmt::Return& ret) {
                       if (ret.value) pending.emplace_back(&*ret.value);
                     },
                     [&](const Stmt::If& branch) {
                       pending.emplace_back(&branch.condition);
                       push_block(branch.then_block);
                       if (branch.else_block) push_block(*branch.else_block);
                     },
                     [&](const Stmt::Loop& loop) {
                       pending.emplace_back(&loop.condition);
                       pending.emplace_back(&loop.max_iter);
                       push_block(loop.body);
                     },
                     [&](const Stmt::Match& match) {
                       pending.emplace_back(&match.value);
                       // Only the arm bodies are searched, not their patterns.
                       for (const MatchArm& arm : match.arms) pending.emplace_back(&arm.body);
                     },
                     [&](const Stmt::Expr& expr) { pending.emplace_back(&expr.expr); },
                     [&](const Stmt::Assign& assign) { pending.emplace_back(&assign.value); },
                     [](const Stmt::Break&) {},
                     [](const Stmt::Continue&) {},
                 },
                 (*stmt)->node);
      continue;
    }
    const Expr* expr_node = std::get<const Expr*>(node);
    // A parsed tree holds no null children; a hand-built one might.
    if (!expr_node) {
      continue;
    }
    const Expr& expr = *expr_node;
    bool found = false;
    std::visit(overloaded{
                   [](const Expr::IntLiteral&) {},
                   [](const Expr::FloatLiteral&) {},
                   [](const Expr::StringLiteral&) {},
                   [](const Expr::BoolLiteral&) {},
                   [&](const Expr::Ident& ident) { found = ident.name == field; },
                   [&](const Expr::Binary& binary) {
                     pending.emplace_back(binary.left);
                     pending.emplace_back(binary.right);
                   },
                   [&](const Expr::Unary& unary) { pending.emplace_back(unary.operand); },
                   [&](const Expr::Call& call) {
                     for (const Expr& arg : call.args) pending.emplace_back(&arg);
                   },
                   [&](const Expr::Pipeline& pipeline) {
                     pending.emplace_back(pipeline.left);
                     pending.emplace_back(pipeline.right);
                   },
                   [&](const Expr::FieldAccess& access) {
                     pending.emplace_back(access.object);
                   },
                   [&](const Expr::ContractInit& init) { push_fields(init.fields); },
                   [&](const Expr::Do& action) { push_fields(action.args); },
                   [&](const Expr::QueryConscience& query) { push_fields(query.args); },
                   [&](const Expr::DeclareAnomaly& anomaly) {
                     pending.emplace_back(anomaly.subject);
                     push_fields(anomaly.details);
                   },
                   [&](const Expr::Collapse& collapse) {
                     pending.emplace_back(collapse.operand);
                   },
                   [&](const Expr::Resolve& resolve) {
                     pending.emplace_back(resolve.operand);
                   },
                   [&](const Expr::ArrayLiteral& array) {
                     for (const Expr& element : array.elements) pending.emplace_back(&element);
                   },
                   [](const Expr::EnumAccess&) {},
                   [&](const Expr::Block& block) { push_block(block.block); },
                   [&](const Expr::Index& index) {
                     pending.emplace_back(index.object);
                     pending.emplace_back(index.index);
                   },
               },
               expr.node);
    if (found) {
      return true;
    }
  }
  return false;
}

// Returns pointers into intent.takes, valid as long as the intent; a field with no kind is never
// reported.
std::vector<const Param*> uncovered_fields(const IntentDecl& intent, EffectClass effect) {
  std::vector<const Param*> uncovered;
  for (const Param& field : intent.takes) {
    if (!field_kind(field)) {
      continue;
    }
    const bool read = std::ranges::any_of(builtin_predicates(), [&](const Predicate& predicate) {
      return predicate_reads(predicate, effect, field.name);
    });
    if (!read && !pre_mentions(intent, field.name)) {
      uncovered.push_back(&field);
    }
  }
  return uncovered;
}

}  // namespace lint_internal

// Lists every intent declaration in order, including one that a later declaration of the same name
// overrides, which intents_in_use would drop.
std::vector<IntentCoverage> policy_coverage(const Module& module) {
  std::vector<IntentCoverage> coverage;
  for (const Declaration& declaration : module.declarations) {
    const auto* intent = std::get_if<IntentDecl>(&declaration.node);
    if (!intent) {
      continue;
    }
    IntentCoverage& entry = coverage.emplace_back();
    entry.name = intent->name;
    entry.effect = effect_class(intent->effect);
    entry.effect_written = intent->effect.value_or("");
    entry.composed = intent->composition.has_value();
    // Only predicates that take part for this effect get an entry, and an entry may list no
    // fields.
    for (const Predicate& predicate : builtin_predicates()) {
      if (!takes_part(predicate, entry.effect)) {
        continue;
      }
      PredicateCoverage& running = entry.predicates.emplace_back();
      running.predicate = predicate.name;
      for (const Param& field : intent->takes) {
        if (lint_internal::predicate_reads(predicate, entry.effect, field.name)) {
          running.fields.emplace_back(field.name);
        }
      }
    }
    // Set from the intent's name alone, not from its effect or body.
    entry.destructive = names_destructive_verb(intent->name);
    entry.preconditions = intent->pre.size();
    for (const Param* field : lint_internal::uncovered_fields(*intent, entry.effect)) {
      entry.uncovered_fields.emplace_back(field->name);
    }
  }
  return coverage;
}

}  // namespace ordel
