// The syntax tree of one policy source.
//
// The nodes, their lists and their texts all live in the arena of the
// Module that holds them (see parse_source): a child is a pointer, a list a
// List (a view of an array, in source order; the module's declarations an
// IndirectList, which walks the same way), a name or text a string_view,
// so a node is a plain value without a destructor and a tree is freed with
// its arena. No parent links, no sharing. Each family is a struct holding a
// std::variant of its node structs, in the language's declared order. A
// node's span is the span of one token (its leading keyword, name or
// operator), not of the whole construct. Written by the parser, then only
// read; a node outlives its Module only where its holder keeps the arena.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/arena.h"
#include "base/error.h"
#include "base/overloaded.h"
#include "base/string_concat.h"

namespace ordel {

struct Expr;
struct Stmt;
struct TypeExpr;
struct FieldValue;
using ExprPtr = const Expr*;
using TypeExprPtr = const TypeExpr*;

// A list of nodes in a tree's arena: a view that walks as a vector does.
template <typename T>
class List {
 public:
  List() = default;
  List(const T* data, std::size_t size) noexcept : data_(data), size_(size) {}
  List(std::span<const T> items) noexcept : data_(items.data()), size_(items.size()) {}

  [[nodiscard]] const T* begin() const noexcept { return data_; }
  [[nodiscard]] const T* end() const noexcept { return data_ + size_; }
  [[nodiscard]] const T* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  [[nodiscard]] const T& front() const noexcept { return data_[0]; }
  [[nodiscard]] const T& back() const noexcept { return data_[size_ - 1]; }

 private:
  const T* data_ = nullptr;
  std::size_t size_ = 0;
};

// A list of nodes that each live where they were built: a view of an array
// of pointers that walks, and indexes, as a List does. For the largest
// nodes, which are built one by one and would otherwise be copied into one
// array when their list is complete.
template <typename T>
class IndirectList {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    Iterator() = default;
    explicit Iterator(const T* const* at) noexcept : at_(at) {}
    [[nodiscard]] const T& operator*() const noexcept { return **at_; }
    [[nodiscard]] const T* operator->() const noexcept { return *at_; }
    Iterator& operator++() noexcept {
      ++at_;
      return *this;
    }
    Iterator operator++(int) noexcept {
      Iterator before = *this;
      ++at_;
      return before;
    }
    friend bool operator==(const Iterator&, const Iterator&) = default;

   private:
    const T* const* at_ = nullptr;
  };

  IndirectList() = default;
  explicit IndirectList(List<const T*> items) noexcept
      : items_(items.data()), size_(items.size()) {}

  [[nodiscard]] Iterator begin() const noexcept { return Iterator(items_); }
  [[nodiscard]] Iterator end() const noexcept { return Iterator(items_ + size_); }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] const T& operator[](std::size_t i) const noexcept { return *items_[i]; }
  [[nodiscard]] const T& front() const noexcept { return *items_[0]; }
  [[nodiscard]] const T& back() const noexcept { return *items_[size_ - 1]; }

 private:
  const T* const* items_ = nullptr;
  std::size_t size_ = 0;
};

// A node's position: a Span in half the room, converting to and from one.
// Positions beyond 2^32 - 1 (in a source of over four billion characters)
// are kept as 2^32 - 1.
struct NodeSpan {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t line = 0;
  std::uint32_t col = 0;

  NodeSpan() = default;
  NodeSpan(const Span& span) noexcept  // NOLINT(google-explicit-constructor)
      : start(narrow(span.start)), end(narrow(span.end)), line(narrow(span.line)),
        col(narrow(span.col)) {}
  operator Span() const noexcept { return Span{start, end, line, col}; }  // NOLINT

  friend bool operator==(const NodeSpan&, const NodeSpan&) = default;
  friend bool operator==(const NodeSpan& left, const Span& right) noexcept {
    return Span(left) == right;
  }

 private:
  static constexpr std::uint32_t narrow(std::uint64_t value) noexcept {
    return value > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(value);
  }
};

enum class BinaryOp : std::uint8_t { Add, Sub, Mul, Div, Mod, Eq, NotEq, Lt, Gt, LtEq, GtEq, And, Or };
inline constexpr std::string_view kBinaryOpNames[] = {"Add", "Sub",  "Mul", "Div",  "Mod",
                                                      "Eq",  "NotEq", "Lt", "Gt",   "LtEq",
                                                      "GtEq", "And", "Or"};
static_assert(std::size(kBinaryOpNames) == static_cast<std::size_t>(BinaryOp::Or) + 1);

enum class UnaryOp : std::uint8_t { Neg, Not };
inline constexpr std::string_view kUnaryOpNames[] = {"Neg", "Not"};

enum class AssignOp : std::uint8_t { Assign, PlusAssign, MinusAssign };
inline constexpr std::string_view kAssignOpNames[] = {"Assign", "PlusAssign", "MinusAssign"};

[[nodiscard]] constexpr std::string_view op_name(BinaryOp op) {
  return kBinaryOpNames[static_cast<std::size_t>(op)];
}
[[nodiscard]] constexpr std::string_view op_name(UnaryOp op) {
  return kUnaryOpNames[static_cast<std::size_t>(op)];
}
[[nodiscard]] constexpr std::string_view op_name(AssignOp op) {
  return kAssignOpNames[static_cast<std::size_t>(op)];
}

// ---- Types ----------------------------------------------------------------

struct TensorDim {
  struct Named {
    std::string_view name;
  };
  struct Fixed {
    std::uint64_t size = 0;
  };
  struct Wildcard {};
  std::variant<Named, Fixed, Wildcard> value;
};

struct TypeExpr {
  struct Named {
    std::string_view name;
    NodeSpan span;
  };
  // [T]
  struct Array {
    TypeExprPtr element;
    NodeSpan span;
  };
  // Map<K, V>
  struct Map {
    TypeExprPtr key;
    TypeExprPtr value;
    NodeSpan span;
  };
  // Tensor[d, ...]
  struct Tensor {
    List<TensorDim> dims;
    NodeSpan span;
  };
  // Sealed<T>
  struct Sealed {
    TypeExprPtr inner;
    NodeSpan span;
  };
  std::variant<Named, Array, Map, Tensor, Sealed> node;

  [[nodiscard]] NodeSpan span() const {
    return std::visit([](const auto& n) { return n.span; }, node);
  }
};
static_assert(std::variant_size_v<decltype(TypeExpr::node)> == 5);

// ---- Expressions ----------------------------------------------------------

struct Block {
  List<Stmt> stmts;
  NodeSpan span;  // the `{` token
};

struct Expr {
  // The first alternative has no default member initializer, so that the
  // variant below is default-constructible (GCC decides that before it has
  // read the initializers of nested structs); value-initialisation still
  // makes it zero.
  struct IntLiteral {
    std::int64_t value;
    NodeSpan span;
  };
  struct FloatLiteral {
    double value = 0;
    NodeSpan span;
  };
  struct StringLiteral {
    std::string_view value;  // escapes decoded
    NodeSpan span;
  };
  struct BoolLiteral {
    bool value = false;
    NodeSpan span;
  };
  struct Ident {
    std::string_view name;
    NodeSpan span;
  };
  struct Binary {
    ExprPtr left;
    BinaryOp op = BinaryOp::Add;
    ExprPtr right;
    NodeSpan span;  // the operator
  };
  struct Unary {
    UnaryOp op = UnaryOp::Neg;
    ExprPtr operand;
    NodeSpan span;  // the operator
  };
  struct Call {
    std::string_view name;  // "Enum.Variant" for a qualified call
    List<Expr> args;
    NodeSpan span;
  };
  // left |> right
  struct Pipeline {
    ExprPtr left;
    ExprPtr right;
    NodeSpan span;
  };
  struct FieldAccess {
    ExprPtr object;
    std::string_view field;
    NodeSpan span;  // the `.`
  };
  struct ContractInit {
    std::string_view name;
    List<FieldValue> fields;
    NodeSpan span;
  };
  struct Do {
    std::string_view action;
    List<FieldValue> args;
    NodeSpan span;
  };
  struct QueryConscience {
    std::string_view predicate;
    List<FieldValue> args;
    NodeSpan span;
  };
  struct DeclareAnomaly {
    ExprPtr subject;
    List<FieldValue> details;
    NodeSpan span;
  };
  struct Collapse {
    ExprPtr operand;
    NodeSpan span;
  };
  struct Resolve {
    ExprPtr operand;
    NodeSpan span;
  };
  struct ArrayLiteral {
    List<Expr> elements;
    NodeSpan span;  // the `[`
  };
  // Enum.Variant. The two names live in a heap box (never null in a parsed
  // tree): the node is rare, and held inline they would make every
  // expression node larger.
  struct EnumAccess {
    struct Names {
      std::string_view enum_name;
      std::string_view variant;
    };
    const Names* names = nullptr;
    NodeSpan span;
  };
  struct Block {
    ordel::Block block;
    NodeSpan span;  // a copy of the block's span
  };
  struct Index {
    ExprPtr object;
    ExprPtr index;
    NodeSpan span;  // the `[`
  };

  std::variant<IntLiteral, FloatLiteral, StringLiteral, BoolLiteral, Ident, Binary, Unary, Call,
               Pipeline, FieldAccess, ContractInit, Do, QueryConscience, DeclareAnomaly, Collapse,
               Resolve, ArrayLiteral, EnumAccess, Block, Index>
      node;

  [[nodiscard]] NodeSpan span() const {
    return std::visit([](const auto& n) { return n.span; }, node);
  }
};
static_assert(std::variant_size_v<decltype(Expr::node)> == 20);
// Expressions are the most numerous nodes: no alternative may grow past the
// largest ones that must stay inline (a name, a list and a span).
static_assert(sizeof(Expr) <= sizeof(Expr::Call) + sizeof(std::size_t));

// `name: value` in contract initialisations, `do`, `query_conscience` and
// `declare_anomaly`. Names may repeat; the parser does not check them.
struct FieldValue {
  std::string_view name;
  Expr value;
};

// ---- Patterns and statements ----------------------------------------------

struct Pattern {
  // No default member initializer, as for Expr::IntLiteral.
  struct IntLiteral {
    std::int64_t value;
  };
  struct FloatLiteral {
    double value = 0;
  };
  struct StringLiteral {
    std::string_view value;
  };
  struct BoolLiteral {
    bool value = false;
  };
  struct Ident {
    std::string_view name;
  };
  struct Wildcard {};
  struct EnumVariant {
    std::string_view enum_name;
    std::string_view variant;
  };
  std::variant<IntLiteral, FloatLiteral, StringLiteral, BoolLiteral, Ident, Wildcard, EnumVariant>
      node;
};
static_assert(std::variant_size_v<decltype(Pattern::node)> == 7);

struct MatchArm {
  Pattern pattern;
  Expr body;
  NodeSpan span;  // the pattern's first token
};

struct Stmt {
  struct Let {
    std::string_view name;
    std::optional<TypeExpr> ty;
    ordel::Expr value;
    NodeSpan span;
  };
  struct Return {
    std::optional<ordel::Expr> value;
    NodeSpan span;
  };
  struct If {
    ordel::Expr condition;
    ordel::Block then_block;
    std::optional<ordel::Block> else_block;
    NodeSpan span;
  };
  struct Loop {
    ordel::Expr condition;
    ordel::Expr max_iter;
    ordel::Block body;
    NodeSpan span;
  };
  struct Match {
    ordel::Expr value;
    List<MatchArm> arms;
    NodeSpan span;
  };
  struct Expr {
    ordel::Expr expr;
    NodeSpan span;  // a copy of the expression's span
  };
  struct Assign {
    std::string_view target;
    AssignOp op = AssignOp::Assign;
    ordel::Expr value;
    NodeSpan span;  // the target's token
  };
  struct Break {
    NodeSpan span;
  };
  struct Continue {
    NodeSpan span;
  };
  std::variant<Let, Return, If, Loop, Match, Expr, Assign, Break, Continue> node;

  [[nodiscard]] NodeSpan span() const {
    return std::visit([](const auto& n) { return n.span; }, node);
  }
};
static_assert(std::variant_size_v<decltype(Stmt::node)> == 9);

// ---- Declarations ---------------------------------------------------------

struct AttributeArg {
  // key: value
  struct Named {
    std::string_view key;
    std::string_view value;
  };
  struct Positional {
    std::string_view value;
  };
  std::variant<Named, Positional> node;
};

// [Name] or [Name(args)]; key and value texts are raw token lexemes.
struct Attribute {
  std::string_view name;
  List<AttributeArg> args;
  NodeSpan span;  // the `[`
};

struct Param {
  std::string_view name;
  TypeExpr ty;
  NodeSpan span;  // the name
};

struct ContractField {
  std::string_view name;
  TypeExpr ty;
  std::optional<std::string_view> conflict;
  std::uint32_t index = 0;  // low 32 bits of the number after `@`
  NodeSpan span;                // the `@`
};

struct IntentBound {
  std::string_view name;
  std::string_view value;  // lexemes between the parentheses, concatenated
  NodeSpan span;          // the name
};

// Where an intent clause was written, for tools that report on the source
// (lints): every clause in source order, known keywords and unknown names
// alike. Not part of the debug rendering.
struct ClauseSite {
  std::string_view name;  // as written: "pre", "effect", "Pre", "precondition"
  NodeSpan span;         // the name
  NodeSpan value_span;   // the first token after the ":"
};

struct VariantDecl {
  std::string_view name;
  List<Param> fields;
  NodeSpan span;  // the name
};

struct ImportDecl {
  std::string_view path;
  NodeSpan span;
};

struct FunctionDecl {
  std::string_view name;
  List<Param> params;
  std::optional<TypeExpr> return_type;
  Block body;
  List<Attribute> attributes;
  NodeSpan span;  // the `fn` keyword, also after `export`
  bool exported = false;
};

struct ContractDecl {
  std::string_view name;
  List<ContractField> fields;
  std::optional<List<Expr>> invariants;
  std::optional<List<std::string_view>> composition;  // contract Name = A + B;
  NodeSpan span;
};

struct IntentDecl {
  std::string_view name;
  List<Param> takes;
  List<Param> gives;
  List<Expr> pre;
  List<Expr> post;
  List<IntentBound> bound;
  std::optional<std::string_view> effect;
  List<std::string_view> conscience;
  std::optional<std::string_view> fallback;
  std::optional<std::string_view> rollback;
  std::optional<std::string_view> trace;  // never filled by the parser
  std::optional<std::int64_t> ring;
  std::optional<List<std::string_view>> composition;  // intent Name = A >> B;
  List<Attribute> attributes;
  NodeSpan span;
  List<ClauseSite> clause_sites;
};

struct EnumDecl {
  std::string_view name;
  List<VariantDecl> variants;
  NodeSpan span;
};

struct TensorOpDecl {
  std::string_view name;
  List<Param> takes;
  List<Param> gives;
  std::optional<Expr> expression;  // never filled by the parser
  NodeSpan span;
};

struct Declaration {
  std::variant<ImportDecl, FunctionDecl, ContractDecl, IntentDecl, EnumDecl, TensorOpDecl> node;
};
static_assert(std::variant_size_v<decltype(Declaration::node)> == 6);
// Nodes live in an arena, which runs no destructors.
static_assert(std::is_trivially_destructible_v<Declaration>);
static_assert(std::is_trivially_destructible_v<Expr>);

struct Module {
  // Holds every node, list and text of the tree.
  std::unique_ptr<Arena> arena;
  std::string_view name;
  // Each declaration is placed in the arena as it is parsed.
  IndirectList<Declaration> declarations;
  List<Attribute> attributes;
  NodeSpan span;  // the first token of the source
  // The first token after the module's closing brace, when there is one:
  // everything from there on is ignored. Not part of the debug rendering.
  std::optional<NodeSpan> trailing;
};

// Structural debug rendering: a deterministic text that starts with the
// node's variant name and shows its components (not its span) in declared
// order, e.g. Binary(Ident("a"), Add, IntLiteral(1)). Texts are quoted with
// " \ and control characters escaped. The pre-condition evaluator uses an
// expression's rendering as its text value, so the form is part of the
// language's observable behaviour: change it only deliberately.
[[nodiscard]] std::string debug_text(const Expr& expr);
[[nodiscard]] std::string debug_text(const Stmt& stmt);
[[nodiscard]] std::string debug_text(const TypeExpr& type);
[[nodiscard]] std::string debug_text(const Pattern& pattern);
[[nodiscard]] std::string debug_text(const Declaration& declaration);
[[nodiscard]] std::string debug_text(const Module& module);

}  // namespace ordel
