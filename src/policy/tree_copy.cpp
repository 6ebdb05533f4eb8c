/*
 * Deep-copies an expression tree into a given arena. TreeCopier has one copy overload per node
 * kind, and copy_expression starts it at the root through the pointer overload. Each pointed-to
 * child is first copied by value and then placed with arena_.make. Each list gets fresh arena
 * storage filled element by element. Every text is kept again through the TextPool, so the copy's
 * texts come from the pool. Variant families dispatch through std::visit to the overload of the
 * alternative they hold, while spans and operators are copied unchanged.
 */
#include "policy/tree_copy.h"

#include <vector>

#include "base/overloaded.h"


namespace ordel {

namespace {

// One copy() per node kind. Nodes are small values, so each is built on the
// stack and placed in the arena by its parent; lists are built in place.
class TreeCopier {
 public:
  TreeCopier(Arena& arena, TextPool& texts) noexcept : arena_(arena), texts_(texts) {}

  // Texts go through texts_.text, so the copy's views are the ones the pool hands back rather than
  // the source tree's.
  std::string_view copy(std::string_view text) { return texts_.text(text); }
  // Spans are returned as they are, so the copy reports the source's positions.
  NodeSpan copy(NodeSpan span) { return span; }
  template <typename T>
  std::optional<T> copy(const std::optional<T>& value) {
    // An empty optional stays empty; a filled one has its value copied by the overload for T.
    if (!value) return std::nullopt;
    return copy(*value);
  }
  template <typename T>
  const T* copy(const T* node) {
    // The pointed-to node is copied first, recursing through its own children, and only then
    // placed in the arena; `node` must not be null, since it is dereferenced.
    return arena_.make(copy(*node));
  }
  template <typename T>
  List<T> copy(const List<T>& items) {
    // An empty list takes no arena storage and comes back as an empty List.
    if (items.empty()) return {};
    // Each element is built with construct_at in the storage reserved for the whole list, in
    // source order.
    T* out = arena_.storage_for<T>(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      std::construct_at(out + i, copy(items[i]));
    }
    return {out, items.size()};
  }

  // ---- families: copy the alternative the node holds ----

  template <typename Family>
    requires requires(const Family& f) { f.node; }
  // Any type with a `node` member is treated as a family: std::visit picks the overload for the
  // held alternative, and the copy is wrapped in a new Family of the same alternative.
  Family copy(const Family& family) {
    return std::visit([this](const auto& node) { return Family{copy(node)}; }, family.node);
  }

  // ---- types ----

  TensorDim copy(const TensorDim& dim) {
    // Only a named dimension holds a text to keep again; any other dimension is returned
    // unchanged.
    if (const auto* named = std::get_if<TensorDim::Named>(&dim.value)) {
      return TensorDim{TensorDim::Named{copy(named->name)}};
    }
    return dim;
  }
  TypeExpr::Named copy(const TypeExpr::Named& n) { return {copy(n.name), n.span}; }
  TypeExpr::Array copy(const TypeExpr::Array& n) { return {copy(n.element), n.span}; }
  TypeExpr::Map copy(const TypeExpr::Map& n) { return {copy(n.key), copy(n.value), n.span}; }
  TypeExpr::Tensor copy(const TypeExpr::Tensor& n) { return {copy(n.dims), n.span}; }
  TypeExpr::Sealed copy(const TypeExpr::Sealed& n) { return {copy(n.inner), n.span}; }

  // ---- expressions ----

  Block copy(const Block& n) { return {copy(n.stmts), n.span}; }
  FieldValue copy(const FieldValue& n) { return {copy(n.name), copy(n.value)}; }

  // Literals that hold no text or children are returned by value.
  Expr::IntLiteral copy(const Expr::IntLiteral& n) { return n; }
  Expr::FloatLiteral copy(const Expr::FloatLiteral& n) { return n; }
  Expr::BoolLiteral copy(const Expr::BoolLiteral& n) { return n; }
  Expr::StringLiteral copy(const Expr::StringLiteral& n) { return {copy(n.value), n.span}; }
  Expr::Ident copy(const Expr::Ident& n) { return {copy(n.name), n.span}; }
  Expr::Binary copy(const Expr::Binary& n) {
    return {copy(n.left), n.op, copy(n.right), n.span};
  }
  Expr::Unary copy(const Expr::Unary& n) { return {n.op, copy(n.operand), n.span}; }
  Expr::Call copy(const Expr::Call& n) { return {copy(n.name), copy(n.args), n.span}; }
  Expr::Pipeline copy(const Expr::Pipeline& n) { return {copy(n.left), copy(n.right), n.span}; }
  Expr::FieldAccess copy(const Expr::FieldAccess& n) {
    return {copy(n.object), copy(n.field), n.span};
  }
  Expr::ContractInit copy(const Expr::ContractInit& n) {
    return {copy(n.name), copy(n.fields), n.span};
  }
  Expr::Do copy(const Expr::Do& n) { return {copy(n.action), copy(n.args), n.span}; }
  Expr::QueryConscience copy(const Expr::QueryConscience& n) {
    return {copy(n.predicate), copy(n.args), n.span};
  }
  Expr::DeclareAnomaly copy(const Expr::DeclareAnomaly& n) {
    return {copy(n.subject), copy(n.details), n.span};
  }
  Expr::Collapse copy(const Expr::Collapse& n) { return {copy(n.operand), n.span}; }
  Expr::Resolve copy(const Expr::Resolve& n) { return {copy(n.operand), n.span}; }
  Expr::ArrayLiteral copy(const Expr::ArrayLiteral& n) { return {copy(n.elements), n.span}; }
  Expr::EnumAccess copy(const Expr::EnumAccess& n) {
    // The enum and variant names sit behind a pointer, so a new Names record is made in the arena
    // with both texts kept again.
    return {arena_.make(Expr::EnumAccess::Names{copy(n.names->enum_name),
                                                copy(n.names->variant)}),
            n.span};
  }
  Expr::Block copy(const Expr::Block& n) { return {copy(n.block), n.span}; }
  Expr::Index copy(const Expr::Index& n) { return {copy(n.object), copy(n.index), n.span}; }

  // ---- patterns and statements ----

  Pattern::StringLiteral copy(const Pattern::StringLiteral& n) { return {copy(n.value)}; }
  Pattern::Ident copy(const Pattern::Ident& n) { return {copy(n.name)}; }
  Pattern::EnumVariant copy(const Pattern::EnumVariant& n) {
    return {copy(n.enum_name), copy(n.variant)};
  }
  // Pattern and statement kinds with no texts or children are copied by value through this one
  // template.
  template <OneOf<Pattern::IntLiteral, Pattern::FloatLiteral, Pattern::BoolLiteral,
                  Pattern::Wildcard, Stmt::Break, Stmt::Continue> Plain>
  Plain copy(const Plain& n) {
    return n;
  }
  MatchArm copy(const MatchArm& n) { return {copy(n.pattern), copy(n.body), n.span}; }

  Stmt::Let copy(const Stmt::Let& n) {
    return {copy(n.name), copy(n.ty), copy(n.value), n.span};
  }
  Stmt::Return copy(const Stmt::Return& n) { return {copy(n.value), n.span}; }
  Stmt::If copy(const Stmt::If& n) {
    return {copy(n.condition), copy(n.then_block), copy(n.else_block), n.span};
  }
  Stmt::Loop copy(const Stmt::Loop& n) {
    return {copy(n.condition), copy(n.max_iter), copy(n.body), n.span};
  }
  Stmt::Match copy(const Stmt::Match& n) { return {copy(n.value), copy(n.arms), n.span}; }
  Stmt::Expr copy(const Stmt::Expr& n) { return {copy(n.expr), n.span}; }
  Stmt::Assign copy(const Stmt::Assign& n) {
    return {copy(n.target), n.op, copy(n.value), n.span};
  }

 private:
  Arena& arena_;
  TextPool& texts_;
};

}  // namespace

// The returned root and every node under it live in `arena`, and their texts in `texts`, so both
// must outlive the copy; recursion depth follows the tree's nesting.
const Expr* copy_expression(const Expr& expression, Arena& arena, TextPool& texts) {
  return TreeCopier(arena, texts).copy(&expression);
}

}  // namespace ordel
