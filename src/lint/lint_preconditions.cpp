// Pre-condition lints: constant-precondition, failing-precondition,
// field-truthiness and undeclared-field here; the walk also calls the checks
// of raw-path-comparison and slow-pattern (lint_paths_patterns.cpp) where
// verification compares texts or compiles a pattern.
//
// Each `pre` expression is evaluated once over every request at the same
// time: the walk follows the evaluator (verification/precondition.cpp)
// position by position, as a condition (eval_bool), a text (eval_text) or a
// number (eval_number), and keeps what is known for all requests: the truth
// values a condition can take and whether it can fail, a text or number that
// never changes. It assumes every field a pre-condition reads is sent with
// some text; a field the intent does not take is undeclared-field's concern.
// Like the evaluator, the walk stops at the first operand that fails for
// every request, so it only reports what verification reaches. Recursion
// follows the tree, whose depth the parser bounds.
#include <re2/re2.h>

#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/number_text.h"
#include "conscience/path.h"
#include "lexer/token.h"
#include "lint/lint_internal.h"
#include "lint/lint_preconditions.h"
#include "policy/regex_table.h"
#include "verification/precondition.h"

namespace ordel::lint_internal {

namespace {

// ---- Facts about expressions ------------------------------------------------

// The outcomes a condition can have over all requests, as a set of bits.
enum Outcome : std::uint8_t { kTrue = 1, kFalse = 2, kFails = 4 };

// Which sub-expression fixes a condition's truth value, why, and how to
// write what was meant.
struct Cause {
  // The source range a finding points at; when an `&&` or `||` is fixed by one operand, combine()
  // keeps that operand's span rather than the whole expression's.
  Span span;
  // Grows as the walk climbs the tree: a `!` appends ", and `!` negates it", and combine() appends
  // ", so the whole `&&` is false", so the final message traces the chain.
  std::string why;
  // The suggested rewrite shown with the finding; combine() replaces it with "remove `&& false`"
  // or "remove `|| true`" when the deciding operand is a bool literal.
  std::string help;
};

// What is known of a condition for every request. `cause` is set when it
// can take only one truth value. It lives out of line because the walk
// recurses as deep as the tree and each level's frame must stay small.
struct Truth {
  // A bitwise OR of Outcome values, e.g. a bare field gives kTrue|kFalse = 3 and a call with an
  // unknown name gives kFails = 4; 0 only appears in a default Truth before combine() fills it in.
  std::uint8_t outcomes = 0;
  // Left null when the condition depends on the request or fails for every request, so cause_of()
  // must cope with its absence.
  std::unique_ptr<Cause> cause;
};

// Builds a Truth with a cause; `outcomes` may carry kFails beside one truth value, as
// number_comparison() passes when a field's text need not be a number.
Truth fixed(std::uint8_t outcomes, Span span, std::string why, std::string help) {
  return Truth{outcomes, std::make_unique<Cause>(Cause{span, std::move(why), std::move(help)})};
}

// The cause of a condition with one truth value.
const Cause& cause_of(const Truth& truth) {
  // An empty Cause returned when none is set, so report_constant(), combine() and report_neutral()
  // can read a cause without a null check.
  static const Cause kNone;
  return truth.cause ? *truth.cause : kNone;
}

// Ignores the kFails bit, so kTrue|kFails (5) counts as only true; report_constant() then words it
// as "never false" rather than "always true".
bool only_true(const Truth& truth) {
  return (truth.outcomes & kTrue) != 0 && (truth.outcomes & kFalse) == 0;
}
bool only_false(const Truth& truth) {
  return (truth.outcomes & kFalse) != 0 && (truth.outcomes & kTrue) == 0;
}
// True only when no truth value is reachable at all; kTrue|kFails does not count, since some
// requests still get a value.
bool always_fails(const Truth& truth) { return truth.outcomes == kFails; }

// What is known of a text for every request.
struct Text {
  bool fails = false;               // evaluation fails for every request
  std::optional<std::string> value;  // the same text for every request
  // The expression whose debug rendering `value` is (or derives from): not
  // evaluated where a text is expected.
  const Expr* rendered = nullptr;
};

// What is known of a number for every request.
struct Number {
  bool fails = false;     // for every request
  bool may_fail = false;  // a field's text need not be a number
  // Set only when every request gives the same number; a float literal arrives here already
  // truncated toward zero by truncated().
  std::optional<std::int64_t> value;
};

// Linear search by exact name over kBuiltins; a null result is how call_condition() and
// number_help() tell an unknown function from a built-in.
const Builtin* find_builtin(std::string_view name) {
  for (const Builtin& builtin : kBuiltins) {
    if (builtin.name == name) {
      return &builtin;
    }
  }
  return nullptr;
}

// "length, contains, ... and within".
std::string builtin_names() {
  // Joins the names with ", " and puts " and " before the last, so names x, y, z give "x, y and z"
  // and a single name is returned alone.
  std::string out;
  for (std::size_t i = 0; i < std::size(kBuiltins); ++i) {
    if (i > 0) out += i + 1 == std::size(kBuiltins) ? " and " : ", ";
    out += kBuiltins[i].name;
  }
  return out;
}

// Collects every built-in name and asks nearest_name() for the closest; the result may be empty,
// in which case callers list all built-ins instead.
std::optional<std::string_view> nearest_builtin(std::string_view name) {
  std::vector<std::string_view> names;
  for (const Builtin& builtin : kBuiltins) names.push_back(builtin.name);
  return nearest_name(name, names);
}

bool is_arithmetic(BinaryOp op) {
  return op == BinaryOp::Add || op == BinaryOp::Sub || op == BinaryOp::Mul ||
         op == BinaryOp::Div || op == BinaryOp::Mod;
}

// Each operator as it is written, in BinaryOp's order.
constexpr std::string_view kOperatorTexts[] = {"+",  "-", "*", "/",  "%",  "==", "!=",
                                               "<",  ">", "<=", ">=", "&&", "||"};
// operator_text() indexes this table by the enum's underlying value, so the table must have
// exactly one entry per BinaryOp, in the same order.
static_assert(std::size(kOperatorTexts) == std::size(kBinaryOpNames));

// E.g. BinaryOp::Mul, third in the enum, gives kOperatorTexts[2], which is "*".
constexpr std::string_view operator_text(BinaryOp op) {
  return kOperatorTexts[static_cast<std::size_t>(op)];
}

// A noun phrase for an expression's kind, for messages.
std::string describe(const Expr& expr) {
  // The visitor lists every Expr kind, so a new kind fails to compile here until it gets a phrase.
  return std::visit(
      overloaded{
          [](const OneOf<Expr::IntLiteral, Expr::FloatLiteral> auto&) -> std::string {
            return "a number literal";
          },
          [](const Expr::StringLiteral&) -> std::string { return "a string literal"; },
          [](const Expr::BoolLiteral&) -> std::string { return "a boolean literal"; },
          [](const Expr::Ident&) -> std::string { return "a field"; },
          [](const Expr::Binary& n) -> std::string {
            if (is_arithmetic(n.op)) return "arithmetic";
            if (n.op == BinaryOp::And || n.op == BinaryOp::Or) {
              return "a `" + std::string(operator_text(n.op)) + "` condition";
            }
            return "a comparison";
          },
          [](const Expr::Unary& n) -> std::string {
            if (n.op == UnaryOp::Not) return "a negation";
            // Tells `-5` (the Neg applied to a number literal) from `-x`, which matters because
            // messages suggest writing the literal as a quoted text instead.
            const bool number = std::holds_alternative<Expr::IntLiteral>(n.operand->node) ||
                                std::holds_alternative<Expr::FloatLiteral>(n.operand->node);
            return number ? "a negative number literal" : "unary minus";
          },
          [](const Expr::Call& n) -> std::string { return "the call " + n.name + "()"; },
          [](const Expr::Pipeline&) -> std::string { return "a pipeline (`|>`)"; },
          [](const Expr::FieldAccess&) -> std::string { return "a field access (`a.b`)"; },
          [](const Expr::ContractInit&) -> std::string { return "a contract value"; },
          [](const Expr::Do&) -> std::string { return "`do`"; },
          [](const Expr::QueryConscience&) -> std::string { return "`query_conscience`"; },
          [](const Expr::DeclareAnomaly&) -> std::string { return "`declare_anomaly`"; },
          [](const Expr::Collapse&) -> std::string { return "`collapse`"; },
          [](const Expr::Resolve&) -> std::string { return "`resolve`"; },
          [](const Expr::ArrayLiteral&) -> std::string { return "an array literal"; },
          [](const Expr::EnumAccess&) -> std::string { return "an enum value"; },
          [](const Expr::Block&) -> std::string { return "a block"; },
          [](const Expr::Index&) -> std::string { return "indexing (`a[i]`)"; },
      },
      expr.node);
}

}  // namespace

// Quotes a text the way a string literal is written, escaping only quote, backslash, newline,
// carriage return and tab; e.g. a"b becomes "a\"b" and other bytes pass through unchanged.
std::string string_literal_text(std::string_view value) {
  std::string out = "\"";
  for (const char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c; break;
    }
  }
  out += '"';
  return out;
}

// Rebuilds short source text for help lines; past depth 6, or for any kind without a short form,
// the result is empty and that emptiness propagates up through every enclosing operator and call.
std::optional<std::string> source_form(const Expr& expr, int depth) {
  if (depth > 6) {
    return std::nullopt;
  }
  // An operand that is itself an operator expression gets parentheses.
  const auto operand = [&](const Expr& e) -> std::optional<std::string> {
    auto form = source_form(e, depth + 1);
    if (form && std::holds_alternative<Expr::Binary>(e.node)) {
      return "(" + *form + ")";
    }
    return form;
  };
  return std::visit(
      overloaded{
          [](const Expr::IntLiteral& n) -> std::optional<std::string> {
            // Numbers are rendered with the same number_text()/float_text() used by
            // literal_text(), so help lines match what comparisons actually see.
            return number_text(n.value);
          },
          [](const Expr::FloatLiteral& n) -> std::optional<std::string> {
            return float_text(n.value);
          },
          [](const Expr::StringLiteral& n) -> std::optional<std::string> {
            return string_literal_text(n.value);
          },
          [](const Expr::BoolLiteral& n) -> std::optional<std::string> {
            return n.value ? "true" : "false";
          },
          [](const Expr::Ident& n) -> std::optional<std::string> { return std::string(n.name); },
          [&](const Expr::Binary& n) -> std::optional<std::string> {
            auto left = operand(*n.left);
            auto right = operand(*n.right);
            if (!left || !right) return std::nullopt;
            return *left + " " + std::string(operator_text(n.op)) + " " + *right;
          },
          [&](const Expr::Unary& n) -> std::optional<std::string> {
            auto inner = operand(*n.operand);
            if (!inner) return std::nullopt;
            // E.g. Neg over `a + b` gives "-(a + b)", and Not over field x gives "!x".
            return (n.op == UnaryOp::Neg ? "-" : "!") + *inner;
          },
          [&](const Expr::Call& n) -> std::optional<std::string> {
            std::string out = n.name + "(";
            for (std::size_t i = 0; i < n.args.size(); ++i) {
              auto arg = source_form(n.args[i], depth + 1);
              if (!arg) return std::nullopt;
              // Arguments are joined with ", ", e.g. starts_with(p, "/tmp") is rebuilt as
              // `starts_with(p, "/tmp")`.
              out += (i == 0 ? "" : ", ") + *arg;
            }
            return out + ")";
          },
          [](const OneOf<Expr::Pipeline, Expr::FieldAccess, Expr::ContractInit, Expr::Do,
                         Expr::QueryConscience, Expr::DeclareAnomaly, Expr::Collapse,
                         Expr::Resolve, Expr::ArrayLiteral, Expr::EnumAccess, Expr::Block,
                         Expr::Index> auto&) -> std::optional<std::string> {
            // These kinds have no short form, so every help line that embeds them falls back to
            // general advice.
            return std::nullopt;
          },
      },
      expr.node);
}

// The text a literal contributes where a text is expected: a string without its quotes, a number
// in its usual rendering and a boolean as "true" or "false"; e.g. `x == 42` compares the field's
// text with "42".
std::optional<std::string> literal_text(const Expr& expr) {
  if (const auto* n = std::get_if<Expr::StringLiteral>(&expr.node)) return std::string(n->value);
  if (const auto* n = std::get_if<Expr::IntLiteral>(&expr.node)) return number_text(n->value);
  if (const auto* n = std::get_if<Expr::FloatLiteral>(&expr.node)) return float_text(n->value);
  if (const auto* n = std::get_if<Expr::BoolLiteral>(&expr.node)) {
    return std::string(n->value ? "true" : "false");
  }
  return std::nullopt;
}

namespace {

// "`form`" for a help line, or `fallback` when the expression has no short
// source form.
std::string code(const Expr& expr, std::string_view fallback = "the expression") {
  // Falls back to `fallback` when source_form() gives nothing, e.g. for a pipeline or a tree
  // deeper than its cap.
  const auto form = source_form(expr);
  return form ? "`" + *form + "`" : std::string(fallback);
}

// A text written as a number: an optional sign, then digits.
bool is_number_text(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    text.remove_prefix(1);
  }
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Clamps at ±2^63 before casting so the conversion stays within int64's range; inside it the cast
// truncates toward zero, e.g. 3.9 gives 3, -3.9 gives -3 and 1e30 gives the int64 maximum.
std::int64_t truncated(double value) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (value <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

// ---- The walk over one intent -------------------------------------------------

class IntentWalk {
 public:
  // Copies the names of `takes` so read_field() can check each field a pre-condition reads;
  // raw_paths_ is built once per intent and shared by all its pre-conditions.
  IntentWalk(const LintContext& context, const IntentDecl& intent)
      : context_(context), intent_(intent), raw_paths_(intent) {
    for (const Param& param : intent.takes) fields_.emplace_back(param.name);
  }

  // Each pre-condition is walked on its own with no `!` above it; only the verdict for the whole
  // expression is reported here, while constant operands inside `&&`/`||` are reported by
  // combine().
  void run() {
    for (const Expr& pre : intent_.pre) {
      const Truth truth = condition(pre, false);
      report_constant(truth);
    }
  }

 private:
  // ---- Conditions (eval_bool) ----

  Truth condition(const Expr& expr, bool negated) {
    // Dispatches on the node kind as eval_bool does; `negated` is true under an odd number of `!`
    // and is passed on to the raw-path check so it knows which way a comparison is meant.
    return std::visit(
        overloaded{
            [&](const Expr::BoolLiteral& n) {
              // A literal fixes the result; the help differs because `false` may switch an intent
              // off on purpose, which the user should silence rather than delete.
              return fixed(n.value ? kTrue : kFalse, n.span,
                           n.value ? "`true` is a constant" : "`false` is a constant",
                           n.value ? "delete the condition, or write the check it stands for"
                                   : "write the check meant here; to switch the intent off "
                                     "on purpose, silence this finding");
            },
            [&](const Expr::Ident& n) {
              // A bare field is read, so its truthiness and whether it is declared are both
              // reported, and it can be true or false depending on the request.
              read_field(n);
              report_truthiness(n, n.span, false);
              return Truth{kTrue | kFalse};
            },
            [&](const Expr::Binary& n) { return binary_condition(n, expr, negated); },
            [&](const Expr::Unary& n) {
              if (n.op == UnaryOp::Neg) {
                // Unary minus is not evaluated as a condition, so it is handled like any other
                // unevaluated kind.
                return unevaluated(expr);
              }
              // `!field` gets its own truthiness wording before any recursion, so it is not
              // reported twice through the plain-field case.
              if (const auto* field = std::get_if<Expr::Ident>(&n.operand->node)) {
                read_field(*field);
                report_truthiness(*field, n.span, true);
                return Truth{kTrue | kFalse};
              }
              // The operand is walked with the negation flipped, so double `!` restores the
              // original sense for the raw-path check.
              Truth inner = condition(*n.operand, !negated);
              if (inner.cause) {
                inner.cause->why += ", and `!` negates it";
              }
              // Keeps kFails and swaps true and false, e.g. kTrue|kFails (5) becomes kFalse|kFails
              // (6), and kTrue|kFalse stays 3.
              const std::uint8_t flipped = static_cast<std::uint8_t>(
                  (inner.outcomes & kFails) | ((inner.outcomes & kTrue) ? kFalse : 0) |
                  ((inner.outcomes & kFalse) ? kTrue : 0));
              inner.outcomes = flipped;
              return inner;
            },
            [&](const Expr::Call& n) { return call_condition(n, negated); },
            [&](const OneOf<Expr::IntLiteral, Expr::FloatLiteral, Expr::StringLiteral,
                            Expr::Pipeline, Expr::FieldAccess, Expr::ContractInit, Expr::Do,
                            Expr::QueryConscience, Expr::DeclareAnomaly, Expr::Collapse,
                            Expr::Resolve, Expr::ArrayLiteral, Expr::EnumAccess, Expr::Block,
                            Expr::Index> auto&) { return unevaluated(expr); },
        },
        expr.node);
  }

  // A kind that counts as true where a condition is expected, with nothing
  // inside it evaluated.
  [[gnu::noinline]] static Truth unevaluated(const Expr& expr) {
    // Gives kTrue with no kFails, because nothing inside is evaluated and so nothing can fail; the
    // default help is then refined for the kinds below.
    Cause cause{expr.span(), describe(expr) + " counts as true without being evaluated",
                "write a comparison or a call of one of " + builtin_names()};
    if (const auto* n = std::get_if<Expr::Binary>(&expr.node)) {
      const auto left = source_form(*n->left);
      const auto right = source_form(*n->right);
      // For subtraction with both sides printable the help offers a comparison, e.g. `limit -
      // used` becomes `limit <= used`.
      if (n->op == BinaryOp::Sub && left && right) {
        cause.help = "compare the two sides instead: `" + *left + " <= " + *right + "`";
      } else {
        cause.help = "write a comparison (<, <=, >, >=, ==, !=): arithmetic is evaluated "
                     "nowhere in a pre-condition";
      }
    } else if (const auto* n = std::get_if<Expr::Unary>(&expr.node)) {
      const auto operand = source_form(*n->operand);
      cause.why = "unary minus counts as true without evaluating its operand";
      cause.help = operand ? "negate a condition with `!`: `!" + *operand + "`"
                           : "negate a condition with `!`";
    } else if (const auto* n = std::get_if<Expr::Pipeline>(&expr.node)) {
      // A pipeline whose right side is a plain name suggests the direct call, e.g. `p |> length`
      // becomes `length(p)`.
      const auto* function = std::get_if<Expr::Ident>(&n->right->node);
      const auto argument = source_form(*n->left);
      if (function != nullptr && argument) {
        cause.help = "call the built-in directly: `" + function->name + "(" + *argument + ")`";
      }
    } else if (std::holds_alternative<Expr::StringLiteral>(expr.node)) {
      cause.help = "write the condition itself, not inside quotes";
    } else if (std::holds_alternative<Expr::FieldAccess>(expr.node) ||
               std::holds_alternative<Expr::Index>(expr.node)) {
      cause.help = "a field is a flat text: read it by its own name and compare it";
    }
    // The cause is moved in directly rather than through fixed(), keeping this out-of-line
    // function's frame as the only one holding the message texts.
    return Truth{kTrue, std::make_unique<Cause>(std::move(cause))};
  }

  Truth binary_condition(const Expr::Binary& n, const Expr& expr, bool negated) {
    // The switch lists every BinaryOp; the final return covers a value outside the named cases.
    switch (n.op) {
      case BinaryOp::Eq:
      case BinaryOp::NotEq: return text_equality(n, negated);
      case BinaryOp::Lt:
      case BinaryOp::Gt:
      case BinaryOp::LtEq:
      case BinaryOp::GtEq: return number_comparison(n);
      case BinaryOp::And:
      case BinaryOp::Or: return logic(n, negated);
      case BinaryOp::Add:
      case BinaryOp::Sub:
      case BinaryOp::Mul:
      case BinaryOp::Div:
      case BinaryOp::Mod: return unevaluated(expr);
    }
    return unevaluated(expr);
  }

  // `&&` and `||` evaluate both operands, left first; an error of either
  // decides.
  Truth logic(const Expr::Binary& n, bool negated) {
    // The left operand is walked first and, when it fails for every request, the right is never
    // walked, so findings inside it are not reported, matching the evaluator that stops there.
    Truth left = condition(*n.left, negated);
    if (always_fails(left)) {
      return left;
    }
    Truth right = condition(*n.right, negated);
    if (always_fails(right)) {
      return right;
    }
    return combine(n, left, right);
  }

  // What `left op right` can be, given what its operands can be. Out of
  // line from logic(), which recurses: its messages stay off that frame.
  [[gnu::noinline]] Truth combine(const Expr::Binary& n, const Truth& left,
                                  const Truth& right) {
    // Outcomes are computed first and the messages after, so that the cause strings are built only
    // in this function's frame.
    const bool is_and = n.op == BinaryOp::And;
    Truth result;
    // Failure passes through from either side: if either operand can fail, so can the whole.
    result.outcomes = static_cast<std::uint8_t>((left.outcomes | right.outcomes) & kFails);
    // Tries each pair of truth values both operands can reach; e.g. `&&` of kTrue and kTrue|kFalse
    // gives (T,T)→T and (T,F)→F, so the result is 3 and it is not constant.
    for (const std::uint8_t a : {kTrue, kFalse}) {
      for (const std::uint8_t b : {kTrue, kFalse}) {
        if ((left.outcomes & a) == 0 || (right.outcomes & b) == 0) continue;
        const bool value = is_and ? (a == kTrue && b == kTrue) : (a == kTrue || b == kTrue);
        result.outcomes |= value ? kTrue : kFalse;
      }
    }
    const std::string op(operator_text(n.op));
    // The value an operand fixes the whole to (false for &&, true for ||).
    const auto absorbing = [&](const Truth& t) { return is_and ? only_false(t) : only_true(t); };
    const auto neutral = [&](const Truth& t) { return is_and ? only_true(t) : only_false(t); };
    // When both sides absorb, the left one's cause is reported, since it is the one evaluated
    // first.
    if (absorbing(left) || absorbing(right)) {
      const Cause& cause = cause_of(absorbing(left) ? left : right);
      std::string help = cause.help;
      // A literal `false` in `&&` (or `true` in `||`) gets the plain advice to remove it instead
      // of the literal's own help.
      if (std::holds_alternative<Expr::BoolLiteral>(absorbing(left) ? n.left->node
                                                                    : n.right->node)) {
        help = "remove `" + op + " " + (is_and ? "false" : "true") + "`";
      }
      result.cause = std::make_unique<Cause>(Cause{
          cause.span, cause.why + ", so the whole `" + op + "` is " + (is_and ? "false" : "true"),
          std::move(help)});
    } else if (neutral(left) && neutral(right)) {
      // Both sides neutral makes the whole constant with the same value; the left side's cause is
      // used for span and help.
      const Cause& cause = cause_of(left);
      result.cause = std::make_unique<Cause>(
          Cause{cause.span,
                "both sides of `" + op + "` are always " + (is_and ? "true" : "false") + " (" +
                    cause.why + ")",
                cause.help});
    } else {
      // The whole still depends on the request; an operand that cannot change
      // it checks nothing. A literal written as such is left alone.
      report_neutral(left, *n.left, op, is_and);
      report_neutral(right, *n.right, op, is_and);
    }
    return result;
  }

  // Reports an operand that cannot change the result of its `&&`/`||`; a bool literal is skipped
  // because writing `x && true` is visibly constant already.
  void report_neutral(const Truth& truth, const Expr& operand, const std::string& op,
                      bool is_and) {
    const bool neutral = is_and ? only_true(truth) : only_false(truth);
    if (!neutral || std::holds_alternative<Expr::BoolLiteral>(operand.node)) {
      return;
    }
    const Cause& cause = cause_of(truth);
    context_.report(Lint::ConstantPrecondition, cause.span,
                    "this operand of `" + op + "` is always " + (is_and ? "true" : "false") +
                        ": " + cause.why + ", so it checks nothing",
                    cause.help);
  }

  // Nothing is reported when both truth values are reachable, and nothing when the condition fails
  // for every request, since fail() already reported that at the failing operand.
  void report_constant(const Truth& truth) {
    const Cause& cause = cause_of(truth);
    if (only_true(truth)) {
      // kTrue|kFails means some requests pass and the rest are denied only because a field's text
      // could not be read as a number.
      const bool can_fail = (truth.outcomes & kFails) != 0;
      context_.report(Lint::ConstantPrecondition, cause.span,
                      std::string("this pre-condition is ") +
                          (can_fail ? "never false: " : "always true: ") + cause.why +
                          (can_fail ? "; it denies only a request whose fields it cannot read"
                                    : "; it never denies a request"),
                      cause.help);
    } else if (only_false(truth)) {
      context_.report(Lint::ConstantPrecondition, cause.span,
                      "this pre-condition is always false: " + cause.why +
                          "; verification denies every request with \"" + failed_reason() +
                          "\"",
                      cause.help);
    }
  }

  // The denial message the finding quotes for a pre-condition that is always false, built from the
  // intent's name.
  std::string failed_reason() const {
    return "Pre-condition failed for intent '" + intent_.name + "'";
  }

  // Checks in the evaluator's order: a known name, the right argument count, the first argument,
  // then per built-in; each step that fails for every request ends the walk of this call with
  // kFails.
  Truth call_condition(const Expr::Call& n, bool negated) {
    const Builtin* builtin = find_builtin(n.name);
    if (builtin == nullptr) {
      const auto nearest = nearest_builtin(n.name);
      fail(n.span, "Unknown function '" + n.name + "' in pre-condition",
           nearest ? "did you mean " + std::string(*nearest) + "?"
                   : "the built-ins are " + builtin_names());
      // An unknown function fails every request; the help names the nearest built-in, or lists all
      // of them when none is close.
      return Truth{kFails};
    }
    if (n.args.size() != builtin->arity) {
      fail(n.span, std::string(builtin->arity_message),
           "call " + std::string(builtin->name) + " with " +
               (builtin->arity == 1 ? "one argument" : "two arguments"));
      return Truth{kFails};
    }
    // The first argument is walked before the second, so a second argument after a failing first
    // is never read and its fields are not reported.
    const Text subject = text(n.args[0]);
    if (subject.fails) {
      return Truth{kFails};
    }
    // As a condition length() is true for a non-empty text; with a fixed text, e.g. length("") is
    // always false and length("a") always true.
    if (builtin->id == BuiltinId::Length) {
      if (!subject.value) {
        return Truth{kTrue | kFalse};
      }
      return fixed(subject.value->empty() ? kFalse : kTrue, n.span,
                   subject.rendered != nullptr
                       ? "length() measures a text, and " + rendering_why(n.args[0], subject)
                       : "the length of a fixed text is fixed",
                   "measure a field: `length(field) > 0`");
    }
    // The argument was already walked above, so its failures and field reads are reported; the
    // call itself is treated as true whatever the text.
    if (builtin->id == BuiltinId::NormalizePath) {
      return fixed(kTrue, n.span,
                   "normalize_path() gives a text, and as a condition a text other than "
                   "\"false\" is true",
                   "compare its text, e.g. `within(path, \"/workspace\")` or "
                   "`normalize_path(path) != \"/\"`");
    }
    // Reached only for built-ins other than length and normalize_path, which both returned above.
    const Text second = text(n.args[1]);
    if (second.fails) {
      return Truth{kFails};
    }
    std::optional<bool> matched;
    // The pattern is compiled only when it is a fixed text; a pattern that fails to compile fails
    // every request, and a field-held pattern cannot be judged here.
    if (builtin->id == BuiltinId::Matches && second.value) {
      RE2 regex(*second.value, regex_options());
      if (const auto problem = pattern_problem(regex)) {
        fail(n.span, "Invalid regex pattern '" + *second.value + "': " + *problem,
             pattern_help(*problem));
        return Truth{kFails};
      }
      // The slow-pattern check runs only for a pattern written as a string literal, not for a
      // rendering that happens to be fixed.
      if (std::holds_alternative<Expr::StringLiteral>(n.args[1].node)) {
        check_slow_pattern(context_, n.args[1], *second.value, n.args[0]);
      }
      if (subject.value) {
        // A match result is needed only when both subject and pattern are fixed; PartialMatch
        // finds the pattern anywhere in the text.
        matched = RE2::PartialMatch(*subject.value, regex);
      }
    }
    // The raw-path check runs after both arguments were walked and before the constant test, so it
    // sees calls whose arguments vary with the request too.
    if (is_text_comparison(n.name)) {
      raw_paths_.check(context_, n.name, n.args[0], n.args[1], negated);
    }
    // Either argument varying means the call can go either way, so no constant finding.
    if (!subject.value || !second.value) {
      return Truth{kTrue | kFalse};
    }
    bool value = false;
    switch (builtin->id) {
      case BuiltinId::Contains: value = subject.value->find(*second.value) != std::string::npos; break;
      case BuiltinId::StartsWith: value = subject.value->starts_with(*second.value); break;
      case BuiltinId::EndsWith: value = subject.value->ends_with(*second.value); break;
      case BuiltinId::Matches: value = matched.value_or(false); break;
      case BuiltinId::Within: value = path_within(*subject.value, *second.value); break;
      case BuiltinId::Length:
      case BuiltinId::NormalizePath: break;  // one argument, decided above
    }
    // The explanation names a rendered argument when there is one, preferring the first argument
    // when both are rendered.
    std::string why = "both arguments of " + n.name + "() are fixed texts";
    if (subject.rendered != nullptr || second.rendered != nullptr) {
      const bool first = subject.rendered != nullptr;
      why = n.name + "() reads texts, and " +
            rendering_why(first ? n.args[0] : n.args[1], first ? subject : second);
    }
    // E.g. contains("abc", "b") is fixed to true, and starts_with("abc", "b") to false.
    return fixed(value ? kTrue : kFalse, n.span, std::move(why),
                 "compare a field: the first argument is the text that is checked");
  }

  // Why `expr`, in a text position, reads as a rendering.
  static std::string rendering_why(const Expr& expr, const Text& text) {
    // E.g. an arithmetic operand reads as its debug text, and when the rendering sits inside
    // normalize_path() the wrapping expression is named too.
    return describe(*text.rendered) +
           " is not evaluated where a text is expected: it reads as its rendering " +
           quoted(debug_text(*text.rendered)) +
           (text.rendered == &expr ? "" : " (inside " + code(expr) + ")");
  }

  // `==` and `!=` compare the texts of both sides.
  Truth text_equality(const Expr::Binary& n, bool negated) {
    // Both sides are walked left first; a failing left stops the walk before the right side is
    // read.
    const Text left = text(*n.left);
    if (left.fails) {
      return Truth{kFails};
    }
    const Text right = text(*n.right);
    if (right.fails) {
      return Truth{kFails};
    }
    // The raw-path check runs after both sides were walked and before the constant test, so it
    // sees comparisons whose sides vary too.
    raw_paths_.check(context_, operator_text(n.op), *n.left, *n.right, negated);
    const bool is_eq = n.op == BinaryOp::Eq;
    const std::string op(operator_text(n.op));
    const bool rendered_left = left.rendered != nullptr;
    // The side the help talks about: the left when it is a rendering, otherwise the right.
    const Expr& fixed_expr = rendered_left ? *n.left : *n.right;
    // Two fixed texts decide the comparison; `!=` inverts the equality, e.g. `"a" != "a"` is
    // always false.
    if (left.value && right.value) {
      const bool equal = *left.value == *right.value;
      std::string why = "both sides of `" + op + "` are fixed texts";
      if (left.rendered != nullptr || right.rendered != nullptr) {
        why = "`" + op + "` compares texts, and " +
              rendering_why(fixed_expr, rendered_left ? left : right);
      }
      return fixed(equal == is_eq ? kTrue : kFalse, n.span, std::move(why),
                   equality_help(n, fixed_expr));
    }
    // A rendering equals only a field that holds that very rendering, which
    // no plausible request sends.
    if (left.rendered != nullptr || right.rendered != nullptr) {
      // A rendering against a varying side is taken as unequal: `==` is reported as always false
      // and `!=` as always true.
      return fixed(is_eq ? kFalse : kTrue, n.span,
                   "`" + op + "` compares texts, and " +
                       rendering_why(fixed_expr, rendered_left ? left : right) +
                       ", which no request plausibly sends",
                   equality_help(n, fixed_expr));
    }
    return Truth{kTrue | kFalse};
  }

  static std::string equality_help(const Expr::Binary& n, const Expr& fixed) {
    // `other` is the side not in `fixed`, found by comparing addresses with the left operand.
    const Expr& other = &fixed == n.left ? *n.right : *n.left;
    const bool is_eq = n.op == BinaryOp::Eq;
    // E.g. `length(x) == 0` gives `length(x) < 1`, `length(x) == 5` gives `length(x) >= 5 &&
    // length(x) <= 5`, and `!=` gives the `<`/`||`/`>` forms.
    if (const auto* call = std::get_if<Expr::Call>(&fixed.node)) {
      const auto form = source_form(fixed);
      if (call->name == "length" && form) {
        if (const auto* number = std::get_if<Expr::IntLiteral>(&other.node)) {
          if (number->value == 0) {
            return "compare the number: `" + *form + (is_eq ? " < 1`" : " > 0`");
          }
          const std::string bound = number_text(number->value);
          return is_eq ? "compare the number: `" + *form + " >= " + bound + " && " + *form +
                             " <= " + bound + "`"
                       : "compare the number: `" + *form + " < " + bound + " || " + *form +
                             " > " + bound + "`";
        }
        return "compare numbers with <, <=, > or >=, e.g. `" + *form + " <= 100`";
      }
      // A built-in compared with a boolean suggests the call alone, e.g. `contains(a, b) == false`
      // gives `!contains(a, b)`.
      if (const auto* literal = std::get_if<Expr::BoolLiteral>(&other.node);
          literal != nullptr && find_builtin(call->name) != nullptr && form) {
        return "use the call itself as the condition: `" +
               (literal->value == is_eq ? *form : "!" + *form) + "`";
      }
    }
    // A negated literal renders instead of giving a text, so the help quotes it, e.g. `x == -5`
    // gives `x == "-5"`.
    if (const auto* unary = std::get_if<Expr::Unary>(&fixed.node);
        unary != nullptr && unary->op == UnaryOp::Neg) {
      if (const auto literal = literal_text(*unary->operand)) {
        const auto other_form = source_form(other);
        return "compare with the text: `" + other_form.value_or("field") + " " +
               std::string(operator_text(n.op)) + " " + string_literal_text("-" + *literal) +
               "`";
      }
    }
    return "compare a field with a literal or with normalize_path(field); other expressions "
           "are not evaluated where a text is expected";
  }

  // `<`, `<=`, `>` and `>=` compare the numbers of both sides.
  Truth number_comparison(const Expr::Binary& n) {
    // Left operand first; if it fails for every request the right side is never walked.
    const Number left = number(*n.left, n);
    if (left.fails) {
      return Truth{kFails};
    }
    const Number right = number(*n.right, n);
    if (right.fails) {
      return Truth{kFails};
    }
    // A field's text need not be a number, so the comparison can fail for some requests even when
    // its result is otherwise known.
    const std::uint8_t fails = (left.may_fail || right.may_fail) ? kFails : 0;
    if (!left.value || !right.value) {
      // With an operand unknown the result varies, but any possible failure is still kept in the
      // set.
      return Truth{static_cast<std::uint8_t>(kTrue | kFalse | fails)};
    }
    bool value = false;
    switch (n.op) {
      case BinaryOp::Lt: value = *left.value < *right.value; break;
      case BinaryOp::Gt: value = *left.value > *right.value; break;
      case BinaryOp::LtEq: value = *left.value <= *right.value; break;
      // The default stands for `>=`, the only operator left of the four that binary_condition()
      // routes here.
      default: value = *left.value >= *right.value; break;
    }
    // E.g. `3 < 5` gives kTrue; the kFails bit joins in only when a side may fail, which with both
    // values fixed cannot happen.
    return fixed(static_cast<std::uint8_t>((value ? kTrue : kFalse) | fails), n.span,
                 "both sides of `" + std::string(operator_text(n.op)) +
                     "` are the same numbers for every request",
                 "compare a field or length(field) with the bound");
  }

  // ---- Texts (eval_text) and numbers (eval_number) ----

  Text text(const Expr& expr) {
    // Literals give their text, fields give an unknown text, and normalize_path() with one
    // argument normalizes a fixed inner text; every other kind reads as its debug rendering, which
    // is fixed.
    if (const auto literal = literal_text(expr)) {
      return Text{false, literal, nullptr};
    }
    if (const auto* n = std::get_if<Expr::Ident>(&expr.node)) {
      read_field(*n);
      return Text{};
    }
    if (const auto* n = std::get_if<Expr::Call>(&expr.node); n && n->name == "normalize_path") {
      // normalize_path() in a text position is checked here, not by call_condition(), so a wrong
      // argument count is reported from this path.
      if (n->args.size() != 1) {
        const Builtin* builtin = find_builtin(n->name);
        fail(n->span, std::string(builtin->arity_message), "call normalize_path with one argument");
        return Text{true, std::nullopt, nullptr};
      }
      Text inner = text(n->args[0]);
      if (inner.value) {
        // Only a fixed text is normalized; `rendered` stays as set by the inner walk, so a
        // rendering inside normalize_path() is still traced back to it.
        inner.value = normalize_path(*inner.value);
      }
      return inner;
    }
    return Text{false, debug_text(expr), &expr};
  }

  // `comparison` is the `<`, `<=`, `>` or `>=` the number is an operand of.
  Number number(const Expr& expr, const Expr::Binary& comparison) {
    // Int literals give their value, float literals are truncated, fields give an unknown number
    // that may fail, length() gives the text's size, and every other kind fails for every request.
    if (const auto* n = std::get_if<Expr::IntLiteral>(&expr.node)) {
      return Number{false, false, n->value};
    }
    if (const auto* n = std::get_if<Expr::FloatLiteral>(&expr.node)) {
      return Number{false, false, truncated(n->value)};
    }
    if (const auto* n = std::get_if<Expr::Ident>(&expr.node)) {
      read_field(*n);
      return Number{false, true, std::nullopt};
    }
    if (const auto* n = std::get_if<Expr::Call>(&expr.node); n && n->name == "length") {
      if (n->args.size() != 1) {
        fail(n->span, std::string(find_builtin("length")->arity_message),
             "call length with one argument");
        return Number{true, false, std::nullopt};
      }
      const Text inner = text(n->args[0]);
      if (inner.fails) {
        return Number{true, false, std::nullopt};
      }
      if (inner.value) {
        // The size of the fixed text in bytes, e.g. length("abc") is 3.
        return Number{false, false, static_cast<std::int64_t>(inner.value->size())};
      }
      // The length of a varying text is unknown but always a number, so unlike a field it cannot
      // fail.
      return Number{};
    }
    fail(expr.span(), "Cannot evaluate " + debug_text(expr) + " to number",
         number_help(expr, comparison));
    return Number{true, false, std::nullopt};
  }

  static std::string number_help(const Expr& expr, const Expr::Binary& comparison) {
    // The side is found by comparing addresses, and help lines rebuild the whole comparison with
    // the offending operand replaced.
    const bool on_left = &expr == comparison.left;
    const Expr& other = on_left ? *comparison.right : *comparison.left;
    const std::string op(operator_text(comparison.op));
    // The comparison with this operand written as `replacement`.
    const auto rewritten = [&](const std::string& replacement) -> std::optional<std::string> {
      const auto other_form = source_form(other);
      if (!other_form) return std::nullopt;
      return on_left ? replacement + " " + op + " " + *other_form
                     : *other_form + " " + op + " " + replacement;
    };
    if (const auto* n = std::get_if<Expr::StringLiteral>(&expr.node)) {
      // E.g. `x < "10"` gives "write the number without quotes: `x < 10`"; a non-numeric text
      // instead points to `==`/`!=`.
      if (is_number_text(n->value)) {
        const auto fixed = rewritten(std::string(n->value));
        return fixed ? "write the number without quotes: `" + *fixed + "`"
                     : "write the number without quotes: " + n->value;
      }
      return "`" + op + "` compares numbers; compare texts with `==` or `!=`";
    }
    if (const auto* n = std::get_if<Expr::Unary>(&expr.node); n && n->op == UnaryOp::Neg) {
      const auto* field = std::get_if<Expr::Ident>(&other.node);
      return "no comparison can take a negative literal: compare with 0 or a positive "
             "bound, or test the sign with `starts_with(" +
             (field ? field->name : std::string("field")) + ", \"-\")`";
    }
    if (const auto* n = std::get_if<Expr::Binary>(&expr.node); n && is_arithmetic(n->op)) {
      const auto* step = std::get_if<Expr::IntLiteral>(&n->right->node);
      const auto* bound = std::get_if<Expr::IntLiteral>(&other.node);
      const auto base = source_form(*n->left);
      // Moves the constant across, e.g. `x + 1 < 10` becomes `x < 9` and `x - 2 > 5` becomes `x >
      // 7`; the move is offered only without overflow and only when the result is not negative.
      if ((n->op == BinaryOp::Add || n->op == BinaryOp::Sub) && step && bound && base) {
        std::int64_t moved = 0;
        // Addition on one side becomes subtraction from the bound, and subtraction becomes
        // addition.
        const bool overflow = n->op == BinaryOp::Add
                                  ? __builtin_sub_overflow(bound->value, step->value, &moved)
                                  : __builtin_add_overflow(bound->value, step->value, &moved);
        if (!overflow && moved >= 0) {
          const std::string moved_text = number_text(moved);
          return "arithmetic is evaluated nowhere in a pre-condition: move the constant to "
                 "the other side, `" +
                 (on_left ? *base + " " + op + " " + moved_text
                          : moved_text + " " + op + " " + *base) +
                 "`";
        }
      }
      return "arithmetic is evaluated nowhere in a pre-condition: compare without it, moving "
             "constants to the other side";
    }
    if (const auto* n = std::get_if<Expr::Call>(&expr.node)) {
      // An unknown function whose nearest built-in is length gets that guess; any other name is
      // told that only length() gives a number.
      if (find_builtin(n->name) == nullptr) {
        const auto nearest = nearest_builtin(n->name);
        if (nearest && *nearest == "length") {
          return "did you mean length?";
        }
        return "only length() gives a number";
      }
      // A built-in other than length is a condition, so the help offers it standing on its own.
      const auto form = source_form(expr);
      return form ? "only length() gives a number; use `" + *form +
                        "` as a condition on its own"
                  : "only length() gives a number";
    }
    return "only number literals, fields and length() give numbers";
  }

  // ---- Lints at their places ----

  void fail(Span span, const std::string& error, std::string help) {
    // Reports a failure that happens for every request, quoting the evaluator's error message
    // inside the denial text the user will see.
    context_.report(Lint::FailingPrecondition, span,
                    "this pre-condition fails for every request: verification denies each one "
                    "with \"Pre-condition evaluation error: " + error + "\"",
                    std::move(help));
  }

  // undeclared-field: the evaluator reads `field` from the request.
  void read_field(const Expr::Ident& field) {
    // A linear search over the names of `takes`; the lint fires at each read, so a field read
    // twice is reported twice.
    for (const std::string& name : fields_) {
      if (name == field.name) return;
    }
    // The candidates are views into fields_, which lives as long as the walk and so outlasts the
    // call.
    std::vector<std::string_view> candidates(fields_.begin(), fields_.end());
    const auto nearest = nearest_name(field.name, candidates);
    context_.report(Lint::UndeclaredField, field.span,
                    "intent " + quoted(intent_.name) + " does not take " + quoted(field.name) +
                        ": evaluation fails with \"Unknown field '" + field.name +
                        "' in pre-condition\" whenever a request does not send it, and the "
                        "request is denied",
                    nearest ? "did you mean " + std::string(*nearest) + "?"
                            : "add `" + field.name + ": String` to the intent's `takes`");
  }

  void report_truthiness(const Expr::Ident& field, Span span, bool negated) {
    const std::string name(field.name);
    // Under `!` the field holds only when its text is exactly "false", so the help compares with
    // "true" using `!=`.
    if (negated) {
      context_.report(Lint::FieldTruthiness, span,
                      "`!" + name + "` holds only when " + quoted(name) +
                          " is exactly \"false\": \"False\", \"0\", \"no\" and an empty text "
                          "all count as true, so they make it false",
                      "compare explicitly: `" + name + " != \"true\"`");
    } else {
      context_.report(Lint::FieldTruthiness, span,
                      "field " + quoted(name) +
                          " as a condition is true unless its text is exactly \"false\": "
                          "\"False\", \"0\", \"no\" and an empty text all count as true",
                      "compare explicitly: `" + name + " == \"true\"`");
    }
  }

  const LintContext& context_;
  const IntentDecl& intent_;
  // The names taken by the intent, in declared order, filled once by the constructor.
  std::vector<std::string> fields_;
  // Shared by every pre-condition of the intent, since one walk runs them all.
  RawPathCheck raw_paths_;
};

}  // namespace

// Runs one walk per intent declaration; declarations of any other kind are skipped.
void lint_preconditions(const LintContext& context) {
  for (const Declaration& declaration : context.module.declarations) {
    if (const auto* intent = std::get_if<IntentDecl>(&declaration.node)) {
      IntentWalk(context, *intent).run();
    }
  }
}

}  // namespace ordel::lint_internal
