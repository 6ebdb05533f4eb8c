#include "policy/regex_table.h"

#include "base/number_text.h"
#include "base/overloaded.h"

namespace ordel {

namespace {

// One open group of the pattern while its weight is summed.
struct GroupWeight {
  std::uint64_t inner = 0;  // weight of the group's items so far
  std::uint64_t last = 0;   // weight of its last item, before any quantifier
  std::uint64_t last_base = 1;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

// Position just past the `close` that ends a brace or bracket construct
// opened before `i`, or the end of the pattern.
std::size_t skip_past(std::string_view pattern, std::size_t i, char close) noexcept {
  const std::size_t end = pattern.find(close, i);
  return end == std::string_view::npos ? pattern.size() : end + 1;
}

// Position just past the escape that starts at `i` (a backslash).
std::size_t skip_escape(std::string_view pattern, std::size_t i) noexcept {
  if (i + 1 >= pattern.size()) {
    return pattern.size();
  }
  const char kind = pattern[i + 1];
  if ((kind == 'p' || kind == 'P' || kind == 'x') && i + 2 < pattern.size() &&
      pattern[i + 2] == '{') {
    return skip_past(pattern, i + 3, '}');
  }
  if (kind == 'Q') {
    const std::size_t end = pattern.find("\\E", i + 2);
    return end == std::string_view::npos ? pattern.size() : end + 2;
  }
  return i + 2;
}

// Position just past the character class that starts at `i` ('[').
std::size_t skip_class(std::string_view pattern, std::size_t i) noexcept {
  ++i;
  if (i < pattern.size() && pattern[i] == '^') ++i;
  if (i < pattern.size() && pattern[i] == ']') ++i;  // a leading ']' is literal
  while (i < pattern.size() && pattern[i] != ']') {
    if (pattern[i] == '\\') {
      i = skip_escape(pattern, i);
    } else if (pattern[i] == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
      const std::size_t end = pattern.find(":]", i + 2);
      i = end == std::string_view::npos ? pattern.size() : end + 2;
    } else {
      ++i;
    }
  }
  return i < pattern.size() ? i + 1 : i;
}

// A counted repetition `{n}`, `{n,}` or `{n,m}` at `i`: its upper bound
// (n for the open form) and the position after it. Anything else that
// starts with '{' is a literal brace.
std::optional<std::pair<std::uint64_t, std::size_t>> counted_repetition(std::string_view pattern,
                                                                        std::size_t i) noexcept {
  std::uint64_t numbers[2] = {0, 0};
  int count = 0;
  bool digits = false;
  for (std::size_t j = i + 1; j < pattern.size(); ++j) {
    const char c = pattern[j];
    if (c >= '0' && c <= '9') {
      numbers[count] = saturating_add(saturating_mul(numbers[count], 10), c - '0');
      digits = true;
    } else if (c == ',' && count == 0 && digits) {
      count = 1;
      digits = false;
    } else if (c == '}' && (digits || count == 1)) {
      return std::pair{count == 1 && digits ? numbers[1] : numbers[0], j + 1};
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

// The walk keeps one entry per open group; groups nest at most as deep as
// the pattern is long, and the stack is a vector, not recursion.
std::uint64_t repetition_weight(std::string_view pattern) noexcept {
  try {
    std::vector<GroupWeight> groups(1);
    const auto finish_item = [&](std::uint64_t weight, std::uint64_t base) {
      GroupWeight& top = groups.back();
      top.inner = saturating_add(top.inner, weight);
      top.last = weight;
      top.last_base = base;
    };
    std::size_t i = 0;
    while (i < pattern.size()) {
      const char c = pattern[i];
      if (c == '(') {
        groups.emplace_back();
        ++i;
      } else if (c == ')' && groups.size() > 1) {
        const std::uint64_t inner = groups.back().inner;
        groups.pop_back();
        finish_item(inner, inner == 0 ? 1 : inner);
        ++i;
      } else if (c == '{') {
        if (const auto repetition = counted_repetition(pattern, i)) {
          // The quantified item's weight becomes its base times the bound.
          GroupWeight& top = groups.back();
          const std::uint64_t weight = saturating_mul(top.last_base, repetition->first);
          top.inner = saturating_add(top.inner - top.last, weight);
          top.last = weight;
          i = repetition->second;
        } else {
          finish_item(0, 1);
          ++i;
        }
      } else if (c == '\\') {
        i = skip_escape(pattern, i);
        finish_item(0, 1);
      } else if (c == '[') {
        i = skip_class(pattern, i);
        finish_item(0, 1);
      } else {
        ++i;
        // '*', '+', '?' and '|' leave the weight as it is.
        if (c != '*' && c != '+' && c != '?' && c != '|') {
          finish_item(0, 1);
        }
      }
    }
    std::uint64_t total = 0;
    for (const auto& group : groups) {
      total = saturating_add(total, group.inner);
    }
    return total;
  } catch (...) {
    // Only std::bad_alloc can get here: count the pattern as too heavy.
    return UINT64_MAX;
  }
}

std::optional<std::string> pattern_problem(const RE2& regex) {
  if (!regex.ok()) {
    return regex.error();
  }
  const std::uint64_t weight = repetition_weight(regex.pattern());
  if (weight <= kMaxRepetitionWeight) [[likely]] {
    return std::nullopt;
  }
  std::string problem = "bounded repetitions too large: their counts add up to ";
  append_number(problem, weight);
  problem += ", more than the limit of ";
  append_number(problem, kMaxRepetitionWeight);
  return problem;
}

RE2::Options regex_options() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_log_errors(false);
  return options;
}

namespace {

// Walks pre-condition expressions and compiles the literal pattern of every
// `matches` call. Recursion depth is bounded by the parser's nesting limit;
// the visitor captures only the walker, so each level's frames stay small.
class PatternCollector {
 public:
  explicit PatternCollector(std::vector<RegexTable::Entry>& entries) : entries_(entries) {}

  void walk(const Expr& expr) {
    std::visit([this](const auto& node) { collect(node); }, expr.node);
  }

 private:
  void walk(const List<Expr>& list) {
    for (const auto& e : list) walk(e);
  }
  void walk(const List<FieldValue>& list) {
    for (const auto& f : list) walk(f.value);
  }

  void collect(const OneOf<Expr::IntLiteral, Expr::FloatLiteral, Expr::StringLiteral,
                           Expr::BoolLiteral, Expr::Ident, Expr::EnumAccess> auto&) {}
  void collect(const Expr::Binary& n) { walk(*n.left); walk(*n.right); }
  void collect(const Expr::Unary& n) { walk(*n.operand); }
  void collect(const Expr::Call& n) {
    walk(n.args);
    if (n.name == "matches" && n.args.size() == 2) {
      if (const auto* literal = std::get_if<Expr::StringLiteral>(&n.args[1].node)) {
        compile(literal->value);
      }
    }
  }
  void collect(const Expr::Pipeline& n) { walk(*n.left); walk(*n.right); }
  void collect(const Expr::FieldAccess& n) { walk(*n.object); }
  void collect(const Expr::ContractInit& n) { walk(n.fields); }
  void collect(const Expr::Do& n) { walk(n.args); }
  void collect(const Expr::QueryConscience& n) { walk(n.args); }
  void collect(const Expr::DeclareAnomaly& n) {
    walk(*n.subject);
    walk(n.details);
  }
  void collect(const Expr::Collapse& n) { walk(*n.operand); }
  void collect(const Expr::Resolve& n) { walk(*n.operand); }
  void collect(const Expr::ArrayLiteral& n) { walk(n.elements); }
  // Statements inside block expressions are never evaluated.
  void collect(const Expr::Block&) {}
  void collect(const Expr::Index& n) { walk(*n.object); walk(*n.index); }

  [[gnu::noinline]] void compile(std::string_view text) {
    auto regex = std::make_unique<RE2>(text, regex_options());
    auto problem = pattern_problem(*regex);
    entries_.push_back({text, std::move(regex), std::move(problem)});
  }

  std::vector<RegexTable::Entry>& entries_;
};

}  // namespace

void RegexTable::prepare(const Expr& expression) { PatternCollector(entries_).walk(expression); }

}  // namespace ordel
