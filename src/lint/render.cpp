/*
 * Writes an expression tree back as source text through a recursive walk that appends to one
 * string. Each node has a binding power: binary operators take theirs from kBinarySyntax, and
 * pipelines, prefix operators and all other nodes take fixed levels. append_operand compares a
 * child's power with the least power its position allows and adds parentheses only when the child
 * binds more loosely. source_text is the entry point and starts the walk with an empty string.
 */
#include "lint/render.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/number_text.h"
#include "lexer/token.h"

namespace ordel {

namespace {

// How tightly each form binds, loosest first, as the parser climbs them:
// every binary level is left-associative; prefix operators bind tighter
// than any binary one, postfix steps and primaries tightest.
enum Power : std::uint8_t {
  kPipelinePower = 1,
  kOrPower = 2,
  kAndPower = 3,
  kEqualityPower = 4,
  kComparisonPower = 5,
  kAdditivePower = 6,
  kMultiplicativePower = 7,
  kPrefixPower = 8,
  // Also the level of every primary (literals, names, calls, arrays), so such a node is never
  // parenthesised.
  kPostfixPower = 9,
};

struct BinarySyntax {
  std::string_view text;
  Power power;
};

// Indexed by BinaryOp.
constexpr std::array<BinarySyntax, 13> kBinarySyntax = {{
    {"+", kAdditivePower},
    {"-", kAdditivePower},
    {"*", kMultiplicativePower},
    {"/", kMultiplicativePower},
    {"%", kMultiplicativePower},
    {"==", kEqualityPower},
    {"!=", kEqualityPower},
    {"<", kComparisonPower},
    {">", kComparisonPower},
    {"<=", kComparisonPower},
    {">=", kComparisonPower},
    {"&&", kAndPower},
    {"||", kOrPower},
}};
// Rows must follow BinaryOp's declared order, from Add to Or, because binary_syntax indexes by the
// enumerator. Only the row count is checked.
static_assert(kBinarySyntax.size() == std::size(kBinaryOpNames));

constexpr const BinarySyntax& binary_syntax(BinaryOp op) {
  return kBinarySyntax[static_cast<std::size_t>(op)];
}

// Pipeline, Unary and Binary are the only nodes with their own levels. Every other node kind
// reports kPostfixPower.
Power power_of(const Expr& expr) {
  if (const auto* binary = std::get_if<Expr::Binary>(&expr.node)) {
    return binary_syntax(binary->op).power;
  }
  if (std::holds_alternative<Expr::Pipeline>(expr.node)) {
    return kPipelinePower;
  }
  if (std::holds_alternative<Expr::Unary>(expr.node)) {
    return kPrefixPower;
  }
  return kPostfixPower;
}

// Only these five characters are escaped. Every other byte, including other control characters, is
// copied unchanged.
void append_string_literal(std::string& out, std::string_view value) {
  out += '"';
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
}

// Declared ahead because the helpers below recurse into it.
void append_expr(std::string& out, const Expr& expr);

// `expr`, in parentheses when it binds more loosely than `at_least`.
void append_operand(std::string& out, const Expr& expr, Power at_least) {
  // In `a * (b + c)` the right operand `+` has power 6 and must reach 8 (7 + 1), so it is grouped.
  // In `a + b * c` the `*` has 7, which meets 7, so it stays bare.
  const bool grouped = power_of(expr) < at_least;
  if (grouped) {
    out += '(';
  }
  append_expr(out, expr);
  if (grouped) {
    out += ')';
  }
}

// Separates items with comma and space and writes nothing for an empty list.
void append_list(std::string& out, const List<Expr>& exprs) {
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    append_expr(out, exprs[i]);
  }
}

// `{ name: value, ... }`, or `{}`.
void append_field_values(std::string& out, const List<FieldValue>& fields) {
  // An empty list is written as `{}` with no inner spaces. Otherwise there is one space inside
  // each brace.
  if (fields.empty()) {
    out += "{}";
    return;
  }
  out += "{ ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += fields[i].name;
    out += ": ";
    append_expr(out, fields[i].value);
  }
  out += " }";
}

void append_expr(std::string& out, const Expr& expr) {
  std::visit(
      overloaded{
          [&](const Expr::IntLiteral& n) { append_number(out, n.value); },
          [&](const Expr::FloatLiteral& n) {
            // The language writes a float with digits on both sides of the
            // point; float_text drops the fraction of an integral value.
            std::string text = float_text(n.value);
            // For example, the value 2 comes back from float_text as "2" and is written as "2.0".
            // Text that already has a point is kept as is.
            if (text.find('.') == std::string::npos) {
              text += ".0";
            }
            out += text;
          },
          [&](const Expr::StringLiteral& n) { append_string_literal(out, n.value); },
          [&](const Expr::BoolLiteral& n) { out += n.value ? "true" : "false"; },
          [&](const Expr::Ident& n) { out += n.name; },
          [&](const Expr::Binary& n) {
            const BinarySyntax& syntax = binary_syntax(n.op);
            append_operand(out, *n.left, syntax.power);
            out += ' ';
            out += syntax.text;
            out += ' ';
            // Left-associative: a right operand at the same level groups.
            append_operand(out, *n.right, static_cast<Power>(syntax.power + 1));
          },
          [&](const Expr::Unary& n) {
            out += n.op == UnaryOp::Neg ? '-' : '!';
            // The operand must reach kPrefixPower, so `!!a` and `-x.y` stay bare while `!(a && b)`
            // is grouped.
            append_operand(out, *n.operand, kPrefixPower);
          },
          [&](const Expr::Call& n) {
            // The name is written as stored, including "Enum.Variant" for a qualified call.
            // Arguments go through append_expr without grouping because commas and parentheses
            // delimit them.
            out += n.name;
            out += '(';
            append_list(out, n.args);
            out += ')';
          },
          [&](const Expr::Pipeline& n) {
            append_operand(out, *n.left, kPipelinePower);
            out += " |> ";
            // A left-nested chain `a |> b |> c` prints bare. A right-nested pipeline gets
            // parentheses.
            append_operand(out, *n.right, static_cast<Power>(kPipelinePower + 1));
          },
          [&](const Expr::FieldAccess& n) {
            // The object must reach postfix level, so `(a + b).c` and `(!a).c` keep their
            // parentheses while `a.b.c` chains bare.
            append_operand(out, *n.object, kPostfixPower);
            out += '.';
            out += n.field;
          },
          [&](const Expr::ContractInit& n) {
            out += n.name;
            out += ' ';
            append_field_values(out, n.fields);
          },
          [&](const Expr::Do& n) {
            out += "do ";
            out += n.action;
            out += ' ';
            append_field_values(out, n.args);
          },
          [&](const Expr::QueryConscience& n) {
            out += "query_conscience(";
            out += n.predicate;
            out += ' ';
            append_field_values(out, n.args);
            out += ')';
          },
          [&](const Expr::DeclareAnomaly& n) {
            out += "declare_anomaly(";
            append_expr(out, *n.subject);
            out += ", ";
            append_field_values(out, n.details);
            out += ')';
          },
          [&](const Expr::Collapse& n) {
            out += "collapse(";
            append_expr(out, *n.operand);
            out += ')';
          },
          [&](const Expr::Resolve& n) {
            out += "resolve(";
            append_expr(out, *n.operand);
            out += ')';
          },
          [&](const Expr::ArrayLiteral& n) {
            out += '[';
            append_list(out, n.elements);
            out += ']';
          },
          [&](const Expr::EnumAccess& n) {
            // Dereferences the Names box unchecked, so the node must come from a parsed tree,
            // where the box is never null.
            out += n.names->enum_name;
            out += '.';
            out += n.names->variant;
          },
          // Only the body of a match arm, a statement list that never stands
          // inside an expression: shown by its braces alone.
          [&](const Expr::Block&) { out += "{ ... }"; },
          [&](const Expr::Index& n) {
            append_operand(out, *n.object, kPostfixPower);
            out += '[';
            // The index sits between brackets, so it is written at full precedence without
            // grouping.
            append_expr(out, *n.index);
            out += ']';
          },
      },
      expr.node);
}

}  // namespace

std::string source_text(const Expr& expr) {
  std::string out;
  append_expr(out, expr);
  return out;
}

}  // namespace ordel
