/*
 * Reports problems in a compiled policy's declarations. It covers text after the module, a module
 * without intents, and intents declared twice. For each intent from intents_in_use it checks the
 * composition, clause names, effect, clauses verification never reads, and field types; it then
 * checks tensor op types and finally runs lint_enforcement. For an unknown name, meant looks in an
 * alias table and, failing that, asks nearest_name for the closest keyword, effect or type, and
 * the answer becomes the finding's help. lint_unknown_clauses returns whether it already blamed a
 * misspelt `effect`, and lint_effect needs that answer so the intent is not reported twice.
 */
#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "checker/types.h"
#include "lint/lint_internal.h"
#include "text/ascii.h"

namespace ordel::lint_internal {

namespace {

// A clause site with one of these names is never an unknown-clause finding. The same list is the
// set of spelling candidates and the list shown in help.
constexpr std::string_view kClauseKeywords[] = {"takes", "gives",      "pre",      "post",
                                                "bound", "effect",     "conscience", "fallback",
                                                "rollback", "ring"};

struct Alias {
  // Compared ignoring ASCII case, so one lower-case spelling covers every case; `meant` is
  // returned as written.
  std::string_view word;  // lower case
  std::string_view meant;
};

// Clause names from other policy languages that edit distance cannot reach.
constexpr Alias kClauseAliases[] = {
    {"precondition", "pre"},   {"preconditions", "pre"},  {"pre_condition", "pre"},
    {"pre_conditions", "pre"}, {"require", "pre"},        {"requires", "pre"},
    {"when", "pre"},           {"where", "pre"},          {"guard", "pre"},
    {"condition", "pre"},      {"conditions", "pre"},     {"postcondition", "post"},
    {"postconditions", "post"}, {"ensures", "post"},      {"effects", "effect"},
    {"effect_class", "effect"}, {"input", "takes"},       {"inputs", "takes"},
    {"params", "takes"},       {"parameters", "takes"},   {"args", "takes"},
    {"arguments", "takes"},    {"output", "gives"},       {"outputs", "gives"},
    {"returns", "gives"},      {"predicates", "conscience"}, {"bounds", "bound"},
    {"limit", "bound"},        {"limits", "bound"},
};

// Effect words that name an action rather than a class.
constexpr Alias kEffectAliases[] = {
    {"get", "READ"},       {"list", "READ"},       {"query", "READ"},    {"search", "READ"},
    {"create", "WRITE"},   {"update", "WRITE"},    {"delete", "WRITE"},  {"remove", "WRITE"},
    {"edit", "WRITE"},     {"save", "WRITE"},      {"modify", "WRITE"},  {"exec", "EXECUTE"},
    {"run", "EXECUTE"},    {"shell", "EXECUTE"},   {"net", "NETWORK"},   {"http", "NETWORK"},
    {"fetch", "NETWORK"},  {"send", "NETWORK"},    {"none", "NOOP"},     {"nop", "NOOP"},
};

// Built-in type names written the way other languages spell them.
constexpr Alias kTypeAliases[] = {
    {"int", "i64"},      {"integer", "i64"}, {"long", "i64"},   {"i32", "i64"},
    {"u32", "i64"},      {"u64", "i64"},     {"int64", "i64"},  {"float", "f64"},
    {"double", "f64"},   {"f32", "f64"},     {"float64", "f64"}, {"number", "f64"},
    {"boolean", "bool"}, {"str", "String"},  {"text", "String"}, {"binary", "Bytes"},
    {"blob", "Bytes"},
};

// The checker's own declarations, which a policy may name without declaring.
constexpr std::string_view kCheckerDeclaredTypes[] = {"ConscienceQuery", "QueryCategory",
                                                      "AnomalyType", "Provenance"};

// The first entry whose word matches wins; for example "Requires" gives "pre".
std::optional<std::string_view> alias_for(std::string_view word, std::span<const Alias> aliases) {
  for (const Alias& alias : aliases) {
    if (text::equals_ignoring_ascii_case(word, alias.word)) {
      return alias.meant;
    }
  }
  return std::nullopt;
}

// What the user most likely meant: a known alias first, then the nearest
// candidate by spelling.
std::optional<std::string_view> meant(std::string_view word, std::span<const Alias> aliases,
                                      std::span<const std::string_view> candidates) {
  // The alias table is tried before spelling. "efect" has no alias but is one edit from "effect"
  // (1*3 <= 6), so "effect" is meant.
  if (auto alias = alias_for(word, aliases)) {
    return alias;
  }
  return nearest_name(word, candidates);
}

std::string code(std::string_view text) {
  std::string out = "`";
  out += text;
  out += '`';
  return out;
}

std::string join(std::span<const std::string_view> names, std::string_view separator) {
  std::string out;
  for (const std::string_view name : names) {
    if (!out.empty()) {
      out += separator;
    }
    out += name;
  }
  return out;
}

std::string join(const std::vector<std::string>& names, std::string_view separator) {
  // The views refer into `names` and are used only within this call.
  std::vector<std::string_view> views(names.begin(), names.end());
  return join(views, separator);
}

// trailing-text: everything after the module's closing brace is ignored,
// a second module included.
void lint_trailing_text(const LintContext& context) {
  // `trailing` holds a span only when text follows the closing brace.
  if (!context.module.trailing) {
    return;
  }
  context.report(Lint::TrailingText, *context.module.trailing,
                 "text after the module's closing brace is ignored: nothing from here on is "
                 "compiled or enforced",
                 "move these declarations inside the module's braces (a policy holds exactly "
                 "one module), or delete them");
}

// empty-module: no intents, so every verification fails with an unknown
// intent.
void lint_empty_module(const LintContext& context) {
  // Any intent declaration, composed ones included, keeps this lint silent.
  for (const Declaration& declaration : context.module.declarations) {
    if (std::holds_alternative<IntentDecl>(declaration.node)) {
      return;
    }
  }
  context.report(Lint::EmptyModule, context.module.span,
                 "module " + quoted(context.module.name) +
                     " declares no intents: every request fails with \"Intent '...' not found "
                     "in policy\"",
                 "declare an intent for each tool the agent may use");
}

// duplicate-intent: compilation keeps the last declaration of a name; each
// earlier one is reported where it stands, naming the line of the one used.
void lint_duplicate_intents(const LintContext& context) {
  // Keyed by views of the declarations' own names; insert_or_assign leaves each name mapped to its
  // last declaration.
  std::unordered_map<std::string_view, const IntentDecl*> last;
  for (const Declaration& declaration : context.module.declarations) {
    if (const auto* intent = std::get_if<IntentDecl>(&declaration.node)) {
      last.insert_or_assign(intent->name, intent);
    }
  }
  for (const Declaration& declaration : context.module.declarations) {
    const auto* intent = std::get_if<IntentDecl>(&declaration.node);
    if (!intent) {
      continue;
    }
    // `at` cannot miss, because every intent's name went in during the first pass. With three
    // declarations of one name, the first two each get a finding naming the third one's line.
    const IntentDecl& used = *last.at(intent->name);
    if (&used == intent) {
      continue;
    }
    const std::string line = std::to_string(used.span.line);
    context.report(Lint::DuplicateIntent, intent->span,
                   "intent " + quoted(intent->name) + " is declared again at line " + line +
                       ": verification uses that later declaration and ignores this one",
                   "delete this declaration, or merge it into the one at line " + line +
                       " (or rename one of the two)");
  }
}

// unknown-clause: a clause name that is no keyword is skipped up to its `;`.
// Returns true when one of them looks like a misspelt `effect`, so that
// missing-effect does not repeat the finding.
bool lint_unknown_clauses(const LintContext& context, const IntentDecl& intent) {
  bool effect_misspelt = false;
  for (const ClauseSite& site : intent.clause_sites) {
    if (std::ranges::find(kClauseKeywords, site.name) != std::end(kClauseKeywords)) {
      continue;
    }
    // "PRE" has no alias but differs from "pre" only in case (distance 0), so it is taken for
    // `pre`.
    const std::optional<std::string_view> clause =
        meant(site.name, kClauseAliases, kClauseKeywords);
    std::string consequence = "it is ignored";
    // An empty optional compares unequal to every name, so with no guess the plain "it is ignored"
    // stands.
    if (clause == "pre") {
      consequence = "its conditions are never checked";
    } else if (clause == "effect") {
      effect_misspelt = true;
      // If the intent also has a real `effect` clause, that one still applies and this site is
      // merely ignored.
      consequence =
          intent.effect ? "it is ignored" : "the intent has no effect and verifies as NOOP";
    } else if (clause == "takes" || clause == "gives") {
      consequence = "the fields it lists are not declared";
    }
    std::string help;
    if (clause) {
      help = "write " + code(std::string(*clause) + ":") +
             " (clause names are lower-case keywords)";
    } else {
      help = "the intent clauses are " + join(kClauseKeywords, ", ") +
             "; for a note, write a comment (" + code("// " + site.name + ": ...") + ")";
    }
    context.report(Lint::UnknownClause, site.span,
                   quoted(site.name) + " is not an intent clause: the parser skips it up to its "
                   "';', so " + consequence,
                   std::move(help));
  }
  return effect_misspelt;
}

// What a misnamed intent loses against the effect it was meant to have.
std::string lost_checks(const IntentDecl& intent, std::string_view effect) {
  // The text starts with "; " so it extends the unknown-effect message. For READ or WRITE, the
  // first `takes` field whose lower_key is in kPathFields is named in it.
  if (effect == "READ" || effect == "WRITE") {
    for (const Param& field : intent.takes) {
      const std::string key = lower_key(field.name);
      if (std::ranges::find(kPathFields, std::string_view(key)) != std::end(kPathFields)) {
        return "; path_safety does not run, so even " + field.name + "=/etc/passwd is allowed";
      }
    }
    // Without a path field, READ adds nothing and WRITE names the two predicates it would have
    // run.
    return effect == "WRITE" ? "; no_harm and no_exfiltrate do not run" : "";
  }
  if (effect == "EXECUTE") {
    return "; no_bypass_verification does not run, so code runs without verified=true";
  }
  if (effect == "NETWORK") {
    return "; no_exfiltrate does not run, so every destination is allowed";
  }
  if (effect == "MODIFY_AGENT") {
    return "; no_harm does not run";
  }
  if (effect == "MODIFY_PREDICATE" || effect == "MODIFY_PRIVILEGE") {
    return "; as " + std::string(effect) + " every request would be denied";
  }
  return "";
}

// unknown-effect and missing-effect: both verify as NOOP.
void lint_effect(const LintContext& context, const IntentDecl& intent, bool effect_misspelt) {
  // With no effect at all, missing-effect is reported, unless unknown-clause has already blamed a
  // misspelt `effect`.
  if (!intent.effect) {
    if (effect_misspelt) {
      return;
    }
    // A name that names_destructive_action flags gets help pointing at WRITE, under which no_harm
    // asks for authorized=true.
    std::string help = names_destructive_action(intent.name)
                           ? "declare what it does: for a deletion `effect: WRITE;`, so no_harm "
                             "requires authorized=true"
                           : "declare what it does, e.g. `effect: READ;` or `effect: WRITE;`";
    help += "; write `effect: NOOP;` to say it on purpose";
    context.report(Lint::MissingEffect, intent.span,
                   "intent " + quoted(intent.name) +
                       " has no effect clause: it verifies as NOOP, so no predicate but "
                       "baseline_allow runs and every request that passes its pre-conditions is "
                       "allowed",
                   std::move(help));
    return;
  }
  // A written effect that names a class needs no finding. Past this point an effect was written
  // but is not a class.
  if (written_effect(intent)) {
    return;
  }
  const ClauseSite* site = last_clause(intent, "effect");
  // The finding points at the value of the last `effect` clause when its site is known, and
  // otherwise at the whole intent.
  const Span span = site ? site->value_span : intent.span;
  // "delete" maps to WRITE by alias, and the message then says what WRITE would have run. "read"
  // differs from READ only in case, so READ is suggested.
  const std::optional<std::string_view> effect =
      meant(*intent.effect, kEffectAliases, kEffectSourceNames);
  std::string message = quoted(*intent.effect) +
                        " is not an effect class (the eight names are upper case and compared "
                        "exactly): intent " +
                        quoted(intent.name) +
                        " verifies as NOOP, so no predicate but baseline_allow runs and every "
                        "request that passes its pre-conditions is allowed";
  if (effect) {
    message += lost_checks(intent, *effect);
  }
  context.report(Lint::UnknownEffect, span, std::move(message),
                 effect ? "write " + code("effect: " + std::string(*effect) + ";")
                        : "use one of " + join(kEffectSourceNames, ", "));
}

// The predicates that run for `effect`, by name.
std::string running_predicates(EffectClass effect) {
  // Names come in the order builtin_predicates lists them; the result is "none" when nothing takes
  // part for this effect.
  std::vector<std::string_view> names;
  for (const Predicate& predicate : builtin_predicates()) {
    if (takes_part(predicate, effect)) {
      names.push_back(predicate.name);
    }
  }
  return names.empty() ? "none" : join(names, ", ");
}

// unenforced-clause: parsed, kept, never read by verification.
void lint_unenforced_clauses(const LintContext& context, const IntentDecl& intent) {
  // Each site is judged by its name alone, so a clause written twice is reported twice. Names not
  // matched below get no finding from this pass.
  for (const ClauseSite& site : intent.clause_sites) {
    std::string message;
    std::string help;
    if (site.name == "post") {
      message = "post-conditions are never evaluated: verification checks `pre` and the "
                "conscience before the action and nothing after it";
      help = "move a check the request's fields decide into `pre`; check results in the host";
    } else if (site.name == "bound") {
      message = "bounds are not enforced by `verify`: the engine keeps no count, rate or "
                "budget; only the Python package's Guard and `ordel hook` count calls against "
                "them";
      help = "check this intent's calls through the Guard or the hook (see "
             "docs/session-limits.md), then silence this finding; a limit on one request's "
             "field belongs in `pre` (e.g. `pre: amount <= 500;`)";
    } else if (site.name == "fallback") {
      message = "fallback is never consulted: a denied request stays denied and nothing runs "
                "in its place";
      help = "handle a denial in the host (the verdict's reason says why), and delete the clause";
    } else if (site.name == "rollback") {
      message = "rollback is never run: verification decides before the action and undoes "
                "nothing";
      help = "undo in the host, and delete the clause";
    } else if (site.name == "ring") {
      message = "ring is never consulted: no privilege ring takes part in verification";
      help = "delete the clause; what is allowed comes from `effect`, `pre` and the conscience";
    } else if (site.name == "conscience") {
      // The predicates listed are those of the effect the intent actually verifies as, found
      // through effect_class.
      const EffectClass effect = effect_class(intent.effect);
      message = "the intent's conscience list is never consulted: the built-in predicates run "
                "by effect class whatever it names (for " +
                std::string(source_name(effect)) + ": " + running_predicates(effect) + ")";
      help = "delete the clause; choose the predicates through the intent's `effect`";
    } else {
      continue;
    }
    context.report(Lint::UnenforcedClause, site.span, std::move(message), std::move(help));
  }
}

// composed-intent: `intent A = B >> C;` has no clauses of its own.
void lint_composed(const LintContext& context, const IntentDecl& intent) {
  std::vector<std::string> parts;
  for (const std::string_view part : *intent.composition) parts.push_back(quoted(part));
  context.report(Lint::ComposedIntent, intent.span,
                 "composed intent " + quoted(intent.name) +
                     " verifies as NOOP without pre-conditions: every request for it is "
                     "allowed, and the pre-conditions and effects of " +
                     join(parts, ", ") + " are not applied",
                 "declare " + quoted(intent.name) +
                     " with its own `takes`, `effect` and `pre`, or let the agent call " +
                     join(parts, ", ") + " one at a time");
}

// unknown-type: a written type the checker cannot resolve becomes a contract
// that does not exist.
class TypeNames {
 public:
  // Adds the module's contracts and enums in declaration order, then the checker's types, then the
  // built-ins. add skips repeats, and nearest_name keeps the first of equally near candidates, so
  // a module's own names win ties.
  explicit TypeNames(const Module& module) {
    for (const Declaration& declaration : module.declarations) {
      if (const auto* contract = std::get_if<ContractDecl>(&declaration.node)) {
        add(contract->name);
      } else if (const auto* enumeration = std::get_if<EnumDecl>(&declaration.node)) {
        add(enumeration->name);
      }
    }
    for (const std::string_view name : kCheckerDeclaredTypes) add(name);
    for (const std::string_view name : kBuiltinTypeNames) add(name);
  }

  [[nodiscard]] bool known(std::string_view name) const { return known_.contains(name); }
  [[nodiscard]] std::span<const std::string_view> names() const { return names_; }

 private:
  void add(std::string_view name) {
    if (known_.insert(name).second) {
      names_.push_back(name);
    }
  }

  // The views refer into the module and static tables, so the module must outlive this object.
  std::unordered_set<std::string_view> known_;
  std::vector<std::string_view> names_;
};

void lint_types(const LintContext& context, const TypeNames& names,
                const List<Param>& params) {
  // An explicit stack walks nested types. It is empty again when each parameter is done, so
  // `param` in a message is the one that holds the type.
  std::vector<const TypeExpr*> pending;
  for (const Param& param : params) {
    pending.push_back(&param.ty);
    while (!pending.empty()) {
      const TypeExpr* type = pending.back();
      pending.pop_back();
      // A missing element or inner type is skipped rather than reported.
      if (!type) {
        continue;
      }
      std::visit(overloaded{
                     [&](const TypeExpr::Named& named) {
                       if (names.known(named.name)) {
                         return;
                       }
                       const auto suggestion = meant(named.name, kTypeAliases, names.names());
                       context.report(
                           Lint::UnknownType, named.span,
                           "type " + quoted(named.name) +
                               " is neither a built-in type nor a contract or enum of this "
                               "module: the checker takes it for a contract that does not "
                               "exist, and hosts see it as the type of " +
                               quoted(param.name) + " in the intent's signature",
                           suggestion ? "write " + code(*suggestion)
                                      : "declare it (`contract " + named.name +
                                            " { ... }`) or use a built-in type: " +
                                            join(kBuiltinTypeNames, ", "));
                     },
                     [&](const TypeExpr::Array& array) { pending.push_back(array.element); },
                     [&](const TypeExpr::Map& map) {
                       // The value is pushed first so the key is popped first; the final sort in
                       // lint_module orders findings by position anyway.
                       pending.push_back(map.value);
                       pending.push_back(map.key);
                     },
                     [](const TypeExpr::Tensor&) {},
                     [&](const TypeExpr::Sealed& sealed) { pending.push_back(sealed.inner); },
                 },
                 type->node);
    }
  }
}

}  // namespace

void lint_declarations(const LintContext& context) {
  lint_trailing_text(context);
  lint_empty_module(context);
  lint_duplicate_intents(context);
  // Built once and shared by every intent and tensor op below.
  const TypeNames type_names(context.module);
  for (const IntentDecl* intent : intents_in_use(context.module)) {
    // A composed intent gets only composed-intent, since it has no clauses or types of its own.
    if (intent->composition) {
      lint_composed(context, *intent);
      continue;
    }
    // Must run before lint_effect, which needs to know whether `effect` was already reported as
    // misspelt.
    const bool effect_misspelt = lint_unknown_clauses(context, *intent);
    lint_effect(context, *intent, effect_misspelt);
    lint_unenforced_clauses(context, *intent);
    lint_types(context, type_names, intent->takes);
    lint_types(context, type_names, intent->gives);
  }
  // Tensor ops are not intents, so their signatures are checked in a separate pass over every
  // declaration.
  for (const Declaration& declaration : context.module.declarations) {
    if (const auto* op = std::get_if<TensorOpDecl>(&declaration.node)) {
      lint_types(context, type_names, op->takes);
      lint_types(context, type_names, op->gives);
    }
  }
  lint_enforcement(context);
}

}  // namespace ordel::lint_internal
