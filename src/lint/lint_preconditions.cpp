#include "lint/lint_internal.h"

namespace ordel::lint_internal {

void lint_preconditions(const LintContext&) {}

}  // namespace ordel::lint_internal
