/*
 * Runs a table of command lines through ParseFlags and compares the outcome. Rows that go on (-1)
 * are checked field by field, defaults included; rows that exit are checked for their code, a
 * piece of the message and the usage text.
 */
#include "osx/flags.h"

#include <gtest/gtest.h>

namespace osx {
namespace {

TEST(FlagsTest, Table) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    int port;
    std::string data;
    bool no_open, serve;
    std::string message_has;
    // Last and with a default, so that rows without -restore can leave it out.
    std::string restore = "";
  };
  // The third row mixes both value forms and both dash counts in one command line.
  Case cases[] = {
      {{}, -1, 5217, "", false, false, ""},
      {{"-port", "0"}, -1, 0, "", false, false, ""},
      {{"-port=6000", "--data", "/tmp/x", "-serve", "-no-open"}, -1, 6000, "/tmp/x", true, true, ""},
      {{"-serve=false", "-no-open=1"}, -1, 5217, "", true, false, ""},
      {{"-bogus"}, 2, 5217, "", false, false, "flag provided but not defined: -bogus"},
      {{"-port", "abc"}, 2, 5217, "", false, false, "invalid value \"abc\" for flag -port"},
      {{"-port"}, 2, 5217, "", false, false, "flag needs an argument: -port"},
      {{"-serve=maybe"}, 2, 5217, "", false, false, "invalid boolean value"},
      {{"-h"}, 0, 5217, "", false, false, "local fixed port (default 5217)"},
      {{"-restore", "/b/tessiv-1", "-data", "/d"}, -1, 5217, "/d", false, false, "", "/b/tessiv-1"},
      {{"-restore="}, 2, 5217, "", false, false, "flag needs an argument: -restore"},
  };
  for (const Case& c : cases) {
    ParseResult r = ParseFlags(c.args);
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.exit_code, c.exit_code) << label;
    // The settings columns of a row that exits are not compared.
    if (c.exit_code == -1) {
      EXPECT_EQ(r.flags.port, c.port) << label;
      EXPECT_EQ(r.flags.data, c.data) << label;
      EXPECT_EQ(r.flags.no_open, c.no_open) << label;
      EXPECT_EQ(r.flags.serve, c.serve) << label;
      EXPECT_EQ(r.flags.restore, c.restore) << label;
    } else {
      EXPECT_NE(r.message.find(c.message_has), std::string::npos) << r.message;
      EXPECT_NE(r.message.find("Usage of tessiv:"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace osx
