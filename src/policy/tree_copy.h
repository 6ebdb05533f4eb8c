// Copies of syntax-tree expressions into another arena, so that a compiled
// policy keeps its pre-conditions without the rest of the tree they were
// parsed in.
#pragma once

#include "base/arena.h"
#include "parser/ast.h"

namespace ordel {

// A deep copy of `expression` (every node and list) placed in `arena`, with
// the texts kept in `texts`. Recurses once per level of nesting, which the
// parser bounds.
[[nodiscard]] const Expr* copy_expression(const Expr& expression, Arena& arena, TextPool& texts);

}  // namespace ordel
