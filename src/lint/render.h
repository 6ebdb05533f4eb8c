// Expressions written back as source text, for messages and manifests that
// quote a pre-condition as its author would recognise it.
//
// The text parses back to the same tree: operators with the parentheses
// their precedence needs and no others, string literals quoted with `"`,
// `\`, line feed, carriage return and tab escaped, numbers in decimal, names
// as written. Comments, spacing and redundant parentheses of the original
// are not kept. Recursion follows the tree, whose depth the parser bounds.
#pragma once

#include <string>

#include "parser/ast.h"

namespace ordel {

// `!matches(path, "(^|/)\\.git(/|$)")`, `a + b * (c - d)`.
[[nodiscard]] std::string source_text(const Expr& expr);

}  // namespace ordel
