/*
 * Tests for ReasonText, a text type that keeps short texts inline and longer ones on the heap.
 * Most tests walk the kSizes table, which straddles the inline capacity. Each text is built,
 * copied, moved and assigned in every combination, and the test checks both the bytes and where
 * they are stored. The remaining tests cover comparison against each string kind, including inside
 * std::optional, and printing through streams and gtest.
 */
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "conscience/reason_text.h"

namespace ordel {
namespace {

// The size cases are written relative to this capacity, so they still test the boundary if the
// header changes it.
constexpr std::size_t kInline = ReasonText::kInlineCapacity;

// Texts on both sides of the inline capacity, each with distinct bytes so a
// misplaced copy shows.
std::string text_of(std::size_t size) {
  // Cycles through the lowercase letters, so neighbouring bytes differ: size 28 gives "a".."z"
  // then "ab", since i = 26 maps back to 'a'.
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(static_cast<char>('a' + i % 26));
  }
  return out;
}

// on_heap is where a text of this size is expected to live; name labels each case in SCOPED_TRACE.
struct SizeCase {
  const char* name;
  std::size_t size;
  bool on_heap;
};

// A text exactly at capacity still fits inline, and one byte more moves it to the heap; the last
// case forces growth well past the first heap allocation.
constexpr SizeCase kSizes[] = {
    {"empty", 0, false},
    {"short", 11, false},
    {"one below capacity", kInline - 1, false},
    {"exactly at capacity", kInline, false},
    {"one past capacity", kInline + 1, true},
    {"long", 10 * kInline + 7, true},
};

// Three ways of building a text must agree on both the bytes and the storage place: the
// constructor, push_back one byte at a time, and joined from two halves.
TEST(ReasonText, HoldsEveryTextExactlyInlineOrOnTheHeap) {
  for (const SizeCase& c : kSizes) {
    SCOPED_TRACE(c.name);
    const std::string expected = text_of(c.size);

    const ReasonText built(expected);
    EXPECT_EQ(built.view(), expected);
    EXPECT_EQ(built.size(), c.size);
    EXPECT_EQ(built.empty(), c.size == 0);
    EXPECT_EQ(built.on_heap(), c.on_heap);

    // Appended byte by byte and in two parts: the same text, in the same place.
    ReasonText by_bytes;
    // This growth crosses the boundary at byte kInline + 1, where the text must move to the heap.
    for (const char ch : expected) by_bytes.push_back(ch);
    EXPECT_EQ(by_bytes.view(), expected);
    EXPECT_EQ(by_bytes.on_heap(), c.on_heap);
    const std::string_view whole = expected;
    const ReasonText joined =
        ReasonText::joined({whole.substr(0, c.size / 2), whole.substr(c.size / 2)});
    EXPECT_EQ(joined.view(), expected);
    EXPECT_EQ(joined.on_heap(), c.on_heap);
  }
}

TEST(ReasonText, CopiesAndMovesKeepTheTextAndEmptyTheSource) {
  for (const SizeCase& c : kSizes) {
    SCOPED_TRACE(c.name);
    const std::string expected = text_of(c.size);
    const ReasonText original(expected);

    ReasonText copied(original);
    EXPECT_EQ(copied.view(), expected);
    EXPECT_EQ(original.view(), expected);

    ReasonText moved(std::move(copied));
    EXPECT_EQ(moved.view(), expected);
    // A moved-from text must read as empty and still accept appends.
    EXPECT_TRUE(copied.empty());  // NOLINT(bugprone-use-after-move): a move empties
    copied.append("reused");      // and leaves a usable text
    EXPECT_EQ(copied.view(), "reused");

    // Assignments over targets of both kinds, short and long.
    for (const SizeCase& target : kSizes) {
      SCOPED_TRACE(target.name);
      ReasonText copy_target(text_of(target.size));
      copy_target = original;
      EXPECT_EQ(copy_target.view(), expected);
      ReasonText move_target(text_of(target.size));
      // The move goes from a fresh copy, so original stays intact for the later iterations.
      ReasonText source(original);
      move_target = std::move(source);
      EXPECT_EQ(move_target.view(), expected);
      EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move)
    }

    // Self-assignment keeps the text.
    ReasonText self(expected);
    // Assigning through a reference keeps the self-assignment out of the compiler's sight.
    ReasonText& alias = self;
    self = alias;
    EXPECT_EQ(self.view(), expected);
    self = std::move(alias);
    EXPECT_EQ(self.view(), expected);
  }
  // Non-throwing moves let standard containers move these texts, rather than copy them, when they
  // reallocate.
  static_assert(std::is_nothrow_move_constructible_v<ReasonText>);
  static_assert(std::is_nothrow_move_assignable_v<ReasonText>);
}

// Every starting size is replaced by every ending size. The extra "x" makes the result one byte
// longer, so an after size of kInline lands on the heap.
TEST(ReasonText, AssignReplacesTheTextWhereverItWas) {
  for (const SizeCase& before : kSizes) {
    for (const SizeCase& after : kSizes) {
      SCOPED_TRACE(std::string(before.name) + " then " + after.name);
      ReasonText text(text_of(before.size));
      const std::string expected = "x" + text_of(after.size);
      text.assign({"x", text_of(after.size)});
      EXPECT_EQ(text.view(), expected);
    }
  }
}

TEST(ReasonText, ComparesAsItsText) {
  const ReasonText abc("abc");
  const ReasonText long_text(text_of(kInline + 5));
  struct Case {
    bool equal;
    bool expected;
  };
  // Each row is evaluated when the array is built. The rows compare the text against other
  // ReasonTexts, C strings, string_view and std::string, on either side of the operator.
  const Case cases[] = {
      {abc == ReasonText("abc"), true},
      {abc == ReasonText("abd"), false},
      {abc == ReasonText("ab"), false},
      {abc == "abc", true},
      {abc == "abcd", false},
      {"abc" == abc, true},
      {abc == std::string_view("abc"), true},
      {std::string("abc") == abc, true},
      {abc != "abc", false},
      {ReasonText() == "", true},
      {ReasonText() == ReasonText(""), true},
      // Equal texts are equal whether held inline or on the heap.
      {long_text == ReasonText(text_of(kInline + 5)), true},
      {long_text == text_of(kInline + 5), true},
      {long_text == text_of(kInline + 4), false},
      // An embedded NUL is part of the text.
      {ReasonText(std::string_view("a\0b", 3)) == std::string_view("a\0b", 3), true},
      {ReasonText(std::string_view("a\0b", 3)) == "a", false},
      // As the reason of a verdict is compared in tests.
      {std::optional<ReasonText>("abc") == "abc", true},
      {std::optional<ReasonText>() == std::nullopt, true},
      {std::optional<ReasonText>("abc") == std::optional<std::string>("abc"), true},
  };
  // The index is printed because the rows have no names.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].equal, cases[i].expected) << "case " << i;
  }
}

// operator<< writes the raw bytes, while gtest's printer quotes the text; the conversion to
// string_view is implicit.
TEST(ReasonText, PrintsAsItsText) {
  std::ostringstream plain;
  plain << ReasonText("denied 'x'");
  EXPECT_EQ(plain.str(), "denied 'x'");
  EXPECT_EQ(testing::PrintToString(ReasonText("why")), "\"why\"");
  const ReasonText text("as a view");
  const std::string_view view = text;
  EXPECT_EQ(view, "as a view");
}

}  // namespace
}  // namespace ordel
