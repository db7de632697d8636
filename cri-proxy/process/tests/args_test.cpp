/*
 * Checks the command-line parser with two tables of argument lists, each list parsed on its own.
 * One table holds the two paths that an accepted list gives, the other the exact error text of a
 * refused one.
 */
#include "cri-proxy/process/args.hpp"

#include <gtest/gtest.h>

namespace kelvo::cri_proxy::process {
namespace {

// An option left out keeps its default, as the empty list shows for both. In the second case
// /b.sock replaces /a.sock, while containerd stays at its default.
TEST(CriProxyProcessArgs, OptionsTakeTheNextWordAndTheLastOneWins) {
  struct Case {
    std::vector<std::string> args;
    std::string listen;
    std::string containerd;
  };
  const Case cases[] = {
      {{}, "/run/kelvo-sandbox/cri-proxy.sock", "/run/containerd/containerd.sock"},
      {{"--listen", "/a.sock", "--listen", "/b.sock"}, "/b.sock", "/run/containerd/containerd.sock"},
      {{"--containerd", "/c.sock", "--listen", "/l.sock"}, "/l.sock", "/c.sock"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_args(c.args);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_EQ(parsed->listen, c.listen);
    EXPECT_EQ(parsed->containerd, c.containerd);
  }
}

// Words are matched whole, so --listen=/x.sock is not split at the equals sign. The word after an
// option is its value whatever it looks like: in the last case --containerd becomes the listen
// path and fails as a relative one.
TEST(CriProxyProcessArgs, AnythingElseInOptionPositionIsRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--listen=/x.sock"}, "unknown flag: --listen=/x.sock"},
      {{"--help"}, "unknown flag: --help"},
      {{"-listen", "/x.sock"}, "unknown flag: -listen"},
      {{"serve"}, "unknown flag: serve"},
      // The value is consumed as a pair; the stray word comes after it.
      {{"--listen", "/x.sock", "stray"}, "unknown flag: stray"},
      {{"--containerd"}, "--containerd requires a value"},
      {{"--containerd", "/c.sock", "--listen"}, "--listen requires a value"},
      // The listen socket is bound, and a file there removed first, only at an absolute path.
      {{"--listen", "cri.sock"}, "--listen must be an absolute path: cri.sock"},
      {{"--listen", "./run/cri.sock"}, "--listen must be an absolute path: ./run/cri.sock"},
      {{"--listen", ""}, "--listen must be an absolute path: "},
      {{"--listen", "--containerd"}, "--listen must be an absolute path: --containerd"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_args(c.args);
    ASSERT_FALSE(parsed) << c.message;
    EXPECT_EQ(parsed.error().to_string(), c.message);
  }
}

}  // namespace
}  // namespace kelvo::cri_proxy::process
