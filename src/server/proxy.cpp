#include "server/proxy.h"

#include <httplib.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "logger/logger.h"
#include "server/api/response.h"
#include "util/strings.h"
#include "util/strings.h"

namespace lorvane::server {
namespace {

constexpr size_t kChannelBytes = 256 * 1024;

// A bounded byte pipe between one writer thread and one reader thread.
class ByteChannel {
 public:
  enum class ReadResult { kData, kEnd, kAborted };

  // Blocks while the buffer is full; false once the reader has gone.
  bool Write(const char* data, size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return reader_gone_ || buffered_ < kChannelBytes; });
    if (reader_gone_) return false;
    chunks_.emplace_back(data, n);
    buffered_ += n;
    cv_.notify_all();
    return true;
  }

  void CloseWrite(bool complete) {
    std::lock_guard<std::mutex> lock(mu_);
    if (writer_done_) return;
    writer_done_ = true;
    complete_ = complete;
    cv_.notify_all();
  }

  ReadResult Read(std::string* out) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !chunks_.empty() || writer_done_; });
    if (!chunks_.empty()) {
      *out = std::move(chunks_.front());
      chunks_.pop_front();
      buffered_ -= out->size();
      cv_.notify_all();
      return ReadResult::kData;
    }
    return complete_ ? ReadResult::kEnd : ReadResult::kAborted;
  }

  void CloseRead() {
    std::lock_guard<std::mutex> lock(mu_);
    reader_gone_ = true;
    chunks_.clear();
    buffered_ = 0;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  size_t buffered_ = 0;
  bool writer_done_ = false;
  bool complete_ = false;
  bool reader_gone_ = false;
};

// One proxied request, shared by the server thread and the upstream thread.
struct Exchange {
  std::mutex mu;
  std::condition_variable cv;
  bool head_ready = false;
  bool failed = false;
  std::string error;
  int status = 0;
  httplib::Headers headers;
  ByteChannel request_body;
  ByteChannel response_body;
  std::thread upstream;

  void Join() {
    if (upstream.joinable()) upstream.join();
  }
};

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return util::ToLowerAscii(a) == util::ToLowerAscii(b);
}

bool IsHopByHop(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "Connection", "Keep-Alive",       "Proxy-Authenticate", "Proxy-Authorization",
      "Proxy-Connection", "TE",         "Trailer",            "Transfer-Encoding",
      "Upgrade"};
  for (std::string_view n : kNames) {
    if (EqualsIgnoreCase(name, n)) return true;
  }
  return false;
}

// Request headers for the upstream. The upstream is asked for an
// uncompressed answer: the front server compresses on its own, and a body
// compressed twice would reach the browser unreadable.
httplib::Headers UpstreamHeaders(const httplib::Request& req, const std::string& host_port) {
  static constexpr std::string_view kDropped[] = {"Host", "Content-Length", "Accept-Encoding",
                                                  "REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR",
                                                  "LOCAL_PORT"};
  httplib::Headers out;
  for (const auto& [name, value] : req.headers) {
    if (IsHopByHop(name)) continue;
    bool drop = false;
    for (std::string_view d : kDropped) drop = drop || EqualsIgnoreCase(name, d);
    if (!drop) out.emplace(name, value);
  }
  out.emplace("Host", host_port);
  if (!req.remote_addr.empty()) {
    std::string forwarded = req.get_header_value("X-Forwarded-For");
    out.erase("X-Forwarded-For");
    out.emplace("X-Forwarded-For",
                forwarded.empty() ? req.remote_addr : forwarded + ", " + req.remote_addr);
  }
  return out;
}

bool ResponseHasBody(const std::string& method, int status) {
  if (method == "HEAD") return false;
  return !(status < 200 || status == 204 || status == 304);
}

}  // namespace

std::string RewriteRBPath(std::string_view path) {
  if (path.size() > 2 && util::StartsWith(path, "/rb")) path.remove_prefix(3);
  if (path.empty()) return "/";
  return std::string(path);
}

std::string RewriteRBAPIPath(std::string_view path) {
  if (util::StartsWith(path, "/api/rb")) path.remove_prefix(7);
  return "/api" + std::string(path);
}

RawTarget SplitRawTarget(const httplib::Request& req) {
  std::string_view target = req.target;
  size_t q = target.find('?');
  RawTarget out;
  out.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) out.query = std::string(target.substr(q));
  return out;
}

RecordBaseProxy::RecordBaseProxy(std::string internal_addr) : host_port_(std::move(internal_addr)) {
  std::string_view addr = host_port_;
  size_t colon = addr.rfind(':');
  std::string_view host = addr.substr(0, colon);
  if (colon != std::string_view::npos) {
    port_ = std::atoi(std::string(addr.substr(colon + 1)).c_str());
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  host_ = host.empty() ? "127.0.0.1" : std::string(host);
}

void RecordBaseProxy::Forward(const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader* reader,
                              const std::string& upstream_target) const {
  // The router only hands out multipart bodies already split into parts,
  // and the record store takes none.
  if (reader != nullptr && util::ToLowerAscii(req.get_header_value("Content-Type")).starts_with("multipart/form-data")) {
    res.set_header("Connection", "close");
    api::Error(res, 415, "multipart bodies are not supported");
    return;
  }

  auto ex = std::make_shared<Exchange>();

  std::string length_header = req.get_header_value("Content-Length");
  bool chunked_body = EqualsIgnoreCase(req.get_header_value("Transfer-Encoding"), "chunked");
  size_t content_length = length_header.empty() ? 0 : std::strtoull(length_header.c_str(), nullptr, 10);
  bool has_body = reader != nullptr && (chunked_body || content_length > 0);

  httplib::Request up;
  up.method = req.method;
  up.path = upstream_target;
  up.headers = UpstreamHeaders(req, host_port_);
  if (has_body) {
    if (chunked_body) {
      up.is_chunked_content_provider_ = true;
      up.headers.emplace("Transfer-Encoding", "chunked");
    } else {
      up.content_length_ = content_length;
    }
    up.content_provider_ = [ex](size_t, size_t, httplib::DataSink& sink) {
      std::string chunk;
      switch (ex->request_body.Read(&chunk)) {
        case ByteChannel::ReadResult::kData:
          return sink.write(chunk.data(), chunk.size());
        case ByteChannel::ReadResult::kEnd:
          if (sink.done) sink.done();
          return true;
        case ByteChannel::ReadResult::kAborted:
          return false;
      }
      return false;
    };
  }
  up.response_handler = [ex](const httplib::Response& r) {
    std::lock_guard<std::mutex> lock(ex->mu);
    ex->status = r.status;
    ex->headers = r.headers;
    ex->head_ready = true;
    ex->cv.notify_all();
    return true;
  };
  up.content_receiver = [ex](const char* data, size_t n, uint64_t, uint64_t) {
    return ex->response_body.Write(data, n);
  };

  std::string host = host_;
  int port = port_;
  ex->upstream = std::thread([ex, host, port, up = std::move(up)]() mutable {
    httplib::Client client(host, port);
    client.set_connection_timeout(10);
    client.set_read_timeout(300);
    client.set_write_timeout(300);
    client.set_keep_alive(false);
    client.set_decompress(false);
    client.set_url_encode(false);
    httplib::Response upstream_res;
    httplib::Error err = httplib::Error::Success;
    bool ok = client.send(up, upstream_res, err);
    ex->request_body.CloseRead();
    ex->response_body.CloseWrite(ok);
    std::lock_guard<std::mutex> lock(ex->mu);
    if (!ex->head_ready && ok) {
      // Answers without a body (HEAD) skip the response handler.
      ex->status = upstream_res.status;
      ex->headers = upstream_res.headers;
      ex->head_ready = true;
    } else if (!ex->head_ready) {
      ex->failed = true;
      ex->error = httplib::to_string(err);
    }
    ex->cv.notify_all();
  });

  if (has_body) {
    bool read_ok = (*reader)([&](const char* data, size_t n) { return ex->request_body.Write(data, n); });
    ex->request_body.CloseWrite(read_ok);
  }

  {
    std::unique_lock<std::mutex> lock(ex->mu);
    ex->cv.wait(lock, [&] { return ex->head_ready || ex->failed; });
  }
  if (ex->failed) {
    ex->Join();
    logger::Warn("[http] 代理到 RecordBase 失败 {} {}: {}", req.method, req.path, ex->error);
    res.status = 502;
    return;
  }

  res.status = ex->status;
  std::string content_type;
  for (const auto& [name, value] : ex->headers) {
    if (IsHopByHop(name) || EqualsIgnoreCase(name, "Content-Length")) continue;
    if (util::StartsWith(util::ToLowerAscii(name), "access-control-")) continue;
    if (EqualsIgnoreCase(name, "Content-Type")) {
      content_type = value;
      continue;
    }
    res.headers.emplace(name, value);
  }

  if (!ResponseHasBody(req.method, ex->status)) {
    ex->response_body.CloseRead();
    ex->Join();
    if (!content_type.empty()) res.set_header("Content-Type", content_type);
    return;
  }
  res.set_chunked_content_provider(
      content_type,
      [ex](size_t, httplib::DataSink& sink) {
        std::string chunk;
        switch (ex->response_body.Read(&chunk)) {
          case ByteChannel::ReadResult::kData:
            return sink.write(chunk.data(), chunk.size());
          case ByteChannel::ReadResult::kEnd:
            sink.done();
            return true;
          case ByteChannel::ReadResult::kAborted:
            return false;
        }
        return false;
      },
      [ex](bool) {
        ex->response_body.CloseRead();
        ex->Join();
      });
  if (content_type.empty()) res.headers.erase("Content-Type");
}

}  // namespace lorvane::server
