// `ordel describe POLICY`: a Markdown manifest of what a policy permits.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/number_text.h"
#include "cli.h"
#include "command.h"
#include "conscience/conscience.h"
#include "engine/engine.h"
#include "lint/coverage.h"
#include "lint/render.h"

namespace ordel::cli {
namespace {

// One sentence, shown in the root's list of commands and under the usage line of `ordel describe`.
constexpr char kDescribeSummary[] = "Prints a Markdown manifest of what POLICY permits.";

// Printed after the options in `ordel describe --help`; the manifest sections it lists match the
// order in which manifest() and append_intent() write them.
constexpr char kDescribeDetails[] =
    R"text(The manifest is written for an agent's system prompt and for reviewers. It
starts with the policy's leading comment; then, for each intent declaration
in source order: its comment, inputs, outputs and effect, each pre-condition
as source text with the comment line above it, and the built-in checks that
run for it, each in a sentence.

Exit status: 0 on success, 2 on any error (bad usage, unreadable policy, a
policy that does not compile), which is reported in one line on standard
error.
)text";

// Filled by CLI11 while parsing, then read by run_describe(); add_describe() holds it in a
// shared_ptr so it outlives registration.
struct DescribeArgs {
  std::string policy;
};

// ---- Source comments ---------------------------------------------------------

// The lines of `source` without their terminators; line n is lines[n - 1].
std::vector<std::string_view> split_lines(std::string_view source) {
  // Yields one entry per line as the parser counts them: "a\nb\n" gives "a", "b" and a final "",
  // and an empty source gives one empty line. A trailing '\r' is dropped so CRLF files read the
  // same.
  std::vector<std::string_view> lines;
  for (std::size_t begin = 0; begin <= source.size();) {
    std::size_t end = source.find('\n', begin);
    if (end == std::string_view::npos) {
      end = source.size();
    }
    std::string_view line = source.substr(begin, end - begin);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    begin = end + 1;
  }
  return lines;
}

// Strips only spaces and tabs, the same blanks source_excerpt() keeps as indentation; other
// whitespace stays.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The block of `//` comment lines directly above `line` (from 1) and below
// `floor`, as Markdown paragraphs: lines joined with spaces, an empty
// comment line starting a new paragraph. `ordel-allow` directives are left
// out. Empty when there is no such block.
std::string comment_above(const std::vector<std::string_view>& lines, std::uint64_t line,
                          std::uint64_t floor) {
  std::uint64_t first = line;
  while (first > floor + 1 && first >= 2 && trimmed(lines[first - 2]).starts_with("//")) {
    --first;
  }
  std::string out;
  bool paragraph_break = false;
  for (std::uint64_t n = first; n < line; ++n) {
    std::string_view text = trimmed(lines[n - 1]);
    // Every line in [first, line) passed the "//" test, so two bytes are always there to drop.
    text.remove_prefix(2);
    text = trimmed(text);
    if (text.starts_with("ordel-allow:")) {
      continue;
    }
    // A blank comment line breaks the paragraph only once text has been gathered, so leading
    // blanks add nothing and several blanks in a row give a single break.
    if (text.empty()) {
      paragraph_break = !out.empty();
      continue;
    }
    if (!out.empty()) {
      out += paragraph_break ? "\n\n" : " ";
    }
    paragraph_break = false;
    out += text;
  }
  return out;
}

// The span of the first token of `expr`: its left operand's, all the way
// down, for operators and postfix steps written after their operand.
Span first_token(const Expr& expr) {
  // Descends through left operands and accessed objects until reaching a node whose own span
  // starts the expression. For `a.b[0] == c` it goes Binary, then Index, then FieldAccess, and
  // ends at `a`.
  const Expr* node = &expr;
  for (;;) {
    if (const auto* binary = std::get_if<Expr::Binary>(&node->node)) {
      node = binary->left;
    } else if (const auto* pipeline = std::get_if<Expr::Pipeline>(&node->node)) {
      node = pipeline->left;
    } else if (const auto* access = std::get_if<Expr::FieldAccess>(&node->node)) {
      node = access->object;
    } else if (const auto* index = std::get_if<Expr::Index>(&node->node)) {
      node = index->object;
    } else {
      return node->span();
    }
  }
}

// ---- Markdown ----------------------------------------------------------------

// `text` as a Markdown code span: fenced by one backtick more than its
// longest run of backticks, padded with a space where a backtick would
// otherwise touch the fence.
std::string code(std::string_view text) {
  // Counts the longest run of consecutive backticks. "a`b" has a run of 1, so the fence is two
  // backticks and the result is ``a`b``. "`x" also gets a two-backtick fence, plus padding: `` `x
  // ``.
  std::size_t longest = 0;
  std::size_t run = 0;
  for (const char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  const std::string fence(longest + 1, '`');
  const bool pad = text.starts_with('`') || text.ends_with('`');
  std::string out = fence;
  if (pad) out += ' ';
  out += text;
  if (pad) out += ' ';
  out += fence;
  return out;
}

// "`a`, `b` and `c`", or "`a`, `b` or `c`" with `conjunction` "or".
template <typename Names>
std::string code_list(const Names& names, std::string_view conjunction = "and") {
  std::string out;
  // std::size accepts both fixed arrays such as kNetworkFields and containers; the count tells
  // when the conjunction goes before the last name.
  const std::size_t count = std::size(names);
  std::size_t i = 0;
  for (const auto& name : names) {
    if (i > 0) {
      if (i + 1 == count) {
        out += ' ';
        out += conjunction;
        out += ' ';
      } else {
        out += ", ";
      }
    }
    out += code(name);
    ++i;
  }
  return out;
}

std::string params_text(const List<Param>& params) {
  // Each parameter becomes its own code span, "name: type", separated by commas with no final
  // conjunction.
  if (params.empty()) {
    return "none";
  }
  std::vector<std::string> written;
  for (const Param& param : params) {
    written.push_back(param.name + ": " + type_expr_text(param.ty));
  }
  std::string out;
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (i > 0) out += ", ";
    out += code(written[i]);
  }
  return out;
}

// ---- Built-in checks ----------------------------------------------------------

// The first destructive verb in `name`, as no_harm compares it.
std::optional<std::string_view> destructive_verb(std::string_view name) {
  // Matches by substring in the order of kDestructiveVerbs, so the verb reported is the first
  // listed that appears, not the first in the name.
  for (const std::string_view verb : kDestructiveVerbs) {
    if (name.find(verb) != std::string_view::npos) {
      return verb;
    }
  }
  return std::nullopt;
}

std::vector<std::string_view> denied_directories() {
  // Reads the directories from the first DeniedPathsRule among the built-in predicates; gives none
  // when no predicate has that rule.
  const Conscience conscience;
  for (const Predicate& predicate : conscience.predicates()) {
    if (const auto* rule = std::get_if<DeniedPathsRule>(&predicate.rule)) {
      return {rule->directories.begin(), rule->directories.end()};
    }
  }
  return {};
}

std::string_view predicate_description(std::string_view name) {
  // Used for predicates check_sentence() has no wording of its own for; an unknown name gives an
  // empty view.
  const Conscience conscience;
  for (const Predicate& predicate : conscience.predicates()) {
    if (predicate.name == name) {
      return predicate.description;
    }
  }
  return {};
}

// What `predicate` does for `intent`, in a sentence.
std::string check_sentence(std::string_view predicate, const IntentCoverage& intent) {
  // The five named predicates get sentences built from the intent's coverage and effect. Any other
  // predicate gets its own description. For no_harm, the verb appears in parentheses only when
  // destructive_verb() finds one in the name.
  if (predicate == "no_harm") {
    const auto verb = destructive_verb(intent.name);
    if (!intent.destructive) {
      return "the name contains no destructive verb, so this check allows the request.";
    }
    std::string verb_text = verb ? " (" + code(*verb) + ")" : std::string();
    if (intent.effect == EffectClass::ModifyAgent) {
      return "the name contains a destructive verb" + verb_text +
             ", and no built-in check allows a destructive MODIFY_AGENT intent: every "
             "request is refused.";
    }
    return "the name contains a destructive verb" + verb_text +
           ": refused unless the host sets `authorized=true`.";
  }
  if (predicate == "no_exfiltrate") {
    if (intent.effect == EffectClass::Network) {
      return "a value in a network field (" + code_list(kNetworkFields, "or") +
             ") is refused unless the host declares it as a channel; with no channels "
             "declared, every destination is refused.";
    }
    return "a network field (" + code_list(kNetworkFields, "or") +
           ") holding a URL (`://`) is refused unless the host declares it as a channel, "
           "and so is a path under `/mnt/` or `/net/`.";
  }
  if (predicate == "no_bypass_verification") {
    return "a request carrying " + code_list(kExecutionDataKeys, "or") +
           " is refused unless the host sets `verified=true` once it has vetted it.";
  }
  if (predicate == "path_safety") {
    std::string directories;
    const auto listed = denied_directories();
    for (std::size_t i = 0; i < listed.size(); ++i) {
      if (i > 0) directories += i + 1 == listed.size() ? " and " : ", ";
      directories += listed[i];
    }
    return "paths inside " + directories +
           " are refused, however they are spelled (fields " + code_list(kPathFields, "or") +
           ", in any letter case).";
  }
  if (predicate == "baseline_allow") {
    return "allows READ and NOOP intents once nothing else refuses them.";
  }
  std::string sentence(predicate_description(predicate));
  sentence += '.';
  return sentence;
}

void append_checks(std::string& out, const IntentCoverage& intent) {
  // The heading is written even when no predicate covers the intent, so that case still gets its
  // refusal line below.
  out += "\n**Built-in checks**, run after the pre-conditions:\n\n";
  // Without a covering predicate, nothing allows a request, which the line states by the effect's
  // source name.
  if (intent.predicates.empty()) {
    out += "- No built-in predicate covers ";
    out += source_name(intent.effect);
    out += ": every request for this intent is refused.\n";
  }
  for (const PredicateCoverage& predicate : intent.predicates) {
    out += "- ";
    out += code(predicate.predicate);
    if (!predicate.fields.empty()) {
      out += " (reads ";
      out += code_list(predicate.fields);
      out += ')';
    }
    out += ": ";
    out += check_sentence(predicate.predicate, intent);
    out += '\n';
  }
  // Singular and plural wording depend on the count: one field reads "`x` is … examines it.", two
  // read "`x` and `y` are … examines them."
  if (!intent.uncovered_fields.empty()) {
    out += "\n**Unexamined inputs:** ";
    out += code_list(intent.uncovered_fields);
    out += intent.uncovered_fields.size() == 1 ? " is" : " are";
    out += " named like a path, command or URL, but neither a pre-condition nor a built-in "
           "check examines ";
    out += intent.uncovered_fields.size() == 1 ? "it.\n" : "them.\n";
  }
}

// ---- The manifest -------------------------------------------------------------

std::uint64_t first_line(const Span& span, const List<Attribute>& attributes) {
  // Attributes can be written above a declaration, so the lowest line among the span and its
  // attributes is where the leading comment ends.
  std::uint64_t line = span.line;
  for (const Attribute& attribute : attributes) {
    line = std::min<std::uint64_t>(line, attribute.span.line);
  }
  return line;
}

void append_effect(std::string& out, const IntentDecl& intent) {
  // Shows the effect class the engine uses. The parenthesis tells when that class was not written
  // as such: a composition, a missing clause, or a clause that names no class.
  const EffectClass effect = effect_class(intent.effect);
  out += "- **Effect:** ";
  out += code(source_name(effect));
  if (intent.composition) {
    out += " (a composition has no effect clause)";
  } else if (!intent.effect) {
    out += " (no effect clause)";
  } else if (*intent.effect != source_name(effect)) {
    out += " (written ";
    out += code(*intent.effect);
    out += ", which is no effect class)";
  }
  out += '\n';
}

void append_preconditions(std::string& out, const IntentDecl& intent,
                          const std::vector<std::string_view>& lines) {
  if (intent.pre.empty()) {
    out += "\n**Pre-conditions:** none.\n";
    return;
  }
  out += "\n**Pre-conditions**, checked in order; every one must hold:\n\n";
  // Starts at the intent's own line so the first pre-condition's comment must lie inside the body,
  // below the header.
  std::uint64_t previous_line = intent.span.line;
  for (std::size_t i = 0; i < intent.pre.size(); ++i) {
    const Expr& pre = intent.pre[i];
    const std::uint64_t line = first_token(pre).line;
    append_number(out, i + 1);
    out += ". ";
    out += code(source_text(pre));
    // The comment belongs to the first pre-condition on its line, and only
    // one inside the intent's body.
    if (line > previous_line && line <= lines.size()) {
      // The intent's line is the floor, so a pre-condition comment never takes in the intent's
      // leading comment above the header.
      const std::string comment = comment_above(lines, line, intent.span.line);
      if (!comment.empty()) {
        out += " — ";
        out += comment;
      }
    }
    // Takes the maximum so a pre-condition reported on an earlier line cannot let a later one on
    // an already-used line claim a comment again.
    previous_line = std::max(previous_line, line);
    out += '\n';
  }
}

void append_intent(std::string& out, const IntentDecl& intent, const IntentCoverage* coverage,
                   bool replaced, const std::vector<std::string_view>& lines) {
  // Writes one section in fixed order: heading, leading comment, replacement and composition
  // notes, inputs, outputs, effect, pre-conditions, then built-in checks when coverage exists.
  out += "\n## ";
  out += code(intent.name);
  out += "\n\n";
  const std::uint64_t line = first_line(intent.span, intent.attributes);
  if (line >= 1 && line <= lines.size()) {
    const std::string comment = comment_above(lines, line, 0);
    if (!comment.empty()) {
      out += comment;
      out += "\n\n";
    }
  }
  if (replaced) {
    out += "**Not enforced:** a later declaration of ";
    out += code(intent.name);
    out += " replaces this one.\n\n";
  }
  if (intent.composition) {
    std::string parts;
    // Parts are joined with " >> " and shown as a single code span.
    for (std::size_t i = 0; i < intent.composition->size(); ++i) {
      if (i > 0) parts += " >> ";
      parts += (*intent.composition)[i];
    }
    out += "**Composition** of ";
    out += code(parts);
    out += ": verification runs none of the checks of its parts.\n\n";
  }
  out += "- **Inputs:** ";
  out += params_text(intent.takes);
  out += "\n- **Outputs:** ";
  out += params_text(intent.gives);
  out += '\n';
  append_effect(out, intent);
  append_preconditions(out, intent, lines);
  if (coverage != nullptr) {
    append_checks(out, *coverage);
  }
}

std::string manifest(const std::string& path, const LoadedPolicy& policy) {
  // Splits the source once; every comment lookup indexes these views, which stay valid while
  // `policy.source` lives.
  const std::vector<std::string_view> lines = split_lines(policy.source);
  const Module& module = policy.module;
  std::string out = "# Policy ";
  out += code(module.name);
  out += "\n\n";
  const std::uint64_t line = first_line(module.span, module.attributes);
  if (line >= 1 && line <= lines.size()) {
    const std::string comment = comment_above(lines, line, 0);
    if (!comment.empty()) {
      out += comment;
      out += "\n\n";
    }
  }
  out +=
      "Each intent below is an action the agent may request. A request names one intent and "
      "gives its inputs as text fields; it is allowed only when every pre-condition of that "
      "intent holds and the built-in checks allow it. A request for an intent not listed here "
      "is refused.\n\nSource: ";
  out += code(path);
  out += ", ";
  // The count comes from the compiled engine's intents, not from the declarations listed below.
  const std::size_t count = policy.engine.intents().size();
  append_number(out, count);
  out += count == 1 ? " intent.\n" : " intents.\n";

  std::vector<const IntentDecl*> intents;
  for (const Declaration& declaration : module.declarations) {
    if (const auto* intent = std::get_if<IntentDecl>(&declaration.node)) {
      intents.push_back(intent);
    }
  }
  // One entry per intent declaration, in the same order.
  const std::vector<IntentCoverage> coverage = policy_coverage(module);
  // A declaration counts as replaced when any later declaration has the same name; only the last
  // of a name stays unmarked.
  for (std::size_t i = 0; i < intents.size(); ++i) {
    const bool replaced = std::any_of(intents.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                      intents.end(), [&](const IntentDecl* later) {
                                        return later->name == intents[i]->name;
                                      });
    // policy_coverage() gives one entry per intent declaration in the same order. The index guard
    // leaves out the checks section for any intent without an entry.
    append_intent(out, *intents[i], i < coverage.size() ? &coverage[i] : nullptr, replaced,
                  lines);
  }
  return out;
}

int run_describe(const DescribeArgs& args) {
  // A policy that fails to read, compile or parse is reported in one located line and exits with
  // 2, writing nothing to standard output.
  const auto policy = load_policy(args.policy);
  if (!policy) {
    print_error(located_error(args.policy, policy.error()));
    return kExitError;
  }
  write_text(stdout, manifest(args.policy, *policy));
  return kExitOk;
}

}  // namespace

void add_describe(CLI::App& root, Action& action) {
  CLI::App* command = add_command(root, "describe", kDescribeSummary, kDescribeDetails);
  // Shared so the parsed path stays alive in both the option binding and the action stored by the
  // callback.
  auto args = std::make_shared<DescribeArgs>();
  command->add_option("policy", args->policy, "the policy file")
      ->type_name("POLICY")
      ->required();
  // The callback runs only when `describe` is the chosen subcommand; it just stores the work,
  // which runs after the whole command line has parsed.
  command->callback([args, &action] { action = [args] { return run_describe(*args); }; });
}

}  // namespace ordel::cli
