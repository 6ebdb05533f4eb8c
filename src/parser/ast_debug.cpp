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

class Renderer {
 public:
  [[nodiscard]] std::string take() { return std::move(out_); }

  // `name(part, part, ...)`, or the bare name for a node without parts.
  template <typename... Parts>
  void node(std::string_view name, const Parts&... parts) {
    out_ += name;
    if constexpr (sizeof...(Parts) > 0) {
      out_ += '(';
      std::string_view separator;
      ((out_ += separator, separator = ", ", put(parts)), ...);
      out_ += ')';
    }
  }

  // ---- values ----

  // Quoted, with " \ and control characters escaped.
  void put(const std::string& s) {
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
  void put(std::int64_t value) { append_number(out_, value); }
  void put(std::uint64_t value) { append_number(out_, value); }
  void put(double value) { out_ += float_text(value); }
  void put(bool value) { out_ += value ? "true" : "false"; }
  void put(BinaryOp op) { out_ += op_name(op); }
  void put(UnaryOp op) { out_ += op_name(op); }
  void put(AssignOp op) { out_ += op_name(op); }

  template <typename T>
  void put(const std::unique_ptr<T>& boxed) {
    put(*boxed);
  }
  template <typename T>
  void put(const std::optional<T>& value) {
    if (value) {
      put(*value);
    } else {
      out_ += "None";
    }
  }
  template <typename T>
  void put(const std::vector<T>& items) {
    out_ += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) {
        out_ += ", ";
      }
      put(items[i]);
    }
    out_ += ']';
  }
  // Field values read as a map, not as a list of nodes.
  void put(const std::vector<FieldValue>& fields) {
    out_ += '{';
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) {
        out_ += ", ";
      }
      put(fields[i].name);
      out_ += ": ";
      put(fields[i].value);
    }
    out_ += '}';
  }

  // ---- types ----

  void put(const TypeExpr& t) {
    std::visit(overloaded{
                   [&](const TypeExpr::Named& n) { node("Named", n.name); },
                   [&](const TypeExpr::Array& n) { node("Array", n.element); },
                   [&](const TypeExpr::Map& n) { node("Map", n.key, n.value); },
                   [&](const TypeExpr::Tensor& n) { node("Tensor", n.dims); },
                   [&](const TypeExpr::Sealed& n) { node("Sealed", n.inner); },
               },
               t.node);
  }

  void put(const TensorDim& d) {
    std::visit(overloaded{
                   [&](const TensorDim::Named& n) { node("Named", n.name); },
                   [&](const TensorDim::Fixed& n) { node("Fixed", n.size); },
                   [&](const TensorDim::Wildcard&) { node("Wildcard"); },
               },
               d.value);
  }

  // ---- expressions ----

  void put(const Expr& e) {
    std::visit(overloaded{
                   [&](const Expr::IntLiteral& n) { node("IntLiteral", n.value); },
                   [&](const Expr::FloatLiteral& n) { node("FloatLiteral", n.value); },
                   [&](const Expr::StringLiteral& n) { node("StringLiteral", n.value); },
                   [&](const Expr::BoolLiteral& n) { node("BoolLiteral", n.value); },
                   [&](const Expr::Ident& n) { node("Ident", n.name); },
                   [&](const Expr::Binary& n) { node("Binary", n.left, n.op, n.right); },
                   [&](const Expr::Unary& n) { node("Unary", n.op, n.operand); },
                   [&](const Expr::Call& n) { node("Call", n.name, n.args); },
                   [&](const Expr::Pipeline& n) { node("Pipeline", n.left, n.right); },
                   [&](const Expr::FieldAccess& n) { node("FieldAccess", n.object, n.field); },
                   [&](const Expr::ContractInit& n) { node("ContractInit", n.name, n.fields); },
                   [&](const Expr::Do& n) { node("Do", n.action, n.args); },
                   [&](const Expr::QueryConscience& n) {
                     node("QueryConscience", n.predicate, n.args);
                   },
                   [&](const Expr::DeclareAnomaly& n) {
                     node("DeclareAnomaly", n.subject, n.details);
                   },
                   [&](const Expr::Collapse& n) { node("Collapse", n.operand); },
                   [&](const Expr::Resolve& n) { node("Resolve", n.operand); },
                   [&](const Expr::ArrayLiteral& n) { node("ArrayLiteral", n.elements); },
                   [&](const Expr::EnumAccess& n) {
                     node("EnumAccess", n.names->enum_name, n.names->variant);
                   },
                   // The expression node wraps the block's own rendering.
                   [&](const Expr::Block& n) { node("Block", n.block); },
                   [&](const Expr::Index& n) { node("Index", n.object, n.index); },
               },
               e.node);
  }

  // ---- patterns and statements ----

  void put(const Pattern& p) {
    std::visit(overloaded{
                   [&](const Pattern::IntLiteral& n) { node("IntLiteral", n.value); },
                   [&](const Pattern::FloatLiteral& n) { node("FloatLiteral", n.value); },
                   [&](const Pattern::StringLiteral& n) { node("StringLiteral", n.value); },
                   [&](const Pattern::BoolLiteral& n) { node("BoolLiteral", n.value); },
                   [&](const Pattern::Ident& n) { node("Ident", n.name); },
                   [&](const Pattern::Wildcard&) { node("Wildcard"); },
                   [&](const Pattern::EnumVariant& n) {
                     node("EnumVariant", n.enum_name, n.variant);
                   },
               },
               p.node);
  }

  void put(const Block& b) { node("Block", b.stmts); }
  void put(const MatchArm& arm) { node("MatchArm", arm.pattern, arm.body); }

  void put(const Stmt& s) {
    std::visit(overloaded{
                   [&](const Stmt::Let& n) { node("Let", n.name, n.ty, n.value); },
                   [&](const Stmt::Return& n) { node("Return", n.value); },
                   [&](const Stmt::If& n) {
                     node("If", n.condition, n.then_block, n.else_block);
                   },
                   [&](const Stmt::Loop& n) { node("Loop", n.condition, n.max_iter, n.body); },
                   [&](const Stmt::Match& n) { node("Match", n.value, n.arms); },
                   [&](const Stmt::Expr& n) { node("Expr", n.expr); },
                   [&](const Stmt::Assign& n) { node("Assign", n.target, n.op, n.value); },
                   [&](const Stmt::Break&) { node("Break"); },
                   [&](const Stmt::Continue&) { node("Continue"); },
               },
               s.node);
  }

  // ---- declarations ----

  void put(const AttributeArg& arg) {
    std::visit(overloaded{
                   [&](const AttributeArg::Named& n) { node("Named", n.key, n.value); },
                   [&](const AttributeArg::Positional& n) { node("Positional", n.value); },
               },
               arg.node);
  }
  void put(const Attribute& a) { node("Attribute", a.name, a.args); }
  void put(const Param& p) { node("Param", p.name, p.ty); }
  void put(const ContractField& f) {
    node("ContractField", f.name, f.ty, f.conflict, static_cast<std::uint64_t>(f.index));
  }
  void put(const IntentBound& b) { node("IntentBound", b.name, b.value); }
  void put(const VariantDecl& v) { node("VariantDecl", v.name, v.fields); }

  void put(const Declaration& d) {
    std::visit(overloaded{
                   [&](const ImportDecl& n) { node("ImportDecl", n.path); },
                   [&](const FunctionDecl& n) {
                     node("FunctionDecl", n.name, n.params, n.return_type, n.body, n.attributes,
                          n.exported);
                   },
                   [&](const ContractDecl& n) {
                     node("ContractDecl", n.name, n.fields, n.invariants, n.composition);
                   },
                   [&](const IntentDecl& n) {
                     node("IntentDecl", n.name, n.takes, n.gives, n.pre, n.post, n.bound,
                          n.effect, n.conscience, n.fallback, n.rollback, n.trace, n.ring,
                          n.composition, n.attributes);
                   },
                   [&](const EnumDecl& n) { node("EnumDecl", n.name, n.variants); },
                   [&](const TensorOpDecl& n) {
                     node("TensorOpDecl", n.name, n.takes, n.gives, n.expression);
                   },
               },
               d.node);
  }

  void put(const Module& m) { node("Module", m.name, m.declarations, m.attributes); }

 private:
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
