#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "lint/render.h"
#include "parser/ast.h"
#include "parser/parser.h"

namespace ordel {
namespace {

// The first pre-condition of a one-intent policy whose pre clause is `pre`.
Module parse_pre(std::string_view pre) {
  const std::string source = "module m { intent I { pre: " + std::string(pre) + "; } }";
  auto module = parse_source(source);
  EXPECT_TRUE(module.has_value()) << source;
  return module ? std::move(*module) : Module{};
}

const Expr& first_pre(const Module& module) {
  return std::get<IntentDecl>(module.declarations[0].node).pre[0];
}

struct Case {
  std::string_view source;
  std::string_view want;  // the rendering; empty: the source itself
};

// Every rendering parses back to the tree it came from.
TEST(SourceText, RendersPreconditionsAsWrittenAndParsesBack) {
  const Case cases[] = {
      {"length(path) > 0", ""},
      {"!matches(normalize_path(path), \"(^|/)\\\\.git(/|$)\")", ""},
      {"within(path, \"/workspace\") || within(path, \"/tmp\")", ""},
      // Parentheses only where precedence needs them.
      {"((a + b)) * c", "(a + b) * c"},
      {"a + (b * c)", "a + b * c"},
      {"a - (b - c)", ""},
      {"(a - b) - c", "a - b - c"},
      {"!(a && b) || c == (d < e)", "!(a && b) || c == d < e"},
      {"(a == b) < c", ""},
      {"(a || b) && !c", ""},
      {"-(a + 1) * -b", ""},
      {"- -a", "--a"},
      {"(a |> f) |> g", "a |> f |> g"},
      {"a |> (f |> g)", ""},
      {"(a + b).len", ""},
      {"(-a)[0]", ""},
      {"items[i + 1].name", ""},
      // Literals: escapes written back, floats keep a fraction.
      {"s == \"a\\\"b\\\\c\\n\\t\\r\"", ""},
      {"s == \"\\d+\"", "s == \"\\\\d+\""},
      {"x > 2.0 && y < 0.25 && z != 10", ""},
      {"ok == true || ok == false", ""},
      {"s == \"é ü\"", ""},
      // The rarer forms.
      {"[1, 2, 3] == [a]", ""},
      {"Color.Red == c", ""},
      {"Tool.make(1, 2)", ""},
      {"Req { path: p, n: 1 }", ""},
      {"do Fetch { url: u }", ""},
      {"query_conscience(no_harm { a: 1 })", ""},
      {"declare_anomaly(k, {})", ""},
      {"collapse(x) == resolve(y)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const Module module = parse_pre(c.source);
    if (module.declarations.empty()) {
      continue;
    }
    const std::string rendered = source_text(first_pre(module));
    EXPECT_EQ(rendered, c.want.empty() ? c.source : c.want);
    const Module again = parse_pre(rendered);
    if (!again.declarations.empty()) {
      EXPECT_EQ(debug_text(first_pre(again)), debug_text(first_pre(module)));
    }
  }
}

}  // namespace
}  // namespace ordel
