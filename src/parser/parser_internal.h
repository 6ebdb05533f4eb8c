// The parser's machinery, shared by the parse_*.cpp files: the token source,
// the Parser class with its helpers and the nesting-depth bookkeeping.
//
// Not part of the public interface; include parser/parser.h instead.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "lexer/lexer.h"
#include "lexer/token.h"
#include "parser/ast.h"
#include "parser/parser.h"

namespace ordel::parser_internal {

// Hands the parser one token at a time, either from a complete token list or
// straight from a lexer, so both entry points share one parser. Past the end
// of input it yields the end-of-input token with an all-zero span.
//
// In lexer mode a lexical error is kept aside and the source then behaves as
// if the input had ended: the parser winds down on end-of-input, and the
// caller reports the kept error, which takes precedence over anything the
// parser concluded.
class TokenSource {
 public:
  explicit TokenSource(std::span<const Token> tokens) noexcept : tokens_(tokens) {}
  explicit TokenSource(Lexer& lexer) noexcept : lexer_(&lexer) {}

  // Writes the next token into `out`.
  void next_into(Token& out) {
    if (lexer_ != nullptr && !lexer_done_) [[likely]] {
      if (lexer_->next_into(out)) [[likely]] {
        lexer_done_ = out.kind == TokenKind::Eof;
        return;
      }
      keep_lexical_error(out);
      return;
    }
    next_listed(out);
  }

  // Lexer mode: pulls the remaining tokens to the end of input and returns
  // the first lexical error of the whole source, if any.
  [[nodiscard]] std::optional<PolicyError> finish();

 private:
  // Token-list mode, and lexer mode after the end of input.
  void next_listed(Token& out);
  [[gnu::cold]] void keep_lexical_error(Token& out);

  std::span<const Token> tokens_;
  std::size_t index_ = 0;
  Lexer* lexer_ = nullptr;
  bool lexer_done_ = false;  // the lexer produced its end-of-input token or an error
  std::optional<PolicyError> lexical_error_;
};

// The productions report success as a bool (propagated with
// ORDEL_TRY_BOOL) and record a failure in the parser (Parser::failure_)
// where it happens. A bool needs no place in the frame, so the recursive
// productions' frames stay small, in sanitizer builds too; that is what lets
// the deepest accepted input parse on a small thread stack.

// Binding powers of the infix operators, loosest first. Zero marks a token
// that is not an infix operator.
struct InfixRule {
  std::uint8_t power = 0;
  bool pipeline = false;  // `|>` builds a Pipeline node instead of a Binary one
  BinaryOp op = BinaryOp::Add;
};

inline constexpr std::array<InfixRule, kTokenKindCount> kInfixRules = [] {
  std::array<InfixRule, kTokenKindCount> rules{};
  const auto set = [&](TokenKind kind, std::uint8_t power, bool pipeline, BinaryOp op) {
    rules[static_cast<std::size_t>(kind)] = InfixRule{power, pipeline, op};
  };
  set(TokenKind::Pipe, 1, true, BinaryOp::Add);
  set(TokenKind::OrOr, 2, false, BinaryOp::Or);
  set(TokenKind::AndAnd, 3, false, BinaryOp::And);
  set(TokenKind::EqEq, 4, false, BinaryOp::Eq);
  set(TokenKind::NotEq, 4, false, BinaryOp::NotEq);
  set(TokenKind::Lt, 5, false, BinaryOp::Lt);
  set(TokenKind::Gt, 5, false, BinaryOp::Gt);
  set(TokenKind::LtEq, 5, false, BinaryOp::LtEq);
  set(TokenKind::GtEq, 5, false, BinaryOp::GtEq);
  set(TokenKind::Plus, 6, false, BinaryOp::Add);
  set(TokenKind::Minus, 6, false, BinaryOp::Sub);
  set(TokenKind::Star, 7, false, BinaryOp::Mul);
  set(TokenKind::Slash, 7, false, BinaryOp::Div);
  set(TokenKind::Percent, 7, false, BinaryOp::Mod);
  return rules;
}();
static_assert(kInfixRules.size() == static_cast<std::size_t>(TokenKind::Eof) + 1);

[[nodiscard]] constexpr const InfixRule& infix_rule(TokenKind kind) noexcept {
  return kInfixRules[static_cast<std::size_t>(kind)];
}

// A stack of list elements, each built in place in its slot (see Parser).
// Slots live in chunks that are allocated once and kept for the parser's
// lifetime, so an element stays at its address while the lists nested in it
// push and take elements above it. A production therefore builds its element
// where it stays instead of in a local of its own, possibly deeply
// recursive, frame.
template <typename T>
class ScratchStack {
 public:
  [[nodiscard]] std::size_t mark() const noexcept { return size_; }
  // A default-constructed element on top of the stack.
  [[gnu::noinline]] T& push() {
    if (size_ == chunks_.size() * kChunkSize) {
      chunks_.push_back(std::make_unique<T[]>(kChunkSize));
      return slot(size_++);
    }
    // A reused slot holds a moved-from element: start it afresh.
    T& reused = slot(size_++);
    std::destroy_at(&reused);
    return *std::construct_at(&reused);
  }
  // `before` followed by the elements pushed since `mark`, moved into one
  // array of `arena`; the stack drops back to `mark`.
  [[nodiscard]] List<T> take_since(std::size_t mark, Arena& arena, List<T> before = {}) {
    const std::size_t count = before.size() + (size_ - mark);
    if (count == 0) {
      return {};
    }
    T* out = arena.storage_for<T>(count);
    T* next = std::uninitialized_copy(before.begin(), before.end(), out);
    for (std::size_t i = mark; i < size_; ++i) {
      std::construct_at(next++, std::move(slot(i)));
    }
    size_ = mark;
    return {out, count};
  }

 private:
  static constexpr std::size_t kChunkSize = 16;
  [[nodiscard]] T& slot(std::size_t i) noexcept { return chunks_[i / kChunkSize][i % kChunkSize]; }

  std::vector<std::unique_ptr<T[]>> chunks_;
  std::size_t size_ = 0;
};

// The shape of a list: the token that separates its elements and the token
// that follows it. The defaults are the strictest shape, one or more
// elements with a separator between each two and none after the last; each
// list names the freedoms its grammar adds. The list stops before `closing`
// and leaves it to the caller.
struct ListForm {
  TokenKind closing;
  TokenKind separator = TokenKind::Comma;
  // `closing` straight away makes an empty list.
  bool may_be_empty = false;
  // A separator may come right before `closing`.
  bool trailing_separator = false;
  // Elements may also follow one another without a separator; then only
  // `closing` (or the end of input) ends the list.
  bool separator_optional = false;
  // The end of input ends the list as `closing` does; the caller's check
  // for `closing` then reports it missing.
  bool ends_at_end_of_input = false;

  // `{ element [ "," ] }` up to `closing` or the end of input: a comma may
  // follow each element and none is needed.
  static constexpr ListForm optional_commas(TokenKind closing) {
    return {.closing = closing,
            .may_be_empty = true,
            .trailing_separator = true,
            .separator_optional = true,
            .ends_at_end_of_input = true};
  }
};

// Recursive-descent parser over a TokenSource with one token of look-ahead
// (the current token). The first error ends the parse; afterwards the parser
// is discarded, so its bookkeeping need not be restored on error paths.
//
// Nesting depth. `depth_` counts the nesting levels open on the way down:
// each expression, prefix operator, block and type holds one through a
// DepthGuard. Left-associative chains (binary operators, postfix `.` and
// `[]`) build their tree upwards, so the chain's operand read first ends up
// deepest; for them the parser tracks the height of the tree built so far
// and charges it on top of the chain's starting depth; right operands and
// indexes are read one level below that start. `peak_` is the deepest level
// reached since the innermost chain began reading its current operand, which
// is how a chain learns the height of an operand. Together these bound
// both the parser's own recursion and the depth of every tree it returns by
// kMaxNestingDepth, so later stages can walk the tree recursively.
class Parser {
 public:
  explicit Parser(TokenSource& source) : source_(source) { source_.next_into(current_); }

  // module -> attributes "module" identifier "{" { attributes declaration } "}"
  [[nodiscard]] Result<Module> parse_module();

 private:
  // Holds one nesting level for its lifetime.
  class DepthGuard {
   public:
    explicit DepthGuard(Parser& parser) noexcept : parser_(parser) {
      ++parser_.depth_;
      parser_.peak_ = std::max(parser_.peak_, parser_.depth_);
    }
    ~DepthGuard() { --parser_.depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

   private:
    Parser& parser_;
  };

  // ---- helpers (parse_module.cpp) ----
  [[nodiscard]] bool peek(TokenKind kind) const noexcept { return current_.kind == kind; }
  [[nodiscard]] bool at_end() const noexcept { return current_.kind == TokenKind::Eof; }
  void advance() { source_.next_into(current_); }
  // Moves past the current token if it is of `kind`.
  [[gnu::noinline, nodiscard]] bool expect(TokenKind kind) {
    if (current_.kind != kind) [[unlikely]] {
      return fail_missing(token_kind_text(kind));
    }
    advance();
    return true;
  }
  // An identifier's text (a view of the source) and span.
  struct Word {
    std::string_view lexeme;
    Span span;
  };
  // Moves past the current token if it is an identifier and stores it in
  // `out`.
  [[nodiscard]] bool identifier(Word& out) {
    if (current_.kind != TokenKind::Identifier) [[unlikely]] {
      return fail_missing_word("identifier");
    }
    out = Word{current_.lexeme, current_.span};
    advance();
    return true;
  }
  // Moves past the current token if it is an identifier and stores its text
  // in `out`.
  [[nodiscard]] bool parse_name(std::string_view& out) {
    if (current_.kind != TokenKind::Identifier) [[unlikely]] {
      return fail_missing_word("identifier");
    }
    out = text(current_.lexeme);
    advance();
    return true;
  }
  // MaxDepthExceeded at `at` when the open levels plus `extra` cross the limit.
  [[nodiscard]] bool check_depth(std::size_t extra, const Span& at) {
    if (depth_ + extra > kMaxNestingDepth) [[unlikely]] {
      return fail_depth(at);
    }
    return true;
  }
  // Reads a list of `form`, calling parse_element() (which returns
  // bool) once per element.
  template <typename ParseElement>
  [[gnu::always_inline, nodiscard]] inline bool parse_list(const ListForm& form,
                                                           ParseElement&& parse_element);
  // The same, each element parsed by parse_element(T&) into a fresh T on
  // `stack`; the whole list is then appended to `out`.
  template <typename T, typename ParseElement>
  [[gnu::always_inline, nodiscard]] inline bool parse_list_into(
      const ListForm& form, ScratchStack<T>& stack, List<T>& out,
      ParseElement&& parse_element);
  // Whether the current token ends a list of `form`.
  [[nodiscard]] bool list_ends(const ListForm& form) const noexcept {
    return peek(form.closing) || (form.ends_at_end_of_input && at_end());
  }
  // The failures, all at the current token except fail_depth. Each records
  // its PolicyError in failure_ and returns false. They are kept out of line
  // so the recursive productions' frames stay small.
  // UnexpectedToken "Expected {what}, found '{found}'".
  [[gnu::cold, gnu::noinline]] bool fail_expected(std::string_view what);
  // ExpectedToken "Expected '{expected}', found '{found}'".
  [[gnu::cold, gnu::noinline]] bool fail_missing(std::string_view expected);
  // ExpectedToken "Expected {what}, found '{found}'" with an unquoted `what`.
  [[gnu::cold, gnu::noinline]] bool fail_missing_word(std::string_view what);
  [[gnu::cold, gnu::noinline]] bool fail_depth(const Span& at);

  // The productions below build their node in place, in the object the
  // caller passes: a node is never assembled elsewhere and moved down the
  // call chain. On failure the object is left partly built; the caller
  // discards it with the whole parse.

  // ---- module and declarations (parse_module.cpp) ----
  [[nodiscard]] bool parse_module_into(Module& out);
  [[nodiscard]] bool parse_attributes(List<Attribute>& out);
  [[nodiscard]] bool parse_declaration(Declaration& out, List<Attribute> attributes);
  [[nodiscard]] bool parse_import(ImportDecl& out);
  [[nodiscard]] bool parse_function(FunctionDecl& out);
  // The names of `contract A = B + C;` or `intent A = B >> C;`, after "=".
  [[nodiscard]] bool parse_composition(TokenKind separator, List<std::string_view>& out);
  [[nodiscard]] bool parse_contract(ContractDecl& out);
  [[nodiscard]] bool parse_contract_field(ContractField& out);
  [[nodiscard]] bool parse_tensor_op(TensorOpDecl& out);
  [[nodiscard]] bool parse_intent(IntentDecl& out);
  [[nodiscard]] bool parse_intent_clause(IntentDecl& intent);
  [[nodiscard]] bool parse_clause_expressions(List<Expr>& target);
  [[nodiscard]] bool parse_bound_entries(List<IntentBound>& out);
  [[nodiscard]] bool skip_unknown_clause();
  [[nodiscard]] bool parse_enum(EnumDecl& out);
  [[nodiscard]] bool parse_param_list(List<Param>& out, TokenKind closing);

  // Every production on a recursive path below is kept in its own frame
  // (noinline), so a level of nesting pays only for the frames on its own
  // path rather than for every alternative inlined into a dispatcher.

  // ---- blocks, statements, patterns (parse_statements.cpp) ----
  [[gnu::noinline, nodiscard]] bool parse_block(Block& out);
  [[gnu::noinline, nodiscard]] bool parse_statement(Stmt& out);
  [[gnu::noinline, nodiscard]] bool parse_let(Stmt& out);
  [[gnu::noinline, nodiscard]] bool parse_if(Stmt& out);
  [[gnu::noinline, nodiscard]] bool parse_loop(Stmt& out);
  [[gnu::noinline, nodiscard]] bool parse_return(Stmt& out);
  [[gnu::noinline, nodiscard]] bool parse_match(Stmt& out);
  [[gnu::noinline, nodiscard]] bool parse_match_arm(MatchArm& out);
  [[gnu::noinline, nodiscard]] bool parse_expression_statement(Stmt& out);
  [[nodiscard]] bool parse_pattern(Pattern& out);

  // ---- expressions (parse_expressions.cpp) ----
  [[gnu::noinline, nodiscard]] bool parse_expression(Expr& out);
  [[gnu::noinline, nodiscard]] bool parse_binary(Expr& out, std::uint8_t min_power);
  [[gnu::noinline, nodiscard]] bool parse_infix(Expr& out, const InfixRule& rule,
                                                std::size_t& height);
  // Inlined into parse_binary: with the postfix chain, they add no frame.
  [[gnu::always_inline, nodiscard]] inline bool parse_unary(Expr& out);
  [[gnu::always_inline, nodiscard]] inline bool parse_postfix_chain(Expr& out);
  [[gnu::always_inline, nodiscard]] inline bool parse_primary(Expr& out);
  [[gnu::noinline, nodiscard]] bool parse_prefixed(Expr& out);
  // parse_postfix_chain in a frame of its own, for parse_prefixed.
  [[gnu::noinline, nodiscard]] bool parse_postfix(Expr& out);
  [[gnu::noinline, nodiscard]] bool parse_field_access(Expr& out, std::size_t& height);
  [[gnu::noinline, nodiscard]] bool parse_index(Expr& out, std::size_t base, std::size_t& height);
  [[gnu::noinline, nodiscard]] bool parse_literal(Expr& out);
  [[gnu::noinline, nodiscard]] bool parse_identifier_primary(Expr& out);
  [[gnu::noinline, nodiscard]] bool parse_qualified(Expr& out);
  [[gnu::noinline, nodiscard]] bool parse_do(Expr& out);
  [[gnu::noinline, nodiscard]] bool parse_query_conscience(Expr& out);
  [[gnu::noinline, nodiscard]] bool parse_declare_anomaly(Expr& out);
  [[gnu::noinline, nodiscard]] bool parse_wrapped(Expr& out);
  [[gnu::noinline, nodiscard]] bool parse_array_literal(Expr& out);
  [[gnu::noinline, nodiscard]] bool parse_parenthesized_operand(Expr& out);
  // The expressions of a list of `form`, then its closing token.
  [[gnu::noinline, nodiscard]] bool parse_expression_list(List<Expr>& out, ListForm form);
  // "{" name-value pairs "}".
  [[gnu::noinline, nodiscard]] bool parse_field_values(List<FieldValue>& out);
  [[gnu::noinline, nodiscard]] bool parse_field_value(FieldValue& out);

  // ---- types (parse_types.cpp) ----
  [[gnu::noinline, nodiscard]] bool parse_type(TypeExpr& out);
  [[gnu::noinline, nodiscard]] bool parse_tensor_type(TypeExpr& out);
  [[nodiscard]] bool parse_tensor_dim(TensorDim& out);

  // A copy of `text` in the tree's arena.
  [[nodiscard]] std::string_view text(std::string_view text) { return arena_->text(text); }
  // The decoded value of the string literal at the current token, in the
  // tree's arena.
  [[nodiscard]] std::string_view literal_text() {
    const std::string_view body = current_.lexeme.substr(1, current_.lexeme.size() - 2);
    if (body.find('\\') == std::string_view::npos) {
      return text(body);
    }
    return text(string_literal_value(current_));
  }
  // `items` moved into one array of the tree's arena.
  template <typename T>
  [[nodiscard]] List<T> list(std::vector<T>& items) {
    return arena_->list(std::span<T>(items));
  }

  TokenSource& source_;
  Arena* arena_ = nullptr;  // the arena of the module being parsed
  Token current_;
  // The first failure; meaningful once a production has returned false.
  PolicyError failure_;
  std::size_t depth_ = 0;
  std::size_t peak_ = 0;
  // Lists are gathered on these stacks and then moved into a vector of
  // exactly their length: no regrowth while parsing, no unused capacity in
  // the tree. A list starts at the stack's size when it opens; the lists
  // nested in its elements are taken off above it before it continues.
  ScratchStack<Expr> exprs_;
  ScratchStack<FieldValue> field_values_;
  ScratchStack<Stmt> stmts_;
  ScratchStack<MatchArm> arms_;
  ScratchStack<Param> params_;
  ScratchStack<std::string_view> names_;
  ScratchStack<IntentBound> bounds_;
  ScratchStack<ContractField> contract_fields_;
  // The clause sites of the intent being parsed (intents do not nest).
  std::vector<ClauseSite> clause_sites_;
};

template <typename ParseElement>
bool Parser::parse_list(const ListForm& form, ParseElement&& parse_element) {
  if (form.may_be_empty && list_ends(form)) {
    return true;
  }
  for (;;) {
    ORDEL_TRY_BOOL(parse_element());
    if (peek(form.separator)) {
      advance();
      if (form.trailing_separator && list_ends(form)) {
        return true;
      }
    } else if (!form.separator_optional || list_ends(form)) {
      return true;
    }
  }
}

template <typename T, typename ParseElement>
bool Parser::parse_list_into(const ListForm& form, ScratchStack<T>& stack, List<T>& out,
                             ParseElement&& parse_element) {
  const std::size_t mark = stack.mark();
  ORDEL_TRY_BOOL(parse_list(form, [&] { return parse_element(stack.push()); }));
  out = stack.take_since(mark, *arena_, out);
  return true;
}

}  // namespace ordel::parser_internal
