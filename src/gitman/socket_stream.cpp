// The TCP stream libgit2 uses for HTTP(S) remotes, with time-outs: the
// library's own sockets wait forever, so a remote that accepts a connection
// and then stops answering would hold the one running push for good. TLS
// streams are built on top of this one, so HTTPS remotes get the same
// limits.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <git2/sys/stream.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "gitman/git_handle.h"
#include "gitman/socket_stream.h"

namespace lorvane::gitman::detail {
namespace {

// Atomic because SetNetworkTimeouts may change them while another thread connects. Both are read
// during connecting, so an open connection keeps the I/O limit it started with.
std::atomic<int> g_connect_timeout_ms{30'000};
std::atomic<int> g_io_timeout_ms{300'000};

// One connection as libgit2 sees it. parent has to stay the first member: libgit2 only holds a
// pointer to it, and Self turns that pointer back into the whole object.
struct TimedStream {
  git_stream parent;
  std::string host;
  std::string port;
  // -1 means not connected.
  int fd = -1;
};

TimedStream* Self(git_stream* s) { return reinterpret_cast<TimedStream*>(s); }

// Stores the text as libgit2's last error and returns the -1 that tells it the call failed.
int NetError(const std::string& text) {
  git_error_set_str(GIT_ERROR_NET, text.c_str());
  return -1;
}

// Connects fd to addr within the connect time-out.
bool ConnectWithin(int fd, const addrinfo* a, std::string* why) {
  // Non-blocking mode serves only the connect, so that poll can limit the wait. The saved flags
  // are put back afterwards, because reads and writes rely on a blocking socket with time-outs.
  const int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
  // EINPROGRESS is the normal answer of a non-blocking connect. A result of 0 means connected at
  // once, and the wait below is skipped.
  if (rc != 0 && errno != EINPROGRESS) {
    *why = std::strerror(errno);
    return false;
  }
  if (rc != 0) {
    pollfd p{fd, POLLOUT, 0};
    do {
      rc = ::poll(&p, 1, g_connect_timeout_ms.load());
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) {
      *why = "connection timed out";
      return false;
    }
    // poll only tells that the attempt is over, for a refused connection too. SO_ERROR holds how
    // it ended, with 0 for success.
    int err = 0;
    socklen_t len = sizeof err;
    if (rc < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      *why = std::strerror(rc < 0 ? errno : err);
      return false;
    }
  }
  fcntl(fd, F_SETFL, flags);
  const int io = g_io_timeout_ms.load();
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us.
  timeval tv{io / 1000, (io % 1000) * 1000};
  // From here a blocked recv or send returns EAGAIN after the limit, which StreamRead and
  // StreamWrite report as a time-out. It limits each wait, not the whole transfer, so a slow but
  // steady peer isn't cut off.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return true;
}

// Tries the resolved addresses in order until one connects. Each has its own connect time-out, so
// two silent addresses at 30 s can take 60 s. If none connects, the error gives the reason of the
// last one tried.
int StreamConnect(git_stream* s) {
  TimedStream* st = Self(s);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(st->host.c_str(), st->port.c_str(), &hints, &list); rc != 0) {
    return NetError("failed to resolve address for " + st->host + ": " + gai_strerror(rc));
  }
  std::string why = "no address";
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    if (ConnectWithin(fd, a, &why)) {
      st->fd = fd;
      break;
    }
    ::close(fd);
  }
  freeaddrinfo(list);
  if (st->fd < 0) return NetError("failed to connect to " + st->host + ":" + st->port + ": " + why);
  return 0;
}

// Returns what has arrived, which may be less than len; 0 means the peer closed its side.
ssize_t StreamRead(git_stream* s, void* data, size_t len) {
  TimedStream* st = Self(s);
  while (true) {
    ssize_t n = ::recv(st->fd, data, len, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return NetError("timed out waiting for " + st->host + ":" + st->port + " to answer");
    }
    return NetError(std::string("error receiving data from socket: ") + std::strerror(errno));
  }
}

// May send less than len and returns the count, leaving the rest to the caller.
ssize_t StreamWrite(git_stream* s, const char* data, size_t len, int /*flags*/) {
  TimedStream* st = Self(s);
  while (true) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // could end the process.
    ssize_t n = ::send(st->fd, data, len, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return NetError("timed out sending to " + st->host + ":" + st->port);
    }
    return NetError(std::string("error sending data to socket: ") + std::strerror(errno));
  }
}

// Resetting fd makes a second close harmless. StreamFree closes again, and by then the number
// could belong to another file.
int StreamClose(git_stream* s) {
  TimedStream* st = Self(s);
  if (st->fd >= 0) ::close(st->fd);
  st->fd = -1;
  return 0;
}

void StreamFree(git_stream* s) {
  StreamClose(s);
  delete Self(s);
}

// Only fills in the callbacks and the target; the network is first used in StreamConnect. The
// object belongs to the receiver of out, who gives it up through the free callback.
int StreamNew(git_stream** out, const char* host, const char* port) {
  auto* st = new TimedStream();
  st->parent.version = GIT_STREAM_VERSION;
  st->parent.encrypted = 0;
  st->parent.proxy_support = 0;
  st->parent.connect = StreamConnect;
  st->parent.read = StreamRead;
  st->parent.write = StreamWrite;
  st->parent.close = StreamClose;
  st->parent.free = StreamFree;
  st->host = host != nullptr ? host : "";
  st->port = port != nullptr ? port : "";
  *out = &st->parent;
  return 0;
}

}  // namespace

void RegisterTimedSocketStream() {
  git_stream_registration reg{};
  reg.version = GIT_STREAM_VERSION;
  reg.init = StreamNew;
  git_stream_register(GIT_STREAM_STANDARD, &reg);
}

// Converted to int milliseconds. An I/O value of 0 would turn that limit off, since a zero timeval
// means no time-out for a socket.
void SetNetworkTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds io) {
  g_connect_timeout_ms = static_cast<int>(connect.count());
  g_io_timeout_ms = static_cast<int>(io.count());
}

}  // namespace lorvane::gitman::detail
