// A bare libmicrohttpd server for the benches: epoll polling threads (as
// many as our server uses, four) answering GET path with fixed bytes from
// memory (body and headers), nothing else. The yardstick our own server is
// compared with.
#pragma once

#include <microhttpd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace lorvane::bench {

// A bare server: answers GET path with fixed bytes from the polling thread.
class BareServer {
 public:
  struct Answer {
    std::string body, type;
    // Further headers sent as they stand (libmicrohttpd adds its own
    // Content-Length, Date and Connection).
    std::vector<std::pair<std::string, std::string>> headers = {};
  };
  explicit BareServer(std::map<std::string, Answer> answers) : answers_(std::move(answers)) {
    daemon_ = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, 0, nullptr, nullptr,
                               &BareServer::Access, this, MHD_OPTION_CONNECTION_LIMIT, 4096u,
                               MHD_OPTION_THREAD_POOL_SIZE, 4u,
                               MHD_OPTION_END);
    if (daemon_ != nullptr) port_ = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT)->port;
  }
  ~BareServer() {
    if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
  }
  int port() const { return port_; }

 private:
  static MHD_Result Access(void* cls, MHD_Connection* c, const char* url, const char*, const char*,
                           const char*, size_t*, void** req_cls) {
    if (*req_cls == nullptr) {
      *req_cls = cls;
      return MHD_YES;
    }
    auto* self = static_cast<BareServer*>(cls);
    auto it = self->answers_.find(url);
    if (it == self->answers_.end()) return MHD_NO;
    MHD_Response* r = MHD_create_response_from_buffer(it->second.body.size(), it->second.body.data(),
                                                      MHD_RESPMEM_PERSISTENT);
    MHD_add_response_header(r, "Content-Type", it->second.type.c_str());
    for (const auto& [name, value] : it->second.headers) MHD_add_response_header(r, name.c_str(), value.c_str());
    MHD_Result ret = MHD_queue_response(c, 200, r);
    MHD_destroy_response(r);
    return ret;
  }

  std::map<std::string, Answer> answers_;
  MHD_Daemon* daemon_ = nullptr;
  int port_ = 0;
};

}  // namespace lorvane::bench
