#include "policy/regex_table.h"

#include "base/overloaded.h"

namespace ordel {

RE2::Options regex_options() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_log_errors(false);
  return options;
}

void RegexTable::prepare(const std::vector<Expr>& expressions) {
  for (const auto& expr : expressions) {
    prepare_expr(expr);
  }
}

// Recursion depth is bounded by the parser's nesting limit.
void RegexTable::prepare_expr(const Expr& expr) {
  const auto each = [&](const std::vector<Expr>& list) {
    for (const auto& e : list) prepare_expr(e);
  };
  const auto each_field = [&](const std::vector<FieldValue>& list) {
    for (const auto& f : list) prepare_expr(f.value);
  };
  std::visit(
      overloaded{
          [&](const OneOf<Expr::IntLiteral, Expr::FloatLiteral, Expr::StringLiteral,
                          Expr::BoolLiteral, Expr::Ident, Expr::EnumAccess> auto&) {},
          [&](const Expr::Binary& n) { prepare_expr(*n.left); prepare_expr(*n.right); },
          [&](const Expr::Unary& n) { prepare_expr(*n.operand); },
          [&](const Expr::Call& n) {
            each(n.args);
            if (n.name == "matches" && n.args.size() == 2) {
              if (const auto* literal = std::get_if<Expr::StringLiteral>(&n.args[1].node)) {
                entries_.push_back(
                    {&n.args[1], std::make_unique<RE2>(literal->value, regex_options())});
              }
            }
          },
          [&](const Expr::Pipeline& n) { prepare_expr(*n.left); prepare_expr(*n.right); },
          [&](const Expr::FieldAccess& n) { prepare_expr(*n.object); },
          [&](const Expr::ContractInit& n) { each_field(n.fields); },
          [&](const Expr::Do& n) { each_field(n.args); },
          [&](const Expr::QueryConscience& n) { each_field(n.args); },
          [&](const Expr::DeclareAnomaly& n) {
            prepare_expr(*n.subject);
            each_field(n.details);
          },
          [&](const Expr::Collapse& n) { prepare_expr(*n.operand); },
          [&](const Expr::Resolve& n) { prepare_expr(*n.operand); },
          [&](const Expr::ArrayLiteral& n) { each(n.elements); },
          // Statements inside block expressions are never evaluated.
          [&](const Expr::Block&) {},
          [&](const Expr::Index& n) { prepare_expr(*n.object); prepare_expr(*n.index); },
      },
      expr.node);
}

const RE2* RegexTable::find(const Expr* pattern) const noexcept {
  for (const auto& entry : entries_) {
    if (entry.pattern == pattern) {
      return entry.regex.get();
    }
  }
  return nullptr;
}

}  // namespace ordel
