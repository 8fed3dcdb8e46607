// The outbound client against a loopback server: sequential GET latency on a
// kept-alive connection and on a new one, how soon a raised stop ends a
// waiting call, and a large multipart upload streamed from a file (rate and
// growth of the peak resident set).
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "http/client.h"
#include "http/raw_server.h"

namespace {

using lorvane::http::Client;
using lorvane::http::ClientOptions;
using lorvane::http::ClientRequest;
using lorvane::testing::RawServer;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Each measurement starts a RawServer whose handler plays one part: answering at once, staying
// silent, or swallowing an upload. A Client in the same process calls it, and the time around Do
// becomes the figure. Because both ends share the process, the peak memory read here covers the
// server too, so the upload handler keeps no body. The peak never falls, which is why the upload
// compares a reading before the call with one after it.
long PeakRSSKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Answers each request on a connection until the client closes it, with
// "Connection: close" when close_each is set.
RawServer::Handler Answerer(bool close_each) {
  // close_each is captured by value, because the handler is still called after Answerer has
  // returned.
  return [close_each](int fd, const RawServer& s) {
    // The length of 2 matches "ok"; it tells a client on a kept connection where the reply ends
    // without waiting for a close.
    const std::string reply = std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n") +
                              (close_each ? "Connection: close\r\n" : "") + "\r\nok";
    while (!s.closing()) {
      std::string req = s.ReadRequest(fd);
      // An empty result means there is no further request to answer, so the handler gives up the
      // connection.
      if (req.empty()) return;
      RawServer::Send(fd, reply);
      if (close_each) return;
    }
  };
}

void SequentialGets(const char* name, bool close_each, int n) {
  RawServer server(Answerer(close_each));
  Client client;
  ClientRequest req;
  req.url = server.URL("/rest/system/status");
  // Twenty untimed requests come first, so one-time setup stays out of the average; with
  // keep-alive that includes opening the connection.
  for (int i = 0; i < 20; ++i) (void)client.Do(req);
  auto start = Clock::now();
  int failed = 0;
  for (int i = 0; i < n; ++i) {
    if (!client.Do(req)) ++failed;
  }
  // Failed requests are part of the time and of n, so a figure with a failures line after it is
  // not a clean latency.
  double us = Micros(Clock::now() - start) / n;
  std::printf("%s: %.1f us/op\n", name, us);
  if (failed > 0) std::printf("%s_failures: %d count\n", name, failed);
}

void CancelLatency(int rounds) {
  RawServer server([](int fd, const RawServer& s) {
    s.ReadRequest(fd);
    // Never answers, so the client stays in its wait. The socket also becomes readable when the
    // client closes it, which ends this wait early.
    s.WaitReadable(fd, 60000);
  });
  ClientOptions options;
  // Longer than the handler's 60 seconds, so the client's own timeout cannot be what ends the
  // call.
  options.total_timeout = std::chrono::seconds(65);
  Client client(options);
  ClientRequest req;
  req.url = server.URL("/rest/events?since=0");
  double worst = 0, sum = 0;
  for (int i = 0; i < rounds; ++i) {
    lorvane::util::StopSignal stop;
    Clock::time_point raised;
    std::thread raiser([&] {
      // Gives the call time to send its request and settle into waiting before the stop comes.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      raised = Clock::now();
      stop.Raise();
    });
    (void)client.Do(req, &stop);
    // Taken before the join, so the end of the thread is not counted. raised is read only after
    // the join, which makes that read free of a race with the thread that writes it.
    auto returned = Clock::now();
    raiser.join();
    double ms = std::chrono::duration<double, std::milli>(returned - raised).count();
    sum += ms;
    worst = std::max(worst, ms);
  }
  std::printf("http_client_cancel_latency_mean: %.2f ms\n", sum / rounds);
  std::printf("http_client_cancel_latency_max: %.2f ms\n", worst);
}

void StreamedUpload(size_t mib) {
  std::string tmpl = (fs::temp_directory_path() / "lv_http_bench_XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return;
  fs::path file = fs::path(tmpl) / "big.md";
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, 'm');
    for (size_t i = 0; i < mib; ++i) out << block;
  }
  // Reads and discards the body, so only the client's memory shows.
  RawServer server([](int fd, const RawServer& s) {
    char buf[1 << 16];
    std::string head;
    // need stays at npos until the whole header has arrived; got counts body bytes only.
    size_t need = std::string::npos, got = 0;
    while (!s.closing() && s.WaitReadable(fd, 5000)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (need == std::string::npos) {
        head.append(buf, static_cast<size_t>(n));
        size_t end = head.find("\r\n\r\n");
        // The header may arrive in pieces, so each read is appended and the search repeated.
        if (end == std::string::npos) continue;
        size_t at = head.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", and stoul stops at the line's end. Without the
        // header no body is expected and the reply goes out at once.
        need = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
        // The first read usually carries body bytes too: 65,536 bytes with the blank line found at
        // 196 leave 65,536 - 196 - 4 = 65,336.
        got = head.size() - end - 4;
      } else {
        got += static_cast<size_t>(n);
      }
      if (got >= need) break;
    }
    RawServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  ClientOptions options;
  options.total_timeout = std::chrono::seconds(300);
  Client client(options);
  ClientRequest req;
  req.method = "POST";
  req.url = server.URL("/api/v1/files/");
  // The part gives the path of the file instead of its bytes, so the client can read it while
  // sending.
  req.multipart = {{"file", "", file.string(), "big.md", "text/markdown"}};
  long rss_before = PeakRSSKiB();
  auto start = Clock::now();
  auto res = client.Do(req);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  long rss_after = PeakRSSKiB();
  std::error_code ec;
  // Removed before the result is checked, so a failed upload leaves no large file behind.
  fs::remove_all(tmpl, ec);
  if (!res || res->status != 200) {
    std::printf("http_client_upload_failures: 1 count\n");
    return;
  }
  std::printf("http_client_upload_%zuMiB_rate: %.0f MiB/s\n", mib, static_cast<double>(mib) / secs);
  std::printf("http_client_upload_%zuMiB_peak_rss_growth: %ld KiB\n", mib, rss_after - rss_before);
}

}  // namespace

int main() {
  SequentialGets("http_client_get_keepalive", false, 2000);
  SequentialGets("http_client_get_new_connection", true, 1000);
  CancelLatency(20);
  StreamedUpload(256);
  return 0;
}
