// An HTTP/1.1 server: one polling thread reads requests under limits
// (inactivity timeout, a deadline for the request head, header memory,
// total and per-address connection caps) and hands each complete request to
// a bounded pool of handler threads, so a slow handler never stalls the
// network edge. The listener binds exclusively: a port in use fails Bind.
// Bind, Serve and Stop may be called from different threads; Stop is safe
// at any time and more than once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"
#include "util/error.h"

namespace lorvane::http {

struct ServerOptions {
  std::string host = "0.0.0.0";  // "" binds every interface; "::1" is IPv6
  int port = 0;                  // 0 picks a free port
  size_t handler_threads = 16;
  // Threads that read and write connections, each with its own epoll set.
  size_t poll_threads = 4;
  size_t max_connections = 4096;
  // Connections one client address may hold at once; 0 for no cap.
  size_t per_address_connections = 0;
  // A connection that sends or takes nothing for this long is closed.
  std::chrono::seconds inactivity_timeout{60};
  // A request head (request line and headers, or the wait for the next
  // request on a kept-alive connection) must be complete within this time.
  std::chrono::milliseconds head_deadline{20000};
  // Memory per connection for the request head; a larger head gets 431.
  size_t header_memory = 32 * 1024;
  // Largest request body; larger ones get 413 without being read.
  size_t max_body = 8 * 1024 * 1024;
  // The body limit of one request, from its head (method, decoded path,
  // headers); when unset, max_body applies. It may leave what it learnt in
  // the request (the router's match). Runs on the polling thread: keep it
  // quick.
  std::function<size_t(Request& req)> body_limit;
  // True for requests whose handler never blocks (embedded files, OPTIONS,
  // routes marked so): they are answered on the polling thread without the
  // hop to the pool. Sees the complete request (method, path, headers,
  // body). Runs on the polling thread: keep it quick.
  std::function<bool(Request& req)> answer_inline;
  // Fills the answer of an error the server gives itself (413, 500, 503)
  // to req; by default an empty body. Runs on any thread.
  std::function<void(const Request& req, int status, Response& res)> error_response;
  // Name in log lines ("http", "recordbase").
  std::string name = "http";
};

using RequestHandler = std::function<void(Request&, Response&)>;

class Server {
 public:
  // handler answers every request, on a pool thread; an exception escaping
  // it is answered 500.
  Server(ServerOptions options, RequestHandler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Creates the listening socket. Connections queue from here on. Fails
  // (kIO) with Go's text, e.g. "listen tcp :8040: bind: address already in
  // use"; kInvalid for a host that is no address.
  util::Status Bind();
  // The bound port, after Bind.
  int port() const;
  // Starts serving in the background (Bind first if needed).
  util::Status Start();
  // Start, then blocks until Stop.
  util::Status Serve();
  // Stops accepting, lets running handlers finish and closes every
  // connection. Serve returns.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "host:port" split; "[::1]:80" gives "::1". An empty host stays empty.
// Fails (kInvalid) for a missing or malformed port.
util::Result<std::pair<std::string, int>> SplitHostPort(std::string_view addr);

}  // namespace lorvane::http
