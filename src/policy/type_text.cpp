/*
 * Renders a type expression as text. A plain named type is written at once, and any other type is
 * written through an explicit work list rather than recursion, so deep nesting costs heap, not
 * stack. Tensor dimensions are written in place by append_dim_text. type_expr_text is the entry
 * point and returns a fresh string.
 */
#include <string>
#include <vector>

#include "base/overloaded.h"
#include "policy/policy.h"

namespace ordel {

namespace {

// Named dimensions write their name, fixed ones their size in decimal, and wildcards a '?'; for
// example dimensions N, 3 and a wildcard give "N, 3, ?".
void append_dim_text(std::string& out, const TensorDim& dim) {
  std::visit(overloaded{
                 [&](const TensorDim::Named& d) { out += d.name; },
                 [&](const TensorDim::Fixed& d) { out += std::to_string(d.size); },
                 [&](const TensorDim::Wildcard&) { out += '?'; },
             },
             dim.value);
}

// Writes the text of `type` without recursion, however deeply it nests.
void append_type_text(std::string& out, const TypeExpr& type) {
  // A bare named type needs no work list, so none is allocated.
  if (const auto* named = std::get_if<TypeExpr::Named>(&type.node)) {
    out += named->name;
    return;
  }
  // Work list of what is still to be written, last first: a written type or
  // a literal text.
  struct Piece {
    const TypeExpr* type;
    std::string_view text;
  };
  // Pieces pop from the back, so each construct pushes its tail first: for a map the pushes are
  // ">", the value type, ", ", the key type, and after "Map<" the pops write key, ", ", value,
  // ">".
  std::vector<Piece> pending{{&type, {}}};
  while (!pending.empty()) {
    const Piece piece = pending.back();
    pending.pop_back();
    // A null type marks a literal text piece.
    if (piece.type == nullptr) {
      out += piece.text;
      continue;
    }
    std::visit(overloaded{
                   [&](const TypeExpr::Named& n) { out += n.name; },
                   [&](const TypeExpr::Array& n) {
                     out += '[';
                     pending.push_back({nullptr, "]"});
                     pending.push_back({n.element, {}});
                   },
                   [&](const TypeExpr::Map& n) {
                     out += "Map<";
                     pending.push_back({nullptr, ">"});
                     pending.push_back({n.value, {}});
                     pending.push_back({nullptr, ", "});
                     pending.push_back({n.key, {}});
                   },
                   [&](const TypeExpr::Tensor& n) {
                     // Dimensions are not nested types, so the whole tensor is written at once
                     // without using the work list.
                     out += "Tensor[";
                     for (std::size_t i = 0; i < n.dims.size(); ++i) {
                       if (i > 0) out += ", ";
                       append_dim_text(out, n.dims[i]);
                     }
                     out += ']';
                   },
                   [&](const TypeExpr::Sealed& n) {
                     out += "Sealed<";
                     pending.push_back({nullptr, ">"});
                     pending.push_back({n.inner, {}});
                   },
               },
               piece.type->node);
  }
}

}  // namespace

std::string type_expr_text(const TypeExpr& type) {
  std::string out;
  append_type_text(out, type);
  return out;
}

}  // namespace ordel
