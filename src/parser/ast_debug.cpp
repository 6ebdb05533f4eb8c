// Structural debug rendering of syntax-tree nodes.
//
// Every node renders as `Name(part, part, ...)`, its parts in declared order
// and each rendered by the put() overload for its type, so a form is written
// once per type. The exceptions are explicit below: a node without parts is
// its bare name, and field-value lists render as `{"name": value, ...}`.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/number_text.h"
#include "lexer/token.h"
#include "parser/ast.h"

namespace ordel {

namespace {

// Renders by recursion over the tree, whose depth the parser bounds. The
// recursive put() functions only sequence calls; every piece of text is
// written by an out-of-line function, so that no string work (and, under the
// sanitizers, none of its instrumented temporaries) sits in a frame that
// recurses.
class Renderer {
 public:
  [[nodiscard]] std::string take() { return std::move(out_); }

  // `name(part, part, ...)`, or the bare name for a node without parts.
  template <std::size_t N, typename... Parts>
  void node(const char (&name)[N], const Parts&... parts) {
    write(name);
    if constexpr (sizeof...(Parts) > 0) {
      write('(');
      put_parts(parts...);
      write(')');
    }
  }

  // ---- values ----

  // Quoted, with " \ and control characters escaped.
  [[gnu::noinline]] void put(std::string_view s) {
    out_ += '"';
    for (const char c : s) {
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        case '\0': out_ += "\\0"; break;
        default: out_ += c; break;
      }
    }
    out_ += '"';
  }
  // A character pointer would otherwise convert to bool.
  void put(const char*) = delete;
  [[gnu::noinline]] void put(std::int64_t value) { append_number(out_, value); }
  [[gnu::noinline]] void put(std::uint64_t value) { append_number(out_, value); }
  [[gnu::noinline]] void put(double value) { out_ += float_text(value); }
  void put(bool value) {
    if (value) {
      write("true");
    } else {
      write("false");
    }
  }
  void put(BinaryOp op) { write(op_name(op)); }
  void put(UnaryOp op) { write(op_name(op)); }
  void put(AssignOp op) { write(op_name(op)); }

  template <typename T>
  void put(const T* boxed) {
    put(*boxed);
  }
  template <typename T>
  void put(const std::optional<T>& value) {
    if (value) {
      put(*value);
    } else {
      write("None");
    }
  }
  template <typename T>
  void put(const List<T>& items) {
    put_items(items);
  }
  template <typename T>
  void put(const IndirectList<T>& items) {
    put_items(items);
  }
  // Field values read as a map, not as a list of nodes.
  void put(const List<FieldValue>& fields) {
    write('{');
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) {
        write(", ");
      }
      put(fields[i].name);
      write(": ");
      put(fields[i].value);
    }
    write('}');
  }

  // ---- nodes ----
  //
  // A node family renders through the put() overload of its alternative. The
  // visitor captures only the renderer, so it stays a pointer wide: a deep
  // tree recurses through these frames once per level.

  template <typename Family>
    requires requires(const Family& f) { f.node; }
  void put(const Family& family) {
    std::visit([this](const auto& alternative) { put(alternative); }, family.node);
  }

  // ---- types ----

  void put(const TypeExpr::Named& n) { node("Named", n.name); }
  void put(const TypeExpr::Array& n) { node("Array", n.element); }
  void put(const TypeExpr::Map& n) { node("Map", n.key, n.value); }
  void put(const TypeExpr::Tensor& n) { node("Tensor", n.dims); }
  void put(const TypeExpr::Sealed& n) { node("Sealed", n.inner); }

  void put(const TensorDim& d) {
    std::visit([this](const auto& alternative) { put(alternative); }, d.value);
  }
  void put(const TensorDim::Named& n) { node("Named", n.name); }
  void put(const TensorDim::Fixed& n) { node("Fixed", n.size); }
  void put(const TensorDim::Wildcard&) { node("Wildcard"); }

  // ---- expressions ----

  void put(const Expr::IntLiteral& n) { node("IntLiteral", n.value); }
  void put(const Expr::FloatLiteral& n) { node("FloatLiteral", n.value); }
  void put(const Expr::StringLiteral& n) { node("StringLiteral", n.value); }
  void put(const Expr::BoolLiteral& n) { node("BoolLiteral", n.value); }
  void put(const Expr::Ident& n) { node("Ident", n.name); }
  void put(const Expr::Binary& n) { node("Binary", n.left, n.op, n.right); }
  void put(const Expr::Unary& n) { node("Unary", n.op, n.operand); }
  void put(const Expr::Call& n) { node("Call", n.name, n.args); }
  void put(const Expr::Pipeline& n) { node("Pipeline", n.left, n.right); }
  void put(const Expr::FieldAccess& n) { node("FieldAccess", n.object, n.field); }
  void put(const Expr::ContractInit& n) { node("ContractInit", n.name, n.fields); }
  void put(const Expr::Do& n) { node("Do", n.action, n.args); }
  void put(const Expr::QueryConscience& n) { node("QueryConscience", n.predicate, n.args); }
  void put(const Expr::DeclareAnomaly& n) { node("DeclareAnomaly", n.subject, n.details); }
  void put(const Expr::Collapse& n) { node("Collapse", n.operand); }
  void put(const Expr::Resolve& n) { node("Resolve", n.operand); }
  void put(const Expr::ArrayLiteral& n) { node("ArrayLiteral", n.elements); }
  void put(const Expr::EnumAccess& n) {
    node("EnumAccess", n.names->enum_name, n.names->variant);
  }
  // The expression node wraps the block's own rendering.
  void put(const Expr::Block& n) { node("Block", n.block); }
  void put(const Expr::Index& n) { node("Index", n.object, n.index); }

  // ---- patterns and statements ----

  void put(const Pattern::IntLiteral& n) { node("IntLiteral", n.value); }
  void put(const Pattern::FloatLiteral& n) { node("FloatLiteral", n.value); }
  void put(const Pattern::StringLiteral& n) { node("StringLiteral", n.value); }
  void put(const Pattern::BoolLiteral& n) { node("BoolLiteral", n.value); }
  void put(const Pattern::Ident& n) { node("Ident", n.name); }
  void put(const Pattern::Wildcard&) { node("Wildcard"); }
  void put(const Pattern::EnumVariant& n) { node("EnumVariant", n.enum_name, n.variant); }

  void put(const Block& b) { node("Block", b.stmts); }
  void put(const MatchArm& arm) { node("MatchArm", arm.pattern, arm.body); }

  void put(const Stmt::Let& n) { node("Let", n.name, n.ty, n.value); }
  void put(const Stmt::Return& n) { node("Return", n.value); }
  void put(const Stmt::If& n) { node("If", n.condition, n.then_block, n.else_block); }
  void put(const Stmt::Loop& n) { node("Loop", n.condition, n.max_iter, n.body); }
  void put(const Stmt::Match& n) { node("Match", n.value, n.arms); }
  void put(const Stmt::Expr& n) { node("Expr", n.expr); }
  void put(const Stmt::Assign& n) { node("Assign", n.target, n.op, n.value); }
  void put(const Stmt::Break&) { node("Break"); }
  void put(const Stmt::Continue&) { node("Continue"); }

  // ---- declarations ----

  void put(const AttributeArg::Named& n) { node("Named", n.key, n.value); }
  void put(const AttributeArg::Positional& n) { node("Positional", n.value); }
  void put(const Attribute& a) { node("Attribute", a.name, a.args); }
  void put(const Param& p) { node("Param", p.name, p.ty); }
  void put(const ContractField& f) {
    node("ContractField", f.name, f.ty, f.conflict, static_cast<std::uint64_t>(f.index));
  }
  void put(const IntentBound& b) { node("IntentBound", b.name, b.value); }
  void put(const VariantDecl& v) { node("VariantDecl", v.name, v.fields); }

  void put(const ImportDecl& n) { node("ImportDecl", n.path); }
  void put(const FunctionDecl& n) {
    node("FunctionDecl", n.name, n.params, n.return_type, n.body, n.attributes, n.exported);
  }
  void put(const ContractDecl& n) {
    node("ContractDecl", n.name, n.fields, n.invariants, n.composition);
  }
  void put(const IntentDecl& n) {
    node("IntentDecl", n.name, n.takes, n.gives, n.pre, n.post, n.bound, n.effect, n.conscience,
         n.fallback, n.rollback, n.trace, n.ring, n.composition, n.attributes);
  }
  void put(const EnumDecl& n) { node("EnumDecl", n.name, n.variants); }
  void put(const TensorOpDecl& n) { node("TensorOpDecl", n.name, n.takes, n.gives, n.expression); }

  void put(const Module& m) { node("Module", m.name, m.declarations, m.attributes); }

 private:
  template <typename Items>
  void put_items(const Items& items) {
    write('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) {
        write(", ");
      }
      put(items[i]);
    }
    write(']');
  }

  // Literal texts are taken by reference to the array, so that the
  // recursive frames hold no string_view temporaries.
  template <std::size_t N>
  void write(const char (&text)[N]) {
    write_chars(text, N - 1);
  }
  void write(std::string_view text) { write_chars(text.data(), text.size()); }
  [[gnu::noinline]] void write_chars(const char* text, std::size_t size) { out_.append(text, size); }
  [[gnu::noinline]] void write(char c) { out_ += c; }

  template <typename First, typename... Rest>
  void put_parts(const First& first, const Rest&... rest) {
    put(first);
    ((write(", "), put(rest)), ...);
  }

  std::string out_;
};

template <typename Node>
std::string render(const Node& node) {
  Renderer renderer;
  renderer.put(node);
  return renderer.take();
}

}  // namespace

std::string debug_text(const Expr& expr) { return render(expr); }
std::string debug_text(const Stmt& stmt) { return render(stmt); }
std::string debug_text(const TypeExpr& type) { return render(type); }
std::string debug_text(const Pattern& pattern) { return render(pattern); }
std::string debug_text(const Declaration& declaration) { return render(declaration); }
std::string debug_text(const Module& module) { return render(module); }

}  // namespace ordel
