// Tokens of the policy language and their display texts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ordel {

// Every token kind, in the enum's order, with its display text: the one
// place a keyword's or symbol's text is written. Each row names its group:
//   LITERAL(Name)         carries a value; shown by that value
//   KEYWORD(Name, text)   a word the lexer reads as this kind, never as an
//                         identifier (`true` and `false` are literals lexed
//                         this way)
//   SYMBOL(Name, text)    operators and punctuation, lexed by hand in lexer.cpp
//   ANNOTATION(Name, word) "#word"
// The end-of-input kind Eof follows the list.
#define ORDEL_TOKEN_KINDS(LITERAL, KEYWORD, SYMBOL, ANNOTATION) \
  LITERAL(IntLiteral)                                           \
  LITERAL(FloatLiteral)                                         \
  LITERAL(StringLiteral)                                        \
  KEYWORD(True, "true")                                         \
  KEYWORD(False, "false")                                       \
  LITERAL(Identifier)                                           \
  KEYWORD(Module, "module")                                     \
  KEYWORD(Fn, "fn")                                             \
  KEYWORD(Export, "export")                                     \
  KEYWORD(Import, "import")                                     \
  KEYWORD(Contract, "contract")                                 \
  KEYWORD(TensorOp, "tensor_op")                                \
  KEYWORD(Intent, "intent")                                     \
  KEYWORD(Enum, "enum")                                         \
  KEYWORD(Let, "let")                                           \
  KEYWORD(Do, "do")                                             \
  KEYWORD(QueryConscience, "query_conscience")                  \
  KEYWORD(DeclareAnomaly, "declare_anomaly")                    \
  KEYWORD(If, "if")                                             \
  KEYWORD(Else, "else")                                         \
  KEYWORD(Match, "match")                                       \
  KEYWORD(Loop, "loop")                                         \
  KEYWORD(Return, "return")                                     \
  KEYWORD(Break, "break")                                       \
  KEYWORD(Continue, "continue")                                 \
  KEYWORD(Collapse, "collapse")                                 \
  KEYWORD(Resolve, "resolve")                                   \
  KEYWORD(Verify, "verify")                                     \
  KEYWORD(Scale, "scale")                                       \
  KEYWORD(Barrier, "barrier")                                   \
  KEYWORD(ClaimTask, "claim_task")                              \
  KEYWORD(SelfMod, "self_mod")                                  \
  KEYWORD(DeltaProof, "delta_proof")                            \
  KEYWORD(Takes, "takes")                                       \
  KEYWORD(Gives, "gives")                                       \
  KEYWORD(Pre, "pre")                                           \
  KEYWORD(Post, "post")                                         \
  KEYWORD(Bound, "bound")                                       \
  KEYWORD(Effect, "effect")                                     \
  KEYWORD(Conscience, "conscience")                             \
  KEYWORD(Fallback, "fallback")                                 \
  KEYWORD(Rollback, "rollback")                                 \
  KEYWORD(Trace, "trace")                                       \
  KEYWORD(Ring, "ring")                                         \
  SYMBOL(Plus, "+")                                             \
  SYMBOL(Minus, "-")                                            \
  SYMBOL(Star, "*")                                             \
  SYMBOL(Slash, "/")                                            \
  SYMBOL(Percent, "%")                                          \
  SYMBOL(EqEq, "==")                                            \
  SYMBOL(NotEq, "!=")                                           \
  SYMBOL(Lt, "<")                                               \
  SYMBOL(Gt, ">")                                               \
  SYMBOL(LtEq, "<=")                                            \
  SYMBOL(GtEq, ">=")                                            \
  SYMBOL(AndAnd, "&&")                                          \
  SYMBOL(OrOr, "||")                                            \
  SYMBOL(Bang, "!")                                             \
  SYMBOL(Assign, "=")                                           \
  SYMBOL(PlusAssign, "+=")                                      \
  SYMBOL(MinusAssign, "-=")                                     \
  SYMBOL(Pipe, "|>")                                            \
  SYMBOL(GtGt, ">>")                                            \
  SYMBOL(Arrow, "->")                                           \
  SYMBOL(FatArrow, "=>")                                        \
  SYMBOL(LParen, "(")                                           \
  SYMBOL(RParen, ")")                                           \
  SYMBOL(LBrace, "{")                                           \
  SYMBOL(RBrace, "}")                                           \
  SYMBOL(LBracket, "[")                                         \
  SYMBOL(RBracket, "]")                                         \
  SYMBOL(Comma, ",")                                            \
  SYMBOL(Colon, ":")                                            \
  SYMBOL(Semicolon, ";")                                        \
  SYMBOL(Dot, ".")                                              \
  SYMBOL(At, "@")                                               \
  SYMBOL(Hash, "#")                                             \
  SYMBOL(Question, "?")                                         \
  SYMBOL(Underscore, "_")                                       \
  ANNOTATION(AnnotFlow, "flow")                                 \
  ANNOTATION(AnnotGuard, "guard")                               \
  ANNOTATION(AnnotShield, "shield")                             \
  ANNOTATION(AnnotFortress, "fortress")                         \
  ANNOTATION(AnnotExplicit, "explicit")                         \
  ANNOTATION(AnnotKernel, "kernel")

// Stands for the groups an expansion of ORDEL_TOKEN_KINDS leaves out.
#define ORDEL_TOKEN_SKIP(...)

#define ORDEL_TOKEN_ENUMERATOR(name, ...) name,
enum class TokenKind : std::uint8_t {
  ORDEL_TOKEN_KINDS(ORDEL_TOKEN_ENUMERATOR, ORDEL_TOKEN_ENUMERATOR, ORDEL_TOKEN_ENUMERATOR,
                    ORDEL_TOKEN_ENUMERATOR)
  Eof,
};
#undef ORDEL_TOKEN_ENUMERATOR

// Display text of every kind whose text does not depend on a carried value
// (empty for the four value-carrying kinds).
#define ORDEL_TOKEN_NO_TEXT(name) "",
#define ORDEL_TOKEN_TEXT(name, text) text,
#define ORDEL_TOKEN_ANNOTATION_TEXT(name, word) "#" word,
inline constexpr auto kTokenKindTexts = std::to_array<std::string_view>({
    ORDEL_TOKEN_KINDS(ORDEL_TOKEN_NO_TEXT, ORDEL_TOKEN_TEXT, ORDEL_TOKEN_TEXT,
                      ORDEL_TOKEN_ANNOTATION_TEXT)
    "EOF",
});
#undef ORDEL_TOKEN_NO_TEXT
#undef ORDEL_TOKEN_TEXT
#undef ORDEL_TOKEN_ANNOTATION_TEXT
inline constexpr std::size_t kTokenKindCount = kTokenKindTexts.size();
static_assert(kTokenKindCount == static_cast<std::size_t>(TokenKind::Eof) + 1);

// The fixed text of a kind (for value-carrying kinds, empty).
[[nodiscard]] constexpr std::string_view token_kind_text(TokenKind kind) noexcept {
  return kTokenKindTexts[static_cast<std::size_t>(kind)];
}

// One lexical unit. `lexeme` views the source text, which must outlive the
// token. Integer and float literals carry their converted value; a string
// literal's decoded value comes from string_literal_value(), an identifier's
// name is its lexeme.
struct Token {
  // Declared so that value-initialisation (as in a Result built in place)
  // runs these initialisers instead of first zero-filling the whole token.
  Token() noexcept {}

  TokenKind kind = TokenKind::Eof;
  Span span;
  std::string_view lexeme;
  union {
    std::int64_t int_value = 0;
    double float_value;
  };
};

// The decoded value of a string literal token: quotes removed, the escapes
// \" \\ \n \r \t replaced, any other backslash pair kept as written.
[[nodiscard]] std::string string_literal_value(const Token& token);

// Shortest round-trip decimal text of a float, never with an exponent and
// without a fractional part when integral ("2.5", "3").
[[nodiscard]] std::string float_text(double value);

// The text parser messages show for a token ("found '{found}'").
[[nodiscard]] std::string display_text(const Token& token);

}  // namespace ordel
