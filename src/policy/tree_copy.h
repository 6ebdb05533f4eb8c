// Copies of syntax-tree expressions into another arena, so that a compiled
// policy keeps its pre-conditions without the rest of the tree they were
// parsed in.
#pragma once

#include "base/arena.h"
#include "parser/ast.h"

namespace ordel {

// A deep copy of `expressions` (every node, list and text) placed in
// `arena`. Recurses once per level of nesting, which the parser bounds.
[[nodiscard]] List<Expr> copy_expressions(List<Expr> expressions, Arena& arena);

}  // namespace ordel
