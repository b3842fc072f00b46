// The admitting link reaches a terminal and nothing else.
#include "desktop/terminal_link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "testsupport/temp_dir.h"

namespace desktop {
namespace {

const std::string kURL = "http://127.0.0.1:5217/auth?t=secret-token";

TEST(TerminalLinkTest, WritesToATerminal) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // The slave side can be opened only after grantpt and unlockpt. O_NOCTTY keeps the pair from
  // becoming the test's controlling terminal.
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  EXPECT_TRUE(ShowLinkOnTerminal(slave, kURL));
  char buf[256] = {};
  ssize_t n = ::read(master, buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  // Looks for the URL alone, since a terminal may turn the line end into CR LF.
  EXPECT_NE(std::string(buf, static_cast<size_t>(n)).find(kURL), std::string::npos);
  ::close(slave);
  ::close(master);
}

TEST(TerminalLinkTest, NeverToAFileOrAPipe) {
  testsupport::TempDir dir;
  const std::string path = (dir.path() / "log").string();
  int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  EXPECT_FALSE(ShowLinkOnTerminal(file, kURL));
  // The end offset is the file's size, so 0 means that no byte arrived.
  EXPECT_EQ(::lseek(file, 0, SEEK_END), 0);
  ::close(file);

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_FALSE(ShowLinkOnTerminal(p[1], kURL));
  ::close(p[1]);
  char c;
  // With the write end closed, an empty pipe gives end of file; left open, this read would block.
  EXPECT_EQ(::read(p[0], &c, 1), 0);  // nothing written before the end
  ::close(p[0]);
}

}  // namespace
}  // namespace desktop
