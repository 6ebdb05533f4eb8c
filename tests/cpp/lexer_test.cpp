/*
 * Tests the lexer through `tokenize` for whole sources, `Lexer::next` for one token at a time, and
 * `Lexer::over_valid_utf8` for stretches of text that already lexed. Most cases go through
 * `render`, which turns the token list or the first error into one line of text, so each case is a
 * pair of source and expected text. Other tests check each fixed-text kind against its written
 * word, token and error spans, decoded string values against raw lexemes, and the repeated end of
 * input once it is reached.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>

#include "lexer/lexer.h"
#include "lexer/token.h"
#include "support/result_assert.h"

namespace ordel {

// Shows a kind in failure messages by its text instead of its byte.
void PrintTo(TokenKind kind, std::ostream* out) {
  *out << "TokenKind " << static_cast<int>(kind) << " '" << token_kind_text(kind) << "'";
}

namespace {

// Each token as its display text; value-carrying kinds are wrapped so that,
// say, the identifier `x` and the keyword `fn` cannot be confused.
std::string render(std::string_view source) {
  // `tokenize` yields either the whole token list, ending in Eof, or a single error. On error only
  // the error's text is returned, so a failing case shows no partial tokens.
  const Result<std::vector<Token>> tokens = tokenize(source);
  if (!tokens) {
    return tokens.error().text();
  }
  std::string out;
  for (const Token& token : *tokens) {
    // The separator goes only between tokens, so "a 1" renders as "id(a) int(1) EOF" with no
    // leading or trailing space.
    out += out.empty() ? "" : " ";
    switch (token.kind) {
      // Value-carrying kinds are wrapped around their display text, which is the value rather than
      // the raw lexeme: "007" shows as int(7), "2.50" as float(2.5), and "say \"hi\"" as str("say
      // "hi"").
      case TokenKind::Identifier: out += "id(" + display_text(token) + ")"; break;
      case TokenKind::IntLiteral: out += "int(" + display_text(token) + ")"; break;
      case TokenKind::FloatLiteral: out += "float(" + display_text(token) + ")"; break;
      case TokenKind::StringLiteral: out += "str(" + display_text(token) + ")"; break;
      // Fixed-text kinds appear bare, and the end of input shows as EOF.
      default: out += display_text(token); break;
    }
  }
  return out;
}

// Pairs a source with its expected result; in StringValuesAndLexemes `want` is the decoded string
// value.
struct Case {
  std::string_view src;
  std::string_view want;
};

// Every kind with a fixed text, lexed from the word written out here (not
// from the kind's own table, which would only check the table against
// itself); all the words side by side, separated by single spaces.
TEST(Lexer, EveryFixedKindFromItsWord) {
  struct Word {
    std::string_view text;
    TokenKind kind;
  };
  const Word words[] = {
      {"true", TokenKind::True}, {"false", TokenKind::False},
      {"module", TokenKind::Module}, {"fn", TokenKind::Fn}, {"export", TokenKind::Export},
      {"import", TokenKind::Import}, {"contract", TokenKind::Contract},
      {"tensor_op", TokenKind::TensorOp}, {"intent", TokenKind::Intent},
      {"enum", TokenKind::Enum}, {"let", TokenKind::Let}, {"do", TokenKind::Do},
      {"query_conscience", TokenKind::QueryConscience},
      {"declare_anomaly", TokenKind::DeclareAnomaly}, {"if", TokenKind::If},
      {"else", TokenKind::Else}, {"match", TokenKind::Match}, {"loop", TokenKind::Loop},
      {"return", TokenKind::Return}, {"break", TokenKind::Break},
      {"continue", TokenKind::Continue}, {"collapse", TokenKind::Collapse},
      {"resolve", TokenKind::Resolve}, {"verify", TokenKind::Verify},
      {"scale", TokenKind::Scale}, {"barrier", TokenKind::Barrier},
      {"claim_task", TokenKind::ClaimTask}, {"self_mod", TokenKind::SelfMod},
      {"delta_proof", TokenKind::DeltaProof}, {"takes", TokenKind::Takes},
      {"gives", TokenKind::Gives}, {"pre", TokenKind::Pre}, {"post", TokenKind::Post},
      {"bound", TokenKind::Bound}, {"effect", TokenKind::Effect},
      {"conscience", TokenKind::Conscience}, {"fallback", TokenKind::Fallback},
      {"rollback", TokenKind::Rollback}, {"trace", TokenKind::Trace}, {"ring", TokenKind::Ring},
      {"+", TokenKind::Plus}, {"-", TokenKind::Minus}, {"*", TokenKind::Star},
      {"/", TokenKind::Slash}, {"%", TokenKind::Percent}, {"==", TokenKind::EqEq},
      {"!=", TokenKind::NotEq}, {"<", TokenKind::Lt}, {">", TokenKind::Gt},
      {"<=", TokenKind::LtEq}, {">=", TokenKind::GtEq}, {"&&", TokenKind::AndAnd},
      {"||", TokenKind::OrOr}, {"!", TokenKind::Bang}, {"=", TokenKind::Assign},
      {"+=", TokenKind::PlusAssign}, {"-=", TokenKind::MinusAssign}, {"|>", TokenKind::Pipe},
      {">>", TokenKind::GtGt}, {"->", TokenKind::Arrow}, {"=>", TokenKind::FatArrow},
      {"(", TokenKind::LParen}, {")", TokenKind::RParen}, {"{", TokenKind::LBrace},
      {"}", TokenKind::RBrace}, {"[", TokenKind::LBracket}, {"]", TokenKind::RBracket},
      {",", TokenKind::Comma}, {":", TokenKind::Colon}, {";", TokenKind::Semicolon},
      {".", TokenKind::Dot}, {"@", TokenKind::At}, {"#", TokenKind::Hash},
      {"?", TokenKind::Question}, {"_", TokenKind::Underscore},
      {"#flow", TokenKind::AnnotFlow}, {"#guard", TokenKind::AnnotGuard},
      {"#shield", TokenKind::AnnotShield}, {"#fortress", TokenKind::AnnotFortress},
      {"#explicit", TokenKind::AnnotExplicit}, {"#kernel", TokenKind::AnnotKernel},
  };
  // Joining all the words with single spaces checks that each word lexes as one token even in a
  // row with the others, and that the spaces split them.
  std::string source;
  for (const Word& word : words) {
    source += source.empty() ? "" : " ";
    source += word.text;
  }
  const Result<std::vector<Token>> tokens = tokenize(source);
  ASSERT_OK(tokens);
  // A word that lexed as two tokens, or two words that merged, changes this count, so the
  // per-index checks below would otherwise compare the wrong pairs.
  ASSERT_EQ(tokens->size(), std::size(words) + 1);  // then the end of input
  for (std::size_t i = 0; i < std::size(words); ++i) {
    const Word& word = words[i];
    const Token& token = (*tokens)[i];
    SCOPED_TRACE(word.text);
    EXPECT_EQ(token.kind, word.kind);
    // Checks the kind's own text against the word written here, so the text table and the lexer
    // must agree.
    EXPECT_EQ(token_kind_text(word.kind), word.text);
    EXPECT_EQ(display_text(token), word.text);
    // The lexeme is the exact slice of source the token came from.
    EXPECT_EQ(token.lexeme, word.text);
  }
  EXPECT_EQ(tokens->back().kind, TokenKind::Eof);
  EXPECT_EQ(display_text(tokens->back()), "EOF");

  // Only the value-carrying kinds and the end of input are not in the list.
  for (std::size_t k = 0; k < kTokenKindTexts.size(); ++k) {
    // Every index of the text table is cast to a kind, so every kind the table covers is visited.
    const auto kind = static_cast<TokenKind>(k);
    const bool listed = std::any_of(std::begin(words), std::end(words),
                                    [&](const Word& word) { return word.kind == kind; });
    const bool carries_value = kind == TokenKind::IntLiteral || kind == TokenKind::FloatLiteral ||
                               kind == TokenKind::StringLiteral || kind == TokenKind::Identifier;
    SCOPED_TRACE(testing::PrintToString(kind));
    // A kind added to the table but missing from `words` fails here unless it carries a value or
    // is Eof.
    EXPECT_EQ(listed, !carries_value && kind != TokenKind::Eof);
  }
}

// The cases pin maximal munch. "x>>=y" gives >> then =. "a//b" starts a comment. "#Flow" and
// "#abc" each become one Hash, while "#flow_x" splits into #flow and id(_x). "1.x" and "1..2" keep
// the dot apart, because a float needs a digit after the dot. "1e5" has no exponent form. An
// overlong float reads as inf.
TEST(Lexer, Tokens) {
  const struct {
    std::string src;
    std::string_view want;
  } cases[] = {
      {"", "EOF"},
      {"  \t\r\n // only a comment", "EOF"},
      {"a//b", "id(a) EOF"},
      {"a/ /b", "id(a) / / id(b) EOF"},
      {"x>>=y", "id(x) >> = id(y) EOF"},
      {"a=>b", "id(a) => id(b) EOF"},
      {"a->b-=c", "id(a) -> id(b) -= id(c) EOF"},
      {"a||b&&!c", "id(a) || id(b) && ! id(c) EOF"},
      {"|>", "|> EOF"},
      {"< <= = == ! != > >=", "< <= = == ! != > >= EOF"},
      {"#flow #kernel #Flow #flow_x #abc # #guard1", "#flow #kernel # #flow id(_x) # # # EOF"},
      {"_ _a a_ __", "_ id(_a) id(a_) id(__) EOF"},
      {"True Module INTENT true", "id(True) id(Module) id(INTENT) true EOF"},
      {"caf\xC3\xA9 \xE5\xA4\x89\xE6\x95\xB0 x1 a\xC2\xB2",
       "id(caf\xC3\xA9) id(\xE5\xA4\x89\xE6\x95\xB0) id(x1) id(a\xC2\xB2) EOF"},
      {"1.x 1..2 1e5 007", "int(1) . id(x) int(1) . . int(2) int(1) id(e5) int(7) EOF"},
      {"-5", "- int(5) EOF"},
      {"9223372036854775807", "int(9223372036854775807) EOF"},
      {"2.50 3.0 0.125 00.5", "float(2.5) float(3) float(0.125) float(0.5) EOF"},
      {"1000000000000000000000000000000.0", "float(1000000000000000000000000000000) EOF"},
      {"123456789012345678901234567890.0", "float(123456789012345680000000000000) EOF"},
      {"1" + std::string(400, '0') + ".0", "float(inf) EOF"},
      {R"("a" "" "say \"hi\"")", R"(str("a") str("") str("say "hi"") EOF)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    EXPECT_EQ(render(c.src), c.want);
  }
}

// Every error is of kind UnexpectedChar and prints as "line L:C", where C is the column just past
// the offending text, counted in characters. "\n    $" reports 2:6, "\xC3\xA9$" reports 1:3, and a
// lone carriage return counts as a column, not a line break. Invalid UTF-8 is reported at 1:1
// wherever it sits.
TEST(Lexer, Errors) {
  // 256 bytes, one past the 255-byte identifier limit.
  const std::string long_ascii(256, 'a');
  std::string long_accented;
  for (int i = 0; i < 128; ++i) {
    long_accented += "\xC3\xA9";  // 256 bytes
  }
  // 16 two-byte characters make exactly the 32-byte prefix an over-long identifier's message
  // quotes.
  const std::string sixteen_accented = long_accented.substr(0, 32);
  const struct {
    std::string src;
    std::string want;
  } cases[] = {
      {"$", "[UnexpectedChar] Error at line 1:2: Unexpected character: '$'"},
      {"\n    $", "[UnexpectedChar] Error at line 2:6: Unexpected character: '$'"},
      {"\xC3\xA9$", "[UnexpectedChar] Error at line 1:3: Unexpected character: '$'"},
      {"a\r$", "[UnexpectedChar] Error at line 1:4: Unexpected character: '$'"},
      {"\xE2\x82\xAC", "[UnexpectedChar] Error at line 1:2: Unexpected character: '\xE2\x82\xAC'"},
      {"\xC2\xA0", "[UnexpectedChar] Error at line 1:2: Unexpected character: '\xC2\xA0'"},
      {"\xC2\xB2", "[UnexpectedChar] Error at line 1:2: Unexpected character: '\xC2\xB2'"},
      {"&", "[UnexpectedChar] Error at line 1:2: Expected '&&'"},
      {"a & b", "[UnexpectedChar] Error at line 1:4: Expected '&&'"},
      {"|", "[UnexpectedChar] Error at line 1:2: Expected '|>' or '||'"},
      {"a | b", "[UnexpectedChar] Error at line 1:4: Expected '|>' or '||'"},
      {"\"abc", "[UnexpectedChar] Error at line 1:5: Unterminated string"},
      {"\"\\\"", "[UnexpectedChar] Error at line 1:4: Unterminated string"},
      {"\"a\\", "[UnexpectedChar] Error at line 1:4: Unterminated string"},
      {"\"line\nnext", "[UnexpectedChar] Error at line 2:5: Unterminated string"},
      {"9223372036854775808", "[UnexpectedChar] Error at line 1:20: Invalid integer literal"},
      {long_ascii,
       "[UnexpectedChar] Error at line 1:257: Identifier '" + long_ascii.substr(0, 32) +
           "...' exceeds maximum length of 255 characters"},
      {long_accented,
       "[UnexpectedChar] Error at line 1:129: Identifier '" + sixteen_accented +
           "...' exceeds maximum length of 255 characters"},
      // The 32-byte cut would split a character: the prefix stops before it.
      {"a" + long_accented,
       "[UnexpectedChar] Error at line 1:130: Identifier 'a" + sixteen_accented.substr(0, 30) +
           "...' exceeds maximum length of 255 characters"},
      {"module m {} \xFF", "[UnexpectedChar] Error at line 1:1: Source is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    EXPECT_EQ(render(c.src), c.want);
  }
  // The byte limit, not a character count, decides.
  EXPECT_EQ(render(std::string(255, 'a')), "id(" + std::string(255, 'a') + ") EOF");
  // "a" plus 127 two-byte characters is 255 bytes across 128 characters, and it is still accepted.
  EXPECT_EQ(render("a" + long_accented.substr(2)), "id(a" + long_accented.substr(2) + ") EOF");
}

// A token's span holds its start and end byte offsets, then its line and the column where it
// starts. For example, "x" after "\xC3\xA9 " covers bytes 2 to 3 and starts at column 3, because
// the two-byte character takes one column.
TEST(Lexer, Spans) {
  struct SpanCase {
    std::string_view src;
    std::size_t token;  // index into the token list
    Span want;
  };
  const SpanCase cases[] = {
      {"", 0, {0, 0, 1, 1}},
      {"a // c\n  ", 1, {9, 9, 2, 3}},  // end of input after whitespace and comments
      {"\xC3\xA9 x", 1, {2, 3, 1, 3}},
      {"a\r\nb", 1, {3, 4, 2, 1}},
      {"\"a\nb\"\nx", 1, {6, 7, 3, 1}},  // a raw line feed inside a string counts
      {"  module", 0, {2, 8, 1, 3}},
      {"#abc x", 1, {5, 6, 1, 6}},
  };
  for (const SpanCase& c : cases) {
    SCOPED_TRACE(c.src);
    const Result<std::vector<Token>> tokens = tokenize(c.src);
    ASSERT_OK(tokens);
    EXPECT_EQ(tokens->at(c.token).span, c.want);
  }
  const struct {
    std::string src;
    Span want;
  } errors[] = {
      {"\xC3\xA9$", {1, 2, 1, 3}},
      {"ab \"cd", {3, 6, 1, 7}},
      {"x 9223372036854775808", {2, 21, 1, 22}},
      {std::string(256, 'a'), {0, 256, 1, 257}},
  };
  // For an error the last two fields are the line and column printed in its message, which point
  // past the span. "ab \"cd" covers bytes 3 to 6 and reports column 7.
  for (const auto& c : errors) {
    SCOPED_TRACE(c.src);
    const Result<std::vector<Token>> tokens = tokenize(c.src);
    ASSERT_FALSE(tokens.has_value());
    EXPECT_EQ(tokens.error().span, c.want);
  }
}

// An unknown escape such as \q, and a backslash before a line feed, keep their backslash in the
// value. The lexeme always keeps the quoted source text.
TEST(Lexer, StringValuesAndLexemes) {
  const Case cases[] = {
      {R"("a\qb")", "a\\qb"},
      {R"("\"\\\n\r\t")", "\"\\\n\r\t"},
      {"\"a\\\nb\"", "a\\\nb"},  // a backslash before a line feed is kept
      {"\"a\nb\"", "a\nb"},
      {"\"\xC3\xA9\\\xC3\xA9\"", "\xC3\xA9\\\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    const Result<std::vector<Token>> tokens = tokenize(c.src);
    ASSERT_OK(tokens);
    const Token& token = tokens->front();
    EXPECT_EQ(token.kind, TokenKind::StringLiteral);
    EXPECT_EQ(string_literal_value(token), c.want);
    EXPECT_EQ(token.lexeme, c.src);
  }
  // An unknown annotation word still yields a Hash token, but its lexeme keeps the whole word.
  const Result<std::vector<Token>> annotation = tokenize("#abc");
  ASSERT_OK(annotation);
  EXPECT_EQ(annotation->front().kind, TokenKind::Hash);
  EXPECT_EQ(annotation->front().lexeme, "#abc");
}

// Five calls on two tokens: once Eof is reached, every later call returns Eof again with the same
// span, bytes 3 to 3 at column 4.
TEST(Lexer, StreamsTokensAndRepeatsEndOfInput) {
  Lexer lexer("a 1");
  std::string seen;
  for (int i = 0; i < 5; ++i) {
    const Result<Token> token = lexer.next();
    ASSERT_OK(token);
    seen += display_text(*token) + " ";
    if (token->kind == TokenKind::Eof) {
      EXPECT_EQ(token->span, (Span{3, 3, 1, 4}));
    }
  }
  EXPECT_EQ(seen, "a 1 EOF EOF EOF ");
}

// A lexer over a stretch of a source that lexed before reads the same tokens
// as one that checks the stretch first, non-ASCII text included.
TEST(Lexer, OverValidUtf8ReadsAsTheCheckingLexer) {
  const std::string_view source = "pre: starts_with(path, \"/tmp/é\"), größe < 3; // ünïcode";
  // Starts at offset 0, at 5 (just after "pre: "), and at the comma. Both lexers count spans from
  // the start of their own slice, so their spans must match exactly.
  for (const std::size_t at : {std::size_t{0}, std::size_t{5}, source.find(',')}) {
    Lexer checking(source.substr(at));
    // Built over a slice of a source that lexed whole, so the text is already valid UTF-8.
    Lexer trusting = Lexer::over_valid_utf8(source.substr(at));
    while (true) {
      const Result<Token> expected = checking.next();
      const Result<Token> actual = trusting.next();
      ASSERT_OK(expected);
      ASSERT_OK(actual);
      EXPECT_EQ(actual->kind, expected->kind);
      EXPECT_EQ(actual->lexeme, expected->lexeme);
      EXPECT_EQ(actual->span, expected->span);
      // Stops at the first Eof, because further calls would repeat it forever.
      if (expected->kind == TokenKind::Eof) break;
    }
  }
}

}  // namespace
}  // namespace ordel
