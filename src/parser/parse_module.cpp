// The parser's entry points and helpers, the module, attributes and the six
// declarations.
#include <string>
#include <utility>

#include "base/number_text.h"
#include "parser/parser.h"
#include "parser/parser_internal.h"

namespace ordel {

namespace parser_internal {

namespace {

// "Expected {what}, found '{found}'", with `what` in quotes when it is a token.
std::string expected_found(std::string_view what, bool quoted, const Token& found) {
  // Builds the message piece by piece. For example, what ";" with quoted set gives "Expected ';',
  // found '" and then the found token's display text and a closing quote. An unquoted "identifier"
  // gives "Expected identifier, found '" instead.
  std::string message = "Expected ";
  if (quoted) {
    message += '\'';
  }
  message += what;
  if (quoted) {
    message += '\'';
  }
  message += ", found '";
  message += display_text(found);
  message += '\'';
  return message;
}

}  // namespace

// ---- TokenSource ------------------------------------------------------------

void TokenSource::next_listed(Token& out) {
  // In lexer mode this is reached only after the lexer has finished, either with its end-of-input
  // token or with a kept error. From then on every request yields a default token, which is the
  // end of input.
  if (lexer_ != nullptr) {
    out = Token{};
    return;
  }
  // index_ advances only while tokens remain. With three tokens, every call after the third keeps
  // returning a default token instead of reading past the span.
  out = index_ < tokens_.size() ? tokens_[index_++] : Token{};
}

// Keeps the lexer's error and marks the lexer done. From now on next_into serves default
// end-of-input tokens, so the parser winds down instead of reading the bad text.
void TokenSource::keep_lexical_error(Token& out) {
  lexical_error_ = lexer_->take_error();
  lexer_done_ = true;
  out = Token{};
}

// In token-list mode no lexical error is ever kept, so this returns nothing.
std::optional<PolicyError> TokenSource::finish() {
  if (lexer_ != nullptr) {
    Token scratch;
    // Drains the lexer past wherever parsing stopped. Each next_into either reaches the
    // end-of-input token or keeps an error, and both set lexer_done_, so the loop ends.
    while (!lexer_done_) {
      next_into(scratch);
    }
  }
  // Only one error is ever kept, because lexer_done_ is set at the same time. That makes it the
  // first error the lexer reported in the whole source.
  return std::move(lexical_error_);
}

// ---- helpers ----------------------------------------------------------------

bool Parser::fail_expected(std::string_view what) {
  // Reports UnexpectedToken at the current token's span. It is used where no single token fits,
  // such as a declaration or a pattern of the wrong kind.
  failure_ = PolicyError{ErrorKind::UnexpectedToken, expected_found(what, false, current_),
                         current_.span};
  return false;
}

// Reports ExpectedToken with the token text in quotes, as expect does for missing punctuation or a
// missing keyword.
bool Parser::fail_missing(std::string_view expected) {
  failure_ = PolicyError{ErrorKind::ExpectedToken, expected_found(expected, true, current_),
                         current_.span};
  return false;
}

// Same error kind as fail_missing, but for a class of token such as "identifier" or "string
// literal", which is not quoted.
bool Parser::fail_missing_word(std::string_view what) {
  failure_ = PolicyError{ErrorKind::ExpectedToken, expected_found(what, false, current_),
                         current_.span};
  return false;
}

// The span is passed in rather than taken from current_, so a block reports at its opening brace.
// With kMaxNestingDepth at 256, the message reads "Maximum nesting depth of 256 exceeded".
bool Parser::fail_depth(const Span& at) {
  std::string message = "Maximum nesting depth of ";
  append_number(message, kMaxNestingDepth);
  message += " exceeded";
  failure_ = PolicyError{ErrorKind::MaxDepthExceeded, std::move(message), at};
  return false;
}

// ---- module -----------------------------------------------------------------

Result<Module> Parser::parse_module() {
  // The module owns the arena, so every view and list made through text and list stays valid for
  // as long as the Module does.
  Module module;
  module.arena = std::make_unique<Arena>();
  // arena_ must be set before parsing starts, because text, list and the scratch stacks'
  // take_since all write into it.
  arena_ = module.arena.get();
  if (!parse_module_into(module)) [[unlikely]] {
    // On failure the partly built module and its arena are discarded; failure_ holds the first
    // error recorded.
    return std::unexpected(std::move(failure_));
  }
  return module;
}

// module -> attributes "module" identifier "{" { attributes declaration } "}"
bool Parser::parse_module_into(Module& out) {
  // The module's span starts at its first token, which is the first attribute's "[" when
  // attributes are present.
  out.span = current_.span;
  ORDEL_TRY_BOOL(parse_attributes(out.attributes));
  ORDEL_TRY_BOOL(expect(TokenKind::Module));
  Word name;
  ORDEL_TRY_BOOL(identifier(name));
  out.name = text(name.lexeme);
  ORDEL_TRY_BOOL(expect(TokenKind::LBrace));
  // Declarations are large: each is parsed where it stays, in the arena,
  // and the list holds their addresses, so that no array of them is grown
  // and then copied whole.
  std::vector<const Declaration*> declarations;
  // Stopping at the end of input as well lets the expect after the loop report the missing closing
  // brace.
  while (!peek(TokenKind::RBrace) && !at_end()) {
    List<Attribute> attributes;
    ORDEL_TRY_BOOL(parse_attributes(attributes));
    // The declaration is constructed in arena storage and its address is recorded before parsing,
    // so it is built where it stays.
    Declaration* declaration = std::construct_at(arena_->storage_for<Declaration>(1));
    declarations.push_back(declaration);
    // Attributes read before the declaration are passed along by value; only functions and intents
    // keep them, and imports, contracts, tensor ops and enums drop them.
    ORDEL_TRY_BOOL(parse_declaration(*declaration, attributes));
  }
  // Puts the addresses into the arena; the declarations themselves stay where they were built.
  out.declarations = IndirectList<Declaration>(list(declarations));
  // Whatever follows the closing brace is not examined; where it starts is
  // kept for tools that warn about it.
  ORDEL_TRY_BOOL(expect(TokenKind::RBrace));
  // Any token after the brace only sets trailing, and parsing still succeeds.
  if (!at_end()) {
    out.trailing = current_.span;
  }
  return true;
}

// attributes -> { "[" identifier [ "(" { token [ ":" token ] [ "," ] } ")" ] "]" }
bool Parser::parse_attributes(List<Attribute>& out) {
  // Attributes, and each attribute's arguments, gather in local vectors and are put into the arena
  // once complete.
  std::vector<Attribute> attributes;
  while (peek(TokenKind::LBracket)) {
    // The reference is used only within this iteration, before the next emplace_back could
    // relocate the vector's elements.
    Attribute& attribute = attributes.emplace_back();
    std::vector<AttributeArg> args;
    attribute.span = current_.span;
    // Skips "[" without checking it, since peek has just matched it.
    advance();
    ORDEL_TRY_BOOL(parse_name(attribute.name));
    if (peek(TokenKind::LParen)) {
      advance();
      // Keys and values are single tokens of any kind, kept as written.
      const ListForm form = ListForm::optional_commas(TokenKind::RParen);
      // With optional_commas, an empty "()" is accepted and commas are optional. For example, "(a:
      // b c)" gives a named argument a with value b and then a positional argument c.
      ORDEL_TRY_BOOL(parse_list(form, [&]() -> bool {
        const std::string_view key = current_.lexeme;
        advance();
        if (peek(TokenKind::Colon)) {
          advance();
          // The value is the next token whatever its kind, taken as written.
          const std::string_view value = current_.lexeme;
          advance();
          args.push_back(AttributeArg{AttributeArg::Named{text(key), text(value)}});
        } else {
          args.push_back(AttributeArg{AttributeArg::Positional{text(key)}});
        }
        return true;
      }));
      // The end of input also stops the argument list, and this expect then reports the missing
      // ")".
      ORDEL_TRY_BOOL(expect(TokenKind::RParen));
    }
    // An attribute without parentheses gets an empty argument list.
    attribute.args = list(args);
    ORDEL_TRY_BOOL(expect(TokenKind::RBracket));
  }
  out = list(attributes);
  return true;
}

// declaration -> function | "export" function | import | contract | tensor_op | intent | enum
bool Parser::parse_declaration(Declaration& out, List<Attribute> attributes) {
  // The current token chooses the declaration. Each case emplaces its node first and parses
  // straight into it.
  switch (current_.kind) {
    case TokenKind::Fn: {
      auto& function = out.node.emplace<FunctionDecl>();
      function.attributes = attributes;
      return parse_function(function);
    }
    case TokenKind::Export: {
      advance();
      // The failure is reported at the token after "export", which has already been consumed.
      if (!peek(TokenKind::Fn)) {
        return fail_missing(token_kind_text(TokenKind::Fn));
      }
      auto& function = out.node.emplace<FunctionDecl>();
      function.attributes = attributes;
      function.exported = true;
      return parse_function(function);
    }
    case TokenKind::Import:
      return parse_import(out.node.emplace<ImportDecl>());
    case TokenKind::Contract:
      return parse_contract(out.node.emplace<ContractDecl>());
    case TokenKind::TensorOp:
      return parse_tensor_op(out.node.emplace<TensorOpDecl>());
    case TokenKind::Intent: {
      auto& intent = out.node.emplace<IntentDecl>();
      intent.attributes = attributes;
      return parse_intent(intent);
    }
    case TokenKind::Enum:
      return parse_enum(out.node.emplace<EnumDecl>());
    default:
      return fail_expected("declaration (fn, contract, intent, enum, import)");
  }
}

// import -> "import" string ";"
bool Parser::parse_import(ImportDecl& out) {
  // The span is the span of the "import" keyword.
  out.span = current_.span;
  advance();
  if (!peek(TokenKind::StringLiteral)) {
    return fail_missing_word("string literal");
  }
  // literal_text strips the quotes and decodes escapes, but only when a backslash is present.
  out.path = literal_text();
  advance();
  ORDEL_TRY_BOOL(expect(TokenKind::Semicolon));
  return true;
}

// function -> "fn" identifier "(" param_list ")" [ "->" type ] block
bool Parser::parse_function(FunctionDecl& out) {
  // Reached with current_ on "fn", including after an "export" prefix.
  out.span = current_.span;
  advance();
  Word name;
  ORDEL_TRY_BOOL(identifier(name));
  out.name = text(name.lexeme);
  ORDEL_TRY_BOOL(expect(TokenKind::LParen));
  // The parameter list may be empty and may end with a comma before ")".
  ORDEL_TRY_BOOL(parse_param_list(out.params, TokenKind::RParen));
  ORDEL_TRY_BOOL(expect(TokenKind::RParen));
  if (peek(TokenKind::Arrow)) {
    advance();
    // A return type is present only after "->"; otherwise return_type stays empty.
    ORDEL_TRY_BOOL(parse_type(out.return_type.emplace()));
  }
  return parse_block(out.body);
}

// composition -> identifier { separator identifier } ";"
bool Parser::parse_composition(TokenKind separator, List<std::string_view>& out) {
  // At least one name is required, and the separator must come between names with none after the
  // last. So "B + C;" gives B and C, while "B + ;" fails on the missing identifier.
  ORDEL_TRY_BOOL(parse_list_into({.closing = TokenKind::Semicolon, .separator = separator}, names_,
                            out, [&](std::string_view& name) { return parse_name(name); }));
  ORDEL_TRY_BOOL(expect(TokenKind::Semicolon));
  return true;
}

// contract -> "contract" identifier ( "=" identifier { "+" identifier } ";"
//                                   | "{" { invariant_block | contract_field } "}" )
bool Parser::parse_contract(ContractDecl& out) {
  out.span = current_.span;
  advance();
  Word name;
  ORDEL_TRY_BOOL(identifier(name));
  out.name = text(name.lexeme);
  // The composed form has no body; it returns after its semicolon.
  if (peek(TokenKind::Assign)) {
    advance();
    return parse_composition(TokenKind::Plus, out.composition.emplace());
  }
  ORDEL_TRY_BOOL(expect(TokenKind::LBrace));
  // Fields from every pass of the loop collect above this mark. Invariant expressions use a
  // different stack, so the two never interleave.
  const std::size_t fields_mark = contract_fields_.mark();
  while (!peek(TokenKind::RBrace) && !at_end()) {
    // invariant_block -> "invariant" "{" { expr [ "," ] } "}"
    if (peek(TokenKind::Identifier) && current_.lexeme == "invariant") {
      advance();
      ORDEL_TRY_BOOL(expect(TokenKind::LBrace));
      // A later invariant block replaces an earlier one.
      const ListForm form = ListForm::optional_commas(TokenKind::RBrace);
      // emplace() resets the optional to an empty list before the invariants are appended to it.
      ORDEL_TRY_BOOL(parse_list_into(form, exprs_, out.invariants.emplace(),
                                [&](Expr& invariant) { return parse_expression(invariant); }));
      ORDEL_TRY_BOOL(expect(TokenKind::RBrace));
      continue;
    }
    // The field is parsed directly into a fresh slot on top of the stack.
    ORDEL_TRY_BOOL(parse_contract_field(contract_fields_.push()));
  }
  ORDEL_TRY_BOOL(expect(TokenKind::RBrace));
  // Takes all the fields into one arena array and drops the stack back to the mark.
  out.fields = contract_fields_.take_since(fields_mark, *arena_);
  return true;
}

// contract_field -> "@" integer ":" identifier ":" type [ "[" identifier ["=" identifier] "]" ] ","
bool Parser::parse_contract_field(ContractField& out) {
  out.span = current_.span;
  ORDEL_TRY_BOOL(expect(TokenKind::At));
  if (!peek(TokenKind::IntLiteral)) {
    return fail_expected("field index number");
  }
  // Indexes beyond 32 bits keep their low 32 bits.
  out.index = static_cast<std::uint32_t>(static_cast<std::uint64_t>(current_.int_value));
  advance();
  ORDEL_TRY_BOOL(expect(TokenKind::Colon));
  Word name;
  ORDEL_TRY_BOOL(identifier(name));
  out.name = text(name.lexeme);
  ORDEL_TRY_BOOL(expect(TokenKind::Colon));
  ORDEL_TRY_BOOL(parse_type(out.ty));
  if (peek(TokenKind::LBracket)) {
    advance();
    // Only `conflict = name` means something; any other single word is ignored.
    Word word;
    ORDEL_TRY_BOOL(identifier(word));
    // A word other than "conflict" must be followed directly by "]". So "[other]" is accepted,
    // while "[other = x]" fails at the "=".
    if (word.lexeme == "conflict") {
      ORDEL_TRY_BOOL(expect(TokenKind::Assign));
      Word conflict;
      ORDEL_TRY_BOOL(identifier(conflict));
      out.conflict.emplace(text(conflict.lexeme));
    }
    ORDEL_TRY_BOOL(expect(TokenKind::RBracket));
  }
  // Every field, including the last one, ends with a comma.
  ORDEL_TRY_BOOL(expect(TokenKind::Comma));
  return true;
}

// tensor_op -> "tensor_op" identifier "{" { ("takes" | "gives") ":" param_list ";"
//                                           | identifier ":" { token } ";" } "}"
bool Parser::parse_tensor_op(TensorOpDecl& out) {
  out.span = current_.span;
  advance();
  Word name;
  ORDEL_TRY_BOOL(identifier(name));
  out.name = text(name.lexeme);
  ORDEL_TRY_BOOL(expect(TokenKind::LBrace));
  while (!peek(TokenKind::RBrace) && !at_end()) {
    // "takes" and "gives" may each appear any number of times, in any order.
    if (peek(TokenKind::Takes) || peek(TokenKind::Gives)) {
      // The target is chosen before advance moves off the keyword.
      List<Param>& target = peek(TokenKind::Takes) ? out.takes : out.gives;
      advance();
      ORDEL_TRY_BOOL(expect(TokenKind::Colon));
      // A later list replaces an earlier one.
      target = {};
      ORDEL_TRY_BOOL(parse_param_list(target, TokenKind::Semicolon));
      ORDEL_TRY_BOOL(expect(TokenKind::Semicolon));
    } else {
      // Any other clause must start with an identifier and is skipped up to its semicolon.
      ORDEL_TRY_BOOL(skip_unknown_clause());
    }
  }
  ORDEL_TRY_BOOL(expect(TokenKind::RBrace));
  return true;
}

// intent -> "intent" identifier ("=" identifier {">>" identifier} ";" | "{" {intent_clause} "}")
bool Parser::parse_intent(IntentDecl& out) {
  out.span = current_.span;
  advance();
  Word name;
  ORDEL_TRY_BOOL(identifier(name));
  out.name = text(name.lexeme);
  // As with contracts, the composed form ends the declaration at its semicolon.
  if (peek(TokenKind::Assign)) {
    advance();
    return parse_composition(TokenKind::GtGt, out.composition.emplace());
  }
  ORDEL_TRY_BOOL(expect(TokenKind::LBrace));
  // clause_sites_ is a single member reused by every intent, so it is emptied before this intent's
  // clauses are recorded.
  clause_sites_.clear();
  while (!peek(TokenKind::RBrace) && !at_end()) {
    ORDEL_TRY_BOOL(parse_intent_clause(out));
  }
  // Puts the recorded sites into the arena before the closing brace is checked.
  out.clause_sites = list(clause_sites_);
  ORDEL_TRY_BOOL(expect(TokenKind::RBrace));
  return true;
}

// intent_clause -> clause_keyword ":" content ";" | unknown_clause
// List-valued clauses `takes`, `gives` and `bound` and the single-valued ones
// replace earlier values; `pre`, `post` and `conscience` accumulate.
bool Parser::parse_intent_clause(IntentDecl& intent) {
  // The first switch only decides whether the keyword is known; the second switch, after the
  // colon, reads the content.
  const TokenKind clause = current_.kind;
  switch (clause) {
    case TokenKind::Takes:
    case TokenKind::Gives:
    case TokenKind::Pre:
    case TokenKind::Post:
    case TokenKind::Bound:
    case TokenKind::Effect:
    case TokenKind::Conscience:
    case TokenKind::Fallback:
    case TokenKind::Rollback:
    case TokenKind::Ring:
      break;
    case TokenKind::Identifier:
      // An unknown clause still leaves a site with its name and span, but with an empty value
      // span, and its content is skipped.
      clause_sites_.push_back({text(current_.lexeme), current_.span, {}});
      return skip_unknown_clause();
    default:
      // Any other token kind, such as a stray keyword, ends the parse here.
      return fail_expected("intent clause");
  }
  // The site is built before advance, so it keeps the keyword's text and span.
  ClauseSite site{text(current_.lexeme), current_.span, {}};
  advance();
  ORDEL_TRY_BOOL(expect(TokenKind::Colon));
  // value_span is the span of the first token after the colon.
  site.value_span = current_.span;
  // Sites are recorded before their content is read, in the order the clauses appear.
  clause_sites_.push_back(site);
  switch (clause) {
    case TokenKind::Takes:
    case TokenKind::Gives: {
      List<Param>& target = clause == TokenKind::Takes ? intent.takes : intent.gives;
      // Clearing first makes a repeated takes or gives clause replace the earlier list.
      target = {};
      ORDEL_TRY_BOOL(parse_param_list(target, TokenKind::Semicolon));
      break;
    }
    case TokenKind::Pre:
      // The expressions are appended, so "pre: a; pre: b;" leaves both a and b.
      ORDEL_TRY_BOOL(parse_clause_expressions(intent.pre));
      break;
    case TokenKind::Post:
      ORDEL_TRY_BOOL(parse_clause_expressions(intent.post));
      break;
    case TokenKind::Bound:
      // The list is cleared before appending, so only the last bound clause counts.
      intent.bound = {};
      ORDEL_TRY_BOOL(parse_bound_entries(intent.bound));
      break;
    case TokenKind::Conscience:
      // identifier { "," identifier } [ "," ]
      ORDEL_TRY_BOOL(parse_list_into({.closing = TokenKind::Semicolon, .trailing_separator = true},
                                names_, intent.conscience,
                                [&](std::string_view& name) { return parse_name(name); }));
      break;
    case TokenKind::Effect:
    case TokenKind::Fallback:
    case TokenKind::Rollback: {
      Word word;
      ORDEL_TRY_BOOL(identifier(word));
      // Each of these three clauses holds a single identifier, and emplace overwrites a value from
      // an earlier clause.
      std::optional<std::string_view>& target = clause == TokenKind::Effect     ? intent.effect
                                           : clause == TokenKind::Fallback ? intent.fallback
                                                                           : intent.rollback;
      target.emplace(text(word.lexeme));
      break;
    }
    case TokenKind::Ring: {
      // [ "-" ] integer
      const bool negative = peek(TokenKind::Minus);
      if (negative) {
        advance();
      }
      if (!peek(TokenKind::IntLiteral)) {
        // Reported at the token after any "-".
        return fail_expected("ring number");
      }
      intent.ring = negative ? -current_.int_value : current_.int_value;
      advance();
      break;
    }
    default:
      break;
  }
  // Every known clause ends with a semicolon.
  ORDEL_TRY_BOOL(expect(TokenKind::Semicolon));
  return true;
}

// clause_exprs -> expr { "," expr } [ "," ]   (ended by ";"; appended to `target`)
bool Parser::parse_clause_expressions(List<Expr>& target) {
  // At least one expression is required, and the expressions are appended to whatever target
  // already holds.
  return parse_list_into({.closing = TokenKind::Semicolon, .trailing_separator = true}, exprs_,
                         target, [&](Expr& expr) { return parse_expression(expr); });
}

// bound_entries -> bound_entry { "," bound_entry } [ "," ]
// bound_entry -> identifier "(" { token } ")"
bool Parser::parse_bound_entries(List<IntentBound>& out) {
  const ListForm form{.closing = TokenKind::Semicolon, .trailing_separator = true};
  // Entries use the bounds_ stack and are appended to out, which the caller has just cleared.
  return parse_list_into(form, bounds_, out, [&](IntentBound& entry) -> bool {
    Word name;
    ORDEL_TRY_BOOL(identifier(name));
    ORDEL_TRY_BOOL(expect(TokenKind::LParen));
    // The name is stored only after "(" has been found.
    entry.name = text(name.lexeme);
    entry.span = name.span;
    // The entry's value is its tokens' source texts, concatenated.
    std::string value;
    // Stops at the first ")", so the value never contains one. The end of input also stops it, and
    // the expect below then fails.
    while (!peek(TokenKind::RParen) && !at_end()) {
      // Lexemes are joined with nothing between them, so "(10 ms)" gives "10ms".
      value += current_.lexeme;
      advance();
    }
    // value is a local string, so it is copied into the arena before the entry keeps a view of it.
    entry.value = text(value);
    return expect(TokenKind::RParen);
  });
}

// unknown_clause -> identifier ":" { token } ";"
bool Parser::skip_unknown_clause() {
  Word name;
  // Only an identifier can start a skipped clause; a keyword here fails.
  ORDEL_TRY_BOOL(identifier(name));
  ORDEL_TRY_BOOL(expect(TokenKind::Colon));
  // The content may be any tokens except ";".
  while (!peek(TokenKind::Semicolon) && !at_end()) {
    advance();
  }
  ORDEL_TRY_BOOL(expect(TokenKind::Semicolon));
  return true;
}

// enum -> "enum" identifier "{" { identifier [ "(" param_list ")" ] [ "," ] } "}"
bool Parser::parse_enum(EnumDecl& out) {
  out.span = current_.span;
  advance();
  Word name;
  ORDEL_TRY_BOOL(identifier(name));
  out.name = text(name.lexeme);
  ORDEL_TRY_BOOL(expect(TokenKind::LBrace));
  // Variants may be separated by commas or not, a trailing comma is allowed, and an empty enum is
  // accepted.
  const ListForm form = ListForm::optional_commas(TokenKind::RBrace);
  // The variants gather in a local vector, separate from the params_ stack that their fields use.
  std::vector<VariantDecl> variants;
  ORDEL_TRY_BOOL(parse_list(form, [&]() -> bool {
    Word variant_name;
    ORDEL_TRY_BOOL(identifier(variant_name));
    // A variant is added only once its name has been read.
    VariantDecl& variant = variants.emplace_back();
    variant.name = text(variant_name.lexeme);
    variant.span = variant_name.span;
    if (peek(TokenKind::LParen)) {
      advance();
      // The fields inside the parentheses follow the parameter grammar and may be empty.
      ORDEL_TRY_BOOL(parse_param_list(variant.fields, TokenKind::RParen));
      ORDEL_TRY_BOOL(expect(TokenKind::RParen));
    }
    return true;
  }));
  out.variants = list(variants);
  ORDEL_TRY_BOOL(expect(TokenKind::RBrace));
  return true;
}

// param_list -> [ param { "," param } [ "," ] ]   (up to, not including, `closing`;
//                                                  appended to `out`)
// param -> identifier ":" type
bool Parser::parse_param_list(List<Param>& out, TokenKind closing) {
  // Unlike a composition, this list may be empty and may end with a separator, but commas are
  // required between parameters. For example, "a: Int, b: Int," gives two parameters.
  const ListForm form{.closing = closing, .may_be_empty = true, .trailing_separator = true};
  return parse_list_into(form, params_, out, [&](Param& param) -> bool {
    Word name;
    ORDEL_TRY_BOOL(identifier(name));
    ORDEL_TRY_BOOL(expect(TokenKind::Colon));
    // The name and span come from the identifier, before the type is parsed into the same slot.
    param.name = text(name.lexeme);
    param.span = name.span;
    return parse_type(param.ty);
  });
}

}  // namespace parser_internal

Result<Module> parse_module(std::span<const Token> tokens) {
  // finish is not called here, because token-list mode never keeps a lexical error.
  parser_internal::TokenSource source(tokens);
  parser_internal::Parser parser(source);
  return parser.parse_module();
}

Result<Module> parse_source(std::string_view source) {
  // The lexer, the token source and the parser all live on this frame, and the parser pulls tokens
  // from the lexer as it goes.
  Lexer lexer(source);
  parser_internal::TokenSource tokens(lexer);
  parser_internal::Parser parser(tokens);
  // finish must come after parsing, since it continues the same lexer from where the parser left
  // it.
  Result<Module> module = parser.parse_module();
  // A lexical error anywhere in the source wins, as it would when the whole
  // source is tokenized before parsing.
  if (std::optional<PolicyError> lexical = tokens.finish()) {
    return std::unexpected(std::move(*lexical));
  }
  return module;
}

}  // namespace ordel
