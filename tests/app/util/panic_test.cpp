/*
 * Checks util::PanicIf through aborted, which turns a thrown util::Panic into its what() text, so
 * each case compares an optional string in which nothing means PanicIf returned normally.
 */
#include "app/util/panic.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// aborted runs f and returns the abort text, or nothing when f returned.
template <class F>
std::optional<std::string> aborted(F f) {
  // Only util::Panic is caught; any other exception thrown by f escapes to gtest and fails the
  // test instead of being read as an abort.
  try {
    f();
  } catch (const util::Panic& p) {
    return std::string(p.what());
  }
  return std::nullopt;
}

TEST(PanicIf, OneArgument) {
  // With one argument the cases expect an abort only for a value that carries text: an empty
  // Error, nullptr, empty strings and a plain number such as 42 all return, while "boom" and
  // "text" become the message unchanged.
  EXPECT_EQ(aborted([] { util::PanicIf(util::Error()); }), std::nullopt);
  EXPECT_EQ(aborted([] { util::PanicIf(nullptr); }), std::nullopt);
  EXPECT_EQ(aborted([] { util::PanicIf(util::Error::New("boom")); }), "boom");
  EXPECT_EQ(aborted([] { util::PanicIf(std::string()); }), std::nullopt);
  EXPECT_EQ(aborted([] { util::PanicIf(""); }), std::nullopt);
  EXPECT_EQ(aborted([] { util::PanicIf("text"); }), "text");
  EXPECT_EQ(aborted([] { util::PanicIf(42); }), std::nullopt);
}

TEST(PanicIf, TwoArguments) {
  // With true as the condition the second argument becomes the message: a number in decimal ("7")
  // and an Error by its message ("e").
  EXPECT_EQ(aborted([] { util::PanicIf(true, 7); }), "7");
  EXPECT_EQ(aborted([] { util::PanicIf(true, util::Error::New("e")); }), "e");
  EXPECT_EQ(aborted([] { util::PanicIf(false, "value"); }), std::nullopt);
  // Only a boolean may be the condition.
  EXPECT_TRUE(aborted([] { util::PanicIf(1, "value"); }).has_value());
}

TEST(PanicIf, WrongNumberOfArguments) {
  // Any count other than one or two aborts with a fixed message ending in the count given, 3 here
  // and 0 below.
  EXPECT_EQ(aborted([] { util::PanicIf(true, 1, 2); }), "invalid PanicIf variable numbers(1,2): 3");
  EXPECT_EQ(aborted([] { util::PanicIf(); }), "invalid PanicIf variable numbers(1,2): 0");
}

}  // namespace
