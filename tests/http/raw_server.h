// Test helper: a TCP server on 127.0.0.1 (a port the kernel picks) that hands
// each accepted connection to a handler on its own thread, one connection at
// a time, for answers no real server gives (dripping bytes, never answering).
// The handler sees closing() turn true when the server goes away.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace lorvane::testing {

class RawServer {
 public:
  using Handler = std::function<void(int fd, const RawServer& server)>;

  explicit RawServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~RawServer() {
    closing_.store(true);
    thread_.join();
    ::close(listen_fd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  bool closing() const { return closing_.load(); }
  int connections() const { return connections_.load(); }

  // Waits up to ms for fd to become readable; false when closing or timed out.
  bool WaitReadable(int fd, int ms) const {
    for (int waited = 0; waited < ms && !closing(); waited += 20) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  // Reads one request: its head and a body of Content-Length bytes.
  std::string ReadRequest(int fd) const {
    std::string data;
    size_t need = std::string::npos;
    char buf[65536];
    while (!closing()) {
      if (need != std::string::npos && data.size() >= need) break;
      if (!WaitReadable(fd, 5000)) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      if (need == std::string::npos) {
        size_t head_end = data.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        size_t length = 0;
        std::string head = data.substr(0, head_end);
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
          length = std::stoul(head.substr(at + 17));
        }
        need = head_end + 4 + length;
      }
    }
    return data;
  }

  static void Send(int fd, const std::string& bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

 private:
  void Run() {
    while (!closing()) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections_.fetch_add(1);
      handler_(fd, *this);
      ::close(fd);
    }
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> closing_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace lorvane::testing
