#include "conscience/reason_text.h"

#include <algorithm>

namespace ordel {

void ReasonText::grow(std::size_t size) {
  // Doubling keeps a text appended to piece by piece linear in its length.
  const std::size_t capacity = std::max(size, 2 * capacity_);
  char* buffer = new char[capacity];
  if (size_ != 0) {
    std::memcpy(buffer, data(), size_);
  }
  release();
  heap_ = buffer;
  capacity_ = capacity;
}

}  // namespace ordel
