// The static checker: gives every declaration and every expression in
// function bodies a type and rejects the policy at the first error.
//
// A Checker is created for one module, used for one `check_module` call on
// one thread and then discarded. Pass 1 registers functions, contracts,
// intents and enumerations (replacing built-in or earlier entries of the
// same name); pass 2 checks every function body in declaration order.
// Intent clauses, contract invariants and other expressions outside function
// bodies are not checked.
//
// The rules are lenient by design: an expression whose type cannot be
// determined is `void`, which is compatible with everything. The checker
// reports only TypeMismatch, UndefinedVariable and ArgumentCount, always with
// the span of the construct that failed. When an error is returned the
// checker's state is abandoned as it is (open scopes stay open).
//
// Recursion follows only the nesting of the syntax tree, whose depth the
// parser bounds; lists are looped over, and operator chains (`a + b + c`,
// `x.a.b`, `v[0][1]`, `x |> f |> g`) are walked iteratively, one stack frame
// per chain. The recursive checks keep their frames small (a failure is
// recorded in the checker, not carried up the frames), so a module nested to
// the parser's limit checks on a small thread stack. Types that grow one
// level per statement are shared, never copied or released recursively.
// Checking is linear in the size of the module: variable lookups are hashed,
// and long field, input and variant lists are indexed.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/hash.h"
#include "checker/types.h"
#include "parser/ast.h"

namespace ordel {

// A table keyed by name, exact and case-sensitive, searchable by string_view.
template <typename V>
using NameMap = StringMap<V>;

// The first position of each name in an ordered list. Short lists are
// scanned; long ones get a hash index, so that a construction with thousands
// of fields stays linear.
class FirstIndex {
 public:
  static constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

  template <typename Entry, typename NameOf>
  void build(const std::vector<Entry>& entries, NameOf name_of) {
    index_.clear();
    if (entries.size() <= kScanLimit) {
      return;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      index_.try_emplace(std::string(name_of(entries[i])), i);
    }
  }

  template <typename Entry, typename NameOf>
  [[nodiscard]] std::size_t find(const std::vector<Entry>& entries, NameOf name_of,
                                 std::string_view name) const {
    if (entries.size() > kScanLimit) {
      auto it = index_.find(name);
      return it == index_.end() ? kNotFound : it->second;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (name_of(entries[i]) == name) {
        return i;
      }
    }
    return kNotFound;
  }

 private:
  static constexpr std::size_t kScanLimit = 8;
  NameMap<std::size_t> index_;
};

// A named, typed entry: a contract field or an intent input or output.
struct FieldInfo {
  std::string name;
  Type ty;
};

struct ContractInfo {
  std::string name;
  std::vector<FieldInfo> fields;
  FirstIndex field_index;  // built by `index()`

  void index();
  // The first field of that name, or null.
  [[nodiscard]] const FieldInfo* find_field(std::string_view field) const;
};

struct IntentInfo {
  std::string name;
  std::vector<FieldInfo> takes;
  std::vector<FieldInfo> gives;
  FirstIndex takes_index;  // built by `index()`

  void index();
  // The first input of that name, or null.
  [[nodiscard]] const FieldInfo* find_input(std::string_view input) const;
};

struct EnumInfo {
  std::string name;
  std::vector<std::string> variants;
  FirstIndex variant_index;  // built by `index()`

  void index();
  [[nodiscard]] bool has_variant(std::string_view variant) const;
};

class Checker {
 public:
  // One empty scope and the built-in entries: the contract ConscienceQuery
  // and the enumerations QueryCategory, AnomalyType and Provenance.
  Checker();

  // The whole check: registration, then every function body.
  [[nodiscard]] Result<void> check_module(const Module& module);

  // Checks the statements in order in the current innermost scope (opens no
  // scope of its own).
  [[nodiscard]] Result<void> check_block(const Block& block);

  // The type of an expression, or its first error.
  [[nodiscard]] Result<Type> check_expr(const Expr& expr);

  // A name used as a value: variables from the innermost scope outward, then
  // contracts (a contract type), then enumerations (an enumeration type);
  // otherwise UndefinedVariable at `span`. Functions are not values.
  [[nodiscard]] Result<Type> lookup_variable(std::string_view name, const Span& span) const;

  // Binds `name` in the innermost scope, replacing a binding of the same name
  // there and shadowing any in outer scopes.
  void declare_variable(std::string_view name, Type type);

  void open_scope();
  // Drops the innermost scope with its bindings. The outermost scope stays.
  void close_scope();

 private:
  // A node whose first-checked child is its left operand or object.
  using SpineNode = std::variant<const Expr::Binary*, const Expr::Unary*, const Expr::Pipeline*,
                                 const Expr::FieldAccess*, const Expr::Index*>;

  struct Binding {
    Type type;
    std::size_t* slot;       // this name's entry in latest_
    std::size_t shadowed;    // the binding it hides, or kUnbound
  };
  static constexpr std::size_t kUnbound = static_cast<std::size_t>(-1);

  // The internal checks report success as a bool (propagated with
  // ORDEL_TRY_BOOL). The PolicyError is recorded in failure_ where it
  // arises, and a checked expression's type is pushed onto types_ rather
  // than returned, so a recursive check's frame holds neither a PolicyError
  // nor a Type.

  // Records `error` as the check's failure.
  [[gnu::cold, gnu::noinline]] bool failed(PolicyError error);
  // The recorded failure, for the public entry points.
  [[nodiscard]] std::unexpected<PolicyError> take_failure();
  // The rules the checks apply report through Result. These run a rule (a
  // callable returning the Result) out of line, so that no Result sits in a
  // recursive check's frame: require() passes on a Result<void>; push()
  // pushes a Result<Type>'s type; replace_top() replaces the top type with
  // it. Each records the rule's error, if any.
  template <typename Rule>
  [[gnu::noinline, nodiscard]] bool require(Rule&& rule);
  template <typename Rule>
  [[gnu::noinline, nodiscard]] bool push(Rule&& rule);
  template <typename Rule>
  [[gnu::noinline, nodiscard]] bool replace_top(Rule&& rule);

  void register_declaration(const Declaration& declaration);
  [[nodiscard]] bool check_function_body(const FunctionDecl& function);
  [[nodiscard]] bool check_statements(const Block& block);
  [[nodiscard]] bool check_scoped_block(const Block& block);
  [[nodiscard]] bool check_stmt(const Stmt& stmt);
  // check_stmt for each kind of statement.
  [[nodiscard]] bool check(const Stmt::Let& let);
  [[nodiscard]] bool check(const Stmt::Return& ret);
  [[nodiscard]] bool check(const Stmt::If& branch);
  [[nodiscard]] bool check(const Stmt::Loop& loop);
  [[nodiscard]] bool check(const Stmt::Match& match);
  [[nodiscard]] bool check(const Stmt::Expr& expr);
  [[nodiscard]] bool check(const Stmt::Assign& assign);
  [[nodiscard]] bool check(const Stmt::Break& stmt);
  [[nodiscard]] bool check(const Stmt::Continue& stmt);
  // Checks `expr` and requires its type to be compatible with `expected`,
  // failing at `span`.
  [[nodiscard]] bool check_typed(const Expr& expr, const Type& expected, const Span& span);
  // Requires the top type to be compatible with `expected`, failing at
  // `span`, and pops it.
  [[gnu::noinline, nodiscard]] bool pop_typed(const Type& expected, const Span& span);
  // Checks an expression whose type is not used.
  [[nodiscard]] bool check_value(const Expr& expr);
  // Checks every value of a name-value list in order, discarding the types.
  [[nodiscard]] bool check_values(const List<FieldValue>& values);

  // Checks `expr` and pushes its type onto types_.
  [[nodiscard]] bool push_type_of(const Expr& expr);
  // push_type_of for each kind of expression.
  [[nodiscard]] bool push_type(const Expr::IntLiteral& literal);
  [[nodiscard]] bool push_type(const Expr::FloatLiteral& literal);
  [[nodiscard]] bool push_type(const Expr::StringLiteral& literal);
  [[nodiscard]] bool push_type(const Expr::BoolLiteral& literal);
  [[nodiscard]] bool push_type(const Expr::Ident& ident);
  [[nodiscard]] bool push_type(const Expr::Binary& binary);
  [[nodiscard]] bool push_type(const Expr::Unary& unary);
  [[nodiscard]] bool push_type(const Expr::Call& call);
  [[nodiscard]] bool push_type(const Expr::Pipeline& pipeline);
  [[nodiscard]] bool push_type(const Expr::FieldAccess& access);
  [[nodiscard]] bool push_type(const Expr::ContractInit& init);
  [[nodiscard]] bool push_type(const Expr::Do& action);
  [[nodiscard]] bool push_type(const Expr::QueryConscience& query);
  [[nodiscard]] bool push_type(const Expr::DeclareAnomaly& anomaly);
  [[nodiscard]] bool push_type(const Expr::Collapse& collapse);
  [[nodiscard]] bool push_type(const Expr::Resolve& resolve);
  [[nodiscard]] bool push_type(const Expr::ArrayLiteral& array);
  [[nodiscard]] bool push_type(const Expr::EnumAccess& access);
  [[nodiscard]] bool push_type(const Expr::Block& block);
  [[nodiscard]] bool push_type(const Expr::Index& index);
  // Pushes the type T{args...}: a type without parts, a named one or a copy.
  template <typename T, typename... Args>
  [[gnu::noinline]] void push_new(const Args&... args);
  // Moves the top type down to `base`, dropping the types between.
  void settle_top(std::size_t base);

  [[nodiscard]] bool check_spine(SpineNode top);
  // Pushes the chain of spine nodes from `top` down onto spine_ and returns
  // the expression below the last, the first to be checked.
  [[gnu::noinline]] const Expr& push_spine(SpineNode top);
  // Applies a spine node to the type on top of types_, that of its
  // first-checked child.
  [[nodiscard]] bool finish(const Expr::Binary& binary);
  [[nodiscard]] bool finish(const Expr::Unary& unary);
  [[nodiscard]] bool finish(const Expr::Pipeline& pipeline);
  [[nodiscard]] bool finish(const Expr::FieldAccess& access);
  [[nodiscard]] bool finish(const Expr::Index& index);
  [[nodiscard]] Result<Type> check_member(const Expr::FieldAccess& access, Type object) const;
  // A call's type from its argument types, types_ from `base` on.
  [[nodiscard]] Result<Type> call_type(const Expr::Call& call, std::size_t base) const;
  [[nodiscard]] Result<Type> check_enum_access(const Expr::EnumAccess& access) const;

  // Scopes: all bindings in one stack, scope_starts_ marking where each scope
  // begins, and latest_ pointing at each name's innermost binding.
  std::vector<Binding> bindings_;
  std::vector<std::size_t> scope_starts_;
  NameMap<std::size_t> latest_;

  NameMap<ContractInfo> contracts_;
  NameMap<IntentInfo> intents_;
  NameMap<EnumInfo> enums_;
  NameMap<Type::Function> functions_;

  // Work stacks shared by nested checks, each used strictly last-in
  // first-out: the spine being walked, and the types of the expressions
  // checked but not yet consumed (a call's arguments, an operator's
  // operands). Entries are read by index: nested checks push above them.
  std::vector<SpineNode> spine_;
  std::vector<Type> types_;

  // The first failure; meaningful once an internal check has returned false.
  PolicyError failure_;
};

template <typename Rule>
bool Checker::require(Rule&& rule) {
  if (Result<void> result = rule(); !result) [[unlikely]] {
    return failed(std::move(result).error());
  }
  return true;
}

template <typename Rule>
bool Checker::push(Rule&& rule) {
  Result<Type> result = rule();
  if (!result) [[unlikely]] {
    return failed(std::move(result).error());
  }
  types_.push_back(std::move(*result));
  return true;
}

template <typename T, typename... Args>
void Checker::push_new(const Args&... args) {
  types_.emplace_back(T{args...});
}

template <typename Rule>
bool Checker::replace_top(Rule&& rule) {
  Result<Type> result = rule();
  if (!result) [[unlikely]] {
    return failed(std::move(result).error());
  }
  types_.back() = std::move(*result);
  return true;
}

}  // namespace ordel
