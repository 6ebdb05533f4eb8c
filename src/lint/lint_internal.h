// What the lint groups share: the context they report into and the helpers
// more than one group needs. Not for use outside src/lint.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "conscience/conscience.h"
#include "conscience/verdict.h"
#include "lint/lint.h"

namespace ordel::lint_internal {

struct LintContext {
  const Module& module;
  std::string_view source;
  const LintOptions& options;
  std::vector<Finding>& findings;

  void report(Lint lint, Span span, std::string message, std::string help = {}) const {
    findings.push_back({lint, span, std::move(message), std::move(help)});
  }
};

// The lint groups, one file each.
// Declarations and clauses: unknown-clause, unknown-effect, missing-effect,
// unenforced-clause, composed-intent, duplicate-intent, trailing-text,
// empty-module, uncovered-intent, uncovered-field, destructive-name,
// approval-field, network-undeclared, unknown-type.
void lint_declarations(const LintContext& context);
// Pre-conditions: constant-precondition, failing-precondition,
// field-truthiness, undeclared-field, raw-path-comparison, slow-pattern.
void lint_preconditions(const LintContext& context);

// The candidate closest to `word` by edit distance (letter case ignored; a
// swap of two neighbouring letters counts as one edit), when it is close
// enough to be a likely misspelling: at most a third of the longer word's
// length in edits, and not `word` itself ("Pre" gives "pre"). Nothing
// otherwise.
[[nodiscard]] std::optional<std::string_view> nearest_name(
    std::string_view word, std::span<const std::string_view> candidates);

// "'text'": names and values in messages.
[[nodiscard]] std::string quoted(std::string_view text);

// ---- Shared by the declaration lints and policy_coverage ----------------------

// The enforcement lints (uncovered-intent, uncovered-field, destructive-name,
// approval-field, network-undeclared), in lint_enforcement.cpp; run by
// lint_declarations.
void lint_enforcement(const LintContext& context);

// The intent declarations verification uses, in source order: the last
// declaration of each name (a later one replaces an earlier one).
[[nodiscard]] std::vector<const IntentDecl*> intents_in_use(const Module& module);

// The effect class the intent's `effect` clause names exactly, or nothing
// when the clause is absent or names none of the eight classes.
[[nodiscard]] std::optional<EffectClass> written_effect(const IntentDecl& intent);

// The last clause site named `name` (the one whose value counts for a
// replacing clause), or nothing.
[[nodiscard]] const ClauseSite* last_clause(const IntentDecl& intent, std::string_view name);

// True when a word of the name (name_words), or two neighbouring words
// joined, names an irreversible action: delete, remove, rm, unlink, wipe,
// kill, drop, ... in any spelling, unlike no_harm's case-sensitive verbs.
[[nodiscard]] bool names_destructive_action(std::string_view name);

// What a field name says it holds, by its words (name_words): a file system
// path, a command line, a URL, or a host name.
enum class FieldKind : std::uint8_t { Path, Command, Url, Host };

// The words of an identifier, lower-cased: split at underscores, at digits
// and at each change from lower to upper case ("HTTPRequest" -> "http",
// "request"; "target_path" -> "target", "path").
[[nodiscard]] std::vector<std::string> name_words(std::string_view name);

// What a `takes` field holds by its name, for a textual field (String or an
// array of String); nothing for other names and types. The word list is
// documented with uncovered-field.
[[nodiscard]] std::optional<FieldKind> field_kind(const Param& field);

// The name as the conscience compares it: Unicode default lower-casing.
[[nodiscard]] std::string lower_key(std::string_view name);

// True when `field` is a name `predicate` reads for `effect` (fields_read,
// compared after lower_key).
[[nodiscard]] bool predicate_reads(const Predicate& predicate, EffectClass effect,
                                   std::string_view field);

// True when an identifier named `field` occurs anywhere in the intent's
// pre-conditions (a pre-condition reads a field by its exact name).
[[nodiscard]] bool pre_mentions(const IntentDecl& intent, std::string_view field);

// The intent's `takes` fields that field_kind gives a kind and that no
// predicate running for `effect` reads and no pre-condition mentions.
[[nodiscard]] std::vector<const Param*> uncovered_fields(const IntentDecl& intent,
                                                        EffectClass effect);

}  // namespace ordel::lint_internal
