// Expressions: operator precedence, prefix and postfix operators, primaries
// and field-value lists.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "parser/parser_internal.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace ordel::parser_internal {

namespace {

// Whether a name starts with an upper-case letter (ASCII A-Z or the Unicode
// Uppercase property). Such a name before `.` is an enum, before `{` a
// contract.
bool starts_uppercase(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  const auto lead = static_cast<unsigned char>(name.front());
  if (lead < 0x80) {
    return lead >= 'A' && lead <= 'Z';
  }
  return text::is_uppercase(text::decode_at(name, 0).code_point);
}

// A new node in `arena` holding a copy of `expr`.
ExprPtr boxed(Arena& arena, Expr& expr) { return arena.make(std::move(expr)); }

// A new empty node in `arena`, for the parser to fill in place.
Expr* fresh(Arena& arena) { return arena.make(Expr{}); }

// Replaces the Ident that `out` holds by a `Node` of the same name and span.
// Out of line, so that the recursive productions that call it do not carry
// its temporaries in their frames.
template <typename Node>
[[gnu::noinline]] Node& renamed(Expr& out) {
  const Expr::Ident ident = std::get<Expr::Ident>(out.node);
  auto& node = out.node.emplace<Node>();
  node.name = ident.name;
  node.span = ident.span;
  return node;
}

// Replaces the Ident `Enum` that `out` holds by the EnumAccess `Enum.variant`.
[[gnu::noinline]] void qualify(Arena& arena, Expr& out, std::string_view variant) {
  Expr::Ident ident = std::get<Expr::Ident>(out.node);
  out.node.emplace<Expr::EnumAccess>(
      arena.make(Expr::EnumAccess::Names{ident.name, arena.text(variant)}), ident.span);
}

// Replaces the EnumAccess `Enum.Variant` that `out` holds by a Call named
// "Enum.Variant" without arguments.
[[gnu::noinline]] void qualified_call(Arena& arena, Expr& out) {
  auto& access = std::get<Expr::EnumAccess>(out.node);
  const NodeSpan span = access.span;
  const Expr::EnumAccess::Names* names = access.names;
  std::string name;
  name.reserve(names->enum_name.size() + 1 + names->variant.size());
  name += names->enum_name;
  name += '.';
  name += names->variant;
  out.node.emplace<Expr::Call>(arena.text(name), List<Expr>(), span);
}

}  // namespace

// Stack use. Nesting recurses through these productions, so every frame on
// a recursive path is kept small: nodes are built in the caller's object
// before their children are read into them, rare or bulky steps live in
// functions of their own, and a production whose last step is reading a
// child returns that call's outcome directly, so the compiler can reuse the
// production's frame for it.

// unary -> prefixed | postfix
//
// Read in parse_binary's frame: every level of expression nesting passes
// through here, so the postfix chain's bookkeeping shares that frame rather
// than adding one of its own.
bool Parser::parse_unary(Expr& out) {
  if (peek(TokenKind::Minus) || peek(TokenKind::Bang)) {
    return parse_prefixed(out);
  }
  return parse_postfix_chain(out);
}

// primary -> literal | identifier_primary | do
//          | query_conscience | declare_anomaly | wrapped | parenthesized | array_literal
bool Parser::parse_primary(Expr& out) {
  switch (current_.kind) {
    case TokenKind::IntLiteral:
    case TokenKind::FloatLiteral:
    case TokenKind::StringLiteral:
    case TokenKind::True:
    case TokenKind::False:
      return parse_literal(out);
    case TokenKind::Identifier:
      return parse_identifier_primary(out);
    case TokenKind::Do:
      return parse_do(out);
    case TokenKind::QueryConscience:
      return parse_query_conscience(out);
    case TokenKind::DeclareAnomaly:
      return parse_declare_anomaly(out);
    case TokenKind::Collapse:
    case TokenKind::Resolve:
      return parse_wrapped(out);
    case TokenKind::LParen:
      // Parentheses group without adding a node.
      return parse_parenthesized_operand(out);
    case TokenKind::LBracket:
      return parse_array_literal(out);
    default:
      return fail_expected("expression");
  }
}

// literal -> integer | float | string | "true" | "false"
bool Parser::parse_literal(Expr& out) {
  switch (current_.kind) {
    case TokenKind::IntLiteral:
      out.node.emplace<Expr::IntLiteral>(current_.int_value, current_.span);
      break;
    case TokenKind::FloatLiteral:
      out.node.emplace<Expr::FloatLiteral>(current_.float_value, current_.span);
      break;
    case TokenKind::StringLiteral:
      out.node.emplace<Expr::StringLiteral>(literal_text(), current_.span);
      break;
    default:
      out.node.emplace<Expr::BoolLiteral>(current_.kind == TokenKind::True, current_.span);
      break;
  }
  advance();
  return true;
}

// expr -> binary(1)
//
// The expression's level is held by parse_binary; it is checked here, before
// it opens.
bool Parser::parse_expression(Expr& out) {
  ORDEL_TRY_BOOL(check_depth(1, current_.span));
  return parse_binary(out, 1);
}

// binary(p) -> unary { op binary(power(op) + 1) }   for every op with power(op) >= p
//
// Holds one nesting level: the expression's own, or a right operand's.
// One loop climbs all levels of kInfixRules; every level is left-associative.
// The chain's tree grows upwards from its first operand, so the loop keeps
// the height of the tree built so far on top of the chain's starting depth
// (a chain of n operators counts n levels), and reads each right operand one
// level below that start, where the operator's node will hold it.
bool Parser::parse_binary(Expr& out, std::uint8_t min_power) {
  const DepthGuard guard(*this);
  // The productions below return with depth_ back at this start, so the
  // start is read again from depth_ rather than kept in the frame.
  const std::size_t outer_peak = peak_;
  peak_ = depth_;
  ORDEL_TRY_BOOL(parse_unary(out));
  std::size_t height = peak_ - depth_;
  for (;;) {
    const InfixRule& rule = infix_rule(current_.kind);
    if (rule.power == 0 || rule.power < min_power) {
      break;
    }
    ORDEL_TRY_BOOL(parse_infix(out, rule, height));
  }
  peak_ = std::max(outer_peak, depth_ + height);
  return true;
}

// One step of a binary chain: the operator at the current token and its right
// operand, applied to `out`, the chain so far (`height` levels above the
// chain's start, the current depth).
bool Parser::parse_infix(Expr& out, const InfixRule& rule, std::size_t& height) {
  const std::size_t base = depth_;
  ORDEL_TRY_BOOL(check_depth(height + 1, current_.span));
  const ExprPtr left = boxed(*arena_, out);
  Expr* right = fresh(*arena_);
  if (rule.pipeline) {
    out.node.emplace<Expr::Pipeline>(left, right, current_.span);
  } else {
    out.node.emplace<Expr::Binary>(left, rule.op, right, current_.span);
  }
  advance();
  peak_ = base;
  ORDEL_TRY_BOOL(parse_binary(*right, static_cast<std::uint8_t>(rule.power + 1)));
  height = std::max(height + 1, peak_ - base);
  return true;
}

// prefixed -> ( "-" | "!" ) unary
//
// A run of prefix operators is read in one loop: each operator holds one
// level, as a nested call would, down to the operand the innermost applies to.
bool Parser::parse_prefixed(Expr& out) {
  const std::size_t base = depth_;
  Expr* operand = &out;
  do {
    ++depth_;
    peak_ = std::max(peak_, depth_);
    ORDEL_TRY_BOOL(check_depth(0, current_.span));
    const UnaryOp op = peek(TokenKind::Minus) ? UnaryOp::Neg : UnaryOp::Not;
    Expr* inner = fresh(*arena_);
    operand->node.emplace<Expr::Unary>(op, inner, current_.span);
    operand = inner;
    advance();
  } while (peek(TokenKind::Minus) || peek(TokenKind::Bang));
  ORDEL_TRY_BOOL(parse_postfix(*operand));
  depth_ = base;
  return true;
}

bool Parser::parse_postfix(Expr& out) { return parse_postfix_chain(out); }

// postfix -> primary { "." identifier | index }
//
// Like a binary chain, a postfix chain grows upwards: each step counts one
// level on top of the height built so far, and an index expression is read
// one level below the chain's start.
bool Parser::parse_postfix_chain(Expr& out) {
  const std::size_t base = depth_;
  const std::size_t outer_peak = peak_;
  peak_ = base;
  ORDEL_TRY_BOOL(parse_primary(out));
  std::size_t height = peak_ - base;
  for (;;) {
    if (peek(TokenKind::Dot)) {
      ORDEL_TRY_BOOL(parse_field_access(out, height));
    } else if (peek(TokenKind::LBracket)) {
      ORDEL_TRY_BOOL(parse_index(out, base, height));
    } else {
      break;
    }
  }
  peak_ = std::max(outer_peak, base + height);
  return true;
}

// field_access -> "." identifier   (applied to `out`, a postfix chain `height` levels high)
bool Parser::parse_field_access(Expr& out, std::size_t& height) {
  ORDEL_TRY_BOOL(check_depth(height + 1, current_.span));
  const ExprPtr object = boxed(*arena_, out);
  auto& access = out.node.emplace<Expr::FieldAccess>();
  access.object = object;
  access.span = current_.span;
  advance();
  ORDEL_TRY_BOOL(parse_name(access.field));
  ++height;
  return true;
}

// index -> "[" expr "]"   (applied to `out`, a postfix chain `height` levels above `base`)
bool Parser::parse_index(Expr& out, std::size_t base, std::size_t& height) {
  ORDEL_TRY_BOOL(check_depth(height + 1, current_.span));
  const ExprPtr object = boxed(*arena_, out);
  Expr* index = fresh(*arena_);
  out.node.emplace<Expr::Index>(object, index, current_.span);
  advance();
  peak_ = base;
  ORDEL_TRY_BOOL(parse_expression(*index));
  height = std::max(height + 1, peak_ - base);
  return expect(TokenKind::RBracket);
}

// do -> "do" identifier field_values
bool Parser::parse_do(Expr& out) {
  auto& action = out.node.emplace<Expr::Do>();
  action.span = current_.span;
  advance();
  ORDEL_TRY_BOOL(parse_name(action.action));
  return parse_field_values(action.args);
}

// query_conscience -> "query_conscience" "(" identifier field_values ")"
bool Parser::parse_query_conscience(Expr& out) {
  auto& query = out.node.emplace<Expr::QueryConscience>();
  query.span = current_.span;
  advance();
  ORDEL_TRY_BOOL(expect(TokenKind::LParen));
  ORDEL_TRY_BOOL(parse_name(query.predicate));
  ORDEL_TRY_BOOL(parse_field_values(query.args));
  return expect(TokenKind::RParen);
}

// declare_anomaly -> "declare_anomaly" "(" expr "," field_values ")"
bool Parser::parse_declare_anomaly(Expr& out) {
  auto& anomaly = out.node.emplace<Expr::DeclareAnomaly>();
  anomaly.span = current_.span;
  advance();
  ORDEL_TRY_BOOL(expect(TokenKind::LParen));
  Expr* subject = fresh(*arena_);
  anomaly.subject = subject;
  ORDEL_TRY_BOOL(parse_expression(*subject));
  ORDEL_TRY_BOOL(expect(TokenKind::Comma));
  ORDEL_TRY_BOOL(parse_field_values(anomaly.details));
  return expect(TokenKind::RParen);
}

// wrapped -> ( "collapse" | "resolve" ) parenthesized
bool Parser::parse_wrapped(Expr& out) {
  Expr* operand = fresh(*arena_);
  if (peek(TokenKind::Collapse)) {
    out.node.emplace<Expr::Collapse>(operand, current_.span);
  } else {
    out.node.emplace<Expr::Resolve>(operand, current_.span);
  }
  advance();
  return parse_parenthesized_operand(*operand);
}

// array_literal -> "[" [ expr { "," expr } [ "," ] ] "]"
bool Parser::parse_array_literal(Expr& out) {
  auto& array = out.node.emplace<Expr::ArrayLiteral>();
  array.span = current_.span;
  advance();
  return parse_expression_list(array.elements, {.closing = TokenKind::RBracket,
                                                .may_be_empty = true,
                                                .trailing_separator = true});
}

// parenthesized -> "(" expr ")"
bool Parser::parse_parenthesized_operand(Expr& out) {
  ORDEL_TRY_BOOL(expect(TokenKind::LParen));
  ORDEL_TRY_BOOL(parse_expression(out));
  return expect(TokenKind::RParen);
}

// identifier_primary -> qualified
//                     | identifier "(" [ expr { "," expr } [ "," ] ] ")"
//                     | Upper field_values
//                     | identifier
// (Upper: an identifier starting with an upper-case letter.) The name is
// read into `out` as an Ident; the longer forms take it from there.
bool Parser::parse_identifier_primary(Expr& out) {
  auto& ident = out.node.emplace<Expr::Ident>();
  ident.name = text(current_.lexeme);
  ident.span = current_.span;
  advance();
  const bool upper = starts_uppercase(ident.name);
  if (upper && peek(TokenKind::Dot)) {
    return parse_qualified(out);
  }
  if (peek(TokenKind::LParen)) {
    advance();
    return parse_expression_list(renamed<Expr::Call>(out).args, {.closing = TokenKind::RParen,
                                                                 .may_be_empty = true,
                                                                 .trailing_separator = true});
  }
  if (upper && peek(TokenKind::LBrace)) {
    return parse_field_values(renamed<Expr::ContractInit>(out).fields);
  }
  return true;
}

// qualified -> Upper "." identifier [ "(" [ expr { "," expr } ] ")" ]   (after Upper,
//                                                                      which `out` holds)
bool Parser::parse_qualified(Expr& out) {
  advance();
  if (!peek(TokenKind::Identifier)) [[unlikely]] {
    return fail_missing_word("identifier");
  }
  qualify(*arena_, out, current_.lexeme);
  advance();
  if (!peek(TokenKind::LParen)) {
    return true;
  }
  advance();
  qualified_call(*arena_, out);
  // A qualified call takes no comma before its closing parenthesis.
  return parse_expression_list(std::get<Expr::Call>(out.node).args,
                               {.closing = TokenKind::RParen, .may_be_empty = true});
}

// expr_list -> expressions of `form`, then its closing token
bool Parser::parse_expression_list(List<Expr>& out, ListForm form) {
  ORDEL_TRY_BOOL(
      parse_list_into(form, exprs_, out, [&](Expr& expr) { return parse_expression(expr); }));
  return expect(form.closing);
}

// field_values -> "{" [ identifier ":" expr { "," identifier ":" expr } [ "," ] ] "}"
bool Parser::parse_field_values(List<FieldValue>& out) {
  ORDEL_TRY_BOOL(expect(TokenKind::LBrace));
  const ListForm form{.closing = TokenKind::RBrace,
                      .may_be_empty = true,
                      .trailing_separator = true,
                      .ends_at_end_of_input = true};
  ORDEL_TRY_BOOL(parse_list_into(form, field_values_, out,
                            [&](FieldValue& field) { return parse_field_value(field); }));
  return expect(TokenKind::RBrace);
}

// field_value -> identifier ":" expr
bool Parser::parse_field_value(FieldValue& out) {
  ORDEL_TRY_BOOL(parse_name(out.name));
  ORDEL_TRY_BOOL(expect(TokenKind::Colon));
  return parse_expression(out.value);
}

}  // namespace ordel::parser_internal
