// The start-up failure texts, the dialog commands, and ShowStartupError with
// a dialog program of the test's own.
#include "desktop/startup_error.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "core/base/fs.h"
#include "core/chatsvr/core/app.h"
#include "testsupport/http_client.h"
#include "testsupport/temp_dir.h"

namespace desktop {
namespace {

// Each row pairs an occupant with a label. describe takes the name from the label alone and never
// reads Name, so the rows pass the label separately.
TEST(StartupErrorTest, Describe) {
  struct Case {
    Occupant o;
    std::string label, want;
  };
  for (const Case& c : std::vector<Case>{
           {{.PID = 42, .Name = "nginx", .Path = "/usr/sbin/nginx"},
            "nginx",
            "nginx（PID 42，/usr/sbin/nginx）"},
           {{.PID = 42}, "", "未知程序（PID 42）"},
           {{.Path = "/opt/x"}, "x", "x（/opt/x）"},
           {{.Name = "x"}, "x", "x"},
           {{}, "", "未知程序"},
           {{.PID = 0, .Path = ""}, "另一个 tessiv", "另一个 tessiv"},
       }) {
    // The rows cover both details, each one alone and none; in the last case the brackets must
    // vanish as well.
    EXPECT_EQ(describe(c.o, c.label), c.want);
  }
}

// Compares whole messages, so a change to wording, blank lines or paragraph order shows up here.
// The shared pieces are put together in the order buildPortBusyMessage emits them: head, occupant,
// advice, error text.
TEST(StartupErrorTest, PortBusyMessages) {
  const base::Error listen_err =
      base::Error::Sys("listen tcp 127.0.0.1:5217: bind: address already in use", EADDRINUSE);
  const base::Error with_cause = chatsvr::PortInUseError(5217, listen_err);
  // A cause with empty text counts as no cause, so messages built from this error must end without
  // the "错误信息" paragraph.
  const base::Error without_cause = chatsvr::PortInUseError(5217, base::Error(""));
  const std::string head = "本地端口 5217 已被占用，tessiv 无法启动。\n\n";
  const std::string tail = "\n\n错误信息：listen tcp 127.0.0.1:5217: bind: address already in use";
  const std::string copy_advice =
      "不能同时运行两个 tessiv。请先退出已运行的那个，再重新打开本程序。";
  const std::string other_advice = "请退出该程序后重试，或用 -port 指定其他端口。";
  const std::string unknown =
      "未能识别占用该端口的程序。\n\n"
      "可在终端执行 lsof -nP -iTCP:5217 -sTCP:LISTEN 查看，或用 -port 指定其他端口。";
  struct Case {
    const char* what;
    Occupant o;
    // Points at one of the two errors above, which outlive the loop.
    const base::Error* err;
    std::string want;
  };
  // The rows walk the three branches: IsTessiv set, an id or a name known, and nothing known.
  // Within the second branch, an id alone and a name alone are each enough to avoid the "not
  // found" text.
  for (const Case& c : std::vector<Case>{
           {"copy found by lsof",
            {.PID = 812, .Name = "tessiv", .Path = "/usr/local/bin/tessiv", .IsTessiv = true},
            &with_cause,
            head + "占用者：另一个 tessiv（PID 812，/usr/local/bin/tessiv）\n\n" + copy_advice +
                tail},
           {"copy found by the probe alone",
            {.PID = 812, .IsTessiv = true},
            &without_cause,
            head + "占用者：另一个 tessiv（PID 812）\n\n" + copy_advice},
           {"copy by name, nothing else known",
            {.IsTessiv = true},
            &with_cause,
            head + "占用者：另一个 tessiv\n\n" + copy_advice + tail},
           {"foreign program",
            {.PID = 77, .Name = "nginx", .Path = "/usr/sbin/nginx"},
            &with_cause,
            head + "占用者：nginx（PID 77，/usr/sbin/nginx）\n\n" + other_advice + tail},
           {"foreign program, id only",
            {.PID = 77},
            &without_cause,
            head + "占用者：未知程序（PID 77）\n\n" + other_advice},
           {"foreign program, name only",
            {.Name = "nginx"},
            &without_cause,
            head + "占用者：nginx\n\n" + other_advice},
           {"nothing found", {}, &with_cause, head + unknown + tail},
           {"nothing found, no underlying error", {}, &without_cause, head + unknown},
       }) {
    EXPECT_EQ(buildPortBusyMessage(5217, *c.err, c.o), c.want) << c.what;
  }
  // The port in the texts is the one given.
  std::string m = buildPortBusyMessage(6001, without_cause, {});
  // The port is inserted separately in the opening paragraph and in the suggested command, so each
  // place has its own check.
  EXPECT_NE(m.find("本地端口 6001 已被占用"), std::string::npos);
  EXPECT_NE(m.find("lsof -nP -iTCP:6001 -sTCP:LISTEN"), std::string::npos);
}

// Both builders must hand over the texts unchanged: osascript as two separate trailing arguments,
// zenity as the value part of one argument each.
TEST(StartupErrorTest, DialogCommandsPassTextsAsArguments) {
  const std::string title = "tessiv 无法启动";
  // Mixes a leading dash, both kinds of quote, a command substitution, markup and newlines, each
  // of which would be altered or misread if the text passed through a shell, a script or a markup
  // parser.
  const std::string message = "-x \"quoted\" $(rm -rf) <b>bold</b>\n\n' end";
  EXPECT_EQ(osascriptAlertCommand(title, message),
            (std::vector<std::string>{
                "osascript", "-e", "on run argv", "-e",
                "display alert (item 1 of argv) message (item 2 of argv) as critical buttons "
                "{\"好\"} default button 1",
                "-e", "end run", title, message}));
  EXPECT_EQ(zenityErrorCommand(title, message),
            (std::vector<std::string>{"zenity", "--error", "--title=" + title, "--text=" + message,
                                      "--no-markup", "--ok-label=好"}));
#ifdef __APPLE__
  EXPECT_EQ(errorDialogCommand(title, message)[0], "osascript");
#else
  EXPECT_EQ(errorDialogCommand(title, message)[0], "zenity");
#endif
}

// Puts a fake dialog program first on PATH for one test: it records its
// arguments (NUL-separated) and exits with the given status.
class FakeDialog {
 public:
  explicit FakeDialog(int status) {
    // The name is taken from the real command, so the fake replaces osascript or zenity according
    // to the platform.
    const std::string name = errorDialogCommand("", "")[0];
    args_ = tmp_.Join("args").string();
    // printf repeats its format for each argument and ends each with NUL. Newlines inside a
    // message therefore survive, which a line-based record could not guarantee.
    const std::string script =
        "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + args_ + "'\nexit " + std::to_string(status) + "\n";
    // The file needs the execute bits, or it could not be started as a program.
    EXPECT_TRUE(base::fs::WriteFile(tmp_.Join(name).string(), script, 0755));
    // getenv's pointer may become invalid after setenv, so the value is copied for the destructor.
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    // The old value stays behind the temporary directory, so other tools such as lsof are still
    // found while the fake wins for its own name.
    setenv("PATH", (tmp_.path().string() + ":" + old_path_).c_str(), 1);
  }
  // The destructor body runs before the members are destroyed, so PATH stops naming the directory
  // while tmp_ still exists.
  ~FakeDialog() { setenv("PATH", old_path_.c_str(), 1); }
  // The arguments it was called with (without the program name).
  std::vector<std::string> Args() const {
    // If the dialog was never started there is no record, and the empty list fails the caller's
    // comparison.
    std::string raw = base::fs::ReadFile(args_).value_or("");
    std::vector<std::string> out;
    for (size_t at = 0; at < raw.size();) {
      size_t end = raw.find('\0', at);
      // For "a", NUL, "b", NUL the loop cuts at 1 and 3 and stops at 4. Two NULs in a row give an
      // empty argument rather than being merged.
      out.push_back(raw.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }

 private:
  testsupport::TempDir tmp_;
  std::string args_;
  std::string old_path_;
};

// Runs fn with a temporary file as its error stream and returns what it wrote.
std::string Captured(const std::function<void(std::FILE*)>& fn) {
  std::FILE* f = std::tmpfile();
  fn(f);
  std::fflush(f);
  // C streams require a flush or a repositioning between writing and reading, and reading has to
  // begin at the start.
  std::rewind(f);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  std::fclose(f);
  return out;
}

TEST(StartupErrorTest, OtherFailureShowsItsText) {
  FakeDialog dialog(0);
  base::Error err("open store: unable to open database file");
  std::string out = Captured([&](std::FILE* f) { ShowStartupError(err, 5217, f); });
  // The fake exits with 0, so only the first line may appear; a second copy in the "title:
  // message" form would mean that the fallback ran too.
  EXPECT_EQ(out, "tessiv 无法启动：open store: unable to open database file\n");
  auto want = errorDialogCommand("tessiv 无法启动", "open store: unable to open database file");
  // The script records its arguments without its own name, hence the comparison from the second
  // element on.
  EXPECT_EQ(dialog.Args(), std::vector<std::string>(want.begin() + 1, want.end()));
}

TEST(StartupErrorTest, PortInUseShowsTheInvestigation) {
  FakeDialog dialog(0);
  // Wrapped, as the start-up path may hand it over; the port comes from the
  // error. Nothing listens there, so the occupant is unknown.
  const int port = testsupport::FreePort();
  // The extra layer makes ShowStartupError search the chain instead of looking at the outermost
  // error only.
  base::Error err = base::Error::Wrap(
      chatsvr::PortInUseError(port, base::Error("bind: address already in use")), "start");
  // Passes 1 as the fallback port: if the value in the error were ignored, the message would speak
  // of port 1 and the comparison would fail.
  std::string out = Captured([&](std::FILE* f) { ShowStartupError(err, 1, f); });
  const std::string p = std::to_string(port);
  const std::string message = "本地端口 " + p +
                              " 已被占用，tessiv 无法启动。\n\n未能识别占用该端口的程序。\n\n"
                              "可在终端执行 lsof -nP -iTCP:" +
                              p +
                              " -sTCP:LISTEN 查看，或用 -port 指定其他端口。"
                              "\n\n错误信息：bind: address already in use";
  // Stream and dialog must carry the same message; only the prefix and the final newline differ.
  EXPECT_EQ(out, "tessiv 无法启动：" + message + "\n");
  auto want = errorDialogCommand("tessiv 无法启动", message);
  EXPECT_EQ(dialog.Args(), std::vector<std::string>(want.begin() + 1, want.end()));
}

// Three outcomes of the dialog program are tried: it fails, it succeeds, and it does not exist.
// The first and the last must leave the text on the stream.
TEST(StartupErrorTest, FailedDialogFallsBackToStandardError) {
  {
    // Each fake lives in its own block, so its destructor restores PATH before the next one saves
    // it.
    FakeDialog dialog(1);
    std::string out = Captured([](std::FILE* f) { showErrorDialog("T", "line 1\nline 2", f); });
    EXPECT_EQ(out, "T: line 1\nline 2\n");
  }
  {
    FakeDialog dialog(0);
    std::string out = Captured([](std::FILE* f) { showErrorDialog("T", "M", f); });
    EXPECT_EQ(out, "");
  }
  // No dialog program at all.
  const std::string old = getenv("PATH");
  // Replaces the whole search path instead of extending it, so an installed dialog program cannot
  // be found either.
  setenv("PATH", "/nonexistent", 1);
  std::string out = Captured([](std::FILE* f) { showErrorDialog("T", "M", f); });
  // Restored before the check, so that later tests in this process find their programs again.
  setenv("PATH", old.c_str(), 1);
  EXPECT_EQ(out, "T: M\n");
}

}  // namespace
}  // namespace desktop
