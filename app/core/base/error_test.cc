/*
 * Builds a three-level chain, a system error inside a port-in-use error inside a plain prefix, and
 * checks that kinds, payload and errno can all be reached from the outside.
 */
#include "core/base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ErrorTest, WrapKeepsKindsAndTextOfTheChain) {
  Error api = Error::Api(404, "SESSION_NOT_FOUND", "session not found");
  EXPECT_EQ(api.Text(), "SESSION_NOT_FOUND: session not found");
  Error sys = Error::Sys("bind: address already in use", 98);
  Error port = Error::WrapAs(ErrorKind::kPortInUse, sys, sys.Text()).set_value(5217);
  Error outer = Error::Wrap(port, "start");
  EXPECT_EQ(outer.Text(), "start: bind: address already in use");
  EXPECT_TRUE(outer.Is(ErrorKind::kPortInUse));
  EXPECT_EQ(outer.Find(ErrorKind::kPortInUse)->value(), 5217);
  // Neither outer layer records an errno, so the search goes down to the innermost error.
  EXPECT_EQ(outer.FindErrno(), 98);
  EXPECT_FALSE(outer.Is(ErrorKind::kApi));
  EXPECT_EQ(Error::Canceled().Text(), "context canceled");
  EXPECT_EQ(Error::DeadlineExceeded().Text(), "deadline exceeded");
}

}  // namespace
}  // namespace base
