#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "http/handler_pool.h"
#include "logger/logger.h"

namespace lorvane::http {
namespace {

using Clock = std::chrono::steady_clock;

// One accepted connection, tracked for the request-head deadline. Its
// polling thread writes the fields, the reaper reads them (and clears
// in_head once it closed the connection); the set of connections is under
// the server's mu.
struct Connection {
  int fd = -1;
  // Since when the head is awaited (steady clock ticks); written before
  // in_head is raised.
  std::atomic<Clock::rep> head_since{0};
  std::atomic<bool> in_head{true};  // waiting for (or reading) a request head

  void AwaitHead() {
    head_since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    in_head.store(true, std::memory_order_release);
  }
};

// One request from its request line to its answer.
struct Exchange {
  Request req;
  Response res;
  Connection* conn = nullptr;
  size_t limit = 0;
  size_t discarded = 0;
  bool started = false;
  bool dispatched = false;
  bool too_large = false;
  std::atomic<bool> done{false};
};

// An answer body at least this large, once sent, asks the allocator to give
// its free memory back to the system (at most once per reaper tick).
constexpr size_t kTrimAfterBytes = 1 << 20;

// How much of an oversize body is read and dropped before giving up on it.
uint64_t DrainBound(size_t limit) { return std::max<uint64_t>(4ull * limit, 16ull << 20); }

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string AddressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa == nullptr) return "";
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return buf;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      ::inet_ntop(AF_INET, reinterpret_cast<const uint8_t*>(&in6->sin6_addr) + 12, buf, sizeof buf);
    } else {
      ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    }
    return buf;
  }
  return "";
}

MHD_Result CollectHeader(void* cls, MHD_ValueKind, const char* key, size_t key_size, const char* value,
                         size_t value_size) {
  auto* req = static_cast<Request*>(cls);
  req->headers.emplace_back(std::string(key, key_size),
                            value == nullptr ? std::string() : std::string(value, value_size));
  return MHD_YES;
}

}  // namespace

struct Server::Impl {
  Impl(ServerOptions o, RequestHandler h) : options(std::move(o)), handler(std::move(h)) {}

  util::Status Bind();
  util::Status Start();
  void Stop();

  static void* UriLog(void* cls, const char* uri, MHD_Connection* c);
  static MHD_Result Access(void* cls, MHD_Connection* c, const char* url, const char* method,
                           const char* version, const char* upload_data, size_t* upload_data_size,
                           void** req_cls);
  static void Completed(void* cls, MHD_Connection* c, void** req_cls, MHD_RequestTerminationCode);
  static void Notify(void* cls, MHD_Connection* c, void** socket_context, MHD_ConnectionNotificationCode code);
  static void Log(void* cls, const char* fmt, va_list ap);

  MHD_Result BeginRequest(MHD_Connection* c, const char* method, const char* version, Exchange* ex);
  MHD_Result Dispatch(MHD_Connection* c, Exchange* ex);
  MHD_Result QueueAnswer(MHD_Connection* c, Response& res);
  MHD_Result QueueError(MHD_Connection* c, Exchange* ex, int status, bool close);
  void Run(Exchange* ex);
  void ReapSlowHeads();
  std::string AddressForErrors() const;

  ServerOptions options;
  RequestHandler handler;
  int listen_fd = -1;
  int port = 0;
  bool ipv6 = false;
  MHD_Daemon* daemon = nullptr;
  std::unique_ptr<HandlerPool> pool;
  std::thread reaper;

  std::mutex life_mu;  // serialises Bind, Start and Stop
  bool stopped = false;

  std::mutex mu;  // guards conns; wakes Serve and the reaper
  std::condition_variable cv;
  bool ending = false;
  std::unordered_set<Connection*> conns;

  // Set when a large answer was freed; the reaper then trims the heap.
  std::atomic<bool> trim_due{false};
};

namespace {

// An answer body held until libmicrohttpd has sent it.
struct SentBody {
  std::string bytes;
  std::atomic<bool>* trim_due;
};

void FreeSentBody(void* p) {
  auto* body = static_cast<SentBody*>(p);
  const bool large = body->bytes.size() >= kTrimAfterBytes;
  std::atomic<bool>* trim_due = body->trim_due;
  delete body;
  if (large) trim_due->store(true, std::memory_order_relaxed);
}

}  // namespace

std::string Server::Impl::AddressForErrors() const {
  std::string host = options.host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(options.port);
}

util::Status Server::Impl::Bind() {
  if (listen_fd >= 0) return util::Ok();
  ipv6 = options.host.find(':') != std::string::npos;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(options.port));
    if (::inet_pton(AF_INET6, options.host.c_str(), &in6->sin6_addr) != 1) {
      return util::Fail(util::Errorf(util::ErrorKind::kInvalid, "listen tcp {}: invalid address", AddressForErrors()));
    }
    len = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(options.port));
    if (options.host.empty()) {
      in->sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (::inet_pton(AF_INET, options.host.c_str(), &in->sin_addr) != 1) {
      return util::Fail(util::Errorf(util::ErrorKind::kInvalid, "listen tcp {}: invalid address", AddressForErrors()));
    }
    len = sizeof *in;
  }
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return util::Fail(util::Errorf(util::ErrorKind::kIO, "listen tcp {}: socket: {}", AddressForErrors(),
                                   LowerFirst(std::strerror(errno))));
  }
  // SO_REUSEADDR lets a restart bind while old connections sit in
  // TIME_WAIT; on Linux it never lets two sockets listen on one port. No
  // SO_REUSEPORT: a second instance must fail here.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 1024) != 0) {
    int err = errno;
    ::close(fd);
    return util::Fail(util::Errorf(util::ErrorKind::kIO, "listen tcp {}: bind: {}", AddressForErrors(),
                                   LowerFirst(std::strerror(err))));
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  listen_fd = fd;
  return util::Ok();
}

util::Status Server::Impl::Start() {
  if (stopped) return util::Ok();
  if (daemon != nullptr) return util::Ok();
  if (auto bound = Bind(); !bound) return bound;
  pool = std::make_unique<HandlerPool>(options.handler_threads);
  unsigned int flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME |
                       MHD_USE_ERROR_LOG;
  if (ipv6) flags |= MHD_USE_IPv6;
  const unsigned int cores = std::max(1u, std::thread::hardware_concurrency());
  const auto poll_threads = static_cast<unsigned int>(std::clamp<size_t>(options.poll_threads, 1, cores));
  daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Impl::Access, this,
      MHD_OPTION_EXTERNAL_LOGGER, &Impl::Log, this,
      // 0 keeps the one internal polling thread; a pool of one is refused.
      MHD_OPTION_THREAD_POOL_SIZE, poll_threads > 1 ? poll_threads : 0u,
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(listen_fd),
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned int>(options.max_connections),
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned int>(options.per_address_connections),
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned int>(options.inactivity_timeout.count()),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(options.header_memory),
      MHD_OPTION_URI_LOG_CALLBACK, &Impl::UriLog, this,
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::Completed, this,
      MHD_OPTION_NOTIFY_CONNECTION, &Impl::Notify, this,
      MHD_OPTION_END);
  if (daemon == nullptr) {
    pool->Stop();
    pool.reset();
    return util::Fail(util::Errorf(util::ErrorKind::kIO, "serve tcp {}: cannot start the server", AddressForErrors()));
  }
  reaper = std::thread([this] {
    auto tick = std::min<Clock::duration>(options.head_deadline / 4, std::chrono::seconds(1));
    if (tick <= Clock::duration::zero()) tick = std::chrono::milliseconds(50);
    bool trim_again = false;
    std::unique_lock lock(mu);
    while (!ending) {
      cv.wait_for(lock, tick);
      if (ending) break;
      lock.unlock();
      ReapSlowHeads();
      // Large answers leave freed pages in the handler threads' arenas;
      // trimming here keeps that work off the polling threads.
      // A second trim a tick later catches what was freed after the first.
      if (trim_due.exchange(false, std::memory_order_relaxed)) {
        ::malloc_trim(0);
        trim_again = true;
      } else if (trim_again) {
        ::malloc_trim(0);
        trim_again = false;
      }
      lock.lock();
    }
  });
  return util::Ok();
}

void Server::Impl::Stop() {
  {
    std::lock_guard lock(mu);
    ending = true;
  }
  cv.notify_all();
  if (daemon != nullptr) {
    // Every dispatched request resumes its connection before the daemon
    // goes, so no connection is freed under a running handler; a request
    // that arrives meanwhile finds the pool stopped and is answered 503.
    // No MHD_quiesce_daemon: with an epoll polling thread it races that
    // thread over the listener's epoll entry and this library version
    // aborts the process when the thread wins. MHD_stop_daemon closes the
    // listener it was given.
    pool->Stop();
    MHD_stop_daemon(daemon);
    daemon = nullptr;
    listen_fd = -1;
  }
  if (reaper.joinable()) reaper.join();
  if (listen_fd >= 0) {
    ::close(listen_fd);
    listen_fd = -1;
  }
}

void Server::Impl::ReapSlowHeads() {
  const auto now = Clock::now();
  std::lock_guard lock(mu);
  for (Connection* c : conns) {
    if (!c->in_head.load(std::memory_order_acquire)) continue;
    const Clock::time_point since(Clock::duration(c->head_since.load(std::memory_order_relaxed)));
    if (now - since > options.head_deadline) {
      // The polling thread sees the end of the stream and closes it; the
      // descriptor stays open until the close notice, which takes mu.
      ::shutdown(c->fd, SHUT_RDWR);
      c->in_head.store(false, std::memory_order_relaxed);
    }
  }
}

void* Server::Impl::UriLog(void* cls, const char* uri, MHD_Connection* c) {
  auto* impl = static_cast<Impl*>(cls);
  auto* ex = new Exchange();
  ex->req.target = uri == nullptr ? "" : uri;
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  if (info != nullptr) ex->conn = static_cast<Connection*>(info->socket_context);
  (void)impl;
  return ex;
}

void Server::Impl::Notify(void* cls, MHD_Connection* c, void** socket_context,
                          MHD_ConnectionNotificationCode code) {
  auto* impl = static_cast<Impl*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto* conn = new Connection();
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    conn->fd = info != nullptr ? info->connect_fd : -1;
    conn->AwaitHead();
    if (conn->fd >= 0) {
      int one = 1;
      ::setsockopt(conn->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    *socket_context = conn;
    std::lock_guard lock(impl->mu);
    impl->conns.insert(conn);
  } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    auto* conn = static_cast<Connection*>(*socket_context);
    if (conn == nullptr) return;
    {
      std::lock_guard lock(impl->mu);
      impl->conns.erase(conn);
    }
    delete conn;
    *socket_context = nullptr;
  }
}

void Server::Impl::Completed(void*, MHD_Connection*, void** req_cls, MHD_RequestTerminationCode) {
  auto* ex = static_cast<Exchange*>(*req_cls);
  if (ex == nullptr) return;
  if (ex->conn != nullptr) ex->conn->AwaitHead();
  delete ex;
  *req_cls = nullptr;
}

void Server::Impl::Log(void* cls, const char* fmt, va_list ap) {
  auto* impl = static_cast<Impl*>(cls);
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  std::string_view text(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  logger::Debug("[{}] {}", impl->options.name, text);
}

MHD_Result Server::Impl::BeginRequest(MHD_Connection* c, const char* method, const char* version,
                                      Exchange* ex) {
  ex->started = true;
  if (ex->conn != nullptr) ex->conn->in_head.store(false, std::memory_order_relaxed);
  Request& req = ex->req;
  req.method = method == nullptr ? "" : method;
  req.version = version == nullptr ? "" : version;
  std::string_view target = req.target;
  size_t q = target.find('?');
  req.path = PercentDecode(target.substr(0, q), false);
  if (q != std::string_view::npos) req.query = ParseQuery(target.substr(q + 1));
  req.headers.reserve(8);
  MHD_get_connection_values_n(c, MHD_HEADER_KIND, &CollectHeader, &req);
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info != nullptr) req.remote_addr = AddressText(info->client_addr);

  ex->limit = options.body_limit ? options.body_limit(req) : options.max_body;
  std::string length = req.Header("Content-Length");
  if (!length.empty()) {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
    if (ec == std::errc() && end == length.data() + length.size() && n > ex->limit) {
      // A body within the drain bound is read and dropped so the client,
      // still sending, gets the 413; a larger one is answered at once and
      // the connection closed.
      if (n > DrainBound(ex->limit)) return QueueError(c, ex, 413, /*close=*/true);
      ex->too_large = true;
    } else if (ec == std::errc()) {
      req.body.reserve(static_cast<size_t>(n));
    }
  }
  return MHD_YES;
}

MHD_Result Server::Impl::Access(void* cls, MHD_Connection* c, const char* url, const char* method,
                                const char* version, const char* upload_data, size_t* upload_data_size,
                                void** req_cls) {
  auto* impl = static_cast<Impl*>(cls);
  auto* ex = static_cast<Exchange*>(*req_cls);
  if (ex == nullptr) {
    ex = new Exchange();
    ex->req.target = url == nullptr ? "" : url;
    *req_cls = ex;
  }
  if (!ex->started) return impl->BeginRequest(c, method, version, ex);
  if (*upload_data_size > 0) {
    size_t n = *upload_data_size;
    *upload_data_size = 0;
    if (!ex->too_large && ex->req.body.size() + n > ex->limit) {
      ex->too_large = true;
      std::string().swap(ex->req.body);
    }
    if (!ex->too_large) {
      ex->req.body.append(upload_data, n);
    } else {
      // A chunked body past the limit is read and dropped up to a bound, so
      // the 413 reaches the client; beyond it the connection is dropped.
      ex->discarded += n;
      if (ex->discarded > DrainBound(ex->limit)) return MHD_NO;
    }
    return MHD_YES;
  }
  // The whole body was read, so the connection can go on.
  if (ex->too_large) return impl->QueueError(c, ex, 413, /*close=*/false);
  if (ex->done.load()) return impl->QueueAnswer(c, ex->res);
  if (ex->dispatched) return MHD_YES;
  if (impl->options.answer_inline && impl->options.answer_inline(ex->req)) {
    ex->dispatched = true;
    impl->Run(ex);
    return impl->QueueAnswer(c, ex->res);
  }
  return impl->Dispatch(c, ex);
}

MHD_Result Server::Impl::Dispatch(MHD_Connection* c, Exchange* ex) {
  ex->dispatched = true;
  MHD_suspend_connection(c);
  bool queued = pool->Submit([this, c, ex] {
    Run(ex);
    ex->done.store(true);
    MHD_resume_connection(c);
  });
  if (!queued) {
    ex->res = Response();
    ex->res.status = 503;
    if (options.error_response) options.error_response(ex->req, 503, ex->res);
    ex->res.SetHeader("Connection", "close");
    ex->done.store(true);
    MHD_resume_connection(c);
  }
  return MHD_YES;
}

void Server::Impl::Run(Exchange* ex) {
  try {
    handler(ex->req, ex->res);
  } catch (const std::exception& e) {
    logger::Error("[{}] 请求处理异常 {} {}: {}", options.name, ex->req.method, ex->req.path, e.what());
    ex->res = Response();
    ex->res.status = 500;
    if (options.error_response) options.error_response(ex->req, 500, ex->res);
  } catch (...) {
    logger::Error("[{}] 请求处理异常 {} {}: unknown failure", options.name, ex->req.method, ex->req.path);
    ex->res = Response();
    ex->res.status = 500;
    if (options.error_response) options.error_response(ex->req, 500, ex->res);
  }
  // The request body is no longer needed while the answer waits to go out.
  std::string().swap(ex->req.body);
}

MHD_Result Server::Impl::QueueError(MHD_Connection* c, Exchange* ex, int status, bool close) {
  Response res;
  res.status = status;
  if (options.error_response) options.error_response(ex->req, status, res);
  if (close) res.SetHeader("Connection", "close");
  return QueueAnswer(c, res);
}

MHD_Result Server::Impl::QueueAnswer(MHD_Connection* c, Response& res) {
  MHD_Response* r = nullptr;
  if (!res.static_body.empty()) {
    r = MHD_create_response_from_buffer(res.static_body.size(), const_cast<char*>(res.static_body.data()),
                                        MHD_RESPMEM_PERSISTENT);
  } else if (res.file) {
    int fd = res.file->Release();
    r = MHD_create_response_from_fd(static_cast<size_t>(res.file->size()), fd);
    if (r == nullptr) ::close(fd);
  } else {
    auto* body = new SentBody{std::move(res.body), &trim_due};
    r = MHD_create_response_from_buffer_with_free_callback_cls(body->bytes.size(), body->bytes.data(),
                                                               &FreeSentBody, body);
    if (r == nullptr) delete body;
  }
  if (r == nullptr) return MHD_NO;
  for (const auto& [name, value] : res.headers) {
    if (EqualsIgnoreCase(name, "Content-Length") || EqualsIgnoreCase(name, "Transfer-Encoding")) continue;
    MHD_add_response_header(r, name.c_str(), value.c_str());
  }
  int status = res.status >= 100 && res.status <= 999 ? res.status : 500;
  MHD_Result ret = MHD_queue_response(c, static_cast<unsigned int>(status), r);
  MHD_destroy_response(r);
  return ret;
}

Server::Server(ServerOptions options, RequestHandler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() { Stop(); }

util::Status Server::Bind() {
  std::lock_guard lock(impl_->life_mu);
  if (impl_->stopped) return util::Ok();
  return impl_->Bind();
}

int Server::port() const { return impl_->port; }

util::Status Server::Start() {
  std::lock_guard lock(impl_->life_mu);
  return impl_->Start();
}

util::Status Server::Serve() {
  if (auto started = Start(); !started) return started;
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [this] { return impl_->ending; });
  return util::Ok();
}

void Server::Stop() {
  std::lock_guard lock(impl_->life_mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->Stop();
}

util::Result<std::pair<std::string, int>> SplitHostPort(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return util::Fail(util::Errorf(util::ErrorKind::kInvalid, "invalid address \"{}\": missing port", addr));
  }
  std::string host(addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string_view port_text = addr.substr(colon + 1);
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 ||
      port > 65535) {
    return util::Fail(util::Errorf(util::ErrorKind::kInvalid, "invalid address \"{}\": bad port", addr));
  }
  return std::pair{host, port};
}

}  // namespace lorvane::http
