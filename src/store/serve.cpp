// The Store object itself, the internal HTTP service, readiness, the
// superuser and the generic record operations.
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>

#include <atomic>
#include <thread>

#include "logger/logger.h"
#include "recordbase/service.h"
#include "store/store.h"
#include "util/duration.h"

namespace lorvane::store {

Store::Store(std::unique_ptr<recordbase::App> app) : app_(std::move(app)) {}
Store::~Store() = default;

void Store::RegisterCollections() {
  app_->OnServe([](recordbase::ServeEvent& e, const std::function<Status()>& next) {
    e.router().BindMiddleware("rbSkipSuccessActivityLog",
                              [](recordbase::RequestEvent& re, const recordbase::Next& go) {
                                const std::string& path = re.request.path;
                                if (re.request.method == "GET" &&
                                    (path == "/api/health" || path.starts_with("/api/health/"))) {
                                  re.SetFlag(recordbase::kSkipSuccessActivityLogger, true);
                                }
                                go();
                              });
    return next();
  });
}

Status Store::StartServe(const util::StopSignal& stop, const std::string& addr,
                         const std::function<void()>& on_listening) {
  recordbase::Service service(*app_);
  // Stops the service once stop is raised; it ends with serving, so it never
  // outlives the service it stops.
  std::atomic<bool> serving_done{false};
  std::thread stopper([&] {
    while (!stop.WaitFor(std::chrono::milliseconds(50))) {
      if (serving_done.load()) return;
    }
    service.Stop();
  });
  Status served = service.Serve(addr, on_listening);
  serving_done.store(true);
  stopper.join();
  return served;
}

namespace {

// One TCP connection attempt with a deadline.
bool DialOnce(const std::string& addr, std::chrono::milliseconds timeout) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "127.0.0.1";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return false;
  bool ok = false;
  for (addrinfo* ai = res; ai != nullptr && !ok; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        ok = err == 0;
      }
    }
    close(fd);
  }
  freeaddrinfo(res);
  return ok;
}

}  // namespace

Status Store::WaitForReady(const std::string& addr, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (DialOnce(addr, std::chrono::milliseconds(100))) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return util::Fail(util::Errorf(util::ErrorKind::kTimeout, "recordbase not ready after {}",
                                 util::FormatDuration(timeout)));
}

namespace {

// The superuser with that e-mail, or a new record carrying it.
Result<Record> FindOrNewSuperuser(recordbase::App& app, std::string_view email) {
  auto collection = app.FindCollectionByNameOrId("_superusers");
  if (!collection) return util::Fail(util::Wrapf(collection.error(), "find superusers collection"));
  auto found = app.FindAuthRecordByEmail("_superusers", email);
  if (found) return found;
  auto fresh = app.NewRecord("_superusers");
  if (!fresh) return util::Fail(util::Wrapf(fresh.error(), "find superusers collection"));
  fresh->Set("email", email);
  return fresh;
}

}  // namespace

Status Store::EnsureSuperuser(std::string_view email, std::string_view password) {
  if (email.empty() || password.empty()) return util::Fail("superuser email or password is empty");
  auto record = FindOrNewSuperuser(*app_, email);
  if (!record) return util::Fail(record.error());
  record->SetPassword(password);
  record->SetBool("verified", true);
  if (auto saved = app_->Save(*record); !saved) {
    return util::Fail(util::Wrapf(saved.error(), "save superuser {}", email));
  }
  return {};
}

Status Store::EnsureSuperuserHash(std::string_view email, std::string_view password_hash) {
  if (email.empty() || password_hash.empty()) return util::Fail("superuser email or password is empty");
  auto record = FindOrNewSuperuser(*app_, email);
  if (!record) return util::Fail(record.error());
  if (!record->IsNew() && record->GetString("password") == password_hash && record->GetBool("verified")) {
    return {};  // already in place: its sessions stay valid
  }
  record->Set("password", password_hash);
  record->SetBool("verified", true);
  if (auto saved = app_->Save(*record); !saved) {
    return util::Fail(util::Wrapf(saved.error(), "save superuser {}", email));
  }
  return {};
}

Result<std::string> Store::SuperuserPasswordHash(std::string_view email) {
  auto found = app_->FindAuthRecordByEmail("_superusers", email);
  if (!found) return util::Fail(found.error());
  return found->GetString("password");
}

Result<Record> Store::GetRecordByFilter(std::string_view collection, std::string_view filter) {
  return app_->FindFirstRecordByFilter(collection, filter);
}

Result<std::vector<Record>> Store::GetRecordsByFilter(std::string_view collection,
                                                      std::string_view filter,
                                                      std::string_view sort, int limit, int offset) {
  return app_->FindRecordsByFilter(collection, filter, sort, limit, offset);
}

Status Store::SaveRecord(Record& record) { return app_->Save(record); }
Status Store::DeleteRecord(const Record& record) { return app_->Delete(record); }

std::optional<Record> Store::NewRecord(std::string_view collection) {
  auto r = app_->NewRecord(collection);
  if (!r) return std::nullopt;
  return std::move(*r);
}

Result<Record> Store::FindRecordById(std::string_view collection, std::string_view id) {
  return app_->FindRecordById(collection, id);
}

Result<recordbase::Collection> Store::FindCollectionByNameOrId(std::string_view name) {
  return app_->FindCollectionByNameOrId(name);
}

}  // namespace lorvane::store
