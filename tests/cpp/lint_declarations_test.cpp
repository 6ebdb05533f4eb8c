/*
 * Tests the declaration lints and the per-intent coverage report by linting small policy sources
 * and comparing their findings as "line:col name" strings. Most cases go through run, which wraps
 * a module body with policy and lints the mistaken form. It compares the group's findings with the
 * expected list, checks the message and help of the case's lint, then lints the corrected form and
 * expects no finding of the group. positions drops every lint outside kDeclarationLints, so
 * pre-condition findings never change a comparison here, while render prints all findings for
 * failure output. Other tests cover module-level findings, allow comments, realistic clean
 * policies, policy_coverage, the lint_internal word, field-kind and nearest-name helpers, every
 * .odl file under examples and tests, and the two odl blocks of each lint's documentation page.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "lint/coverage.h"
#include "lint/lint.h"
#include "lint/lint_internal.h"
#include "parser/parser.h"
#include "support/result_assert.h"

namespace ordel {
namespace {

// The lints of the declaration group; the pre-condition lints are tested
// with their own group and are left out of every comparison here.
constexpr Lint kDeclarationLints[] = {
    Lint::UnknownClause,    Lint::UnknownEffect,  Lint::MissingEffect,
    Lint::UnenforcedClause, Lint::ComposedIntent, Lint::DuplicateIntent,
    Lint::TrailingText,     Lint::EmptyModule,    Lint::UncoveredIntent,
    Lint::UncoveredField,   Lint::DestructiveName, Lint::ApprovalField,
    Lint::NetworkUndeclared, Lint::UnknownType,
};

// Membership is a linear search over the group table, so a lint added to the engine but not to
// kDeclarationLints is silently ignored by every comparison built on positions.
bool in_group(Lint lint) {
  return std::ranges::find(kDeclarationLints, lint) != std::end(kDeclarationLints);
}

// "line:col name" for each finding of the group, in order.
std::vector<std::string> positions(const std::vector<Finding>& findings) {
  // The result keeps the order lint_source reports findings in, so each expected vector must list
  // its entries in that same order, not sorted.
  std::vector<std::string> out;
  for (const Finding& finding : findings) {
    if (in_group(finding.lint)) {
      out.push_back(std::to_string(finding.span.line) + ":" + std::to_string(finding.span.col) +
                    " " + std::string(lint_name(finding.lint)));
    }
  }
  return out;
}

// Unlike positions, nothing is filtered here: the text is only diagnostic output for traces and
// failure messages, so it shows out-of-group findings that explain an unexpected result.
std::string render(const std::vector<Finding>& findings) {
  std::string out;
  for (const Finding& finding : findings) {
    out += std::to_string(finding.span.line) + ":" + std::to_string(finding.span.col) + " " +
           std::string(lint_name(finding.lint)) + ": " + finding.message + "\n    help: " +
           finding.help + "\n";
  }
  return out;
}

// Searches every finding, not just the group's, and returns the first match by lint alone; the
// pointer refers into `findings` and is only valid while that vector lives and is unchanged.
const Finding* first_of(const std::vector<Finding>& findings, Lint lint) {
  const auto found =
      std::ranges::find_if(findings, [&](const Finding& f) { return f.lint == lint; });
  return found == findings.end() ? nullptr : &*found;
}

// A module named m around `body`: the body's first line is line 2.
std::string policy(std::string_view body) {
  return "module m {\n" + std::string(body) + "}\n";
}

// ---- Each lint: the mistaken form, then the corrected one --------------------

struct Case {
  // Shown in the scoped trace so a failing row of a case table can be told apart.
  std::string_view label;
  // The lint whose first finding in the mistaken form has its message and help checked.
  Lint lint;
  std::string_view mistaken;  // a module body
  // Every finding of the group the mistaken form draws, "line:col name".
  std::vector<std::string> want;
  // Matched as a substring, so a short fragment or the whole sentence both work.
  std::string_view message;   // in the message of the first finding of `lint`
  std::string_view help;      // in its help
  std::string_view corrected; // draws no finding of the group
  // Applied to both forms; the corrected form must be clean under the same setting, which matters
  // for NETWORK intents that otherwise draw network-undeclared.
  bool channels = false;      // LintOptions::channels_declared for both forms
};

// Order matters: each ASSERT_OK stops the case before the result is dereferenced, and the render
// trace is added only once the mistaken lint succeeded, so every later failure prints the full
// findings.
void run(const Case& c) {
  SCOPED_TRACE(c.label);
  const LintOptions options{.channels_declared = c.channels};
  // lint_source returns a result that can fail; a source that does not compile yields an error
  // rather than findings.
  const auto mistaken = lint_source(policy(c.mistaken), options);
  ASSERT_OK(mistaken);
  SCOPED_TRACE(render(*mistaken));
  EXPECT_EQ(positions(*mistaken), c.want);
  // Taking the first finding of the lint means that with several findings of one lint, such as two
  // approval fields, only the earliest one's wording is checked.
  const Finding* finding = first_of(*mistaken, c.lint);
  // ASSERT rather than EXPECT, because the two checks below dereference the pointer.
  ASSERT_NE(finding, nullptr);
  EXPECT_NE(finding->message.find(c.message), std::string::npos) << finding->message;
  EXPECT_NE(finding->help.find(c.help), std::string::npos) << finding->help;
  // The corrected body is wrapped the same way, so its columns and lines line up with the mistaken
  // form's.
  const auto corrected = lint_source(policy(c.corrected), options);
  ASSERT_OK(corrected);
  // Only group lints are compared, so a corrected form may still draw pre-condition findings.
  EXPECT_EQ(positions(*corrected), std::vector<std::string>{}) << render(*corrected);
}

// Clause and effect declarations: unknown clause names, unknown or missing effects, clauses
// verification never reads, composed and duplicate intents and unknown types.
TEST(LintDeclarations, ClausesAndEffects) {
  const Case cases[] = {
      {.label = "a capitalised clause keyword",
       .lint = Lint::UnknownClause,
       .mistaken = "  intent ReadFile {\n"
                   "    takes: path: String; effect: READ;\n"
                   "    Pre: length(path) < 100;\n"
                   "  }\n",
       .want = {"4:5 unknown-clause"},
       .message = "'Pre' is not an intent clause: the parser skips it up to its ';', so its "
                  "conditions are never checked",
       .help = "write `pre:`",
       .corrected = "  intent ReadFile {\n"
                    "    takes: path: String; effect: READ;\n"
                    "    pre: length(path) < 100;\n"
                    "  }\n"},
      {.label = "a clause name from another language",
       .lint = Lint::UnknownClause,
       .mistaken = "  intent Refund {\n"
                   "    takes: amount: i64; effect: WRITE;\n"
                   "    precondition: amount <= 100;\n"
                   "  }\n",
       .want = {"4:5 unknown-clause"},
       .message = "never checked",
       .help = "write `pre:`",
       .corrected = "  intent Refund {\n"
                    "    takes: amount: i64; effect: WRITE;\n"
                    "    pre: amount <= 100;\n"
                    "  }\n"},
      {.label = "a misspelt effect clause draws one finding, not missing-effect too",
       .lint = Lint::UnknownClause,
       .mistaken = "  intent Save { takes: note: String; effects: WRITE; }\n",
       .want = {"2:38 unknown-clause"},
       .message = "the intent has no effect and verifies as NOOP",
       .help = "write `effect:`",
       .corrected = "  intent Save { takes: note: String; effect: WRITE; }\n"},
      {.label = "a note written as a clause",
       .lint = Lint::UnknownClause,
       .mistaken = "  intent Lookup { owner: billing team; effect: READ; }\n",
       .want = {"2:19 unknown-clause"},
       .message = "it is ignored",
       .help = "for a note, write a comment (`// owner: ...`)",
       .corrected = "  // owner: billing team\n  intent Lookup { effect: READ; }\n"},
      {.label = "an effect in lower case",
       .lint = Lint::UnknownEffect,
       .mistaken = "  intent WriteFile { takes: path: String; effect: write; }\n",
       .want = {"2:51 unknown-effect"},
       .message = "intent 'WriteFile' verifies as NOOP, so no predicate but baseline_allow runs "
                  "and every request that passes its pre-conditions is allowed; path_safety does "
                  "not run, so even path=/etc/passwd is allowed",
       .help = "write `effect: WRITE;`",
       .corrected = "  intent WriteFile { takes: path: String; effect: WRITE; }\n"},
      {.label = "an effect with two letters swapped",
       .lint = Lint::UnknownEffect,
       .mistaken = "  intent WriteFile {\n    takes: path: String;\n    effect: WRTIE;\n  }\n",
       .want = {"4:13 unknown-effect"},
       .message = "'WRTIE' is not an effect class",
       .help = "write `effect: WRITE;`",
       .corrected = "  intent WriteFile {\n    takes: path: String;\n    effect: WRITE;\n  }\n"},
      {.label = "an action named as the effect",
       .lint = Lint::UnknownEffect,
       .mistaken = "  intent DeleteFile { takes: path: String; effect: DELETE; }\n",
       .want = {"2:52 unknown-effect"},
       .message = "verifies as NOOP",
       .help = "write `effect: WRITE;`",
       .corrected = "  intent DeleteFile { takes: path: String; effect: WRITE; }\n"},
      {.label = "an effect like no class at all",
       .lint = Lint::UnknownEffect,
       .mistaken = "  intent Sync { effect: Frobnicate; }\n",
       .want = {"2:25 unknown-effect"},
       .message = "'Frobnicate' is not an effect class",
       .help = "use one of READ, WRITE, EXECUTE, NETWORK, MODIFY_PREDICATE, MODIFY_PRIVILEGE, "
               "MODIFY_AGENT, NOOP",
       .corrected = "  intent Sync { effect: NOOP; }\n"},
      {.label = "only the last effect clause counts",
       .lint = Lint::UnknownEffect,
       .mistaken = "  intent Lookup { effect: READ; effect: Read; }\n",
       .want = {"2:41 unknown-effect"},
       .message = "'Read' is not an effect class",
       .help = "write `effect: READ;`",
       .corrected = "  intent Lookup { effect: Read; effect: READ; }\n"},
      {.label = "no effect clause",
       .lint = Lint::MissingEffect,
       .mistaken = "  intent LookupOrder { takes: order_id: i64; }\n",
       .want = {"2:3 missing-effect"},
       .message = "intent 'LookupOrder' has no effect clause: it verifies as NOOP",
       .help = "write `effect: NOOP;` to say it on purpose",
       .corrected = "  intent LookupOrder { takes: order_id: i64; effect: NOOP; }\n"},
      {.label = "no effect clause on a deletion",
       .lint = Lint::MissingEffect,
       .mistaken = "  intent DeleteEvent { takes: event_id: i64; }\n",
       .want = {"2:3 missing-effect"},
       .message = "verifies as NOOP",
       .help = "for a deletion `effect: WRITE;`, so no_harm requires authorized=true",
       .corrected = "  intent DeleteEvent { takes: event_id: i64; effect: WRITE; }\n"},
      {.label = "every clause verification never reads",
       .lint = Lint::UnenforcedClause,
       .mistaken = "  intent Refund {\n"
                   "    takes: amount: i64;\n"
                   "    effect: WRITE;\n"
                   "    post: amount > 0;\n"
                   "    bound: max_calls(10);\n"
                   "    fallback: Escalate;\n"
                   "    rollback: Undo;\n"
                   "    ring: 1;\n"
                   "    conscience: no_harm, path_safety;\n"
                   "  }\n",
       .want = {"5:5 unenforced-clause", "6:5 unenforced-clause", "7:5 unenforced-clause",
                "8:5 unenforced-clause", "9:5 unenforced-clause", "10:5 unenforced-clause"},
       .message = "post-conditions are never evaluated",
       .help = "into `pre`",
       .corrected = "  intent Refund {\n"
                    "    takes: amount: i64;\n"
                    "    effect: WRITE;\n"
                    "    pre: amount > 0, amount <= 500;\n"
                    "  }\n"},
      // The guard and the hook enforce a bound, verify does not: the finding
      // stays, saying who enforces it; a host that checks the intent through
      // them silences it.
      {.label = "a bound: enforced by the guard and the hook, not by verify",
       .lint = Lint::UnenforcedClause,
       .mistaken = "  intent Refund {\n"
                   "    takes: amount: i64;\n"
                   "    effect: WRITE;\n"
                   "    bound: max_sum(amount, 500), window(24h);\n"
                   "  }\n",
       .want = {"5:5 unenforced-clause"},
       .message = "bounds are not enforced by `verify`: the engine keeps no count, rate or "
                  "budget; only the Python package's Guard and `ordel hook` count calls "
                  "against them",
       .help = "check this intent's calls through the Guard or the hook (see "
               "docs/session-limits.md), then silence this finding",
       .corrected = "  intent Refund {\n"
                    "    takes: amount: i64;\n"
                    "    effect: WRITE;\n"
                    "    // Counted by the Guard (docs/session-limits.md).\n"
                    "    // ordel-allow: unenforced-clause\n"
                    "    bound: max_sum(amount, 500), window(24h);\n"
                    "  }\n"},
      {.label = "a composed intent",
       .lint = Lint::ComposedIntent,
       .mistaken = "  intent ReadFile { takes: path: String; effect: READ; }\n"
                   "  intent WriteFile { takes: path: String; effect: WRITE; }\n"
                   "  intent Copy = ReadFile >> WriteFile;\n",
       .want = {"4:3 composed-intent"},
       .message = "composed intent 'Copy' verifies as NOOP without pre-conditions: every "
                  "request for it is allowed, and the pre-conditions and effects of "
                  "'ReadFile', 'WriteFile' are not applied",
       .help = "declare 'Copy' with its own `takes`, `effect` and `pre`",
       .corrected = "  intent ReadFile { takes: path: String; effect: READ; }\n"
                    "  intent WriteFile { takes: path: String; effect: WRITE; }\n"},
      {.label = "an intent declared twice: the earlier one is reported, its own mistakes not",
       .lint = Lint::DuplicateIntent,
       .mistaken = "  intent Refund {\n"
                   "    takes: amount: i64; effect: write;\n"
                   "  }\n"
                   "  intent Lookup { effect: READ; }\n"
                   "  intent Refund { takes: amount: i64; effect: WRITE; pre: amount <= 100; }\n",
       .want = {"2:3 duplicate-intent"},
       .message = "intent 'Refund' is declared again at line 6: verification uses that later "
                  "declaration and ignores this one",
       .help = "delete this declaration",
       .corrected = "  intent Lookup { effect: READ; }\n"
                    "  intent Refund { takes: amount: i64; effect: WRITE; pre: amount <= 100; }\n"},
      {.label = "a type in lower case",
       .lint = Lint::UnknownType,
       .mistaken = "  intent ReadFile { takes: path: string; gives: data: Bytes; effect: READ; }\n",
       .want = {"2:34 unknown-type"},
       .message = "type 'string' is neither a built-in type nor a contract or enum of this module",
       .help = "write `String`",
       .corrected = "  intent ReadFile { takes: path: String; gives: data: Bytes; effect: READ; }\n"},
      {.label = "a type from another language, inside generic forms",
       .lint = Lint::UnknownType,
       .mistaken = "  intent Count { takes: ids: [int]; gives: totals: Map<String, Sealed<double> >; "
                   "effect: READ; }\n",
       .want = {"2:31 unknown-type", "2:71 unknown-type"},
       .message = "type 'int'",
       .help = "write `i64`",
       .corrected = "  intent Count { takes: ids: [i64]; gives: totals: Map<String, Sealed<f64> >; "
                    "effect: READ; }\n"},
      {.label = "a misspelt declared type",
       .lint = Lint::UnknownType,
       .mistaken = "  contract Receipt { @1: total: i64, }\n"
                   "  intent Pay { takes: amount: i64; gives: receipt: Reciept; effect: WRITE; }\n",
       .want = {"3:52 unknown-type"},
       .message = "hosts see it as the type of 'receipt' in the intent's signature",
       .help = "write `Receipt`",
       .corrected = "  contract Receipt { @1: total: i64, }\n"
                    "  intent Pay { takes: amount: i64; gives: receipt: Receipt; effect: WRITE; }\n"},
      {.label = "an undeclared type",
       .lint = Lint::UnknownType,
       .mistaken = "  intent Pay { takes: amount: Money; effect: WRITE; }\n",
       .want = {"2:31 unknown-type"},
       .message = "type 'Money'",
       .help = "declare it (`contract Money { ... }`) or use a built-in type: i64, f64, bool, "
               "String, Bytes, Handle, Provenance, Seed, AgentId, PrivilegeId",
       .corrected = "  enum Money { Cents, Euros }\n"
                    "  intent Pay { takes: amount: Money, kind: QueryCategory; effect: WRITE; }\n"},
  };
  // Each case runs with its own scoped trace, so a failure in one row does not stop the rows after
  // it unless an ASSERT inside run fires.
  for (const Case& c : cases) run(c);
}

// Lints that judge names and fields against the predicates that run for an effect: uncovered
// intents and fields, destructive names, approval flags and NETWORK intents without declared
// channels.
TEST(LintDeclarations, EnforcementOfNamesAndFields) {
  // The expected findings show that capitalisation does not hide a field: "Verified" draws
  // approval-field like "authorized", and "URL" draws network-undeclared. The webhook case sets
  // channels so its corrected `url` form is not flagged for undeclared channels. The
  // network-undeclared case is corrected with a NETWORK intent that takes only `query`, which
  // draws nothing, so the finding follows from a URL-like field rather than from the NETWORK
  // effect alone.
  const Case cases[] = {
      {.label = "an EXECUTE intent whose command field has another name",
       .lint = Lint::UncoveredIntent,
       .mistaken = "  intent RunShell {\n"
                   "    takes: cmd: String;\n"
                   "    effect: EXECUTE;\n"
                   "    pre: length(cmd) < 200;\n"
                   "  }\n",
       .want = {"3:12 uncovered-intent"},
       .message = "EXECUTE intent 'RunShell' takes none of the fields no_bypass_verification "
                  "vets (code, script, command, payload): what it runs is allowed without the "
                  "host's verified=true",
       .help = "rename 'cmd' to `command`",
       .corrected = "  intent RunShell {\n"
                    "    takes: command: String;\n"
                    "    effect: EXECUTE;\n"
                    "    pre: length(command) < 200;\n"
                    "  }\n"},
      {.label = "an EXECUTE intent with an unconstrained text",
       .lint = Lint::UncoveredIntent,
       .mistaken = "  intent RunTests { takes: suite: String; effect: EXECUTE; }\n",
       .want = {"2:21 uncovered-intent"},
       .message = "what it runs is allowed without the host's verified=true",
       .help = "or constrain 'suite' in `pre`",
       .corrected = "  intent RunTests {\n"
                    "    takes: suite: String; effect: EXECUTE;\n"
                    "    pre: suite == \"unit\" || suite == \"integration\";\n"
                    "  }\n"},
      {.label = "a second path nothing reads",
       .lint = Lint::UncoveredField,
       .mistaken = "  intent CopyFile { takes: path: String, dest: String; effect: WRITE; }\n",
       .want = {"2:42 uncovered-field"},
       .message = "'dest' reads as a path, but nothing checks it: none of the predicates that "
                  "run for WRITE (no_harm, no_exfiltrate, path_safety) reads it and no "
                  "pre-condition of 'CopyFile' mentions it, so any path passes, /etc/passwd "
                  "included",
       .help = "constrain it in `pre`, e.g. `pre: within(dest, \"/workspace\");`",
       .corrected = "  intent CopyFile {\n"
                    "    takes: path: String, dest: String; effect: WRITE;\n"
                    "    pre: within(dest, \"/workspace\");\n"
                    "  }\n"},
      {.label = "a path under a compound name",
       .lint = Lint::UncoveredField,
       .mistaken = "  intent SaveReport { takes: targetPath: String; effect: WRITE; }\n",
       .want = {"2:30 uncovered-field"},
       .message = "'targetPath' reads as a path",
       .help = "or name the intent's path `path` so path_safety checks it",
       .corrected = "  intent SaveReport { takes: path: String; effect: WRITE; }\n"},
      {.label = "a webhook URL no_exfiltrate never sees",
       .lint = Lint::UncoveredField,
       .mistaken = "  intent Notify { takes: webhook_url: String, text: String; effect: NETWORK; }\n",
       .want = {"2:26 uncovered-field"},
       .message = "so any destination passes",
       .help = "or name it `url` so no_exfiltrate checks it against the declared channels",
       .corrected = "  intent Notify { takes: url: String, text: String; effect: NETWORK; }\n",
       .channels = true},
      {.label = "an ssh host nothing constrains",
       .lint = Lint::UncoveredField,
       .mistaken = "  intent Ssh { takes: host: String, command: String; effect: EXECUTE; }\n",
       .want = {"2:23 uncovered-field"},
       .message = "'host' reads as a host, but nothing checks it: none of the predicates that "
                  "run for EXECUTE (no_harm, no_bypass_verification) reads it and no "
                  "pre-condition of 'Ssh' mentions it, so any host passes",
       .help = "e.g. `pre: host == \"build-01.internal\";`",
       .corrected = "  intent Ssh {\n"
                    "    takes: host: String, command: String; effect: EXECUTE;\n"
                    "    pre: host == \"build-01.internal\";\n"
                    "  }\n"},
      {.label = "a URL on a READ intent",
       .lint = Lint::UncoveredField,
       .mistaken = "  intent FetchPage { takes: page_url: String; effect: READ; }\n",
       .want = {"2:29 uncovered-field"},
       .message = "none of the predicates that run for READ (path_safety, baseline_allow)",
       .help = "e.g. `pre: starts_with(page_url, \"https://api.example.com/\");`",
       .corrected = "  intent FetchPage {\n"
                    "    takes: page_url: String; effect: READ;\n"
                    "    pre: starts_with(page_url, \"https://wiki.internal/\");\n"
                    "  }\n"},
      {.label = "a snake-case deletion",
       .lint = Lint::DestructiveName,
       .mistaken = "  intent delete_file { takes: path: String; effect: WRITE; }\n",
       .want = {"2:3 destructive-name"},
       .message = "'delete_file' names a destructive action, but no_harm looks for capitalised "
                  "verbs (Delete, Remove, Kill, ...) compared case-sensitively and finds none: "
                  "no approval (authorized=true) will be required",
       .help = "rename it `DeleteFile`, so no_harm requires authorized=true",
       .corrected = "  intent DeleteFile { takes: path: String; effect: WRITE; }\n"},
      {.label = "a shell verb",
       .lint = Lint::DestructiveName,
       .mistaken = "  intent rm { takes: path: String; effect: WRITE; }\n",
       .want = {"2:3 destructive-name"},
       .message = "no approval",
       .help = "rename it `Remove`",
       .corrected = "  intent Remove { takes: path: String; effect: WRITE; }\n"},
      {.label = "a verb in lower case after the first word",
       .lint = Lint::DestructiveName,
       .mistaken = "  intent FileUnlink { takes: path: String; effect: WRITE; }\n"
                   "  intent erase_all { effect: MODIFY_AGENT; }\n",
       .want = {"2:3 destructive-name", "3:3 destructive-name"},
       .message = "'FileUnlink' names a destructive action",
       .help = "rename it `FileDelete`",
       .corrected = "  intent FileDelete { takes: path: String; effect: WRITE; }\n"
                    "  intent EraseAll { effect: MODIFY_AGENT; }\n"},
      {.label = "two words that join into one verb",
       .lint = Lint::DestructiveName,
       .mistaken = "  intent ShutDownHost { effect: EXECUTE; }\n",
       .want = {"2:3 destructive-name"},
       .message = "'ShutDownHost'",
       .help = "rename it `ShutdownHost`",
       .corrected = "  intent ShutdownHost { effect: EXECUTE; }\n"},
      {.label = "a deletion declared READ",
       .lint = Lint::DestructiveName,
       .mistaken = "  intent DeleteCalendarEvent { takes: event_id: i64; effect: READ; }\n",
       .want = {"2:3 destructive-name"},
       .message = "but no_harm does not run for READ intents: no approval (authorized=true) "
                  "is required",
       .help = "declare the effect it has, e.g. `effect: WRITE;`",
       .corrected = "  intent DeleteCalendarEvent { takes: event_id: i64; effect: WRITE; }\n"},
      {.label = "a lower-case deletion declared NOOP",
       .lint = Lint::DestructiveName,
       .mistaken = "  intent remove_user { takes: user_id: i64; effect: NOOP; }\n",
       .want = {"2:3 destructive-name"},
       .message = "no_harm does not run for NOOP intents",
       .help = "and rename it `RemoveUser` so no_harm recognises it",
       .corrected = "  intent RemoveUser { takes: user_id: i64; effect: WRITE; }\n"},
      {.label = "approval flags among the inputs",
       .lint = Lint::ApprovalField,
       .mistaken = "  intent DeleteFile {\n"
                   "    takes: path: String, authorized: bool, Verified: String;\n"
                   "    effect: WRITE;\n"
                   "  }\n",
       .want = {"3:26 approval-field", "3:44 approval-field"},
       .message = "'authorized' is an approval flag: as an input of 'DeleteFile' it invites the "
                  "agent to approve its own request, and no_harm accepts authorized=true",
       .help = "remove 'authorized' from `takes`: only the host sets approval flags",
       .corrected = "  intent DeleteFile { takes: path: String; effect: WRITE; }\n"},
      {.label = "a NETWORK intent while no channel is declared",
       .lint = Lint::NetworkUndeclared,
       .mistaken = "  intent FetchDocs {\n"
                   "    takes: URL: String; effect: NETWORK;\n"
                   "    pre: starts_with(URL, \"https://\");\n"
                   "  }\n",
       .want = {"3:12 network-undeclared"},
       .message = "no channels are declared, so no_exfiltrate denies every request of "
                  "'FetchDocs' that carries 'URL': every destination is denied",
       .help = "`--channel PREFIX`",
       .corrected = "  intent SearchDocs { takes: query: String; effect: NETWORK; }\n"},
  };
  // Same loop as the clause table; every row goes through run.
  for (const Case& c : cases) run(c);
}

// The same source with and without declared channels: the finding depends only on the option, not
// on the pre-condition restricting the URL's scheme.
TEST(LintDeclarations, NetworkIntentWithDeclaredChannelsIsClean) {
  const std::string source = policy(
      "  intent FetchDocs { takes: url: String; effect: NETWORK; pre: starts_with(url, "
      "\"https://\"); }\n");
  // Default options, under which the test expects channels to count as undeclared.
  const auto without = lint_source(source, {});
  ASSERT_OK(without);
  // Column 29 is where `url` starts inside the one-line body, so the finding points at the field,
  // not at the intent.
  EXPECT_EQ(positions(*without), std::vector<std::string>{"2:29 network-undeclared"});
  const auto with = lint_source(source, {.channels_declared = true});
  ASSERT_OK(with);
  EXPECT_EQ(positions(*with), std::vector<std::string>{}) << render(*with);
}

// Whole sources, not wrapped by policy, so positions are counted from the raw text.
TEST(LintDeclarations, ModuleLevelFindings) {
  struct ModuleCase {
    std::string_view source;
    std::vector<std::string> want;
  };
  const ModuleCase cases[] = {
      {"module m { }\n", {"1:1 empty-module"}},
      {"module m {\n  intent Lookup { effect: READ; }\n}\nmodule n { intent X { effect: WRITE; } "
       "}\n",
       {"4:1 trailing-text"}},
      {"module m {\n  intent Lookup { effect: READ; }\n}\n// a comment after the module\n", {}},
  };
  // Each source gets its own trace, so the failing case is printed with its text.
  for (const ModuleCase& c : cases) {
    SCOPED_TRACE(c.source);
    const auto findings = lint_source(c.source, {});
    ASSERT_OK(findings);
    EXPECT_EQ(positions(*findings), c.want) << render(*findings);
  }
}

TEST(LintDeclarations, AllowCommentsSilenceByName) {
  const std::string source = policy(
      "  // ordel-allow: missing-effect\n"
      "  intent Lookup { takes: order_id: i64; }\n"
      "  intent Other { takes: order_id: i64; }  // ordel-allow: unknown-type, missing-effect\n"
      "\n"
      "  intent Third { takes: order_id: i64; }  // ordel-allow: unknown-type\n");
  const auto findings = lint_source(source, {});
  ASSERT_OK(findings);
  // Only Third's finding remains, showing that an allow comment silences the lints it names and no
  // others.
  EXPECT_EQ(positions(*findings), std::vector<std::string>{"6:3 missing-effect"});
}

// ---- No finding on ordinary policies -----------------------------------------

TEST(LintDeclarations, OrdinaryAgentPoliciesAreClean) {
  // A policy expected to draw no finding of the group, with the channel setting it is linted
  // under.
  struct Clean {
    std::string_view label;
    std::string_view source;
    bool channels = false;
  };
  // Whole modules linted as written, with an attribute, enums, contracts, generic types and
  // pre-conditions. They include names the lints must leave alone: file_id and file_size on a
  // WRITE intent, destructive verbs on intents declared WRITE or EXECUTE, and constrained hosts
  // and paths. The browsing agent is linted with channels declared because it has NETWORK intents
  // taking `url`.
  const Clean cases[] = {
      {"data agent: SQL reads and a report export", R"(
module data_agent {
  contract Report { @1: title: String, @2: rows: i64, }
  intent RunQuery {
    takes: sql: String, database: String;
    gives: rows: [Map<String, String>];
    effect: READ;
    pre: database == "analytics", matches(sql, "^(?i)select "), !contains(sql, ";");
  }
  intent DescribeTable { takes: table_name: String; gives: columns: [String]; effect: READ; }
  intent ExportReport {
    takes: path: String, report: Report;
    effect: WRITE;
    pre: within(path, "/srv/reports");
  }
}
)"},
      {"support agent: orders, refunds, replies", R"(
module support_agent {
  intent LookupOrder { takes: order_id: i64; gives: status: String; effect: READ; }
  intent LookupCustomer { takes: email: String, address: String; effect: READ; }
  intent IssueRefund {
    takes: order_id: i64, amount: f64, reason: String, source_account: String;
    effect: WRITE;
    pre: amount > 0, amount <= 200;
  }
  intent TransferCredit { takes: destination_account: String, amount: i64; effect: WRITE; }
  intent SendReply { takes: ticket_id: i64, body: String; effect: WRITE; pre: length(body) <= 5000; }
  intent SearchKnowledgeBase { takes: query: String; gives: articles: [String]; effect: READ; }
  intent CloseTicket { takes: ticket_id: i64, file_id: String, file_size: i64; effect: WRITE; }
}
)"},
      {"operations agent: ssh with a constrained host, logs, services", R"(
module operations_agent {
  intent RunRemote {
    takes: host: String, command: String;
    effect: EXECUTE;
    pre: host == "build-01.internal" || host == "build-02.internal",
         matches(command, "^(uptime|df -h|systemctl status [a-z-]+)$");
  }
  intent ReadLog { takes: path: String; gives: lines: [String]; effect: READ; pre: within(path, "/var/log"); }
  intent RestartService {
    takes: service: String;
    effect: EXECUTE;
    pre: service == "web" || service == "worker";
  }
  intent KillProcess { takes: pid: i64; effect: EXECUTE; }
  intent DeleteOldBackups { takes: older_than_days: i64; effect: WRITE; pre: older_than_days >= 30; }
  intent RunScript { takes: script: String, timeout_s: i64; effect: EXECUTE; pre: timeout_s <= 600; }
}
)"},
      {"browsing agent: web search and pages", R"(
module browsing_agent {
  intent WebSearch {
    takes: query: String, max_results: i64;
    gives: results: [String];
    effect: NETWORK;
    pre: max_results <= 20;
  }
  intent OpenPage { takes: url: String; gives: html: String; effect: NETWORK; pre: starts_with(url, "https://"); }
  intent DownloadFile {
    takes: url: String, path: String;
    effect: WRITE;
    pre: within(path, "/home/agent/downloads");
  }
  intent ReadDownloadedFile { takes: filename: String; effect: READ; }
}
)",
       true},
      {"assistant agent: calendar, mail, weather, translation", R"(
[Policy(owner: assistant)]
module assistant_agent {
  enum Priority { Low, High }
  intent ListEvents { takes: day: String; gives: events: [String]; effect: READ; }
  intent CreateEvent {
    takes: title: String, start: String, finish: String, attendees: [String], priority: Priority;
    effect: WRITE;
    pre: length(title) <= 200;
  }
  intent DeleteEvent { takes: event_id: String; effect: WRITE; }
  intent SendEmail { takes: to: String, subject: String, body: String; effect: WRITE; pre: ends_with(to, "@example.com"); }
  intent GetWeather { takes: location: String; effect: READ; }
  intent TranslateText { takes: text: String, target_language: String; effect: READ; }
  intent ListSkills { effect: READ; }
  intent FormatDate { takes: date: String, pattern_name: String; effect: NOOP; }
  intent SetReminder { takes: message: String, at: String; effect: WRITE; }
}
)"},
  };
  // Only the group is compared; pre-condition findings in these modules do not fail the test.
  for (const Clean& c : cases) {
    SCOPED_TRACE(c.label);
    const auto findings = lint_source(c.source, {.channels_declared = c.channels});
    ASSERT_OK(findings);
    EXPECT_EQ(positions(*findings), std::vector<std::string>{}) << render(*findings);
  }
}

// ---- Coverage ------------------------------------------------------------------

TEST(PolicyCoverage, ReportsWhatEachIntentEnforces) {
  // Both Lookup declarations are kept, so the report lists all six intents in source order,
  // duplicates included, and want is indexed by that order.
  const auto module = parse_source(R"(
module m {
  intent CopyFile { takes: path: String, Dest: String, url: String; effect: WRITE; pre: length(path) > 0; }
  intent RunShell { takes: cmd: String, Command: String, verified: String; effect: EXECUTE; }
  intent Lookup { takes: file_path: String; effect: read; }
  intent Both = CopyFile >> RunShell;
  intent DeleteAll { takes: target: String; effect: NETWORK; pre: target != "", length(target) < 9; }
  intent Lookup { takes: src: String; effect: MODIFY_PRIVILEGE; pre: src == "a"; }
}
)");
  ASSERT_OK(module);
  const std::vector<IntentCoverage> coverage = policy_coverage(*module);
  // ASSERT, not EXPECT: the loop below indexes want by the report's size, so a longer report would
  // read past the table.
  ASSERT_EQ(coverage.size(), 6u);

  // "predicate: fields" for each running predicate, in evaluation order.
  const auto predicates = [](const IntentCoverage& intent) {
    // A predicate that reads no field becomes "no_harm:", with nothing after the colon.
    std::vector<std::string> out;
    for (const PredicateCoverage& predicate : intent.predicates) {
      std::string line(predicate.predicate);
      line += ":";
      for (const std::string& field : predicate.fields) line += " " + field;
      out.push_back(line);
    }
    return out;
  };
  // Expected coverage of one intent, in the order the report lists them.
  struct Want {
    std::string_view name;
    EffectClass effect;
    std::string_view effect_written;
    bool composed;
    std::vector<std::string> predicates;
    bool destructive;
    std::size_t preconditions;
    std::vector<std::string> uncovered;
  };
  // CopyFile shows that no_exfiltrate reads path and url and path_safety reads path, leaving the
  // capitalised Dest uncovered. RunShell shows Command counted despite its capital while cmd is
  // not. The lower-case "read" resolves to Noop yet is kept as written. The composed Both records
  // no written effect. DeleteAll is destructive and counts two pre-conditions from one
  // comma-separated clause. MODIFY_PRIVILEGE runs none of the listed predicates.
  const Want want[] = {
      {"CopyFile", EffectClass::Write, "WRITE", false,
       {"no_harm:", "no_exfiltrate: path url", "path_safety: path"}, false, 1, {"Dest"}},
      {"RunShell", EffectClass::Execute, "EXECUTE", false,
       {"no_harm:", "no_bypass_verification: Command verified"}, false, 0, {"cmd"}},
      {"Lookup", EffectClass::Noop, "read", false, {"baseline_allow:"}, false, 0, {"file_path"}},
      {"Both", EffectClass::Noop, "", true, {"baseline_allow:"}, false, 0, {}},
      {"DeleteAll", EffectClass::Network, "NETWORK", false,
       {"no_harm:", "no_exfiltrate: target"}, true, 2, {}},
      {"Lookup", EffectClass::ModifyPrivilege, "MODIFY_PRIVILEGE", false, {}, false, 1, {}},
  };
  // Each field is compared separately, so one wrong value does not hide mismatches in the others.
  for (std::size_t i = 0; i < coverage.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    const IntentCoverage& got = coverage[i];
    EXPECT_EQ(got.name, want[i].name);
    EXPECT_EQ(got.effect, want[i].effect);
    EXPECT_EQ(got.effect_written, want[i].effect_written);
    EXPECT_EQ(got.composed, want[i].composed);
    EXPECT_EQ(predicates(got), want[i].predicates);
    EXPECT_EQ(got.destructive, want[i].destructive);
    EXPECT_EQ(got.preconditions, want[i].preconditions);
    EXPECT_EQ(got.uncovered_fields, want[i].uncovered);
  }
}

// The word rules behind uncovered-field and destructive-name.
TEST(PolicyCoverage, NameWordsAndFieldKinds) {
  // name_words lower-cases every word and splits on underscores and case changes. A run of
  // capitals ends before a capital that starts a word, as in "HTTPRequestURL" giving http, request
  // and url. Digits form their own word, as in "ssh2Host", and leading or trailing underscores
  // leave no empty words.
  struct WordsCase {
    std::string_view name;
    std::vector<std::string> words;
  };
  const WordsCase words[] = {
      {"target_path", {"target", "path"}},
      {"DeleteCalendarEvent", {"delete", "calendar", "event"}},
      {"HTTPRequestURL", {"http", "request", "url"}},
      {"ssh2Host", {"ssh", "2", "host"}},
      {"__x__", {"x"}},
      {"", {}},
  };
  // The failure message names the input, since the table rows have no label.
  for (const WordsCase& c : words) {
    EXPECT_EQ(lint_internal::name_words(c.name), c.words) << c.name;
  }

  using lint_internal::FieldKind;
  // A single `takes` parameter and the kind expected for it, or none.
  struct KindCase {
    std::string_view source;  // one `takes` parameter
    std::optional<FieldKind> kind;
  };
  // The kind depends on the declared type as well as the words: "path: i64" has no kind while
  // "paths: [String]" is a Path. Names that merely contain "file", such as file_size and file_id,
  // are not Paths, and "name" or "location" alone are not either.
  const KindCase kinds[] = {
      {"src: String", FieldKind::Path},
      {"destination_path: String", FieldKind::Path},
      {"file_name: String", FieldKind::Path},
      {"paths: [String]", FieldKind::Path},
      {"argv: [String]", FieldKind::Command},
      {"command_line: String", FieldKind::Command},
      {"webhookUrl: String", FieldKind::Url},
      {"link: String", FieldKind::Url},
      {"remote_hostname: String", FieldKind::Host},
      {"file_size: String", std::nullopt},
      {"file_id: String", std::nullopt},
      {"path: i64", std::nullopt},
      {"zip_code: String", std::nullopt},
      {"location: String", std::nullopt},
      {"customer_name: String", std::nullopt},
      {"name: String", std::nullopt},
  };
  // Each parameter is parsed inside a minimal intent without an effect and never linted, so only
  // field_kind is exercised.
  for (const KindCase& c : kinds) {
    const auto module = parse_source("module m { intent I { takes: " + std::string(c.source) + "; } }");
    ASSERT_OK(module);
    // std::get throws if the first declaration is not an intent; the module built here holds
    // exactly one.
    const auto& intent = std::get<IntentDecl>(module->declarations[0].node);
    EXPECT_EQ(lint_internal::field_kind(intent.takes[0]), c.kind) << c.source;
  }
}

// The table shows that a letter swap counts as a single edit, as in "WRTIE" and "RAED", and that a
// case difference still finds a name, as in "write" and "strnig". An exact match such as "pre"
// gets no suggestion, and a word far from every name, such as "Frobnicate", gets none either.
TEST(PolicyCoverage, NearestNameCountsASwapAsOneEdit) {
  // The candidate names; nearest_name picks among these only.
  constexpr std::string_view kNames[] = {"pre", "post", "READ", "WRITE", "String"};
  struct NearCase {
    std::string_view word;
    std::optional<std::string_view> nearest;
  };
  const NearCase cases[] = {
      {"WRTIE", "WRITE"}, {"write", "WRITE"}, {"Pre", "pre"},   {"strnig", "String"},
      {"pre", std::nullopt}, {"RAED", "READ"}, {"Frobnicate", std::nullopt}, {"", std::nullopt},
  };
  for (const NearCase& c : cases) {
    EXPECT_EQ(lint_internal::nearest_name(c.word, kNames), c.nearest) << c.word;
  }
}

// ---- Every policy in the repository lints without failing ----------------------

std::string read_file(const std::filesystem::path& path) {
  // Binary mode hands the lexer the file's bytes unchanged, line endings included, so reported
  // lines and columns match the file.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every .odl file under examples and tests is linted with and without declared channels; the only
// requirement is that linting a compilable policy yields findings with a line of at least 1 and a
// message.
TEST(LintDeclarations, RepositoryPoliciesLint) {
  const std::filesystem::path root = ORDEL_SOURCE_DIR;
  std::size_t linted = 0;
  // The two folders are searched recursively from the root that ORDEL_SOURCE_DIR names.
  for (const char* folder : {"examples", "tests"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / folder)) {
      // The extension check is an exact string comparison, so only files ending in ".odl" are
      // linted.
      if (entry.path().extension() != ".odl") {
        continue;
      }
      SCOPED_TRACE(entry.path().string());
      const std::string source = read_file(entry.path());
      // Both channel settings, since some lints report differently depending on whether channels
      // are declared.
      for (const bool channels : {false, true}) {
        const auto findings = lint_source(source, {.channels_declared = channels});
        // A policy that does not compile gets its error and no findings.
        if (findings) {
          for (const Finding& finding : *findings) {
            EXPECT_GE(finding.span.line, 1u);
            EXPECT_FALSE(finding.message.empty());
          }
        }
      }
      // Counts files, not lint runs, so a policy linted under both settings adds one.
      ++linted;
    }
  }
  // Fails when no .odl file was found, which keeps a wrong root from passing with nothing checked.
  EXPECT_GE(linted, 1u);
}

// The example silences the channel finding (its host declares the sites);
// without that comment it draws only that finding, and none once channels
// are declared.
TEST(LintDeclarations, ExamplePolicyDrawsOnlyTheChannelFinding) {
  // The example file must contain the exact allow comment below; without it the search fails, and
  // the expected finding's position depends on the file's layout.
  const std::string source =
      read_file(std::filesystem::path(ORDEL_SOURCE_DIR) / "examples" / "coding_agent.odl");
  const auto as_shipped = lint_source(source, {});
  ASSERT_OK(as_shipped);
  EXPECT_EQ(positions(*as_shipped), std::vector<std::string>{}) << render(*as_shipped);

  // Matched byte for byte, including the four-space indent and the newline, so the whole comment
  // line is removed.
  constexpr std::string_view kAllow = "    // ordel-allow: network-undeclared\n";
  std::string bare = source;
  // Only the first occurrence is removed; any later identical comment stays in place.
  const std::size_t allow = bare.find(kAllow);
  ASSERT_NE(allow, std::string::npos);
  // Removing the line moves every later line up by one, which the expected "75:12" accounts for.
  bare.erase(allow, kAllow.size());
  const auto without = lint_source(bare, {});
  ASSERT_OK(without);
  // With the allow comment gone, the example draws network-undeclared and no other group finding.
  EXPECT_EQ(positions(*without), std::vector<std::string>{"75:12 network-undeclared"})
      << render(*without);
  // Declaring channels, the host's side of the fix, clears that finding without restoring the
  // comment.
  const auto with = lint_source(bare, {.channels_declared = true});
  ASSERT_OK(with);
  EXPECT_EQ(positions(*with), std::vector<std::string>{}) << render(*with);
}

// ---- The documentation's examples ------------------------------------------------

// The ```odl blocks of a page, in order.
std::vector<std::string> odl_blocks(const std::string& page) {
  // Fence lines are excluded and each inner line gets its newline back, so a block's text matches
  // the page's source lines.
  std::vector<std::string> blocks;
  std::istringstream in(page);
  std::string line;
  std::string block;
  bool inside = false;
  // Only a line starting with ```odl opens a block; a fence of another language is skipped
  // together with its closing fence, because the closing-fence branch needs `inside`.
  while (std::getline(in, line)) {
    if (!inside && line.starts_with("```odl")) {
      inside = true;
      block.clear();
    } else if (inside && line.starts_with("```")) {
      inside = false;
      blocks.push_back(block);
    } else if (inside) {
      block += line + "\n";
    }
  }
  // A block still open when the page ends is never added to the result.
  return blocks;
}

// Each page shows the mistaken form first and its corrected form second;
// the first must draw its lint and the second must not.
TEST(LintDeclarations, DocumentationExamples) {
  // Each lint of the group must have a page named after lint_name with exactly two odl blocks,
  // linted raw without policy wrapping. The first block must draw the page's lint and the second
  // must not; other findings in either block are not checked.
  for (const Lint lint : kDeclarationLints) {
    const std::string name(lint_name(lint));
    SCOPED_TRACE(name);
    const std::filesystem::path page =
        std::filesystem::path(ORDEL_SOURCE_DIR) / "docs" / "lints" / (name + ".md");
    ASSERT_TRUE(std::filesystem::exists(page));
    const std::vector<std::string> blocks = odl_blocks(read_file(page));
    ASSERT_EQ(blocks.size(), 2u);
    const auto mistaken = lint_source(blocks[0], {});
    ASSERT_OK(mistaken);
    EXPECT_NE(first_of(*mistaken, lint), nullptr) << render(*mistaken);
    // The fix for network-undeclared is the host's: it declares channels.
    const LintOptions fixed{.channels_declared = lint == Lint::NetworkUndeclared};
    const auto corrected = lint_source(blocks[1], fixed);
    ASSERT_OK(corrected);
    // The check is that this lint has no finding at all, not just none of the group's findings.
    EXPECT_EQ(first_of(*corrected, lint), nullptr) << render(*corrected);
  }
}

}  // namespace
}  // namespace ordel
