/*
 * Runs both kinds of log-in item on every platform, in temporary folders and with made-up
 * executable paths. The tests switch an item on and off through Set, then check the file's path,
 * mode and text and what Enabled says.
 */
#include "desktop/autostart.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/base/fs.h"
#include "testsupport/temp_dir.h"

namespace desktop {
namespace {

mode_t Mode(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(AutoStartTest, LaunchAgentFileExactly) {
  testsupport::TempDir home;
  // The fields are home, config_home and executable. The ampersand and angle brackets in the last
  // must come out as entities in the property list.
  LaunchAgent agent({home.path().string(), "", "/Applications/A&B <x>/tessiv"});
  EXPECT_FALSE(agent.Enabled().value());
  ASSERT_TRUE(agent.Set(true));
  ASSERT_TRUE(agent.Set(true));  // idempotent
  EXPECT_TRUE(agent.Enabled().value());
  const std::string path = agent.launchAgentPath().value();
  EXPECT_EQ(path, home.path().string() + "/Library/LaunchAgents/com.orbelle.tessiv.plist");
  EXPECT_EQ(Mode(path), 0644u);
  EXPECT_EQ(Mode(home.path().string() + "/Library/LaunchAgents"), 0755u);
  EXPECT_EQ(base::fs::ReadFile(path).value(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Label</key>\n"
            "\t<string>com.orbelle.tessiv</string>\n"
            "\t<key>ProgramArguments</key>\n"
            "\t<array>\n"
            "\t\t<string>/Applications/A&amp;B &lt;x&gt;/tessiv</string>\n"
            "\t\t<string>-no-open</string>\n"
            "\t</array>\n"
            "\t<key>RunAtLoad</key>\n"
            "\t<true/>\n"
            "</dict>\n"
            "</plist>\n");
  ASSERT_TRUE(agent.Set(false));
  // The second removal finds no file and must still succeed.
  ASSERT_TRUE(agent.Set(false));
  EXPECT_FALSE(agent.Enabled().value());
}

TEST(AutoStartTest, XDGEntryQuotesTheExecutable) {
  struct Case {
    std::string exe, exec_line;
  };
  // The expected lines carry C++ escaping on top of the entry's own. In the last case the path has
  // one backslash, quoting makes it two and the string escape four, written as eight in the
  // literal.
  Case cases[] = {
      {"/usr/bin/tessiv", "Exec=/usr/bin/tessiv -no-open"},
      {"/opt/my apps/tessiv", "Exec=\"/opt/my apps/tessiv\" -no-open"},
      {"/opt/a$b\"c/te%st", "Exec=\"/opt/a\\\\$b\\\\\"c/te%%st\" -no-open"},
      {"/opt/back\\slash", "Exec=\"/opt/back\\\\\\\\slash\" -no-open"},
  };
  for (const Case& c : cases) {
    testsupport::TempDir home;
    XDGAutostart entry({home.path().string(), "", c.exe});
    ASSERT_TRUE(entry.Set(true));
    const std::string path = entry.entryPath().value();
    EXPECT_EQ(path, home.path().string() + "/.config/autostart/tessiv.desktop");
    std::string content = base::fs::ReadFile(path).value();
    // The newlines on both sides make the whole line match, not just a part of it.
    EXPECT_NE(content.find("\n" + c.exec_line + "\n"), std::string::npos) << content;
    EXPECT_TRUE(content.starts_with("[Desktop Entry]\nType=Application\n"));
    EXPECT_EQ(Mode(path), 0644u);
  }
  testsupport::TempDir cfg;
  // With config_home given, the home folder is not consulted, so one that does not exist is no
  // obstacle.
  XDGAutostart custom({"/nonexistent-home", cfg.path().string(), "/usr/bin/tessiv"});
  EXPECT_EQ(custom.entryPath().value(), cfg.path().string() + "/autostart/tessiv.desktop");
  // Neither the entry nor its autostart folder exists yet, which is a plain false and not an
  // error.
  EXPECT_FALSE(custom.Enabled().value());
  ASSERT_TRUE(custom.Set(true));
  EXPECT_TRUE(custom.Enabled().value());
  ASSERT_TRUE(custom.Set(false));
  ASSERT_TRUE(custom.Set(false));
  EXPECT_FALSE(custom.Enabled().value());
}

TEST(AutoStartTest, FailuresAreReported) {
  testsupport::TempDir home;
  // A file where the folder should be: writing fails with an error.
  ASSERT_TRUE(base::fs::WriteFile(home.Join("Library").string(), "x", 0644));
  LaunchAgent agent({home.path().string(), "", "/usr/bin/tessiv"});
  EXPECT_FALSE(agent.Set(true).has_value());
  // Here stat fails with ENOTDIR, which Exists turns into false. The fallback of true makes the
  // check fail if an error came back instead.
  EXPECT_FALSE(agent.Enabled().value_or(true));
}

}  // namespace
}  // namespace desktop
