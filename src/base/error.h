// The one error record of every stage: Span, ErrorKind, PolicyError, Result.
//
// Stages stop at their first error and hand the record upwards unchanged;
// bindings show its text form. No stage throws.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ordel {

// A position in the policy source. `start` and `end` index characters
// (Unicode scalar values), not bytes; `line` and `col` count from 1.
struct Span {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t line = 0;
  std::uint64_t col = 0;

  friend bool operator==(const Span&, const Span&) = default;
};

// Every error kind, in the enum's order, with the stage that raises it. A
// kind's name is the text PolicyError::text() shows for it.
#define ORDEL_ERROR_KINDS(X)                                                                       \
  X(UnexpectedChar)          /* lexer: every lexical error, invalid UTF-8 included */              \
  X(UnterminatedString)      /* reserved: never raised (the lexer uses UnexpectedChar) */          \
  X(InvalidNumber)           /* reserved: never raised (the lexer uses UnexpectedChar) */          \
  X(UnexpectedToken)         /* parser: no construct starts with the token */                      \
  X(ExpectedToken)           /* parser: a required token or identifier is missing */               \
  X(ExpectedExpression)      /* reserved: never raised */                                          \
  X(ExpectedType)            /* reserved: never raised */                                          \
  X(ExpectedDeclaration)     /* reserved: never raised */                                          \
  X(TypeMismatch)            /* checker; pre-condition evaluation */                               \
  X(UndefinedVariable)       /* checker; pre-condition evaluation (unknown field) */               \
  X(UndefinedFunction)       /* pre-condition evaluation; verify of an unknown intent */           \
  X(UndefinedContract)       /* reserved: never raised */                                          \
  X(UndefinedField)          /* reserved: never raised */                                          \
  X(DuplicateDefinition)     /* reserved: never raised */                                          \
  X(ArgumentCount)           /* checker; pre-condition evaluation */                               \
  X(DsfUnboundedLoop)        /* reserved: never raised */                                          \
  X(DsfMissingTrustVerify)   /* reserved: never raised */                                          \
  X(DsfUnhandledDoFailure)   /* reserved: never raised */                                          \
  X(DsfTrustDecayChain)      /* reserved: never raised */                                          \
  X(DsfReVerifyGuardMiss)    /* reserved: never raised */                                          \
  X(DsfInferenceAmbiguity)   /* reserved: never raised */                                          \
  X(DsfEnvConditional)       /* reserved: never raised */                                          \
  X(HaltDeterminism)         /* reserved: never raised */                                          \
  X(HaltTraceCorrupt)        /* reserved: never raised */                                          \
  X(HaltContract)            /* reserved: never raised */                                          \
  X(HaltResource)            /* reserved: never raised */                                          \
  X(HaltConscience)          /* reserved: never raised */                                          \
  X(HaltUnknown)             /* engine: reading a policy file; PolicyError's default */            \
  X(DivisionByZero)          /* reserved: never raised */                                          \
  X(IntegerOverflow)         /* reserved: never raised */                                          \
  X(ResourceBoundExceeded)   /* reserved: never raised */                                          \
  X(MaxIterExceeded)         /* reserved: never raised */                                          \
  X(MaxDepthExceeded)        /* parser: nesting past kMaxNestingDepth */                           \
  X(TrustBoundaryViolation)  /* reserved: never raised */                                          \
  X(SealedViolation)         /* reserved: never raised */                                          \
  X(GuardFailed)             /* reserved: never raised */                                          \
  X(PostConditionFailed)     /* reserved: never raised */                                          \
  X(IrreversibleNotTerminal) /* reserved: never raised */                                          \
  X(InvalidRegex)            /* pre-condition evaluation: a pattern RE2 rejects */

#define ORDEL_ERROR_KIND_ENUMERATOR(name) name,
enum class ErrorKind : std::uint8_t { ORDEL_ERROR_KINDS(ORDEL_ERROR_KIND_ENUMERATOR) };
#undef ORDEL_ERROR_KIND_ENUMERATOR

#define ORDEL_ERROR_KIND_NAME(name) #name,
inline constexpr auto kErrorKindNames = std::to_array<std::string_view>({
    ORDEL_ERROR_KINDS(ORDEL_ERROR_KIND_NAME)
});
#undef ORDEL_ERROR_KIND_NAME
static_assert(kErrorKindNames.size() == static_cast<std::size_t>(ErrorKind::InvalidRegex) + 1);

[[nodiscard]] constexpr std::string_view error_kind_name(ErrorKind kind) noexcept {
  return kErrorKindNames[static_cast<std::size_t>(kind)];
}

struct PolicyError {
  ErrorKind kind = ErrorKind::HaltUnknown;
  std::string message;
  std::optional<Span> span;

  // "[{kind}] Error at line {line}:{col}: {message}", or
  // "[{kind}] Error: {message}" without a span.
  [[nodiscard]] std::string text() const;

  friend bool operator==(const PolicyError&, const PolicyError&) = default;
};

template <typename T>
using Result = std::expected<T, PolicyError>;

// Returns a failure value carrying a new PolicyError.
[[nodiscard]] inline std::unexpected<PolicyError> fail(ErrorKind kind, std::string message,
                                                       std::optional<Span> span = std::nullopt) {
  return std::unexpected<PolicyError>(PolicyError{kind, std::move(message), span});
}

}  // namespace ordel

// Propagation helpers for Result: return the error of `expr` from the
// enclosing function, or bind its value.
#define ORDEL_CONCAT_INNER(a, b) a##b
#define ORDEL_CONCAT(a, b) ORDEL_CONCAT_INNER(a, b)

#define ORDEL_TRY(expr)                                                   \
  do {                                                                    \
    if (auto ordel_try_result = (expr); !ordel_try_result) [[unlikely]] { \
      return std::unexpected(std::move(ordel_try_result).error());        \
    }                                                                     \
  } while (false)

// For the internal protocols of the recursive stages (parser, checker),
// whose steps report success as a bool and record the failure itself where
// it arises: returns false from the enclosing function when `step` is false.
// A bool travels in a register and needs no place in the frame, unlike a
// Result, which keeps the frames of deep recursions small.
#define ORDEL_TRY_BOOL(step)    \
  do {                          \
    if (!(step)) [[unlikely]] { \
      return false;             \
    }                           \
  } while (false)

#define ORDEL_ASSIGN_OR_RETURN(lhs, expr) \
  ORDEL_ASSIGN_OR_RETURN_IMPL(ORDEL_CONCAT(ordel_result_, __LINE__), lhs, expr)
#define ORDEL_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)   \
  auto tmp = (expr);                                  \
  if (!tmp) [[unlikely]] {                            \
    return std::unexpected(std::move(tmp).error());   \
  }                                                   \
  lhs = std::move(tmp).value()
