// check_expr for the agent-safety constructs: `do`, `query_conscience`,
// `declare_anomaly`, `collapse` and `resolve`.
//
// The checker's part in safety is typing only: it gives these constructs
// their types and checks a `do`'s inputs against the intent's declared
// `takes`. It tracks no trust level, enforces no ordering of verification
// steps and proves nothing about effects; those decisions belong to the
// conscience and the engine at verification time. No construct seals or
// unseals a value, and an intent named Verify is not special here.
#include <utility>

#include "checker/checker.h"

namespace ordel {

bool Checker::check_values(const List<FieldValue>& values) {
  for (const FieldValue& value : values) {
    ORDEL_TRY_BOOL(check_value(value.value));
  }
  return true;
}

bool Checker::push_type(const Expr::Do& action) {
  auto it = intents_.find(action.action);
  if (it == intents_.end()) {
    // Invoking an undeclared intent is not a checking error.
    ORDEL_TRY_BOOL(check_values(action.args));
    push_new<Type::IntentResult>(std::string(action.action));
    return true;
  }
  const IntentInfo& intent = it->second;
  for (const FieldValue& arg : action.args) {
    ORDEL_TRY_BOOL(push_type_of(arg.value));
    // Names the intent does not take are ignored; missing inputs are not
    // reported.
    if (const FieldInfo* input = intent.find_input(arg.name)) {
      ORDEL_TRY_BOOL(pop_typed(input->ty, action.span));
    } else {
      types_.pop_back();
    }
  }
  if (intent.gives.size() == 1) {
    push_new<Type>(intent.gives.front().ty);
    return true;
  }
  push_new<Type::IntentResult>(std::string(action.action));
  return true;
}

bool Checker::push_type(const Expr::QueryConscience& query) {
  // Neither the predicate name nor the argument names are looked up.
  ORDEL_TRY_BOOL(check_values(query.args));
  push_new<Type::Contract>("ConscienceQuery");
  return true;
}

bool Checker::push_type(const Expr::DeclareAnomaly& anomaly) {
  // The kind expression need not be an AnomalyType value.
  ORDEL_TRY_BOOL(check_value(*anomaly.subject));
  ORDEL_TRY_BOOL(check_values(anomaly.details));
  push_new<Type::Void>();
  return true;
}

bool Checker::push_type(const Expr::Collapse& collapse) {
  ORDEL_TRY_BOOL(check_value(*collapse.operand));
  push_new<Type::Handle>();
  return true;
}

bool Checker::push_type(const Expr::Resolve& resolve) {
  ORDEL_TRY_BOOL(check_value(*resolve.operand));
  push_new<Type::Void>();
  return true;
}

}  // namespace ordel
