/*
 * Implements the checker's Type support: text forms, resolution of written types, the
 * compatibility rule and the release of deeply nested types. Text rendering, resolution and
 * release all walk types with explicit work lists on the heap, so a type thousands of levels deep
 * costs memory rather than stack. TypeBox's destructor hands the last hold on a deep chain to
 * TypeRelease, which detaches nested boxes one level at a time. expect_type unwraps sealed layers
 * in a loop, leaves tensors to expect_dims, and builds its failure message with type_text.
 */
#include "checker/types.h"

#include <array>
#include <initializer_list>
#include <iterator>
#include <string_view>
#include <utility>

#include "base/number_text.h"

namespace ordel {

namespace {

// Text forms of the variants without payload, in variant order.
constexpr std::array<std::string_view, kPlainTypeCount> kPlainTypeTexts = {
    "i64",  "f64",   "bool", "String",  "Bytes",       "Handle",
    "Provenance", "Seed", "AgentId", "PrivilegeId", "void",
};

// Written names are the texts of the first ten variants.
constexpr std::size_t kWrittenScalarCount = kBuiltinTypeNames.size();
// Checked at compile time: each of the ten written scalar names equals the text type_text prints
// for that variant, so a resolved scalar is shown exactly as it was written.
static_assert([] {
  for (std::size_t i = 0; i < kWrittenScalarCount; ++i) {
    if (kBuiltinTypeNames[i] != kPlainTypeTexts[i]) {
      return false;
    }
  }
  return true;
}());

template <std::size_t... I>
Type plain_type_at(std::size_t index, std::index_sequence<I...> /*unused*/) {
  Type type;
  (void)((index == I ? (type.node.template emplace<I>(), true) : false) || ...);
  return type;
}

// A fixed size is written in decimal by number_text, and a wildcard as '?'.
void append_dim(std::string& out, const TensorDim& dim) {
  std::visit(overloaded{
                 [&](const TensorDim::Named& named) { out += named.name; },
                 [&](const TensorDim::Fixed& fixed) { out += number_text(fixed.size); },
                 [&](const TensorDim::Wildcard&) { out += '?'; },
             },
             dim.value);
}

std::unexpected<PolicyError> mismatch(std::string message, const Span& span) {
  return fail(ErrorKind::TypeMismatch, std::move(message), span);
}

// Compares two tensor types' dimensions; the first failing pair decides.
Result<void> expect_dims(const std::vector<TensorDim>& expected,
                         const std::vector<TensorDim>& found, const Span& span) {
  // Rank is compared before any dimension: expected [3, ?] against found [3] fails with "expected
  // 2 dimensions, found 1".
  if (expected.size() != found.size()) {
    return mismatch("Tensor rank mismatch: expected " + number_text(expected.size()) +
                        " dimensions, found " + number_text(found.size()),
                    span);
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& want = expected[i].value;
    const auto& have = found[i].value;
    // Only like-kinded pairs can fail. Fixed 3 against fixed 4 at position 0 gives "Tensor
    // dimension 0 size mismatch: expected 3, found 4", while fixed against named or wildcard
    // passes.
    if (const auto* a = std::get_if<TensorDim::Fixed>(&want)) {
      const auto* b = std::get_if<TensorDim::Fixed>(&have);
      if (b != nullptr && a->size != b->size) {
        return mismatch("Tensor dimension " + number_text(i) + " size mismatch: expected " +
                            number_text(a->size) + ", found " + number_text(b->size),
                        span);
      }
    } else if (const auto* a = std::get_if<TensorDim::Named>(&want)) {
      const auto* b = std::get_if<TensorDim::Named>(&have);
      if (b != nullptr && a->name != b->name) {
        return mismatch("Tensor dimension " + number_text(i) + " name mismatch: expected '" + a->name +
                            "', found '" + b->name + "'",
                        span);
      }
    }
    // An expected wildcard, or a mixed pair, passes.
  }
  return {};
}

// i64 and f64 count as one kind, so expect_type lets either flow into the other.
bool is_numeric(const Type& type) { return type.is<Type::I64>() || type.is<Type::F64>(); }

}  // namespace

// Release of the last hold on a type whose nested parts are held only by it.
// Destroying such a chain recursively could exhaust the stack (a policy can
// build types thousands of levels deep, one `let` per level), so the nested
// holds are detached and released from a work list instead.
struct TypeRelease {
  // Applies `f` to each TypeBox held directly by `type`. Kinds without boxes do nothing, and
  // function parameters are not visited.
  template <typename F>
  static void for_each_box(Type& type, F&& f) {
    std::visit(overloaded{
                   []<typename Plain>(Plain&)
                     requires std::is_empty_v<Plain>
                   {},
                   [](Type::Tensor&) {},
                   [](Type::Contract&) {},
                   [](Type::Enum&) {},
                   [](Type::IntentResult&) {},
                   [&](Type::Array& array) { f(array.element); },
                   [&](Type::Map& map) {
                     f(map.key);
                     f(map.value);
                   },
                   [&](Type::Sealed& sealed) { f(sealed.inner); },
                   // Parameters are values of the function type; each one's
                   // own boxes release themselves when the vector goes.
                   [&](Type::Function& function) { f(function.ret); },
               },
               type.node);
  }

  // True when some direct box is the only hold on its type. Only then would destroying `type` free
  // a deeper level, so only then is the work list needed.
  static bool owns_nested(Type& type) {
    bool owns = false;
    for_each_box(type, [&](TypeBox& box) { owns = owns || (box.p_ && box.p_.use_count() == 1); });
    return owns;
  }

  // Each popped holder that is the last one has its boxes moved onto the list, leaving them empty,
  // so destroying it at the end of the iteration nests no further. A holder shared elsewhere is
  // simply dropped. A singly held [[[i64]]] chain is freed in four iterations, one level each.
  static void release(std::shared_ptr<Type> root) {
    std::vector<std::shared_ptr<Type>> pending;
    pending.push_back(std::move(root));
    while (!pending.empty()) {
      std::shared_ptr<Type> current = std::move(pending.back());
      pending.pop_back();
      if (current.use_count() == 1) {
        for_each_box(*current, [&](TypeBox& box) {
          if (box.p_) {
            pending.push_back(std::move(box.p_));
          }
        });
      }
      // `current` goes here; its boxes are empty, so nothing nests.
    }
  }
};

// The type moves into one shared allocation. Copying a box copies only the pointer, which is why
// copies of a type share their parts.
TypeBox::TypeBox(Type type) : p_(std::make_shared<Type>(std::move(type))) {}

// A box that is not the last holder, or whose type holds no sole nested part, is released by the
// ordinary shared_ptr destructor; only a chain that would free deeper levels takes the iterative
// path.
TypeBox::~TypeBox() {
  if (p_ && p_.use_count() == 1 && TypeRelease::owns_nested(*p_)) {
    TypeRelease::release(std::move(p_));
  }
}

std::string type_text(const Type& type) {
  // The plain variants come first in Node, so their index selects their text directly.
  if (type.node.index() < kPlainTypeCount) {
    return std::string(kPlainTypeTexts[type.node.index()]);
  }
  // Work list of pending pieces, last first: a nested type or a literal text.
  struct Piece {
    const Type* type;
    std::string_view text;
  };
  std::string out;
  std::vector<Piece> pending{{&type, {}}};
  while (!pending.empty()) {
    const Piece piece = pending.back();
    pending.pop_back();
    if (piece.type == nullptr) {
      out += piece.text;
      continue;
    }
    const Type& current = *piece.type;
    if (current.node.index() < kPlainTypeCount) {
      out += kPlainTypeTexts[current.node.index()];
      continue;
    }
    std::visit(overloaded{
                   []<typename Plain>(const Plain&)
                     requires std::is_empty_v<Plain>
                   {},
                   [&](const Type::Array& array) {
                     out += '[';
                     pending.push_back({nullptr, "]"});
                     pending.push_back({&*array.element, {}});
                   },
                   [&](const Type::Map& map) {
                     // Pieces are pushed in reverse so they pop in reading order. For Map<String,
                     // [i64]>, after "Map<" the key pops first ("String"), then ", ", then
                     // "[i64]", then ">".
                     out += "Map<";
                     pending.push_back({nullptr, ">"});
                     pending.push_back({&*map.value, {}});
                     pending.push_back({nullptr, ", "});
                     pending.push_back({&*map.key, {}});
                   },
                   [&](const Type::Tensor& tensor) {
                     out += "Tensor[";
                     for (std::size_t i = 0; i < tensor.dims.size(); ++i) {
                       if (i > 0) {
                         out += ", ";
                       }
                       append_dim(out, tensor.dims[i]);
                     }
                     out += ']';
                   },
                   [&](const Type::Sealed& sealed) {
                     out += "Sealed<";
                     pending.push_back({nullptr, ">"});
                     pending.push_back({&*sealed.inner, {}});
                   },
                   [&](const Type::Contract& contract) { out += contract.name; },
                   [&](const Type::Enum& enumeration) { out += enumeration.name; },
                   [&](const Type::Function& function) {
                     out += "fn(";
                     pending.push_back({&*function.ret, {}});
                     pending.push_back({nullptr, ") -> "});
                     // Parameters are pushed from last to first with separators between them, so
                     // fn(i64, bool) -> void renders left to right; an empty list yields "fn() ->
                     // " followed by the result.
                     for (std::size_t i = function.params.size(); i > 0; --i) {
                       pending.push_back({&function.params[i - 1], {}});
                       if (i > 1) {
                         pending.push_back({nullptr, ", "});
                       }
                     }
                   },
                   [&](const Type::IntentResult& result) {
                     out += "IntentResult<";
                     out += result.name;
                     out += '>';
                   },
               },
               current.node);
  }
  return out;
}

namespace {

// A linear scan of the ten written names. Every other name, including "void" and enumeration
// names, becomes a contract type of that name.
Type resolve_named(const TypeExpr::Named& named) {
  for (std::size_t i = 0; i < kWrittenScalarCount; ++i) {
    if (named.name == kBuiltinTypeNames[i]) {
      return plain_type_at(i, std::make_index_sequence<kWrittenScalarCount>{});
    }
  }
  return Type::Contract{std::string(named.name)};
}

}  // namespace

Type resolve_type(const TypeExpr& type) {
  // A bare name is resolved at once, without allocating the work lists.
  if (const auto* named = std::get_if<TypeExpr::Named>(&type.node)) {
    return resolve_named(*named);
  }
  // Work list of written types, each visited twice when it has parts: first
  // to schedule its parts, then, with their types on `done`, to build its
  // own from them.
  struct Step {
    const TypeExpr* type;
    bool parts_done;
  };
  std::vector<Step> pending{{&type, false}};
  std::vector<Type> done;
  while (!pending.empty()) {
    const Step step = pending.back();
    pending.pop_back();
    // The node is pushed back with parts_done set beneath its parts, so it is built only after all
    // of them have been resolved.
    const auto schedule = [&](std::initializer_list<const TypeExpr*> parts) {
      pending.push_back({step.type, true});
      // Last scheduled, first resolved: the parts' types land on `done` in
      // the order written.
      for (auto part = std::rbegin(parts); part != std::rend(parts); ++part) {
        pending.push_back({*part, false});
      }
    };
    std::visit(overloaded{
                   [&](const TypeExpr::Named& named) { done.push_back(resolve_named(named)); },
                   [&](const TypeExpr::Array& array) {
                     if (!step.parts_done) {
                       schedule({array.element});
                       return;
                     }
                     // The element's type is on top of `done` and is replaced in place by the
                     // array around it.
                     done.back() = array_type(std::move(done.back()));
                   },
                   [&](const TypeExpr::Map& map) {
                     if (!step.parts_done) {
                       schedule({map.key, map.value});
                       return;
                     }
                     // The key was resolved first, so the value is on top and the key below it.
                     // Map<String, [i64]> leaves String and then [i64] on `done`, and they are
                     // combined into one map type.
                     Type value = std::move(done.back());
                     done.pop_back();
                     done.back() = map_type(std::move(done.back()), std::move(value));
                   },
                   [&](const TypeExpr::Tensor& tensor) {
                     // A tensor has no nested written types; its dimensions are copied as written.
                     done.push_back(Type::Tensor{{tensor.dims.begin(), tensor.dims.end()}});
                   },
                   [&](const TypeExpr::Sealed& sealed) {
                     if (!step.parts_done) {
                       schedule({sealed.inner});
                       return;
                     }
                     done.back() = sealed_type(std::move(done.back()));
                   },
               },
               step.type->node);
  }
  // Each leaf pushes one type and each combination replaces its parts with one, so exactly one
  // type remains.
  return std::move(done.back());
}

Result<void> expect_type(const Type& expected, const Type& found, const Span& span) {
  const Type* want = &expected;
  const Type* have = &found;
  // Sealed against sealed compares the inner types with the whole rule again.
  for (;;) {
    // The checks run in order: void on either side passes first, then any numeric pair. After
    // tensors and sealed pairs, any two types of the same outer kind pass, so [i64] accepts
    // [String] and a contract accepts a contract of another name.
    if (want->is<Type::Void>() || have->is<Type::Void>()) {
      return {};
    }
    if (is_numeric(*want) && is_numeric(*have)) {
      return {};
    }
    const auto* want_tensor = std::get_if<Type::Tensor>(&want->node);
    const auto* have_tensor = std::get_if<Type::Tensor>(&have->node);
    if (want_tensor != nullptr && have_tensor != nullptr) {
      return expect_dims(want_tensor->dims, have_tensor->dims, span);
    }
    const auto* want_sealed = std::get_if<Type::Sealed>(&want->node);
    const auto* have_sealed = std::get_if<Type::Sealed>(&have->node);
    if (want_sealed != nullptr && have_sealed != nullptr) {
      // Nested seals unwrap one layer per iteration: Sealed<Sealed<i64>> against
      // Sealed<Sealed<f64>> passes as numeric. A failure names the inner types, so Sealed<bool>
      // against Sealed<String> reports "expected bool, found String".
      want = &*want_sealed->inner;
      have = &*have_sealed->inner;
      continue;
    }
    if (want->node.index() == have->node.index()) {
      return {};
    }
    return mismatch("Type mismatch: expected " + type_text(*want) + ", found " + type_text(*have),
                    span);
  }
}

}  // namespace ordel
