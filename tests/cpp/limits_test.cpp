// Every stage at the deepest nesting the parser accepts, and at the first
// depth it refuses, on a thread with a small stack: parsing, checking,
// compiling, linting, verifying, explaining, signatures and the debug
// rendering must neither crash nor differ from a run on the main thread's
// large stack.
//
// The small stack is 128 KiB, the default thread stack of musl and less
// than small thread pools give. The address sanitizer pads every frame
// several times over; under it (ORDEL_SANITIZE_BUILD, set by the
// ORDEL_SANITIZE option) the small stack is 1 MiB.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "checker/checker.h"
#include "engine/engine.h"
#include "lint/lint.h"
#include "parser/ast.h"
#include "parser/parser.h"

namespace ordel {
namespace {

#if defined(ORDEL_SANITIZE_BUILD)
constexpr std::size_t kSmallStack = 1024 * 1024;
#else
constexpr std::size_t kSmallStack = 128 * 1024;
#endif

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) {
    out += unit;
  }
  return out;
}

// `inner` inside n openings and n closings.
std::string nest(std::string_view open, std::string_view inner, std::string_view close,
                 std::size_t n) {
  return repeat(open, n) + std::string(inner) + repeat(close, n);
}

// `expr` as the pre-condition of intent I, which takes x.
std::string in_pre(const std::string& expr) {
  return "module m { intent I { takes: x: String; pre: " + expr + "; } }";
}

// `stmts` in a function body, with parameters and helpers that let every
// row check cleanly: the nesting must reach the checker's deepest frames.
std::string in_body(const std::string& stmts) {
  return "module m { contract C { @1: c: C, } fn g(v: i64) -> i64 { return v; } "
         "fn f(x: bool, n: i64, a: [i64], c: C) { " +
         stmts + " } }";
}

// A written type `type` in every place a type is written outside a body.
std::string in_types(const std::string& type) {
  return "module m { contract K { @1: k: " + type + ", } fn f(p: " + type + ") -> " + type +
         " {} intent I { takes: t: " + type + "; gives: g: " + type + "; } }";
}

// What the stages make of `source`, as one text: the parse tree's rendering
// (or the parse error), the checker's outcome, the lints' findings, and the
// engine's error or, for its intent, the verdict on a fixed request, its
// explanation's deciding step and the signature.
std::string outcome(const std::string& source) {
  std::string out;
  {
    const Result<Module> module = parse_source(source);
    if (!module) {
      out += module.error().text();
    } else {
      out += debug_text(*module);
      Checker checker;
      const Result<void> checked = checker.check_module(*module);
      out += checked ? "\nchecked" : "\n" + checked.error().text();
    }
  }
  if (const auto findings = lint_source(source, LintOptions{})) {
    for (const Finding& finding : *findings) {
      out += "\n" + std::string(lint_name(finding.lint)) + ": " + finding.message;
    }
  }
  const Result<Engine> engine = Engine::from_source(source);
  if (!engine) {
    return out + "\nengine: " + engine.error().text();
  }
  for (const std::string& name : engine->intents()) {
    const std::vector<FieldPair> fields = {{"x", "abc"}, {"a", "1"}, {"n", "2"}};
    const Result<Verdict> verdict = engine->verify(name, fields);
    out += "\n" + name + ": ";
    out += !verdict ? verdict.error().text()
                    : verdict->allowed ? std::string("allowed") : std::string(*verdict->reason);
    if (const Result<Explanation> explained = engine->explain(name, fields)) {
      out += " decided by " + explained->decided_by;
    }
    if (const auto signature = engine->intent_signature(name)) {
      for (const auto& [param, type] : signature->takes) {
        out += " takes " + param + ": " + type;
      }
      for (const auto& [param, type] : signature->gives) {
        out += " gives " + param + ": " + type;
      }
    }
  }
  return out;
}

// outcome(source) computed on a new thread with a stack of `stack_size`
// bytes.
std::string outcome_on_thread(const std::string& source, std::size_t stack_size) {
  struct Job {
    const std::string* source;
    std::string result;
  } job{&source, {}};
  pthread_attr_t attributes;
  EXPECT_EQ(pthread_attr_init(&attributes), 0);
  EXPECT_EQ(pthread_attr_setstacksize(&attributes, stack_size), 0);
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        auto* job = static_cast<Job*>(argument);
        job->result = outcome(*job->source);
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  EXPECT_EQ(created, 0);
  if (created == 0) {
    pthread_join(thread, nullptr);
  }
  return job.result;
}

struct Construct {
  std::string_view name;
  // A source with the construct nested `n` deep.
  std::string (*make)(std::size_t n);
  // The largest n the parser accepts.
  std::size_t deepest;
};

// One row per way of nesting, found from the parser's depth guards: an
// expression inside each primary that holds expressions, prefix operators,
// both operands of every level of binary operator, postfix chains, blocks
// and types. Patterns are single tokens and do not nest. Pre-conditions
// reach the evaluator (and through it the debug rendering of a deep operand
// as a text or in an error); function bodies reach the checker.
const Construct kConstructs[] = {
    // ---- pre-conditions ----
    {"parentheses", [](std::size_t n) { return in_pre(nest("(", "x", ")", n)); }, 255},
    {"minus", [](std::size_t n) { return in_pre(repeat("- ", n) + "x"); }, 255},
    {"not", [](std::size_t n) { return in_pre(repeat("!", n) + "x"); }, 255},
    {"not of parentheses", [](std::size_t n) { return in_pre(nest("!(", "x", ")", n)); }, 127},
    {"collapse", [](std::size_t n) { return in_pre(nest("collapse(", "x", ")", n)); }, 255},
    {"resolve", [](std::size_t n) { return in_pre(nest("resolve(", "x", ")", n)); }, 255},
    {"array literals", [](std::size_t n) { return in_pre(nest("[", "x", "]", n)); }, 255},
    {"call arguments", [](std::size_t n) { return in_pre(nest("f(", "x", ")", n)); }, 255},
    {"normalize_path arguments",
     [](std::size_t n) { return in_pre(nest("normalize_path(", "x", ")", n)); }, 255},
    {"qualified call arguments", [](std::size_t n) { return in_pre(nest("E.v(", "x", ")", n)); },
     255},
    {"contract fields", [](std::size_t n) { return in_pre(nest("C { a: ", "x", " }", n)); }, 255},
    {"do arguments", [](std::size_t n) { return in_pre(nest("do A { a: ", "x", " }", n)); }, 255},
    {"query_conscience arguments",
     [](std::size_t n) { return in_pre(nest("query_conscience(p { a: ", "x", " })", n)); }, 255},
    {"declare_anomaly subjects",
     [](std::size_t n) { return in_pre(nest("declare_anomaly(", "x", ", {})", n)); }, 255},
    {"declare_anomaly details",
     [](std::size_t n) { return in_pre(nest("declare_anomaly(x, { a: ", "x", " })", n)); }, 255},
    {"|| chain", [](std::size_t n) { return in_pre("x" + repeat(" || x", n)); }, 255},
    {"&& chain", [](std::size_t n) { return in_pre("x" + repeat(" && x", n)); }, 255},
    {"== chain", [](std::size_t n) { return in_pre("x" + repeat(" == x", n)); }, 255},
    {"< chain", [](std::size_t n) { return in_pre("1" + repeat(" < 1", n)); }, 255},
    {"- chain", [](std::size_t n) { return in_pre("1" + repeat(" - 1", n)); }, 255},
    {"% chain", [](std::size_t n) { return in_pre("1" + repeat(" % 1", n)); }, 255},
    {"|> chain", [](std::size_t n) { return in_pre("x" + repeat(" |> f", n)); }, 255},
    {"|| right operands", [](std::size_t n) { return in_pre(nest("x || (", "x", ")", n)); }, 127},
    {"&& right operands", [](std::size_t n) { return in_pre(nest("x && (", "x", ")", n)); }, 127},
    {"!= right operands", [](std::size_t n) { return in_pre(nest("x != (", "x", ")", n)); }, 127},
    {">= right operands", [](std::size_t n) { return in_pre(nest("1 >= (", "1", ")", n)); }, 127},
    {"+ right operands", [](std::size_t n) { return in_pre(nest("1 + (", "1", ")", n)); }, 127},
    {"/ right operands", [](std::size_t n) { return in_pre(nest("1 / (", "1", ")", n)); }, 127},
    {"|> right operands", [](std::size_t n) { return in_pre(nest("x |> (", "f", ")", n)); }, 127},
    {"field chain", [](std::size_t n) { return in_pre("a" + repeat(".b", n)); }, 255},
    {"index chain", [](std::size_t n) { return in_pre("a" + repeat("[0]", n)); }, 255},
    {"indexes", [](std::size_t n) { return in_pre(nest("a[", "0", "]", n)); }, 255},
    {"fields of parentheses", [](std::size_t n) { return in_pre(nest("(", "a", ").b", n)); }, 127},
    // A deep operand evaluated as a text (its debug rendering), as a number
    // (the error quotes its rendering) and as a built-in's argument.
    {"compared as text", [](std::size_t n) { return in_pre("x == " + repeat("- ", n) + "x"); },
     254},
    {"compared as number", [](std::size_t n) { return in_pre("1 < " + repeat("- ", n) + "x"); },
     254},
    {"length of a call",
     [](std::size_t n) { return in_pre("length(" + nest("f(", "x", ")", n) + ")"); }, 254},
    // ---- function bodies ----
    {"if blocks", [](std::size_t n) { return in_body(nest("if x { ", "", "} ", n)); }, 255},
    {"else blocks", [](std::size_t n) { return in_body(nest("if x {} else { ", "", "} ", n)); },
     255},
    {"loop blocks",
     [](std::size_t n) { return in_body(nest("loop (x, n) { ", "", "} ", n)); }, 255},
    {"match arm blocks",
     [](std::size_t n) { return in_body(nest("match n { _ => { ", "", "} } ", n)); }, 255},
    {"let of unary operators",
     [](std::size_t n) { return in_body("let y = " + repeat("- ", n) + "n;"); }, 254},
    {"let of array literals",
     [](std::size_t n) { return in_body("let y = " + nest("[", "n", "]", n) + ";"); }, 254},
    {"return of calls",
     [](std::size_t n) { return in_body("return " + nest("h(", "n", ")", n) + ";"); }, 254},
    {"assignment of a chain",
     [](std::size_t n) { return in_body("n = n" + repeat(" * n", n) + ";"); }, 254},
    {"condition of right operands",
     [](std::size_t n) { return in_body("if " + nest("x || (", "x", ")", n) + " {}"); }, 127},
    {"match arm of indexes",
     [](std::size_t n) { return in_body("match n { _ => " + nest("a[", "0", "]", n) + " }"); },
     254},
    {"pipeline right operands",
     [](std::size_t n) { return in_body("n = " + nest("n |> (", "g", ")", n) + ";"); }, 127},
    {"contract initialisations",
     [](std::size_t n) { return in_body("c = " + nest("C { c: ", "c", " }", n) + ";"); }, 254},
    {"do arguments in a body",
     [](std::size_t n) { return in_body("let y = " + nest("do A { a: ", "n", " }", n) + ";"); },
     254},
    {"resolve in a body",
     [](std::size_t n) { return in_body("let y = " + nest("resolve(", "n", ")", n) + ";"); }, 254},
    // ---- types ----
    {"array types", [](std::size_t n) { return in_types(nest("[", "i64", "]", n)); }, 255},
    {"sealed types", [](std::size_t n) { return in_types(nest("Sealed<", "i64", " >", n)); }, 255},
    {"map key types",
     [](std::size_t n) { return in_types(nest("Map<", "i64", ", i64>", n)); }, 255},
    {"map value types",
     [](std::size_t n) { return in_types(nest("Map<i64, ", "i64", " >", n)); }, 255},
    {"let types",
     [](std::size_t n) { return in_body("let v: " + nest("[", "i64", "]", n) + " = a;"); }, 254},
};

TEST(Limits, EveryStageRunsOnASmallStackAtTheDepthLimit) {
  for (const Construct& c : kConstructs) {
    SCOPED_TRACE(c.name);
    const std::string deepest = c.make(c.deepest);
    const std::string past = c.make(c.deepest + 1);
    // The rows sit exactly at the limit, and the deepest source compiles, so
    // every stage walks the whole depth.
    ASSERT_TRUE(parse_source(deepest).has_value());
    const Result<Module> refused = parse_source(past);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ErrorKind::MaxDepthExceeded);
    const std::string want = outcome(deepest);
    EXPECT_EQ(want.find("] Error"), std::string::npos) << want;
    EXPECT_EQ(outcome_on_thread(deepest, kSmallStack), want);
    EXPECT_EQ(outcome_on_thread(past, kSmallStack), outcome(past));
  }
}

}  // namespace
}  // namespace ordel
