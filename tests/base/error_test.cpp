/*
 * Builds errors by wrapping, joining and marking with a code, then checks what can still be found
 * from the outermost one. Wrapping puts a prefix before the cause's text, and joining puts one
 * member on a line. Questions about errno or code search down through both, so callers can add
 * context without hiding the reason.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace pelmar {
namespace {

TEST(Error, WrapKeepsCauseReachable) {
  const Error missing = errnoError(ENOENT, "lstat /x");
  const Error wrapped = Error::wrap("cannot confirm VPN disconnect", missing);
  EXPECT_EQ(wrapped.text(), "cannot confirm VPN disconnect: lstat /x: No such file or directory");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->text(), missing.text());
  // The ENOENT lies one level down, under the wrap; the EACCES on the next line shows that having
  // some errno is not enough.
  EXPECT_TRUE(wrapped.isNotExist());
  EXPECT_FALSE(Error::wrap("x", errnoError(EACCES, "open")).isNotExist());
  EXPECT_FALSE(Error("no such file or directory").isNotExist()) << "texts are never compared";
}

TEST(Error, JoinedLeavesOutEmptyMembersAndKeepsOrder) {
  // With no member present there is no error at all, rather than an error with an empty text.
  EXPECT_FALSE(joinErrors({std::nullopt, std::nullopt}).has_value());
  const auto joined = joinErrors({Error("first"), std::nullopt, errnoError(ENOENT, "third")});
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->text(), "first\nthird: No such file or directory");
  // The nullopt between the two errors is dropped and leaves no hole, so three inputs give two
  // members.
  EXPECT_EQ(joined->members().size(), 2u);
  EXPECT_TRUE(joined->isNotExist());
}

TEST(Error, CodeIsFoundThroughWrapsAndJoinsNeverByText) {
  const Error marked = Error("agent response too large").withCode(ErrorCode::kMessageTooLarge);
  EXPECT_TRUE(marked.hasCode(ErrorCode::kMessageTooLarge));
  EXPECT_FALSE(marked.hasCode(ErrorCode::kInvalidMessageLength));
  EXPECT_TRUE(Error::wrap("write standard output", marked).hasCode(ErrorCode::kMessageTooLarge));
  EXPECT_TRUE(joinErrors({Error("first"), marked})->hasCode(ErrorCode::kMessageTooLarge));
  EXPECT_FALSE(Error("agent response too large").hasCode(ErrorCode::kMessageTooLarge)) << "texts are never compared";
  // An error made by fail must carry its code through the conversion to Unexpected.
  EXPECT_TRUE(Unexpected<Error>(fail(ErrorCode::kNamesNextStep, "x")).error().hasCode(ErrorCode::kNamesNextStep));
}

// The marked error itself comes back, so its own text can be shown.
TEST(Error, CodedFindsTheMarkedLineInsideWrapsAndJoins) {
  const Error step = Error("contact your administrator").withCode(ErrorCode::kDeviceRefused);
  // The marked step sits two levels down, inside a join inside a wrap, and its text must come back
  // without the "cannot connect" prefix.
  const Error chain = Error::wrap("cannot connect", Error::joined({Error("/x: refused"), step}));
  ASSERT_NE(chain.coded(ErrorCode::kDeviceRefused), nullptr);
  EXPECT_EQ(chain.coded(ErrorCode::kDeviceRefused)->text(), "contact your administrator");
  // A code that is not in the chain gives nullptr, so the result must be checked before it is
  // used.
  EXPECT_EQ(chain.coded(ErrorCode::kNamesNextStep), nullptr);
  EXPECT_EQ(Error("contact your administrator").coded(ErrorCode::kDeviceRefused), nullptr);
}

}  // namespace
}  // namespace pelmar
