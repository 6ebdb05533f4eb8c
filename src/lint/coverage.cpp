#include "lint/coverage.h"

namespace ordel {

std::vector<IntentCoverage> policy_coverage(const Module&) { return {}; }

}  // namespace ordel
