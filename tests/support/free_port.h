// A TCP port on 127.0.0.1 that was free a moment ago (nothing listens on it).
//
// Ports are drawn at random below Linux's ephemeral range (32768 and up), so
// the outgoing connections of tests running in parallel never take a port
// between this check and the moment the server under test binds it; the
// service ends start-up when its port is taken.
//
// Test processes run side by side and each may hold a picked port unbound
// for a while (a child not yet started), so a pick is also reserved: an
// exclusive lock on a per-port file in the temporary folder, held until the
// process exits. Another test process skips a port whose lock it cannot take.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

namespace lorvane::testing {

// Takes the port's reservation for the rest of the process; false when
// another process holds it. The lock's descriptor stays open on purpose.
inline bool ReservePort(int port) {
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec) / "lorvane-test-ports";
  std::filesystem::create_directories(dir, ec);
  const std::string file = (dir / std::to_string(port)).string();
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;  // no reservation possible; the bind check remains
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;
}

inline int FreePort() {
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = pick(rng);
    if (!ReservePort(port)) continue;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) continue;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
  // Fall back to a port the kernel picks.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace lorvane::testing
