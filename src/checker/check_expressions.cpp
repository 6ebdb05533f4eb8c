// check_expr for the general expressions: literals, names, operators, calls,
// pipelines, member access, contract construction, enumeration access,
// arrays, block expressions and indexing.
#include <array>
#include <utility>

#include "base/number_text.h"
#include "checker/checker.h"

namespace ordel {

namespace {

// Truncates a work stack back to its size at construction, on every exit.
template <typename T>
class StackMark {
 public:
  explicit StackMark(std::vector<T>& stack) : stack_(stack), base_(stack.size()) {}
  StackMark(const StackMark&) = delete;
  StackMark& operator=(const StackMark&) = delete;
  ~StackMark() { stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(base_), stack_.end()); }
  [[nodiscard]] std::size_t base() const { return base_; }

 private:
  std::vector<T>& stack_;
  std::size_t base_;
};

std::unexpected<PolicyError> type_error(std::string message, const Span& span) {
  return fail(ErrorKind::TypeMismatch, std::move(message), span);
}

bool is_numeric(const Type& type) { return type.is<Type::I64>() || type.is<Type::F64>(); }

// The operator table of binary expressions, on already checked operands.
Result<Type> apply_binary(BinaryOp op, Type left, Type right, const Span& span) {
  switch (op) {
    case BinaryOp::Add:
    case BinaryOp::Sub:
    case BinaryOp::Mul:
    case BinaryOp::Div:
    case BinaryOp::Mod:
      if (left.is<Type::Void>()) {
        return right;
      }
      if (right.is<Type::Void>()) {
        return left;
      }
      if (left.is<Type::I64>() && right.is<Type::I64>()) {
        return Type::I64{};
      }
      if (is_numeric(left) && is_numeric(right)) {
        return Type::F64{};
      }
      if (op == BinaryOp::Add && left.is<Type::String>() && right.is<Type::String>()) {
        return Type::String{};
      }
      return type_error("Cannot apply " + std::string(op_name(op)) + " to " + type_text(left) +
                            " and " + type_text(right),
                        span);
    case BinaryOp::Eq:
    case BinaryOp::NotEq:
      return Type::Bool{};
    case BinaryOp::Lt:
    case BinaryOp::Gt:
    case BinaryOp::LtEq:
    case BinaryOp::GtEq: {
      auto comparable = [](const Type& t) { return is_numeric(t) || t.is<Type::Void>(); };
      if (comparable(left) && comparable(right)) {
        return Type::Bool{};
      }
      return type_error("Cannot compare " + type_text(left) + " and " + type_text(right), span);
    }
    case BinaryOp::And:
    case BinaryOp::Or: {
      auto logical = [](const Type& t) { return t.is<Type::Bool>() || t.is<Type::Void>(); };
      if (logical(left) && logical(right)) {
        return Type::Bool{};
      }
      return type_error("Logical operators require bool, got " + type_text(left) + " and " +
                            type_text(right),
                        span);
    }
  }
  return Type::Void{};
}

Result<Type> apply_unary(UnaryOp op, Type operand, const Span& span) {
  switch (op) {
    case UnaryOp::Not:
      ORDEL_TRY(expect_type(Type::Bool{}, operand, span));
      return Type::Bool{};
    case UnaryOp::Neg:
      if (is_numeric(operand)) {
        return operand;
      }
      return type_error("Cannot negate type " + type_text(operand), span);
  }
  return Type::Void{};
}

// How a built-in function's result type is determined.
enum class BuiltinResult : std::uint8_t {
  Void,
  I64,
  F64,
  String,
  Bool,
  FirstOrF64,                // the first argument's type; f64 without arguments
  FirstOrArrayOfVoid,        // the first argument's type; [void] without arguments
  FirstOrMapOfStringToVoid,  // the first argument's type; Map<String, void> without arguments
  MapOfStringToVoid,
  ArrayOfString,
};

struct Builtin {
  std::string_view name;
  BuiltinResult result;
};

// Built-in functions win over user functions of the same name; their
// arguments are checked but neither counted nor compared.
constexpr std::array<Builtin, 25> kBuiltins = {{
    {"log", BuiltinResult::Void},
    {"print", BuiltinResult::Void},
    {"len", BuiltinResult::I64},
    {"length", BuiltinResult::I64},
    {"abs", BuiltinResult::FirstOrF64},
    {"sqrt", BuiltinResult::FirstOrF64},
    {"as_f64", BuiltinResult::F64},
    {"as_i64", BuiltinResult::I64},
    {"to_string", BuiltinResult::String},
    {"parse_int", BuiltinResult::I64},
    {"char_at", BuiltinResult::String},
    {"char_code", BuiltinResult::I64},
    {"char_from_code", BuiltinResult::String},
    {"substring", BuiltinResult::String},
    {"contains", BuiltinResult::Bool},
    {"bounded", BuiltinResult::Bool},
    {"push", BuiltinResult::FirstOrArrayOfVoid},
    {"map_new", BuiltinResult::MapOfStringToVoid},
    {"map_get", BuiltinResult::Void},
    {"map_insert", BuiltinResult::FirstOrMapOfStringToVoid},
    {"map_has_key", BuiltinResult::Bool},
    {"map_keys", BuiltinResult::ArrayOfString},
    {"map_size", BuiltinResult::I64},
    {"path_exists", BuiltinResult::Bool},
    {"path_is_safe", BuiltinResult::Bool},
}};

const Builtin* find_builtin(std::string_view name) {
  for (const Builtin& builtin : kBuiltins) {
    if (builtin.name == name) {
      return &builtin;
    }
  }
  return nullptr;
}

Type builtin_result(BuiltinResult result, const Type* first) {
  switch (result) {
    case BuiltinResult::Void:
      return Type::Void{};
    case BuiltinResult::I64:
      return Type::I64{};
    case BuiltinResult::F64:
      return Type::F64{};
    case BuiltinResult::String:
      return Type::String{};
    case BuiltinResult::Bool:
      return Type::Bool{};
    case BuiltinResult::FirstOrF64:
      return first != nullptr ? *first : Type(Type::F64{});
    case BuiltinResult::FirstOrArrayOfVoid:
      return first != nullptr ? *first : array_type(Type::Void{});
    case BuiltinResult::FirstOrMapOfStringToVoid:
      return first != nullptr ? *first : map_type(Type::String{}, Type::Void{});
    case BuiltinResult::MapOfStringToVoid:
      return map_type(Type::String{}, Type::Void{});
    case BuiltinResult::ArrayOfString:
      return array_type(Type::String{});
  }
  return Type::Void{};
}

// The type of indexing a value of type `object`, stored in `object`: a
// String gives a String, an array its element type, anything else void.
[[gnu::noinline]] void element_type(Type& object) {
  if (object.is<Type::String>()) {
    return;
  }
  if (const auto* array = std::get_if<Type::Array>(&object.node)) {
    // Copied out first: the element may be held only by `object` itself.
    Type element = *array->element;
    object = std::move(element);
    return;
  }
  object = Type::Void{};
}

// Turns `element` into the array type of its old value.
[[gnu::noinline]] void wrap_in_array(Type& element) { element = array_type(std::move(element)); }

}  // namespace

bool Checker::push_type_of(const Expr& expr) {
  // One capture, so the visitor stays a pointer wide in this recursive frame.
  return std::visit([this](const auto& node) { return push_type(node); }, expr.node);
}

bool Checker::push_type(const Expr::IntLiteral& /*literal*/) {
  push_new<Type::I64>();
  return true;
}

bool Checker::push_type(const Expr::FloatLiteral& /*literal*/) {
  push_new<Type::F64>();
  return true;
}

bool Checker::push_type(const Expr::StringLiteral& /*literal*/) {
  push_new<Type::String>();
  return true;
}

bool Checker::push_type(const Expr::BoolLiteral& /*literal*/) {
  push_new<Type::Bool>();
  return true;
}

bool Checker::push_type(const Expr::Ident& ident) {
  return push([&] { return lookup_variable(ident.name, ident.span); });
}

bool Checker::push_type(const Expr::Binary& binary) {
  return check_spine(&binary);
}

bool Checker::push_type(const Expr::Unary& unary) { return check_spine(&unary); }

bool Checker::push_type(const Expr::Pipeline& pipeline) {
  return check_spine(&pipeline);
}

bool Checker::push_type(const Expr::FieldAccess& access) {
  return check_spine(&access);
}

bool Checker::push_type(const Expr::Index& index) { return check_spine(&index); }

bool Checker::push_type(const Expr::EnumAccess& access) {
  return push([&] { return check_enum_access(access); });
}

// Operators, member access, indexing and pipelines check their left operand
// (or object) first. Chains of them (`a + b + c`, `x.a.b`, `v[0][1]`,
// `x |> f |> g`) nest to the left, so the spine is walked down in a loop,
// the innermost operand checked, and each node finished on the way back up:
// a chain costs one stack frame however long it is. Only right operands and
// indices recurse.
bool Checker::check_spine(SpineNode top) {
  StackMark<SpineNode> mark(spine_);
  ORDEL_TRY_BOOL(push_type_of(push_spine(top)));
  // Nested checks push above this spine and restore it before returning, so
  // the entries below stay in place; read each by index, never by reference.
  for (std::size_t i = spine_.size(); i > mark.base(); --i) {
    const SpineNode node = spine_[i - 1];
    ORDEL_TRY_BOOL(std::visit([this](const auto* n) { return finish(*n); }, node));
  }
  return true;
}

const Expr& Checker::push_spine(SpineNode top) {
  for (SpineNode node = top;;) {
    spine_.push_back(node);
    const Expr& child = *std::visit(
        overloaded{
            [](const Expr::Binary* n) { return n->left; },
            [](const Expr::Unary* n) { return n->operand; },
            [](const Expr::Pipeline* n) { return n->left; },
            [](const Expr::FieldAccess* n) { return n->object; },
            [](const Expr::Index* n) { return n->object; },
        },
        node);
    if (const auto* n = std::get_if<Expr::Binary>(&child.node)) {
      node = n;
    } else if (const auto* n = std::get_if<Expr::Unary>(&child.node)) {
      node = n;
    } else if (const auto* n = std::get_if<Expr::Pipeline>(&child.node)) {
      node = n;
    } else if (const auto* n = std::get_if<Expr::FieldAccess>(&child.node)) {
      node = n;
    } else if (const auto* n = std::get_if<Expr::Index>(&child.node)) {
      node = n;
    } else {
      return child;
    }
  }
}

bool Checker::finish(const Expr::Unary& unary) {
  return replace_top([&] { return apply_unary(unary.op, std::move(types_.back()), unary.span); });
}

bool Checker::finish(const Expr::FieldAccess& access) {
  return replace_top([&] { return check_member(access, std::move(types_.back())); });
}

bool Checker::finish(const Expr::Binary& binary) {
  ORDEL_TRY_BOOL(push_type_of(*binary.right));
  ORDEL_TRY_BOOL(replace_top([&] {
    const std::size_t left = types_.size() - 2;
    return apply_binary(binary.op, std::move(types_[left]), std::move(types_[left + 1]),
                        binary.span);
  }));
  // The result replaces both operands.
  settle_top(types_.size() - 2);
  return true;
}

void Checker::settle_top(std::size_t base) {
  if (types_.size() - 1 != base) {
    types_[base] = std::move(types_.back());
  }
  types_.resize(base + 1);
}

bool Checker::finish(const Expr::Index& index) {
  // The index may be of any type.
  ORDEL_TRY_BOOL(check_value(*index.index));
  element_type(types_.back());
  return true;
}

bool Checker::push_type(const Expr::Call& call) {
  const std::size_t base = types_.size();
  for (const Expr& arg : call.args) {
    ORDEL_TRY_BOOL(push_type_of(arg));
  }
  ORDEL_TRY_BOOL(push([&] { return call_type(call, base); }));
  // The call's type replaces its arguments' types.
  settle_top(base);
  return true;
}

Result<Type> Checker::call_type(const Expr::Call& call, std::size_t base) const {
  if (const Builtin* builtin = find_builtin(call.name)) {
    return builtin_result(builtin->result, call.args.empty() ? nullptr : &types_[base]);
  }
  auto it = functions_.find(call.name);
  if (it == functions_.end()) {
    return Type::Void{};
  }
  const Type::Function& function = it->second;
  if (function.params.size() != call.args.size()) {
    return fail(ErrorKind::ArgumentCount,
                "Function '" + call.name + "' expects " + number_text(function.params.size()) +
                    " arguments, got " + number_text(call.args.size()),
                call.span);
  }
  for (std::size_t i = 0; i < function.params.size(); ++i) {
    ORDEL_TRY(expect_type(function.params[i], types_[base + i], call.span));
  }
  return *function.ret;
}

bool Checker::finish(const Expr::Pipeline& pipeline) {
  // Only user functions take a piped value; built-ins are not consulted.
  const std::string_view* name = nullptr;
  if (const auto* ident = std::get_if<Expr::Ident>(&pipeline.right->node)) {
    name = &ident->name;
  } else if (const auto* call = std::get_if<Expr::Call>(&pipeline.right->node)) {
    name = &call->name;
  }
  if (name != nullptr) {
    if (auto it = functions_.find(*name); it != functions_.end()) {
      const Type::Function& function = it->second;
      return replace_top([&]() -> Result<Type> {
        if (function.params.empty()) {
          return type_error("Function '" + *name + "' takes no arguments for pipeline",
                            pipeline.span);
        }
        // The call's own arguments, if any, are neither checked nor counted.
        ORDEL_TRY(expect_type(function.params.front(), types_.back(), pipeline.span));
        return *function.ret;
      });
    }
  }
  ORDEL_TRY_BOOL(check_value(*pipeline.right));
  types_.back() = Type::Void{};
  return true;
}

Result<Type> Checker::check_member(const Expr::FieldAccess& access, Type object) const {
  if (const auto* sealed = std::get_if<Type::Sealed>(&object.node)) {
    return type_error("Cannot access field '" + access.field +
                          "' through Sealed type. Sealed values must be unwrapped via `do "
                          "Verify` before field access. Inner type: " +
                          type_text(*sealed->inner),
                      access.span);
  }
  const auto* contract = std::get_if<Type::Contract>(&object.node);
  if (contract == nullptr) {
    return Type::Void{};
  }
  auto it = contracts_.find(contract->name);
  if (it == contracts_.end()) {
    return type_error("Unknown contract '" + contract->name + "'", access.span);
  }
  if (const FieldInfo* field = it->second.find_field(access.field)) {
    return field->ty;
  }
  return type_error("Contract '" + contract->name + "' has no field '" + access.field + "'",
                    access.span);
}

bool Checker::push_type(const Expr::ContractInit& init) {
  auto it = contracts_.find(init.name);
  if (it == contracts_.end()) {
    return require([&]() -> Result<void> {
      return type_error("Unknown contract '" + init.name + "'", init.span);
    });
  }
  const ContractInfo& contract = it->second;
  for (const FieldValue& value : init.fields) {
    ORDEL_TRY_BOOL(push_type_of(value.value));
    // Unknown names are ignored, and missing fields are not reported.
    if (const FieldInfo* field = contract.find_field(value.name)) {
      ORDEL_TRY_BOOL(pop_typed(field->ty, init.span));
    } else {
      types_.pop_back();
    }
  }
  push_new<Type::Contract>(std::string(init.name));
  return true;
}

Result<Type> Checker::check_enum_access(const Expr::EnumAccess& access) const {
  const auto& [enum_name, variant] = *access.names;
  auto it = enums_.find(enum_name);
  if (it == enums_.end()) {
    return Type::Void{};
  }
  if (!it->second.has_variant(variant)) {
    return type_error("Enum '" + enum_name + "' has no variant '" + variant + "'", access.span);
  }
  return Type::Enum{std::string(enum_name)};
}

bool Checker::push_type(const Expr::ArrayLiteral& array) {
  if (array.elements.empty()) {
    return push([] -> Result<Type> { return array_type(Type::Void{}); });
  }
  // Only the first element gives the element type; the others are checked
  // but not compared with it.
  ORDEL_TRY_BOOL(push_type_of(array.elements.front()));
  for (std::size_t i = 1; i < array.elements.size(); ++i) {
    ORDEL_TRY_BOOL(check_value(array.elements[i]));
  }
  wrap_in_array(types_.back());
  return true;
}

bool Checker::push_type(const Expr::Block& block) {
  ORDEL_TRY_BOOL(check_scoped_block(block.block));
  push_new<Type::Void>();
  return true;
}

}  // namespace ordel
