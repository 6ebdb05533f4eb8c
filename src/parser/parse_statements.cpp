// Blocks, statements, match arms and patterns.
#include <string>
#include <utility>

#include "parser/parser_internal.h"

namespace ordel::parser_internal {

// block -> "{" { statement } "}"
bool Parser::parse_block(Block& out) {
  // The span is the span of the "{" token, taken before expect moves past it.
  out.span = current_.span;
  ORDEL_TRY_BOOL(expect(TokenKind::LBrace));
  // The guard opens one level for this block's lifetime. With 256 levels already open it makes
  // 257, and check_depth fails at the brace.
  const DepthGuard guard(*this);
  ORDEL_TRY_BOOL(check_depth(0, out.span));
  // Statements of blocks nested inside are taken off the stack above this mark before this loop
  // resumes.
  const std::size_t mark = stmts_.mark();
  while (!peek(TokenKind::RBrace) && !at_end()) {
    // Each statement is parsed into a fresh slot on the stack.
    ORDEL_TRY_BOOL(parse_statement(stmts_.push()));
  }
  ORDEL_TRY_BOOL(expect(TokenKind::RBrace));
  // Moves the statements into one arena array and drops the stack back to the mark.
  out.stmts = stmts_.take_since(mark, *arena_);
  return true;
}

// statement -> let | if | match | loop | return | "break" ";" | "continue" ";"
//            | expr_statement
bool Parser::parse_statement(Stmt& out) {
  // The first token picks the statement. Anything that is not one of these keywords is read as an
  // expression statement.
  switch (current_.kind) {
    case TokenKind::Let:
      return parse_let(out);
    case TokenKind::If:
      return parse_if(out);
    case TokenKind::Match:
      return parse_match(out);
    case TokenKind::Loop:
      return parse_loop(out);
    case TokenKind::Return:
      return parse_return(out);
    case TokenKind::Break:
      // break and continue carry only the span of their keyword.
      out.node.emplace<Stmt::Break>(current_.span);
      advance();
      ORDEL_TRY_BOOL(expect(TokenKind::Semicolon));
      return true;
    case TokenKind::Continue:
      out.node.emplace<Stmt::Continue>(current_.span);
      advance();
      ORDEL_TRY_BOOL(expect(TokenKind::Semicolon));
      return true;
    default:
      return parse_expression_statement(out);
  }
}

// let -> "let" identifier [ ":" type ] "=" expr ";"
bool Parser::parse_let(Stmt& out) {
  // The node is emplaced first and then filled in place.
  auto& let = out.node.emplace<Stmt::Let>();
  let.span = current_.span;
  advance();
  Word name;
  ORDEL_TRY_BOOL(identifier(name));
  let.name = text(name.lexeme);
  if (peek(TokenKind::Colon)) {
    advance();
    // The type is optional, but "=" and a value are required.
    ORDEL_TRY_BOOL(parse_type(let.ty.emplace()));
  }
  ORDEL_TRY_BOOL(expect(TokenKind::Assign));
  ORDEL_TRY_BOOL(parse_expression(let.value));
  ORDEL_TRY_BOOL(expect(TokenKind::Semicolon));
  return true;
}

// if -> "if" expr block [ "else" block ]
bool Parser::parse_if(Stmt& out) {
  // The condition is a whole expression, and the then branch must open with "{".
  auto& branch = out.node.emplace<Stmt::If>();
  branch.span = current_.span;
  advance();
  ORDEL_TRY_BOOL(parse_expression(branch.condition));
  ORDEL_TRY_BOOL(parse_block(branch.then_block));
  // "else" takes only a block, so an else-if chain nests an if statement inside braces.
  if (peek(TokenKind::Else)) {
    advance();
    ORDEL_TRY_BOOL(parse_block(branch.else_block.emplace()));
  }
  return true;
}

// loop -> "loop" "(" expr "," expr ")" block
bool Parser::parse_loop(Stmt& out) {
  // The parentheses hold two expressions separated by a comma: the condition and then max_iter.
  auto& loop = out.node.emplace<Stmt::Loop>();
  loop.span = current_.span;
  advance();
  ORDEL_TRY_BOOL(expect(TokenKind::LParen));
  ORDEL_TRY_BOOL(parse_expression(loop.condition));
  ORDEL_TRY_BOOL(expect(TokenKind::Comma));
  ORDEL_TRY_BOOL(parse_expression(loop.max_iter));
  ORDEL_TRY_BOOL(expect(TokenKind::RParen));
  ORDEL_TRY_BOOL(parse_block(loop.body));
  return true;
}

// return -> "return" [ expr ] ";"
bool Parser::parse_return(Stmt& out) {
  auto& ret = out.node.emplace<Stmt::Return>();
  ret.span = current_.span;
  advance();
  // A semicolon straight after "return" means there is no value.
  if (!peek(TokenKind::Semicolon)) {
    ORDEL_TRY_BOOL(parse_expression(ret.value.emplace()));
  }
  ORDEL_TRY_BOOL(expect(TokenKind::Semicolon));
  return true;
}

// match -> "match" expr "{" { match_arm } "}"
bool Parser::parse_match(Stmt& out) {
  auto& match = out.node.emplace<Stmt::Match>();
  match.span = current_.span;
  advance();
  ORDEL_TRY_BOOL(parse_expression(match.value));
  ORDEL_TRY_BOOL(expect(TokenKind::LBrace));
  // Nested matches take their arms off above this mark before this loop continues.
  const std::size_t mark = arms_.mark();
  while (!peek(TokenKind::RBrace) && !at_end()) {
    // Each arm is parsed into a fresh slot.
    ORDEL_TRY_BOOL(parse_match_arm(arms_.push()));
  }
  ORDEL_TRY_BOOL(expect(TokenKind::RBrace));
  match.arms = arms_.take_since(mark, *arena_);
  return true;
}

// match_arm -> pattern "=>" ( block | expr ) [ "," ]
bool Parser::parse_match_arm(MatchArm& out) {
  out.span = current_.span;
  ORDEL_TRY_BOOL(parse_pattern(out.pattern));
  ORDEL_TRY_BOOL(expect(TokenKind::FatArrow));
  // A "{" after "=>" is read as a block and wrapped in a block expression whose span is the
  // block's span.
  if (peek(TokenKind::LBrace)) {
    auto& block = out.body.node.emplace<Expr::Block>();
    ORDEL_TRY_BOOL(parse_block(block.block));
    block.span = block.block.span;
  } else {
    ORDEL_TRY_BOOL(parse_expression(out.body));
  }
  // The comma between arms is optional.
  if (peek(TokenKind::Comma)) {
    advance();
  }
  return true;
}

// expr_statement -> identifier ("=" | "+=" | "-=") expr ";" | expr ";"
bool Parser::parse_expression_statement(Stmt& out) {
  auto& statement = out.node.emplace<Stmt::Expr>();
  // The whole expression is read first; only a bare identifier can then become an assignment
  // target.
  ORDEL_TRY_BOOL(parse_expression(statement.expr));
  if (auto* target = std::get_if<Expr::Ident>(&statement.expr.node)) {
    std::optional<AssignOp> op;
    switch (current_.kind) {
      case TokenKind::Assign: op = AssignOp::Assign; break;
      case TokenKind::PlusAssign: op = AssignOp::PlusAssign; break;
      case TokenKind::MinusAssign: op = AssignOp::MinusAssign; break;
      default: break;
    }
    if (op) {
      advance();
      // The name and span are copied out because emplacing the Assign destroys the expression that
      // target points into.
      const std::string_view name = target->name;
      const NodeSpan span = target->span;
      auto& assign = out.node.emplace<Stmt::Assign>();
      assign.target = name;
      assign.op = *op;
      assign.span = span;
      // For example, "x += 1;" becomes an Assign of x with PlusAssign and value 1. By contrast,
      // "a.b = 1;" is not a bare identifier, so it fails at "=" while expecting ";".
      ORDEL_TRY_BOOL(parse_expression(assign.value));
      ORDEL_TRY_BOOL(expect(TokenKind::Semicolon));
      return true;
    }
  }
  ORDEL_TRY_BOOL(expect(TokenKind::Semicolon));
  // The statement's span is the span of its expression.
  statement.span = statement.expr.span();
  return true;
}

// pattern -> integer | float | string | "true" | "false" | identifier [ "." identifier ] | "_"
bool Parser::parse_pattern(Pattern& out) {
  switch (current_.kind) {
    case TokenKind::IntLiteral:
      // Literal patterns copy the token's value and then consume the token.
      out.node.emplace<Pattern::IntLiteral>(current_.int_value);
      advance();
      return true;
    case TokenKind::FloatLiteral:
      out.node.emplace<Pattern::FloatLiteral>(current_.float_value);
      advance();
      return true;
    case TokenKind::StringLiteral:
      out.node.emplace<Pattern::StringLiteral>(literal_text());
      advance();
      return true;
    case TokenKind::True:
    case TokenKind::False:
      out.node.emplace<Pattern::BoolLiteral>(current_.kind == TokenKind::True);
      advance();
      return true;
    case TokenKind::Underscore:
      out.node.emplace<Pattern::Wildcard>();
      advance();
      return true;
    case TokenKind::Identifier: {
      // The name is taken before advance replaces current_.
      const std::string_view name = current_.lexeme;
      advance();
      // A lone identifier becomes an Ident pattern, while "Color.Red" becomes an EnumVariant of
      // Color and Red.
      if (!peek(TokenKind::Dot)) {
        out.node.emplace<Pattern::Ident>(text(name));
        return true;
      }
      // Enum.Variant; capitalisation is not checked here.
      advance();
      Word variant;
      ORDEL_TRY_BOOL(identifier(variant));
      out.node.emplace<Pattern::EnumVariant>(text(name), text(variant.lexeme));
      return true;
    }
    default:
      // Reported as UnexpectedToken with the message "Expected pattern", followed by the found
      // token.
      return fail_expected("pattern");
  }
}

}  // namespace ordel::parser_internal
