/*
 * Checks that the URL stays a single argument, that a program really runs after a detached start,
 * and that a missing program is reported.
 */
#include "desktop/open_url.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace desktop {
namespace {

TEST(OpenURLTest, CommandAndDetachedStart) {
  auto cmd = OpenCommand("http://127.0.0.1:5217/auth?t=x");
  ASSERT_EQ(cmd.size(), 2u);
  EXPECT_EQ(cmd[1], "http://127.0.0.1:5217/auth?t=x");  // one argument, no shell quoting
  auto marker = std::filesystem::temp_directory_path() / "tessiv-open-url-test";
  // A marker left by an earlier run would satisfy the check below without any start.
  std::filesystem::remove(marker);
  ASSERT_TRUE(StartDetached({"touch", marker.string()}));
  // StartDetached returns before touch has finished, so poll for about two seconds (100 times 20
  // ms).
  for (int i = 0; i < 100 && !std::filesystem::exists(marker); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(std::filesystem::exists(marker));
  std::filesystem::remove(marker);
  EXPECT_FALSE(StartDetached({"/nonexistent/program"}));
}

}  // namespace
}  // namespace desktop
