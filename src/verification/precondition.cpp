/*
 * Evaluates a policy pre-condition against the caller's text fields, producing a flag, a text or
 * an integer depending on whether the enclosing operator calls eval_bool, eval_text or
 * eval_number. eval_bool dispatches on the node kind. Binary operators go through eval_binary to
 * one function per operator kind, which call back into eval_text or eval_number for their
 * operands. Calls go through eval_call, which looks the name up in kBuiltins. Texts built during
 * evaluation are written into caller-owned scratch strings, so each returned view is valid only
 * while its scratch lives. Errors travel as Result values and are returned as soon as an operand
 * fails.
 */
#include "verification/precondition.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "base/number_text.h"
#include "conscience/path.h"
#include "lexer/token.h"
#include "text/substring.h"

namespace ordel {

namespace {

// Scans kBuiltins for `id`; it is evaluated at compile time for kLength and kNormalizePath below,
// so those references point into the table itself.
constexpr const Builtin& builtin_entry(BuiltinId id) {
  for (const auto& entry : kBuiltins) {
    if (entry.id == id) {
      return entry;
    }
  }
  throw "every BuiltinId has an entry";  // not a constant expression: fails the build
}
constexpr const Builtin& kLength = builtin_entry(BuiltinId::Length);
constexpr const Builtin& kNormalizePath = builtin_entry(BuiltinId::NormalizePath);

// Linear lookup by exact, byte-wise name, so "Length" is not "length". The first matching entry
// wins, and an unknown name gives nullptr, which eval_call reports as UndefinedFunction.
const Builtin* find_builtin(std::string_view name) noexcept {
  for (const auto& candidate : kBuiltins) {
    if (candidate.name == name) {
      return &candidate;
    }
  }
  return nullptr;
}

// The returned view points into the caller's field map, so it stays valid as long as that map
// does. A name absent from the map fails with UndefinedVariable at the identifier's span.
Result<std::string_view> field_value(const Expr::Ident& ident, const EvalContext& context) {
  if (const auto value = context.fields.find(ident.name)) {
    return *value;
  }
  return fail(ErrorKind::UndefinedVariable, "Unknown field '" + ident.name + "' in pre-condition",
              ident.span);
}

// An optional single sign, then one or more ASCII digits, within int64.
std::optional<std::int64_t> parse_decimal(std::string_view text) {
  // std::from_chars accepts a leading '-' but not '+', so a '+' is stripped from `text` itself
  // while a '-' stays in it; `digits` only serves to demand a digit right after the sign.
  // Examples: "+42" parses from "42" to 42, "-7" parses from "-7" to -7, and "+-7", "--7" and ""
  // are rejected here.
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    text = digits;
  } else if (!digits.empty() && digits.front() == '-') {
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') {
    return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing bytes, as in "12a" or "5 ", and values outside int64, as in "9223372036854775808",
  // make the parse fail rather than being cut off or clamped.
  if (ec != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::int64_t truncate_saturating(double value) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (value >= kLimit) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (value <= -kLimit) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(std::trunc(value));
}

Result<bool> regex_matches(const Expr::Call& call, std::string_view subject,
                           std::string_view pattern, const EvalContext& context) {
  // The prepared table is consulted only when the pattern argument is a string literal. Matches
  // has arity 2, already checked by eval_call, so args[1] exists.
  const auto* literal = std::get_if<Expr::StringLiteral>(&call.args[1].node);
  const RegexTable::Entry* entry =
      literal != nullptr ? context.patterns.find(literal->value) : nullptr;
  const RE2* regex = entry ? entry->regex.get() : nullptr;
  const std::optional<std::string>* problem = entry ? &entry->problem : nullptr;
  std::unique_ptr<RE2> compiled;
  std::optional<std::string> compiled_problem;
  // Without a prepared entry, as with a pattern taken from a field or a literal absent from the
  // table, the pattern text is compiled for this call alone. `compiled` owns it until return, and
  // `regex` and `problem` point into these locals.
  if (entry == nullptr) {
    compiled = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()),
                                     regex_options());
    compiled_problem = pattern_problem(*compiled);
    regex = compiled.get();
    problem = &compiled_problem;
  }
  // Both paths report a bad pattern the same way: InvalidRegex at the call's span, carrying the
  // pattern text and its recorded problem text.
  if (problem->has_value()) [[unlikely]] {
    std::string message = "Invalid regex pattern '";
    message += pattern;
    message += "': ";
    message += **problem;
    return fail(ErrorKind::InvalidRegex, std::move(message), call.span);
  }
  // PartialMatch succeeds when the pattern matches anywhere in the subject, so an anchored test
  // needs ^ and $ in the pattern itself.
  return RE2::PartialMatch(re2::StringPiece(subject.data(), subject.size()), *regex);
}

// ArgumentCount for a call of `builtin`. Out of line, so that the frames of
// nested calls do not hold the error while they recurse.
template <typename T>
[[gnu::cold, gnu::noinline]] Result<T> arity_failure(const Builtin& builtin, const Span& span) {
  return fail(ErrorKind::ArgumentCount, std::string(builtin.arity_message), span);
}

// The debug rendering of `expr`, written into `scratch`.
[[gnu::noinline]] Result<std::string_view> rendered_text(const Expr& expr, std::string& scratch) {
  // The returned view points into `scratch` and is invalidated by the next write to it.
  scratch = debug_text(expr);
  return scratch;
}

// normalize_path(p) where a text is expected: the normalized text, written
// into `scratch`.
[[gnu::noinline]] Result<std::string_view> normalized_text(const Expr::Call& call,
                                                           const EvalContext& context,
                                                           std::string& scratch) {
  // The argument's own text may live in a scratch of its own; normalization
  // must not read from the string it writes.
  std::string argument_scratch;
  // Nested calls recurse through here: the text is built in the returned
  // object itself (the only one returned), so this frame holds no Result.
  Result<std::string_view> text =
      call.args.size() == kNormalizePath.arity
          ? eval_text(call.args[0], context, argument_scratch)
          : arity_failure<std::string_view>(kNormalizePath, call.span);
  // On error the Result is returned untouched. On success the view is redirected from the
  // argument's text to the normalized text in `scratch`.
  if (text) {
    normalize_path_into(*text, scratch);
    *text = scratch;
  }
  return text;
}

Result<bool> eval_call(const Expr::Call& call, const EvalContext& context) {
  const Builtin* builtin = find_builtin(call.name);
  if (builtin == nullptr) {
    return fail(ErrorKind::UndefinedFunction,
                "Unknown function '" + call.name + "' in pre-condition", call.span);
  }
  // The count is checked before any argument is evaluated.
  if (call.args.size() != builtin->arity) {
    // Failing here means no argument of a wrong-count call is evaluated, so an unknown field
    // inside such a call is not reported.
    return fail(ErrorKind::ArgumentCount, std::string(builtin->arity_message), call.span);
  }
  // The first argument is evaluated for every builtin, so its error wins over any error in the
  // second. `s` may point into first_scratch, which lives to the end of the function.
  std::string first_scratch;
  ORDEL_ASSIGN_OR_RETURN(const std::string_view s, eval_text(call.args[0], context, first_scratch));
  switch (builtin->id) {
    // length(x) used as a flag is true when x is non-empty; with path "", length(path) is false.
    case BuiltinId::Length: return !s.empty();
    // A text is true unless it is exactly "false", which no normalized path is.
    case BuiltinId::NormalizePath: return true;
    default: break;
  }
  // Only the two-argument builtins get here.
  std::string second_scratch;
  ORDEL_ASSIGN_OR_RETURN(const std::string_view t,
                         eval_text(call.args[1], context, second_scratch));
  switch (builtin->id) {
    case BuiltinId::Length:
    case BuiltinId::NormalizePath: break;  // one argument, decided above
    case BuiltinId::Contains: return text::contains_substring(s, t);
    case BuiltinId::StartsWith: return s.starts_with(t);
    case BuiltinId::EndsWith: return s.ends_with(t);
    case BuiltinId::Matches: return regex_matches(call, s, t, context);
    case BuiltinId::Within: return path_within(s, t);
  }
  // Each BuiltinId returns in one of the two switches above.
  std::unreachable();
}

// Operators chain and nest through eval_bool and the functions below, so
// each kind of operator has its own frame, and eval_binary only dispatches:
// a level of `&&` nesting does not pay for the text scratch of `==`.

[[gnu::noinline]] Result<bool> eval_equality(const Expr::Binary& binary,
                                             const EvalContext& context) {
  // Each operand gets its own scratch, since both views must stay valid until they are compared.
  std::string left_scratch;
  std::string right_scratch;
  ORDEL_ASSIGN_OR_RETURN(const std::string_view left,
                         eval_text(*binary.left, context, left_scratch));
  ORDEL_ASSIGN_OR_RETURN(const std::string_view right,
                         eval_text(*binary.right, context, right_scratch));
  // Texts compare byte-wise, so "1" and "01" differ. The result flips for NotEq: equal texts with
  // NotEq give (true == false), which is false.
  return (left == right) == (binary.op == BinaryOp::Eq);
}

// Only Lt, Gt, LtEq and GtEq are routed here, so the default case is GtEq. Both operands must read
// as int64; for example a field "10" against the literal 9 under Gt gives true.
[[gnu::noinline]] Result<bool> eval_comparison(const Expr::Binary& binary,
                                               const EvalContext& context) {
  ORDEL_ASSIGN_OR_RETURN(const std::int64_t left, eval_number(*binary.left, context));
  ORDEL_ASSIGN_OR_RETURN(const std::int64_t right, eval_number(*binary.right, context));
  switch (binary.op) {
    case BinaryOp::Lt: return left < right;
    case BinaryOp::Gt: return left > right;
    case BinaryOp::LtEq: return left <= right;
    default: return left >= right;
  }
}

// Both operands are always evaluated, so an error on the right is reported
// even when the left already decides. The right operand's outcome is built
// in the returned object itself.
[[gnu::noinline]] Result<bool> eval_logical(const Expr::Binary& binary,
                                            const EvalContext& context) {
  bool left = false;
  // An error on the left is returned before the right side is evaluated.
  if (Result<bool> outcome = eval_bool(*binary.left, context); outcome) [[likely]] {
    left = *outcome;
  } else {
    return outcome;
  }
  // Example: And with left false and right true stores false into `right` and returns it.
  Result<bool> right = eval_bool(*binary.right, context);
  if (right) {
    *right = binary.op == BinaryOp::And ? (left && *right) : (left || *right);
  }
  return right;
}

Result<bool> eval_binary(const Expr::Binary& binary, const EvalContext& context) {
  switch (binary.op) {
    case BinaryOp::Eq:
    case BinaryOp::NotEq:
      return eval_equality(binary, context);
    case BinaryOp::Lt:
    case BinaryOp::Gt:
    case BinaryOp::LtEq:
    case BinaryOp::GtEq:
      return eval_comparison(binary, context);
    case BinaryOp::And:
    case BinaryOp::Or:
      return eval_logical(binary, context);
    // Arithmetic operators in a flag position count as true, and their operands are not evaluated.
    case BinaryOp::Add:
    case BinaryOp::Sub:
    case BinaryOp::Mul:
    case BinaryOp::Div:
    case BinaryOp::Mod:
      return true;
  }
  // Reached only for an op value outside the listed enumerators.
  return true;
}

// `!operand`, built in the returned object itself.
Result<bool> eval_not(const Expr& operand, const EvalContext& context) {
  Result<bool> value = eval_bool(operand, context);
  if (value) {
    *value = !*value;
  }
  return value;
}

}  // namespace

Result<bool> eval_bool(const Expr& expr, const EvalContext& context) {
  return std::visit(
      overloaded{
          [&](const Expr::BoolLiteral& n) -> Result<bool> { return n.value; },
          [&](const Expr::Ident& n) -> Result<bool> {
            ORDEL_ASSIGN_OR_RETURN(const std::string_view value, field_value(n, context));
            // Only the exact text false is false.
            return value != "false";
          },
          [&](const Expr::Binary& n) { return eval_binary(n, context); },
          [&](const Expr::Unary& n) -> Result<bool> {
            // Numeric negation in a flag position counts as true, and its operand is not
            // evaluated.
            if (n.op == UnaryOp::Neg) {
              return true;
            }
            return eval_not(*n.operand, context);
          },
          [&](const Expr::Call& n) { return eval_call(n, context); },
          [&](const OneOf<Expr::IntLiteral, Expr::FloatLiteral, Expr::StringLiteral,
                          Expr::Pipeline, Expr::FieldAccess, Expr::ContractInit, Expr::Do,
                          Expr::QueryConscience, Expr::DeclareAnomaly, Expr::Collapse,
                          Expr::Resolve, Expr::ArrayLiteral, Expr::EnumAccess, Expr::Block,
                          Expr::Index> auto&) -> Result<bool> { return true; },
      },
      expr.node);
}

Result<std::string_view> eval_text(const Expr& expr, const EvalContext& context,
                                   std::string& scratch) {
  return std::visit(
      overloaded{
          [&](const Expr::IntLiteral& n) -> Result<std::string_view> {
            // Numbers are rendered into scratch, so `==` compares number_text's form with the
            // other side's text.
            scratch = number_text(n.value);
            return scratch;
          },
          [&](const Expr::FloatLiteral& n) -> Result<std::string_view> {
            scratch = float_text(n.value);
            return scratch;
          },
          [&](const Expr::StringLiteral& n) -> Result<std::string_view> { return n.value; },
          [&](const Expr::BoolLiteral& n) -> Result<std::string_view> {
            // These views point at string literals with static storage, so they do not depend on
            // scratch.
            return n.value ? "true" : "false";
          },
          [&](const Expr::Ident& n) { return field_value(n, context); },
          [&](const Expr::Call& n) -> Result<std::string_view> {
            // Only normalize_path yields a computed text. Any other call used as a text, such as
            // length(path), is not run and yields its debug rendering instead.
            if (n.name == kNormalizePath.name) {
              return normalized_text(n, context, scratch);
            }
            return rendered_text(expr, scratch);
          },
          [&](const OneOf<Expr::Binary, Expr::Unary, Expr::Pipeline,
                          Expr::FieldAccess, Expr::ContractInit, Expr::Do, Expr::QueryConscience,
                          Expr::DeclareAnomaly, Expr::Collapse, Expr::Resolve,
                          Expr::ArrayLiteral, Expr::EnumAccess, Expr::Block,
                          Expr::Index> auto&) -> Result<std::string_view> {
            scratch = debug_text(expr);
            return scratch;
          },
      },
      expr.node);
}

Result<std::int64_t> eval_number(const Expr& expr, const EvalContext& context) {
  if (const auto* n = std::get_if<Expr::IntLiteral>(&expr.node)) {
    return n->value;
  }
  if (const auto* n = std::get_if<Expr::FloatLiteral>(&expr.node)) {
    // Floats truncate toward zero and saturate at the int64 limits.
    return truncate_saturating(n->value);
  }
  if (const auto* n = std::get_if<Expr::Ident>(&expr.node)) {
    ORDEL_ASSIGN_OR_RETURN(const std::string_view value, field_value(*n, context));
    // Field texts must be a plain signed decimal; " 5" or "5.0" fails with TypeMismatch quoting
    // the text.
    if (const auto number = parse_decimal(value)) {
      return *number;
    }
    std::string message = "Cannot convert '";
    message += value;
    message += "' to number";
    return fail(ErrorKind::TypeMismatch, std::move(message), n->span);
  }
  // length() is the only call with a numeric value; other calls fall through to the TypeMismatch
  // below.
  if (const auto* n = std::get_if<Expr::Call>(&expr.node); n && n->name == kLength.name) {
    if (n->args.size() != 1) {
      return fail(ErrorKind::ArgumentCount, std::string(kLength.arity_message), n->span);
    }
    std::string scratch;
    ORDEL_ASSIGN_OR_RETURN(const std::string_view text, eval_text(n->args[0], context, scratch));
    // The length counts bytes, so a UTF-8 "é" has length 2.
    return static_cast<std::int64_t>(text.size());
  }
  return fail(ErrorKind::TypeMismatch, "Cannot evaluate " + debug_text(expr) + " to number");
}

}  // namespace ordel
