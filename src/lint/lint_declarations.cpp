#include "lint/lint_internal.h"

namespace ordel::lint_internal {

void lint_declarations(const LintContext&) {}

}  // namespace ordel::lint_internal
