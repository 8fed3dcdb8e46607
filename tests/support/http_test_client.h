// A small blocking HTTP/1.1 client over a plain socket, for tests that talk
// to our servers: one request at a time, an optional kept-alive connection,
// Content-Length and chunked answers. Not safe to share between threads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lorvane::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Sends requests over one socket and parses the answers by hand. The verb helpers all end in Send,
// which builds the request text and passes it to SendRaw; that connects when needed, writes, and
// has ReadResponse parse the answer. Reads go through buf_, which Fill extends and ReadLine and
// ReadExact consume from the front, so bytes received early wait for the next read. Header names
// are compared without regard to case throughout.
inline bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Headers keep their order of arrival and their duplicates, so a lookup by name gives the first of
// several.
struct TestResponse {
  int status = 0;
  Headers headers;
  std::string body;

  std::string get_header_value(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (SameName(k, name)) return v;
    }
    return "";
  }
  // Tells a header sent twice from one sent once, which get_header_value cannot show.
  size_t get_header_value_count(std::string_view name) const {
    size_t n = 0;
    for (const auto& h : headers) n += SameName(h.first, name) ? 1 : 0;
    return n;
  }
  bool has_header(std::string_view name) const {
    for (const auto& h : headers) {
      if (SameName(h.first, name)) return true;
    }
    return false;
  }
};

// Empty when the request could not be sent or no whole answer came back.
using TestResult = std::optional<TestResponse>;

// Owns the descriptor in fd_, where -1 means not connected. The connection is opened by the first
// request, so constructing a client never fails for want of a server.
class TestClient {
 public:
  TestClient(std::string host, int port) : host_(std::move(host)), port_(port) {}
  ~TestClient() { Close(); }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;
  TestClient(TestClient&& o) noexcept
      : host_(std::move(o.host_)), port_(o.port_), fd_(o.fd_), timeout_s_(o.timeout_s_),
        keep_alive_(o.keep_alive_), source_(std::move(o.source_)) {
    // Without this the moved-from client's destructor would close the socket now used by this one.
    o.fd_ = -1;
  }

  // Limits each wait for more bytes, not the whole answer: one that trickles in may take longer in
  // total.
  void set_read_timeout(int seconds) { timeout_s_ = seconds; }
  void set_keep_alive(bool on) { keep_alive_ = on; }
  // Connects from this local address (a 127.x.y.z) instead of the default.
  void set_source_address(std::string addr) { source_ = std::move(addr); }

  TestResult Get(const std::string& path, const Headers& h = {}) { return Send("GET", path, h, std::nullopt, ""); }
  // GET with query parameters, each percent-encoded.
  TestResult Get(const std::string& path, const Headers& params, const Headers& h) {
    std::string target = path;
    // Pairs {a, "x y"} and {b, "1"} on "/s" give "/s?a=x%20y&b=1"; path must not hold a query of
    // its own.
    char sep = '?';
    for (const auto& [k, v] : params) {
      target += sep + Encode(k) + "=" + Encode(v);
      sep = '&';
    }
    return Send("GET", target, h, std::nullopt, "");
  }
  TestResult Head(const std::string& path, const Headers& h = {}) { return Send("HEAD", path, h, std::nullopt, ""); }
  TestResult Options(const std::string& path, const Headers& h = {}) {
    return Send("OPTIONS", path, h, std::nullopt, "");
  }
  TestResult Delete(const std::string& path, const Headers& h = {}) {
    return Send("DELETE", path, h, std::nullopt, "");
  }
  TestResult Delete(const std::string& path, const Headers& h, const std::string& body, const std::string& type) {
    return Send("DELETE", path, h, body, type);
  }
  // The empty string, unlike nullopt, still sends "Content-Length: 0".
  TestResult Post(const std::string& path) { return Send("POST", path, {}, std::string(), ""); }
  TestResult Post(const std::string& path, const std::string& body, const std::string& type) {
    return Send("POST", path, {}, body, type);
  }
  TestResult Post(const std::string& path, const Headers& h, const std::string& body, const std::string& type) {
    return Send("POST", path, h, body, type);
  }
  TestResult Put(const std::string& path, const std::string& body, const std::string& type) {
    return Send("PUT", path, {}, body, type);
  }
  TestResult Put(const std::string& path, const Headers& h, const std::string& body, const std::string& type) {
    return Send("PUT", path, h, body, type);
  }
  TestResult Patch(const std::string& path, const std::string& body, const std::string& type) {
    return Send("PATCH", path, {}, body, type);
  }
  TestResult Patch(const std::string& path, const Headers& h, const std::string& body, const std::string& type) {
    return Send("PATCH", path, h, body, type);
  }

  // One request; body nullopt sends no Content-Length at all.
  TestResult Send(const std::string& method, const std::string& path, const Headers& headers,
                  const std::optional<std::string>& body, const std::string& type) {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + host_ + ":" + std::to_string(port_) + "\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    if (body) {
      if (!type.empty()) req += "Content-Type: " + type + "\r\n";
      req += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    }
    if (!keep_alive_) req += "Connection: close\r\n";
    req += "\r\n";
    if (body) req += *body;
    // An answer to HEAD may state a Content-Length with no body behind it; without the flag the
    // reader would wait for those bytes until the time-out.
    return SendRaw(req, method == "HEAD");
  }

  // Writes raw bytes as a request and reads one answer.
  TestResult SendRaw(const std::string& bytes, bool head = false) {
    if (fd_ < 0 && !Connect()) return std::nullopt;
    // A kept connection may have been closed by the server since the last answer, so a failed
    // write gets one new connection and the whole request again. A failure while reading is not
    // retried.
    if (!WriteAll(bytes)) {
      Close();
      if (!Connect() || !WriteAll(bytes)) return std::nullopt;
    }
    auto res = ReadResponse(head);
    // After a failed read the stream's position is unknown, so the socket is dropped even with
    // keep-alive on.
    if (!res || !keep_alive_ || SameName(res->get_header_value("Connection"), "close")) Close();
    return res;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Leftover bytes of the old connection would otherwise be parsed as the start of the next
    // answer.
    buf_.clear();
  }

 private:
  static std::string Encode(std::string_view s) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    // Works on bytes, so a UTF-8 "é" becomes %C3%A9 and "/" becomes %2F. The unsigned type keeps
    // the index c >> 4 within 0 to 15.
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  }

  bool Connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    // Turns off Nagle's algorithm, so small writes are not held back.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!source_.empty()) {
      // The port stays 0, which lets the kernel choose it; the bind has to come before connect to
      // set the source address.
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, source_.c_str(), &local.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        Close();
        return false;
      }
    }
    // No name lookup takes place: the host is a dotted IPv4 address or "localhost".
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    ::inet_pton(AF_INET, host_ == "localhost" ? "127.0.0.1" : host_.c_str(), &addr.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      Close();
      return false;
    }
    return true;
  }

  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL makes a write to a closed connection return an error, where SIGPIPE would by
      // default end the test process. A send may take only part of the data, hence the loop.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // More bytes into buf_; false on end of stream, error or timeout.
  bool Fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_s_ * 1000) != 1) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  bool ReadLine(std::string* line) {
    size_t at;
    // The line is handed over without its CRLF, and whatever follows it stays in buf_.
    while ((at = buf_.find("\r\n")) == std::string::npos) {
      if (!Fill()) return false;
    }
    *line = buf_.substr(0, at);
    buf_.erase(0, at + 2);
    return true;
  }

  bool ReadExact(size_t n, std::string* out) {
    while (buf_.size() < n) {
      if (!Fill()) return false;
    }
    // Appends rather than assigns, so successive chunks build up one body.
    out->append(buf_, 0, n);
    buf_.erase(0, n);
    return true;
  }

  TestResult ReadResponse(bool head) {
    TestResponse res;
    std::string line;
    if (!ReadLine(&line)) return std::nullopt;
    // In "HTTP/1.1 200 OK" the number starts after the first space, and atoi stops at the next
    // one.
    size_t sp = line.find(' ');
    if (sp == std::string::npos) return std::nullopt;
    res.status = std::atoi(line.c_str() + sp + 1);
    for (;;) {
      if (!ReadLine(&line)) return std::nullopt;
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') v++;
      res.headers.emplace_back(line.substr(0, colon), line.substr(v));
    }
    // These answers have no body, so reading on would only block.
    if (head || res.status == 204 || res.status == 304 || res.status < 200) return res;
    // Checked before Content-Length because chunked framing takes precedence when both are
    // present.
    if (SameName(res.get_header_value("Transfer-Encoding"), "chunked")) {
      for (;;) {
        if (!ReadLine(&line)) return std::nullopt;
        // The size is hexadecimal and parsing stops at an extension: "1a;x" gives 26.
        size_t n = std::strtoul(line.c_str(), nullptr, 16);
        if (n == 0) {
          // Trailer lines are read and dropped up to the blank line, so that a kept connection
          // stands at the next answer.
          while (ReadLine(&line) && !line.empty()) {
          }
          return res;
        }
        // The extra ReadLine takes the CRLF that follows each chunk's data; left there, it would
        // be read as a size of 0 and end the body early.
        if (!ReadExact(n, &res.body) || !ReadLine(&line)) return std::nullopt;
      }
    }
    if (res.has_header("Content-Length")) {
      size_t n = std::strtoull(res.get_header_value("Content-Length").c_str(), nullptr, 10);
      if (!ReadExact(n, &res.body)) return std::nullopt;
      return res;
    }
    // With neither framing the body runs until the server closes, so this connection cannot serve
    // another request.
    while (Fill()) {
    }
    res.body += buf_;
    buf_.clear();
    Close();
    return res;
  }

  std::string host_;
  int port_;
  int fd_ = -1;
  int timeout_s_ = 20;
  bool keep_alive_ = false;
  std::string source_;
  std::string buf_;
};

}  // namespace lorvane::testing
