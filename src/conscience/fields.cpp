/*
 * Looks up the value of a key's last pair in a FieldMap, through a hash index built once for large
 * requests or a backward scan for small ones.
 */
#include "conscience/fields.h"

namespace ordel {

void FieldMap::build_index() {
  auto index = std::make_shared<Index>();
  index->reserve(pairs_.size());
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    // Assigning in order leaves the last index of each key.
    index->insert_or_assign(pairs_[i].first, i);
  }
  index_ = std::move(index);
}

std::optional<std::string_view> FieldMap::find(std::string_view key) const noexcept {
  // This test must match the constructor's, which builds index_ only above the same limit.
  if (pairs_.size() > kFieldMapLinearLimit) {
    const auto it = index_->find(key);
    if (it == index_->end()) {
      return std::nullopt;
    }
    return pairs_[it->second].second;
  }
  // Scanning from the end finds the last duplicate first, as the index does.
  for (std::size_t i = pairs_.size(); i-- > 0;) {
    if (pairs_[i].first == key) {
      return pairs_[i].second;
    }
  }
  return std::nullopt;
}

}  // namespace ordel
