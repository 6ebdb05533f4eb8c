#include "policy/policy.h"

#include "checker/checker.h"
#include "lexer/lexer.h"
#include "parser/parser.h"
#include "policy/tree_copy.h"

namespace ordel {

namespace {

// ---- Pre-condition sources -----------------------------------------------------

bool is_continuation_byte(char c) noexcept {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Byte offsets of character offsets in a UTF-8 source, read forwards: the
// clause sites of a module come in source order, so the whole walk over the
// source is done once.
class CharacterCursor {
 public:
  explicit CharacterCursor(std::string_view source) noexcept : source_(source) {}

  // The byte offset of character offset `wanted`; an offset past the end
  // maps to the source's size.
  [[nodiscard]] std::size_t byte_of(std::uint64_t wanted) noexcept {
    if (wanted < character_) {
      character_ = 0;
      byte_ = 0;
    }
    while (character_ < wanted && byte_ < source_.size()) {
      ++byte_;
      while (byte_ < source_.size() && is_continuation_byte(source_[byte_])) {
        ++byte_;
      }
      ++character_;
    }
    return byte_;
  }

 private:
  std::string_view source_;
  std::uint64_t character_ = 0;
  std::size_t byte_ = 0;
};

// A line or column as the table keeps it: past 2^32 - 1 (in a source of over
// four billion characters) it is kept as that, as in the tree's spans.
std::uint32_t position(std::uint64_t value) noexcept {
  return value > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(value);
}

std::string_view trim(std::string_view text) noexcept {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The `//` lines directly above the line holding byte `at`, top to bottom,
// without their markers.
std::string comment_above(std::string_view source, std::size_t at) {
  std::size_t line_start = source.rfind('\n', at == 0 ? 0 : at - 1);
  if (line_start == std::string_view::npos || at == 0) {
    return {};
  }
  std::vector<std::string_view> lines;
  // line_start is the newline ending the line above.
  while (true) {
    const std::size_t end = line_start;
    const std::size_t before = end == 0 ? std::string_view::npos : source.rfind('\n', end - 1);
    const std::size_t begin = before == std::string_view::npos ? 0 : before + 1;
    const std::string_view line = trim(source.substr(begin, end - begin));
    if (!line.starts_with("//")) {
      break;
    }
    lines.push_back(trim(line.substr(2)));
    if (before == std::string_view::npos) {
      break;
    }
    line_start = before;
  }
  std::string comment;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!comment.empty()) comment += '\n';
    comment += *it;
  }
  return comment;
}

// Splits the expressions of one `pre` clause, whose first token starts at
// byte `at` and at the position of `site`, into their sources: at commas
// outside brackets, up to the clause's `;`.
void read_clause(std::string_view source, std::size_t at, const NodeSpan& site, TextPool& texts,
                 std::vector<PreConditionSource>& out) {
  // The source lexed whole before; reading one clause must not cost the
  // rest of the source again.
  Lexer lexer = Lexer::over_valid_utf8(source.substr(at));
  int depth = 0;
  std::optional<Token> first;
  Token last;
  const auto finish = [&] {
    if (!first) return;
    const std::size_t begin = static_cast<std::size_t>(first->lexeme.data() - source.data());
    const std::size_t end =
        static_cast<std::size_t>(last.lexeme.data() - source.data()) + last.lexeme.size();
    PreConditionSource entry;
    entry.text = texts.text(source.substr(begin, end - begin));
    entry.comment = texts.text(comment_above(source, begin));
    entry.line = position(site.line + first->span.line - 1);
    entry.col =
        position(first->span.line == 1 ? site.col + first->span.col - 1 : first->span.col);
    out.push_back(std::move(entry));
    first.reset();
  };
  Token token;
  while (lexer.next_into(token) && token.kind != TokenKind::Eof) {
    switch (token.kind) {
      case TokenKind::LParen:
      case TokenKind::LBracket:
      case TokenKind::LBrace: ++depth; break;
      case TokenKind::RParen:
      case TokenKind::RBracket:
      case TokenKind::RBrace: --depth; break;
      case TokenKind::Comma:
        if (depth == 0) {
          finish();
          continue;
        }
        break;
      case TokenKind::Semicolon:
        if (depth == 0) {
          finish();
          return;
        }
        break;
      default: break;
    }
    if (!first) first = token;
    last = token;
  }
  finish();
}

// The sources of the pre-conditions of one intent, in order.
std::vector<PreConditionSource> pre_condition_sources(std::string_view source,
                                                      const IntentDecl& decl,
                                                      CharacterCursor& cursor, TextPool& texts) {
  std::vector<PreConditionSource> entries;
  // Tree positions stop at 2^32 - 1; past that they no longer say where a
  // clause starts, and explanations show no texts.
  const bool positions_exact = source.size() <= UINT32_MAX;
  for (const ClauseSite& site : decl.clause_sites) {
    if (site.name == "pre" && positions_exact) {
      read_clause(source, cursor.byte_of(site.value_span.start), site.value_span, texts, entries);
    }
  }
  // Should the split ever disagree with the parser, explanations show no
  // texts rather than wrong ones.
  if (entries.size() != decl.pre.size()) {
    entries.assign(decl.pre.size(), PreConditionSource{});
  }
  return entries;
}

List<SignatureParam> signature_params(const List<Param>& params, Arena& arena,
                                      TextPool& texts) {
  std::vector<SignatureParam> out;
  out.reserve(params.size());
  for (const Param& param : params) {
    out.push_back({texts.text(param.name), texts.text(type_expr_text(param.ty))});
  }
  return arena.list(std::span(out));
}

List<std::string_view> copy_names(const List<std::string_view>& names, Arena& arena,
                                  TextPool& texts) {
  std::vector<std::string_view> out;
  out.reserve(names.size());
  for (const std::string_view name : names) {
    out.push_back(texts.text(name));
  }
  return arena.list(std::span(out));
}

// Signatures kept once each. Two are equal when their texts are, and a
// pooled text is one address, so the key lists addresses and sizes.
class SignaturePool {
 public:
  SignaturePool(Arena& arena, TextPool& texts) noexcept : arena_(arena), texts_(texts) {}

  const PolicySignature* signature(const IntentDecl& decl) {
    PolicySignature wanted{
        .effect_name = decl.effect ? texts_.text(*decl.effect) : std::string_view(),
        .takes = signature_params(decl.takes, scratch_, texts_),
        .gives = signature_params(decl.gives, scratch_, texts_),
        .conscience = copy_names(decl.conscience, scratch_, texts_),
    };
    std::string key;
    add(key, wanted.effect_name);
    for (const List<SignatureParam>* params : {&wanted.takes, &wanted.gives}) {
      add(key, params->size());
      for (const auto& [name, type] : *params) {
        add(key, name);
        add(key, type);
      }
    }
    for (const std::string_view name : wanted.conscience) {
      add(key, name);
    }
    auto [at, added] = kept_.try_emplace(std::move(key), nullptr);
    if (added) {
      wanted.takes = arena_.list(std::span(wanted.takes.begin(), wanted.takes.size()));
      wanted.gives = arena_.list(std::span(wanted.gives.begin(), wanted.gives.size()));
      wanted.conscience =
          arena_.list(std::span(wanted.conscience.begin(), wanted.conscience.size()));
      at->second = arena_.make(wanted);
    }
    return at->second;
  }

 private:
  static void add(std::string& key, std::string_view text) {
    add(key, reinterpret_cast<std::uintptr_t>(text.data()));
    add(key, text.size());
  }
  static void add(std::string& key, std::uint64_t word) {
    key.append(reinterpret_cast<const char*>(&word), sizeof word);
  }

  Arena& arena_;
  TextPool& texts_;
  // Lists are built here and copied to the policy's arena only when their
  // signature is new.
  Arena scratch_;
  StringMap<const PolicySignature*> kept_;
};

// A pre-condition kept as a call on a field and a text, when it is one.
bool is_field_and_text_call(const Expr& expr) noexcept {
  const auto* call = std::get_if<Expr::Call>(&expr.node);
  return call != nullptr && call->args.size() == 2 &&
         std::holds_alternative<Expr::Ident>(call->args[0].node) &&
         std::holds_alternative<Expr::StringLiteral>(call->args[1].node);
}

// The pre-conditions of `decl` as the table keeps them, with their sources,
// their literal patterns compiled into `patterns`.
List<PreCondition> keep_pre_conditions(const IntentDecl& decl,
                                       const std::vector<PreConditionSource>& sources,
                                       Arena& arena, TextPool& texts, RegexTable& patterns) {
  std::vector<PreCondition> kept(decl.pre.size());
  PreConditionScratch scratch;
  for (std::size_t i = 0; i < decl.pre.size(); ++i) {
    const Expr& expr = decl.pre[i];
    kept[i].source = sources[i];
    if (is_field_and_text_call(expr)) {
      const auto& call = std::get<Expr::Call>(expr.node);
      kept[i].function = texts.text(call.name);
      kept[i].field = texts.text(std::get<Expr::Ident>(call.args[0].node).name);
      kept[i].text = texts.text(std::get<Expr::StringLiteral>(call.args[1].node).value);
    } else {
      kept[i].tree = copy_expression(expr, arena, texts);
    }
    // Patterns are prepared from what evaluation will read, so that a
    // rebuilt call finds its entry by its kept text.
    patterns.prepare(expression_of(kept[i], scratch));
  }
  return arena.list(std::span(kept));
}

std::uint64_t hash_of(std::string_view name) noexcept { return StringHash{}(name); }

}  // namespace

std::size_t Policy::slot_of(std::string_view name) const noexcept {
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = hash_of(name) & mask;
  while (slots_[slot] != kEmptySlot && intents_[slots_[slot]].name != name) {
    slot = (slot + 1) & mask;
  }
  return slot;
}

const PolicyIntent* Policy::find(std::string_view name) const noexcept {
  if (slots_.empty()) {
    return nullptr;
  }
  const std::size_t index = slots_[slot_of(name)];
  return index == kEmptySlot ? nullptr : &intents_[index];
}

std::vector<std::string> Policy::names() const {
  std::vector<std::string> names;
  names.reserve(intents_.size());
  for (const PolicyIntent& intent : intents_) {
    names.emplace_back(intent.name);
  }
  return names;
}

Result<Policy> compile_policy(std::string_view source) {
  ORDEL_ASSIGN_OR_RETURN(const Module module, parse_source(source));
  {
    Checker checker;
    ORDEL_TRY(checker.check_module(module));
  }
  // Sized for at most every declaration being an intent: counting them
  // first would be one more walk over the whole tree.
  const std::size_t declared = module.declarations.size();
  // What the table keeps is copied out of the tree into the policy's own
  // arena; the tree goes when this function returns.
  Policy policy;
  Arena& arena = *policy.arena_;
  TextPool texts(arena);
  SignaturePool signatures(arena, texts);
  CharacterCursor cursor(source);
  std::size_t slot_count = 1;
  while (slot_count < 2 * declared) slot_count *= 2;
  policy.slots_.assign(slot_count, Policy::kEmptySlot);
  policy.intents_.reserve(declared);
  for (const auto& declaration : module.declarations) {
    const auto* decl = std::get_if<IntentDecl>(&declaration.node);
    if (decl == nullptr) {
      continue;
    }
    PolicyIntent intent;
    intent.name = texts.text(decl->name);
    intent.effect = effect_class(decl->effect);
    intent.signature = signatures.signature(*decl);
    intent.first_pattern = static_cast<std::uint32_t>(policy.patterns_.size());
    intent.pre = keep_pre_conditions(*decl, pre_condition_sources(source, *decl, cursor, texts),
                                     arena, texts, policy.patterns_);
    intent.pattern_count =
        static_cast<std::uint32_t>(policy.patterns_.size() - intent.first_pattern);
    // A later declaration of a name replaces the earlier one in its place.
    std::size_t& slot = policy.slots_[policy.slot_of(intent.name)];
    if (slot == Policy::kEmptySlot) {
      slot = policy.intents_.size();
      policy.intents_.push_back(intent);
    } else {
      policy.intents_[slot] = intent;
    }
  }
  policy.intents_.shrink_to_fit();
  return policy;
}

}  // namespace ordel
