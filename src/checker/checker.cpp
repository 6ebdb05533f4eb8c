// Checker state, built-in vocabulary, the two passes and the statement rules.
#include "checker/checker.h"

#include <utility>

namespace ordel {

namespace {

// Type-checks a parsed module in two passes: the first records every function signature, contract,
// intent and enumeration by name, and the second checks each function body against them. The
// constructor pre-registers the ConscienceQuery contract and three enumerations, so policies can
// use them without declaring them. Variables live in a binding stack with per-scope start marks,
// and `latest_` maps each name to its newest binding. Expression checks push their result types
// onto `types_`. Every check returns false on error after storing the error in `failure_`, and the
// public entry points turn that into a Result with take_failure.
const std::string& name_of_field(const FieldInfo& field) { return field.name; }
const std::string& name_of_variant(const std::string& variant) { return variant; }

// Keeps the parameters' order and names, so an intent's `takes` and `gives` can be searched by
// name later.
std::vector<FieldInfo> resolve_params(const List<Param>& params) {
  std::vector<FieldInfo> out;
  out.reserve(params.size());
  for (const Param& param : params) {
    out.push_back(FieldInfo{std::string(param.name), resolve_type(param.ty)});
  }
  return out;
}

// The expected types of conditions and loop bounds.
const Type kBoolType = Type::Bool{};
const Type kI64Type = Type::I64{};

// The variant index is built before the info is handed back, so has_variant works as soon as the
// enumeration is registered.
EnumInfo make_enum(std::string name, std::vector<std::string> variants) {
  EnumInfo info{std::move(name), std::move(variants), {}};
  info.index();
  return info;
}

}  // namespace

// Must run again whenever `fields` changes, since find_field searches only through `field_index`.
// A name that is not found gives nullptr.
void ContractInfo::index() { field_index.build(fields, name_of_field); }

const FieldInfo* ContractInfo::find_field(std::string_view field) const {
  const std::size_t i = field_index.find(fields, name_of_field, field);
  return i == FirstIndex::kNotFound ? nullptr : &fields[i];
}

// find_input reads `takes` only through this index, so it must be built after `takes` is final.
void IntentInfo::index() { takes_index.build(takes, name_of_field); }

const FieldInfo* IntentInfo::find_input(std::string_view input) const {
  const std::size_t i = takes_index.find(takes, name_of_field, input);
  return i == FirstIndex::kNotFound ? nullptr : &takes[i];
}

void EnumInfo::index() { variant_index.build(variants, name_of_variant); }

bool EnumInfo::has_variant(std::string_view variant) const {
  return variant_index.find(variants, name_of_variant, variant) != FirstIndex::kNotFound;
}

// The single starting mark 0 is the outermost scope; close_scope never removes it. ConscienceQuery
// is registered here so `query_conscience`, which is typed as this contract, has fields
// `permitted`, `category` and `guidance` to access.
Checker::Checker() : scope_starts_{0} {
  ContractInfo conscience_query{"ConscienceQuery",
                                {
                                    {"permitted", Type::Bool{}},
                                    {"category", Type::Enum{"QueryCategory"}},
                                    {"guidance", Type::String{}},
                                },
                                {}};
  conscience_query.index();
  contracts_.emplace("ConscienceQuery", std::move(conscience_query));

  // A user enumeration with one of these names replaces the built-in one, because registration
  // uses insert_or_assign.
  enums_.emplace("QueryCategory",
                 make_enum("QueryCategory", {"CHANNEL_POLICY", "RESOURCE_POLICY",
                                             "IRREVERSIBLE_ACTION", "CONSCIENCE_CORE"}));
  enums_.emplace("AnomalyType",
                 make_enum("AnomalyType", {"ResourceStarvation", "RepeatedRejection",
                                           "CoherenceConcern", "ConstraintAmbiguity", "Isolation"}));
  enums_.emplace("Provenance", make_enum("Provenance", {"TRUSTED_INTERNAL", "TRUSTED_VERIFIED",
                                                        "UNTRUSTED_EXTERNAL", "UNTRUSTED_TAINTED"}));
}

// ---- Scopes ----------------------------------------------------------------

void Checker::open_scope() { scope_starts_.push_back(bindings_.size()); }

// Undoes the scope's bindings from newest to oldest, putting back in each name's slot the index it
// shadowed, or kUnbound if there was none, so an outer variable becomes visible again. The guard
// keeps the outermost scope open.
void Checker::close_scope() {
  if (scope_starts_.size() <= 1) {
    return;
  }
  const std::size_t start = scope_starts_.back();
  scope_starts_.pop_back();
  while (bindings_.size() > start) {
    Binding& binding = bindings_.back();
    *binding.slot = binding.shadowed;
    bindings_.pop_back();
  }
}

// Example: `x` bound at index 3 in a function, then declared again in a block whose scope starts
// at 5. Slot 3 is below 5, so a new binding 5 is pushed with shadowed = 3. Declaring `x` again in
// that block finds slot 5 >= 5 and only overwrites the type.
void Checker::declare_variable(std::string_view name, Type type) {
  auto it = latest_.find(name);
  if (it == latest_.end()) {
    it = latest_.emplace(std::string(name), kUnbound).first;
  }
  // Map nodes keep their address across rehashing, so bindings may point at
  // their slot.
  std::size_t& slot = it->second;
  if (slot != kUnbound && slot >= scope_starts_.back()) {
    bindings_[slot].type = std::move(type);
    return;
  }
  bindings_.push_back(Binding{std::move(type), &slot, slot});
  slot = bindings_.size() - 1;
}

// Variables come first, so a local named like a contract or enumeration hides it; only then does
// the bare name mean that contract or enumeration type.
Result<Type> Checker::lookup_variable(std::string_view name, const Span& span) const {
  if (auto it = latest_.find(name); it != latest_.end() && it->second != kUnbound) {
    return bindings_[it->second].type;
  }
  if (contracts_.contains(name)) {
    return Type::Contract{std::string(name)};
  }
  if (enums_.contains(name)) {
    return Type::Enum{std::string(name)};
  }
  return fail(ErrorKind::UndefinedVariable, "Undefined variable '" + std::string(name) + "'", span);
}

// ---- Failures --------------------------------------------------------------

bool Checker::failed(PolicyError error) {
  // Always returns false, so a check can `return failed(...)` and every caller up the chain passes
  // the false along.
  failure_ = std::move(error);
  return false;
}

// Moves the stored error out, so it is meant to be taken once per failure.
std::unexpected<PolicyError> Checker::take_failure() {
  return std::unexpected(std::move(failure_));
}

// ---- Passes ----------------------------------------------------------------

Result<void> Checker::check_module(const Module& module) {
  // Tables sized once, for at most every declaration: growing them
  // rehashes every entry, which in a large policy is a walk over memory far
  // out of cache. (Enumerations are few.)
  const std::size_t declared = module.declarations.size();
  functions_.reserve(functions_.size() + declared);
  contracts_.reserve(contracts_.size() + declared);
  intents_.reserve(intents_.size() + declared);
  // All declarations are registered before any body is checked, so a body may call functions
  // declared further down. A later declaration with the same name replaces an earlier one.
  for (const Declaration& declaration : module.declarations) {
    register_declaration(declaration);
  }
  // Only function bodies are checked, in declaration order, and checking stops at the first error.
  for (const Declaration& declaration : module.declarations) {
    if (const auto* function = std::get_if<FunctionDecl>(&declaration.node)) {
      if (!check_function_body(*function)) [[unlikely]] {
        return take_failure();
      }
    }
  }
  return {};
}

Result<void> Checker::check_block(const Block& block) {
  if (!check_statements(block)) [[unlikely]] {
    return take_failure();
  }
  return {};
}

Result<Type> Checker::check_expr(const Expr& expr) {
  // On failure, operand types pushed partway through the expression are dropped by truncating back
  // to this size.
  const std::size_t base = types_.size();
  if (!push_type_of(expr)) [[unlikely]] {
    types_.resize(base);
    return take_failure();
  }
  Type type = std::move(types_.back());
  types_.pop_back();
  return type;
}

void Checker::register_declaration(const Declaration& declaration) {
  std::visit(overloaded{
                 [](const ImportDecl&) {},
                 [this](const FunctionDecl& function) {
                   // A function without a declared return type returns void.
                   Type::Function signature{{}, TypeBox(Type::Void{})};
                   signature.params.reserve(function.params.size());
                   for (const Param& param : function.params) {
                     signature.params.push_back(resolve_type(param.ty));
                   }
                   if (function.return_type) {
                     signature.ret = TypeBox(resolve_type(*function.return_type));
                   }
                   functions_.insert_or_assign(std::string(function.name), std::move(signature));
                 },
                 [this](const ContractDecl& contract) {
                   ContractInfo info{std::string(contract.name), {}, {}};
                   // A composition contract is registered with no fields, so any field access on
                   // it reports that the field is missing.
                   if (!contract.composition) {
                     info.fields.reserve(contract.fields.size());
                     for (const ContractField& field : contract.fields) {
                       info.fields.push_back(
                           FieldInfo{std::string(field.name), resolve_type(field.ty)});
                     }
                   }
                   info.index();
                   contracts_.insert_or_assign(std::string(contract.name), std::move(info));
                 },
                 [this](const IntentDecl& intent) {
                   IntentInfo info{std::string(intent.name), {}, {}, {}};
                   // A composition intent takes and gives nothing, so a `do` on it ignores every
                   // argument and yields IntentResult, since `gives` does not have exactly one
                   // entry.
                   if (!intent.composition) {
                     info.takes = resolve_params(intent.takes);
                     info.gives = resolve_params(intent.gives);
                   }
                   info.index();
                   intents_.insert_or_assign(std::string(intent.name), std::move(info));
                 },
                 [this](const EnumDecl& enumeration) {
                   std::vector<std::string> variants;
                   variants.reserve(enumeration.variants.size());
                   for (const VariantDecl& variant : enumeration.variants) {
                     variants.emplace_back(variant.name);
                   }
                   std::string name(enumeration.name);
                   enums_.insert_or_assign(name, make_enum(name, std::move(variants)));
                 },
                 [](const TensorOpDecl&) {},
             },
             declaration.node);
}

bool Checker::check_function_body(const FunctionDecl& function) {
  open_scope();
  for (const Param& param : function.params) {
    declare_variable(param.name, resolve_type(param.ty));
  }
  ORDEL_TRY_BOOL(check_statements(function.body));
  close_scope();
  return true;
}

// ---- Statements ------------------------------------------------------------

// Blocks nest through check_statements, check_stmt and the statement checks
// below, and expressions through push_type_of and the checks it dispatches
// to; none of them keeps a Type or a Result in its frame.

bool Checker::check_statements(const Block& block) {
  for (const Stmt& stmt : block.stmts) {
    ORDEL_TRY_BOOL(check_stmt(stmt));
  }
  return true;
}

bool Checker::check_scoped_block(const Block& block) {
  open_scope();
  ORDEL_TRY_BOOL(check_statements(block));
  close_scope();
  return true;
}

bool Checker::check_stmt(const Stmt& stmt) {
  // One capture, so the visitor stays a pointer wide in this recursive frame.
  return std::visit([this](const auto& node) { return check(node); }, stmt.node);
}

// The value is checked before the name is declared, so in `let x = x + 1` the right side refers to
// the earlier `x`. With an annotation, the declared type is bound, not the value's type.
bool Checker::check(const Stmt::Let& let) {
  ORDEL_TRY_BOOL(push_type_of(let.value));
  if (!let.ty) {
    declare_variable(let.name, std::move(types_.back()));
    types_.pop_back();
    return true;
  }
  Type declared = resolve_type(*let.ty);
  ORDEL_TRY_BOOL(require([&] { return expect_type(declared, types_.back(), let.span); }));
  types_.pop_back();
  declare_variable(let.name, std::move(declared));
  return true;
}

// The value is checked on its own; nothing here compares it with the function's declared return
// type.
bool Checker::check(const Stmt::Return& ret) {
  if (ret.value) {
    return check_value(*ret.value);
  }
  return true;
}

bool Checker::check(const Stmt::If& branch) {
  ORDEL_TRY_BOOL(check_typed(branch.condition, kBoolType, branch.span));
  ORDEL_TRY_BOOL(check_scoped_block(branch.then_block));
  if (branch.else_block) {
    return check_scoped_block(*branch.else_block);
  }
  return true;
}

// Both the condition and the iteration bound are checked in the enclosing scope, before the body's
// scope opens.
bool Checker::check(const Stmt::Loop& loop) {
  ORDEL_TRY_BOOL(check_typed(loop.condition, kBoolType, loop.span));
  ORDEL_TRY_BOOL(check_typed(loop.max_iter, kI64Type, loop.span));
  return check_scoped_block(loop.body);
}

bool Checker::check(const Stmt::Match& match) {
  // Patterns bind nothing and are not compared with the value.
  ORDEL_TRY_BOOL(check_value(match.value));
  for (const MatchArm& arm : match.arms) {
    ORDEL_TRY_BOOL(check_value(arm.body));
  }
  return true;
}

bool Checker::check(const Stmt::Expr& expr) { return check_value(expr.expr); }

bool Checker::check(const Stmt::Break& /*stmt*/) { return true; }

bool Checker::check(const Stmt::Continue& /*stmt*/) { return true; }

// After the two pushes, the target's type is at size - 2 and the value's type on top. Resizing to
// `target` drops both once they agree.
bool Checker::check(const Stmt::Assign& assign) {
  // The operator does not change the rule: `+=` and `-=` check like `=`.
  ORDEL_TRY_BOOL(push([&] { return lookup_variable(assign.target, assign.span); }));
  ORDEL_TRY_BOOL(push_type_of(assign.value));
  const std::size_t target = types_.size() - 2;
  ORDEL_TRY_BOOL(require([&] { return expect_type(types_[target], types_[target + 1], assign.span); }));
  types_.resize(target);
  return true;
}

bool Checker::check_typed(const Expr& expr, const Type& expected, const Span& span) {
  ORDEL_TRY_BOOL(push_type_of(expr));
  return pop_typed(expected, span);
}

// The type is popped only after it matches; on a mismatch it stays on the stack until check_expr
// truncates it.
bool Checker::pop_typed(const Type& expected, const Span& span) {
  ORDEL_TRY_BOOL(require([&] { return expect_type(expected, types_.back(), span); }));
  types_.pop_back();
  return true;
}

// For expressions whose type is not needed: the type is checked and then discarded, leaving the
// stack as it was.
bool Checker::check_value(const Expr& expr) {
  ORDEL_TRY_BOOL(push_type_of(expr));
  types_.pop_back();
  return true;
}

}  // namespace ordel
