// The tray's click queues, the menu-bar loop against a fake tray, and the
// icon image.
#include "desktop/tray.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "desktop/menu_bar.h"
#include "desktop/tray_icon.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;

// A tray whose loop is a wait for Quit; it records what the ready hook set
// up and lets the test click entries by title.
class FakeTray : public Tray {
 public:
  void Run(std::function<void()> on_ready, std::function<void()> on_exit) override {
    if (!quitting()) {
      on_ready();
      {
        std::lock_guard lk(mu_);
        ready_ = true;
        cv_.notify_all();
      }
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return loop_ended_; });
    }
    on_exit();
  }
  void SetTemplateIcon(std::span<const unsigned char> png) override {
    icon.assign(png.begin(), png.end());
  }
  void SetTooltip(const std::string& text) override { tooltip = text; }
  void AddSeparator() override { layout.push_back("---"); }

  // Waits until the ready hook has run.
  bool WaitReady() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return ready_; });
  }
  void Click(const std::string& title) {
    for (TrayItem* item : items) {
      if (item->title() == title) clicked(item);
    }
  }
  int quit_calls() {
    std::lock_guard lk(mu_);
    return quit_calls_;
  }

  std::vector<unsigned char> icon;
  std::string tooltip;
  std::vector<std::string> layout;  // "title|tooltip" or "---"
  std::vector<TrayItem*> items;

 protected:
  void addItem(TrayItem* item) override {
    layout.push_back(item->title() + "|" + item->tooltip());
    items.push_back(item);
  }
  void quitLoop() override {
    std::lock_guard lk(mu_);
    quit_calls_++;
    loop_ended_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool loop_ended_ = false;
  int quit_calls_ = 0;
};

// Records the links opened, thread-safe.
class Opened {
 public:
  std::function<void(const std::string&)> fn() {
    return [this](const std::string& url) {
      std::lock_guard lk(mu_);
      urls_.push_back(url);
      cv_.notify_all();
    };
  }
  // The links once there are n of them (or what there is after a while).
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 5s, [&] { return urls_.size() >= n; });
    return urls_;
  }
  std::vector<std::string> Now() {
    std::lock_guard lk(mu_);
    return urls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> urls_;
};

constexpr const char* kURL = "http://127.0.0.1:5217/auth?t=abc";

TEST(MenuBarTest, MenuEntriesOpenLinksAndQuitEndsTheLoop) {
  FakeTray tray;
  Opened opened;
  auto stop = base::WithCancel(base::Context::Background());
  std::thread body([&] {
    RunMenuBar(tray, stop.ctx, {.url = kURL, .open_browser = true, .open = opened.fn()});
  });
  ASSERT_TRUE(tray.WaitReady());

  EXPECT_EQ(tray.layout, (std::vector<std::string>{"打开|打开 tessiv", "配置|打开设置", "---",
                                                   "退出|退出 tessiv"}));
  EXPECT_EQ(tray.tooltip, "tessiv");
  auto icon = TrayIcon();
  EXPECT_EQ(tray.icon, std::vector<unsigned char>(icon.begin(), icon.end()));

  // The browser switch opens the link once at start.
  EXPECT_EQ(opened.WaitFor(1), std::vector<std::string>{kURL});
  tray.Click("打开");
  tray.Click("打开");  // every click opens a new page
  tray.Click("配置");
  const std::string settings = std::string(kURL) + "&settings=1";
  auto urls = opened.WaitFor(4);
  ASSERT_EQ(urls.size(), 4u);
  // The two entries' queues are separate: the loop may take them in any
  // order, but each click opens exactly its own link.
  EXPECT_EQ(std::count(urls.begin(), urls.end(), std::string(kURL)), 3);
  EXPECT_EQ(std::count(urls.begin(), urls.end(), settings), 1);

  tray.Click("退出");
  body.join();  // returns without the stop context ending
  EXPECT_FALSE(stop.ctx.Done());
  EXPECT_EQ(tray.quit_calls(), 1);
  tray.Click("打开");  // after quit nothing is listening
  stop.cancel();       // the released signal hook: Quit does not act twice
  tray.Quit();
  EXPECT_EQ(tray.quit_calls(), 1);
  EXPECT_EQ(opened.Now().size(), 4u);
}

TEST(MenuBarTest, NoBrowserAtStartAndASignalQuits) {
  FakeTray tray;
  Opened opened;
  auto stop = base::WithCancel(base::Context::Background());
  std::thread body([&] {
    RunMenuBar(tray, stop.ctx, {.url = kURL, .open_browser = false, .open = opened.fn()});
  });
  ASSERT_TRUE(tray.WaitReady());
  EXPECT_TRUE(opened.Now().empty());  // -no-open: nothing until a click
  tray.Click("配置");
  EXPECT_EQ(opened.WaitFor(1), std::vector<std::string>{std::string(kURL) + "&settings=1"});

  stop.cancel();  // SIGINT / SIGTERM
  body.join();
  EXPECT_EQ(tray.quit_calls(), 1);
}

TEST(MenuBarTest, SignalBeforeTheLoopSkipsTheMenu) {
  FakeTray tray;
  Opened opened;
  auto stop = base::WithCancel(base::Context::Background());
  stop.cancel();
  RunMenuBar(tray, stop.ctx, {.url = kURL, .open_browser = true, .open = opened.fn()});
  EXPECT_TRUE(tray.layout.empty());
  EXPECT_TRUE(opened.Now().empty());
  EXPECT_EQ(tray.quit_calls(), 1);
}

TEST(TrayTest, ClickQueuesPerItemAndQuitWakesWaiters) {
  FakeTray tray;
  TrayItem* a = tray.AddMenuItem("a", "");
  TrayItem* b = tray.AddMenuItem("b", "");
  TrayItem* c = tray.AddMenuItem("c", "");
  tray.Click("b");
  tray.Click("a");
  tray.Click("a");
  tray.Click("c");
  // Each item keeps its own count; earlier items are served first.
  const std::array<TrayItem*, 2> ab = {a, b};
  EXPECT_EQ(tray.WaitClick(ab), a);
  EXPECT_EQ(tray.WaitClick(ab), a);
  EXPECT_EQ(tray.WaitClick(ab), b);
  // c's click stays queued for whoever waits on c.
  const std::array<TrayItem*, 1> only_c = {c};
  EXPECT_EQ(tray.WaitClick(only_c), c);

  // A waiter with nothing queued sleeps until a click or Quit.
  TrayItem* got = a;
  std::thread waiter([&] { got = tray.WaitClick(ab); });
  std::this_thread::sleep_for(50ms);
  tray.Quit();
  waiter.join();
  EXPECT_EQ(got, nullptr);
  tray.Click("a");  // dropped once quitting
  EXPECT_EQ(tray.WaitClick(ab), nullptr);
  tray.Quit();
  EXPECT_EQ(tray.quit_calls(), 1);
}

// The icon: a 64x64 PNG with an alpha channel, one colour (black) and
// transparency, so the desktop can tint it.
TEST(TrayIconTest, MonochromeWithTransparency) {
  auto png = TrayIcon();
  ASSERT_GT(png.size(), 33u);
  ASSERT_EQ(std::memcmp(png.data(), "\x89PNG\r\n\x1a\n", 8), 0);
  auto be32 = [&](size_t at) {
    return (uint32_t(png[at]) << 24) | (uint32_t(png[at + 1]) << 16) |
           (uint32_t(png[at + 2]) << 8) | uint32_t(png[at + 3]);
  };
  ASSERT_EQ(std::memcmp(png.data() + 12, "IHDR", 4), 0);
  EXPECT_EQ(be32(16), 64u);
  EXPECT_EQ(be32(20), 64u);
  EXPECT_EQ(png[24], 8);  // bit depth
  ASSERT_EQ(png[25], 4);  // grey + alpha
  EXPECT_EQ(png[28], 0);  // not interlaced

  std::string idat;
  for (size_t at = 8; at + 8 <= png.size();) {
    uint32_t len = be32(at);
    std::string kind(reinterpret_cast<const char*>(png.data() + at + 4), 4);
    if (kind == "IDAT") idat.append(reinterpret_cast<const char*>(png.data() + at + 8), len);
    at += 12 + len;
  }
  std::vector<unsigned char> raw(64 * (1 + 64 * 2));
  uLongf raw_len = raw.size();
  ASSERT_EQ(
      uncompress(raw.data(), &raw_len, reinterpret_cast<const Bytef*>(idat.data()), idat.size()),
      Z_OK);
  ASSERT_EQ(raw_len, raw.size());
  int clear = 0, solid = 0;
  for (int y = 0; y < 64; y++) {
    const unsigned char* row = raw.data() + y * (1 + 128);
    ASSERT_EQ(row[0], 0) << "row " << y;  // no filter: values below are the pixels
    for (int x = 0; x < 64; x++) {
      EXPECT_EQ(row[1 + 2 * x], 0) << x << "," << y;  // black only
      if (row[2 + 2 * x] == 0) clear++;
      if (row[2 + 2 * x] == 255) solid++;
    }
  }
  EXPECT_GT(clear, 500);
  EXPECT_GT(solid, 500);
}

}  // namespace
}  // namespace desktop
