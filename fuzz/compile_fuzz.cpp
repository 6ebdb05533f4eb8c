// Compiles arbitrary bytes as a policy. Text that is not UTF-8 is refused
// before compiling, as the C interface and the file reader do. A policy that
// fails has an error text; one that compiles has consistent introspection
// and verifies each of its intents into a well-formed Verdict.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/engine.h"
#include "fuzz_support.h"
#include "text/utf8.h"

namespace {

using ordel_fuzz::require;

// Requests every intent is verified with: none, and one that each predicate
// reads from.
constexpr ordel::FieldPair kFields[] = {
    {"path", "/workspace/../etc/passwd"}, {"url", "https://example.com/"},
    {"authorized", "true"},               {"command", "ls"},
    {"verified", "false"},                {"n", "3"},
};

// Bounds the work per input; a policy may declare thousands of intents.
constexpr std::size_t kMaxIntentsVerified = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  if (!ordel::text::is_valid_utf8(source)) {
    return -1;
  }
  const ordel::Result<ordel::Engine> engine = ordel::Engine::from_source(source);
  if (!engine) {
    const ordel::PolicyError& error = engine.error();
    require(!error.message.empty(), "an error has a message");
    if (error.span) {
      // A parser that has read past the end of input reports an all-zero span.
      const ordel::Span& span = *error.span;
      require((span.line >= 1 && span.col >= 1) || span == ordel::Span{},
              "positions count from 1");
      require(span.start <= span.end, "a span does not end before it starts");
    }
    return 0;
  }

  std::vector<std::string> names = engine->intents();
  std::sort(names.begin(), names.end());
  require(std::adjacent_find(names.begin(), names.end()) == names.end(),
          "every intent name is listed once");
  for (std::size_t i = 0; i < names.size() && i < kMaxIntentsVerified; ++i) {
    const std::string& name = names[i];
    require(engine->has_intent(name), "a listed intent is known");
    const auto signature = engine->intent_signature(name);
    require(signature && signature->name == name, "a listed intent has its signature");
    for (const std::span<const ordel::FieldPair> fields :
         {std::span<const ordel::FieldPair>{}, std::span<const ordel::FieldPair>(kFields)}) {
      const ordel::Result<ordel::Verdict> verdict = engine->verify(name, fields);
      require(verdict.has_value(), "a known intent verifies");
      ordel_fuzz::check_verdict_shape(*verdict, name);
    }
  }
  return 0;
}
