/*
 * Checks that the launcher's port search returns the requested port when it is free, the next one
 * when that is held, and throws once fifty consecutive ports are taken. Real loopback sockets do
 * the holding, and their scope's end releases them. A second test covers the open-file limit and
 * the probe of a port nobody listens on.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cli/launcher.hpp"
#include "support/velmo_process.hpp"

using namespace velmo;

namespace {

// A listening socket on 127.0.0.1:port, closed on destruction.
struct Listener {
  int fd = -1;
  explicit Listener(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Either failure leaves fd at -1, which is how the tests see that the port was not taken.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

TEST(Ports, SkipsLivePortsAndReportsExhaustion) {
  int base = test::free_port();
  EXPECT_EQ(cli::find_free_port(base), base);
  {
    Listener busy(base);
    ASSERT_GE(busy.fd, 0);
    EXPECT_EQ(cli::find_free_port(base), base + 1);
  }
  // A port range whose every port is taken.
  int start = 0;
  std::vector<std::unique_ptr<Listener>> all;
  for (int attempt = 0; attempt < 20 && all.size() < 50; ++attempt) {
    all.clear();
    // The process id spreads concurrent runs apart; the highest port reached is 20000 + 19 * 600 +
    // 499 + 49 = 31948.
    start = 20000 + attempt * 600 + (::getpid() % 500);
    for (int p = start; p < start + 50; ++p) {
      auto l = std::make_unique<Listener>(p);
      // One port already in use leaves the block incomplete, so the outer loop releases it and
      // tries the next range.
      if (l->fd < 0) break;
      all.push_back(std::move(l));
    }
  }
  ASSERT_EQ(all.size(), 50u);
  try {
    cli::find_free_port(start);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "端口 " + std::to_string(start) + " 起连续 50 个端口均被占用");
  }
}

TEST(Ports, NofileLimitIsRaisedWithinTheHardLimit) {
  auto limit = cli::raise_nofile_limit();
  ASSERT_TRUE(limit);
  // A hard limit below 10240 caps the goal: with a hard limit of 4096, a soft limit of 4096 is
  // enough.
  EXPECT_GE(limit->soft, std::min<unsigned long long>(10240, limit->hard));
  EXPECT_FALSE(cli::probe_existing(test::free_port(), std::string(64, 'a')));
}
