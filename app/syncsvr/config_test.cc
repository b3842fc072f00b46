/*
 * Runs ParseConfig on whole argument lists and hands results to CheckServe, so that parse errors
 * and refusals to serve are told apart: the former give exit code 2, the latter a non-empty reason
 * after a successful parse. IsLoopback is tested on its own with addresses on both sides of the
 * boundary.
 */
#include "syncsvr/config.h"

#include <gtest/gtest.h>

namespace syncsvr {
namespace {

TEST(Config, FlagsAndTheirChecks) {
  auto p = ParseConfig({"-data", "/srv/sync", "-listen", "[::1]:9000", "-cert", "c.pem", "-key", "k.pem"}, "/home/u");
  ASSERT_EQ(p.exitCode, -1) << p.message;
  EXPECT_EQ(p.config.dataDir, "/srv/sync");
  EXPECT_EQ(p.config.host, "::1");
  EXPECT_EQ(p.config.port, 9000);
  EXPECT_EQ(CheckServe(p.config), "");

  auto d = ParseConfig({}, "/home/u");
  EXPECT_EQ(d.config.dataDir, "/home/u/.tessiv/sync");
  EXPECT_EQ(d.config.host, "127.0.0.1");
  EXPECT_EQ(d.config.port, 8788);
  EXPECT_EQ(ParseConfig({"-listen=localhost:0"}, "").config.host, "127.0.0.1");
  auto proxies = ParseConfig({"-trusted-proxy", "127.0.0.1", "-trusted-proxy=::1"}, "");
  ASSERT_EQ(proxies.exitCode, -1) << proxies.message;
  EXPECT_EQ(proxies.config.trustedProxies, (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(ParseConfig({"-trusted-proxy", "proxy.example.org"}, "").exitCode, 2);

  // Each list fails for its own reason: a host name, no port, a port above 65535, an unknown flag,
  // a missing value.
  for (auto bad : std::vector<std::vector<std::string>>{
           {"-listen", "example.com:80"}, {"-listen", "1.2.3.4"}, {"-listen", "1.2.3.4:70000"}, {"-bogus"}, {"-data"}}) {
    EXPECT_EQ(ParseConfig(bad, "").exitCode, 2) << bad[0];
  }

  struct Case {
    std::vector<std::string> args;
    bool serves;
  };
  for (const auto& c : std::vector<Case>{
           {{"-listen", "0.0.0.0:8788"}, false},
           {{"-listen", "192.168.1.2:8788"}, false},
           {{"-listen", "[::]:8788"}, false},
           {{"-listen", "0.0.0.0:8788", "-insecure-http"}, true},
           {{"-listen", "0.0.0.0:8788", "-cert", "c", "-key", "k"}, true},
           {{"-listen", "127.0.0.2:8788"}, true},
           {{"-listen", "[::1]:8788"}, true},
           {{"-cert", "c"}, false},
       }) {
    auto p2 = ParseConfig(c.args, "");
    // These must all parse, so that a refusal can only come from CheckServe. The last case is
    // refused for its missing key although its host is the loopback default.
    ASSERT_EQ(p2.exitCode, -1);
    EXPECT_EQ(CheckServe(p2.config).empty(), c.serves) << c.args[0] << " " << c.args[1];
  }
}

TEST(Config, Loopback) {
  EXPECT_TRUE(IsLoopback("127.0.0.1"));
  EXPECT_TRUE(IsLoopback("127.1.2.3"));
  EXPECT_TRUE(IsLoopback("::1"));
  // The IPv4-mapped form is parsed as IPv6 and matched by its prefix.
  EXPECT_TRUE(IsLoopback("::ffff:127.0.0.1"));
  EXPECT_FALSE(IsLoopback("0.0.0.0"));
  EXPECT_FALSE(IsLoopback("::"));
  EXPECT_FALSE(IsLoopback("10.0.0.1"));
}

}  // namespace
}  // namespace syncsvr
