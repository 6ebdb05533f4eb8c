// The pre-condition evaluator: a small interpreter over syntax-tree
// expressions and the caller's fields.
//
// Field values are texts, read as numbers or flags only where an operator
// asks for one. Several expression kinds simply count as true. Evaluation
// reads only the expression, the fields and an optional table of regular
// expressions prepared when the policy was compiled; it keeps no state and
// may run on any number of threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "conscience/fields.h"
#include "parser/ast.h"
#include "policy/regex_table.h"

namespace ordel {

// The functions a pre-condition may call. The argument count is checked
// before any argument is evaluated; a wrong count fails with
// `arity_message`, an unknown name with "Unknown function '{name}' in
// pre-condition".
enum class BuiltinId : std::uint8_t {
  Length,
  Contains,
  StartsWith,
  EndsWith,
  Matches,
  NormalizePath,
  Within,
};

struct Builtin {
  BuiltinId id;
  std::string_view name;
  std::size_t arity;
  std::string_view arity_message;
};

inline constexpr Builtin kBuiltins[] = {
    {BuiltinId::Length, "length", 1, "length() requires exactly 1 argument"},
    {BuiltinId::Contains, "contains", 2, "contains() requires exactly 2 arguments"},
    {BuiltinId::StartsWith, "starts_with", 2, "starts_with() requires exactly 2 arguments"},
    {BuiltinId::EndsWith, "ends_with", 2, "ends_with() requires exactly 2 arguments"},
    {BuiltinId::Matches, "matches", 2, "matches() requires exactly 2 arguments"},
    {BuiltinId::NormalizePath, "normalize_path", 1,
     "normalize_path() requires exactly 1 argument"},
    {BuiltinId::Within, "within", 2, "within() requires exactly 2 arguments"},
};

struct EvalContext {
  const FieldMap& fields;
  CompiledPatterns patterns = {};
};

[[nodiscard]] Result<bool> eval_bool(const Expr& expr, const EvalContext& context);
// The text of an expression. Literal and field texts are returned as views
// of the policy or of the caller's fields; a text built during evaluation
// (a number's decimal form, a debug rendering) is written into `scratch`
// and the view points there.
[[nodiscard]] Result<std::string_view> eval_text(const Expr& expr, const EvalContext& context,
                                                 std::string& scratch);
[[nodiscard]] Result<std::int64_t> eval_number(const Expr& expr, const EvalContext& context);

}  // namespace ordel
