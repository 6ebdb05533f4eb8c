// Type expressions.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "parser/parser_internal.h"

namespace ordel::parser_internal {

// type -> "[" type "]"
//       | "Tensor" "[" [ tensor_dim { "," tensor_dim } ] "]"
//       | "Sealed" "<" type ">"
//       | "Map" "<" type "," type ">"
//       | identifier
//
// Nested types recurse here, so the frame stays small: each node is built
// before its parts are read into it, and a tensor's dimensions are read out
// of line.
bool Parser::parse_type(TypeExpr& out) {
  const DepthGuard guard(*this);
  ORDEL_TRY_BOOL(check_depth(0, current_.span));
  if (peek(TokenKind::LBracket)) {
    TypeExpr* element = arena_->make(TypeExpr{});
    out.node.emplace<TypeExpr::Array>(element, current_.span);
    advance();
    ORDEL_TRY_BOOL(parse_type(*element));
    return expect(TokenKind::RBracket);
  }
  // Anything else that is not a type fails here as a missing identifier.
  if (!peek(TokenKind::Identifier)) [[unlikely]] {
    return fail_missing_word("identifier");
  }
  // The three special names always take their brackets; they are matched
  // exactly as written.
  const std::string_view name = current_.lexeme;
  if (name == "Tensor") {
    return parse_tensor_type(out);
  }
  if (name == "Sealed") {
    TypeExpr* inner = arena_->make(TypeExpr{});
    out.node.emplace<TypeExpr::Sealed>(inner, current_.span);
    advance();
    ORDEL_TRY_BOOL(expect(TokenKind::Lt));
    ORDEL_TRY_BOOL(parse_type(*inner));
    return expect(TokenKind::Gt);
  }
  if (name == "Map") {
    TypeExpr* key = arena_->make(TypeExpr{});
    TypeExpr* value = arena_->make(TypeExpr{});
    out.node.emplace<TypeExpr::Map>(key, value, current_.span);
    advance();
    ORDEL_TRY_BOOL(expect(TokenKind::Lt));
    ORDEL_TRY_BOOL(parse_type(*key));
    ORDEL_TRY_BOOL(expect(TokenKind::Comma));
    ORDEL_TRY_BOOL(parse_type(*value));
    return expect(TokenKind::Gt);
  }
  auto& named = out.node.emplace<TypeExpr::Named>();
  named.name = text(name);
  named.span = current_.span;
  advance();
  return true;
}

// "Tensor" "[" [ tensor_dim { "," tensor_dim } ] "]"
bool Parser::parse_tensor_type(TypeExpr& out) {
  auto& tensor = out.node.emplace<TypeExpr::Tensor>(List<TensorDim>(), current_.span);
  advance();
  ORDEL_TRY_BOOL(expect(TokenKind::LBracket));
  std::vector<TensorDim> dims;
  ORDEL_TRY_BOOL(parse_list({.closing = TokenKind::RBracket, .may_be_empty = true},
                             [&] { return parse_tensor_dim(dims.emplace_back()); }));
  tensor.dims = list(dims);
  return expect(TokenKind::RBracket);
}

// tensor_dim -> "?" | integer | identifier
bool Parser::parse_tensor_dim(TensorDim& out) {
  if (peek(TokenKind::Question)) {
    advance();
    out.value.emplace<TensorDim::Wildcard>();
    return true;
  }
  if (peek(TokenKind::IntLiteral)) {
    out.value.emplace<TensorDim::Fixed>(static_cast<std::uint64_t>(current_.int_value));
    advance();
    return true;
  }
  return parse_name(out.value.emplace<TensorDim::Named>().name);
}

}  // namespace ordel::parser_internal
