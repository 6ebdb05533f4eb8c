#include <string>

#include "lint/lint_internal.h"

namespace ordel::lint_internal {

namespace {

// trailing-text: everything after the module's closing brace is ignored,
// a second module included.
void lint_trailing_text(const LintContext& context) {
  if (!context.module.trailing) {
    return;
  }
  context.report(Lint::TrailingText, *context.module.trailing,
                 "text after the module's closing brace is ignored: nothing from here on is "
                 "compiled or enforced",
                 "move these declarations inside the module's braces (a policy holds exactly "
                 "one module), or delete them");
}

// empty-module: no intents, so every verification fails with an unknown
// intent.
void lint_empty_module(const LintContext& context) {
  for (const Declaration& declaration : context.module.declarations) {
    if (std::holds_alternative<IntentDecl>(declaration.node)) {
      return;
    }
  }
  context.report(Lint::EmptyModule, context.module.span,
                 "module " + quoted(context.module.name) +
                     " declares no intents: every request fails with \"Intent '...' not found "
                     "in policy\"",
                 "declare an intent for each tool the agent may use");
}

}  // namespace

void lint_declarations(const LintContext& context) {
  lint_trailing_text(context);
  lint_empty_module(context);
}

}  // namespace ordel::lint_internal
