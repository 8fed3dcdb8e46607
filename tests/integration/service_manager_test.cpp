// The real binary under a service manager's notification socket, as
// systemd starts a Type=notify unit with WatchdogSec: ready once start-up is
// done, watchdog pings from the main loop, stopping on SIGTERM.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "process.h"
#include "support/http_test_client.h"

namespace lorvane::testing {
namespace {

namespace fs = std::filesystem;

// A datagram socket standing in for the service manager's.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{0, 200000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifySocket() { ::close(fd_); }

  // Messages until one contains text or the time is up; all of them.
  std::string ReadUntil(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      char buf[512];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        received_ += std::string(buf, static_cast<size_t>(n)) + "\n";
        if (received_.find(text) != std::string::npos) break;
      }
    }
    return received_;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::string received_;
};

TEST(ServiceManagerTest, ReportsReadyPingsTheWatchdogAndReportsStopping) {
  const fs::path root = fs::temp_directory_path() / ("lv_notify_" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "library");
  const int server_port = FreePort();
  std::ofstream(root / "settings.seed") << "raw_docs_path=" << (root / "library").string() << "\n"
                                        << "server_port=" << server_port << "\n"
                                        << "gitea_remote_url=\n";
  NotifySocket manager((root / "notify.sock").string());
  ChildProcess service({LORVANE_BINARY},
                       {{"LORVANE_ENV_FILE", (root / "none.env").string()},
                        {"RECORDBASE_DATA_DIR", (root / "data").string()},
                        {"RECORDBASE_INTERNAL_ADDR", "127.0.0.1:" + std::to_string(FreePort())},
                        {"LORVANE_SETTINGS_SEED", (root / "settings.seed").string()},
                        {"NOTIFY_SOCKET", (root / "notify.sock").string()},
                        {"WATCHDOG_USEC", "300000"}},
                       (root / "service.log").string());

  std::string got = manager.ReadUntil("READY=1", std::chrono::seconds(20));
  ASSERT_NE(got.find("READY=1"), std::string::npos) << service.Output();
  // Ready comes after the operations server listens.
  EXPECT_NE(service.Output().find("启动完成"), std::string::npos);
  TestClient c("127.0.0.1", server_port);
  EXPECT_TRUE(c.Get("/"));
  // Pings every half watchdog period: several within a second.
  manager.ReadUntil("never", std::chrono::seconds(1));
  got = manager.ReadUntil("never", std::chrono::milliseconds(1));
  size_t pings = 0;
  for (size_t at = got.find("WATCHDOG=1"); at != std::string::npos; at = got.find("WATCHDOG=1", at + 1)) pings++;
  EXPECT_GE(pings, 3u) << got;

  ASSERT_EQ(service.Stop(SIGTERM, std::chrono::seconds(10)).value_or(-1), 0);
  EXPECT_NE(manager.ReadUntil("STOPPING=1", std::chrono::seconds(2)).find("STOPPING=1"), std::string::npos);
  fs::remove_all(root);
}

}  // namespace
}  // namespace lorvane::testing
