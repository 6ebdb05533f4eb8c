/*
 * Gives each Lint a one-sentence summary by looking it up in a table indexed by the enumerator's
 * value. The table's entries must follow the order of the Lint enumeration, one per lint. The
 * static_assert compares only the entry count with kLintNames, so swapping two entries still
 * compiles but pairs a lint with another lint's sentence. lint_summary does no range check, so its
 * argument must be a declared Lint.
 */
#include <iterator>
#include <string_view>

#include "lint/lint.h"

namespace ordel {

namespace {

// Indexed by Lint; each says what the lint catches, in one sentence.
constexpr std::string_view kLintSummaries[] = {
    // unknown-clause
    "An intent clause whose name the language does not know; the clause is ignored.",
    // unknown-effect
    "An effect name that is none of the eight effect classes; the intent verifies as NOOP.",
    // missing-effect
    "An intent without an effect clause; it verifies as NOOP.",
    // unenforced-clause
    "An intent clause that verification does not enforce.",
    // composed-intent
    "A composed intent (`intent A = B >> C;`), whose parts verification does not run.",
    // duplicate-intent
    "An intent name declared more than once; only one declaration is enforced.",
    // trailing-text
    "Text after the module's closing brace; it is never compiled or enforced.",
    // empty-module
    "A module that declares no intents; every request fails.",
    // constant-precondition
    "A pre-condition whose outcome does not depend on the request.",
    // failing-precondition
    "A pre-condition that can never hold or cannot be evaluated, so every request is denied.",
    // field-truthiness
    "A field used on its own as a condition, where verification reads its text as a flag.",
    // undeclared-field
    "A pre-condition that reads a field the intent does not take.",
    // raw-path-comparison
    "A path compared as raw text, which other spellings of the same path get past.",
    // uncovered-intent
    "A dangerous intent that neither a pre-condition nor a built-in predicate restricts.",
    // uncovered-field
    "A path, command or URL field that neither a pre-condition nor a built-in predicate "
    "examines.",
    // destructive-name
    "An intent whose name contains a destructive verb, so no_harm requires authorized=true.",
    // approval-field
    "An intent that takes an approval flag (authorized, verified), which only the host may set.",
    // network-undeclared
    "A NETWORK intent with a network field while the host declares no channels: every "
    "destination is denied.",
    // unknown-type
    "A field type that the language does not define.",
    // slow-pattern
    "A regular expression whose matching cost grows with its counted repetitions.",
};
// Adding a lint without a summary, or a summary without a lint, stops the build here. Swapping two
// summaries is not caught.
static_assert(std::size(kLintSummaries) == kLintNames.size());

}  // namespace

std::string_view lint_summary(Lint lint) noexcept {
  // The enumerator's underlying value is used directly as the array index.
  return kLintSummaries[static_cast<std::size_t>(lint)];
}

}  // namespace ordel
