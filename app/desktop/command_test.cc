/*
 * Runs real programs through RunCommand and compares exit status and captured output, then checks
 * the two ways to fail before anything runs.
 */
#include "desktop/command.h"

#include <gtest/gtest.h>

namespace desktop {
namespace {

TEST(CommandTest, RunsWithoutAShellAndReportsOutputAndStatus) {
  struct Case {
    std::vector<std::string> argv;
    size_t limit;
    int status;
    std::string output;
  };
  // The 300000 bytes of the third case are more than a pipe usually holds, so that program could
  // not finish if reading stopped at the limit of 10.
  const Case cases[] = {
      {{"echo", "a b", "$HOME", "`x`;"}, 1024, 0, "a b $HOME `x`;\n"},  // arguments as given
      {{"sh", "-c", "printf 0123456789; exit 3"}, 4, 3, "0123"},       // output kept to the limit
      {{"sh", "-c", "head -c 300000 /dev/zero | tr '\\0' x"}, 10, 0, "xxxxxxxxxx"},  // rest read away
      {{"sh", "-c", "kill -TERM $$"}, 1024, 128 + 15, ""},
      {{"sh", "-c", "read x; echo \"in=$x\""}, 1024, 0, "in=\n"},  // standard input is empty
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    auto r = RunCommand(c.argv, c.limit);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->output, c.output);
  }
  auto missing = RunCommand({"tessiv-no-such-program"});
  ASSERT_FALSE(missing);
  // The error text starts with the program's name, taken from argv.
  EXPECT_NE(missing.error().Text().find("tessiv-no-such-program"), std::string::npos);
  EXPECT_FALSE(RunCommand({}));
}

}  // namespace
}  // namespace desktop
