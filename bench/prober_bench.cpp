// One health-prober cycle when every probed service hangs: eight loopback
// listeners that take connections and never answer. The prober's own 10 s
// time-out applies; the cycle should last about one time-out, not eight.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "ops/health_prober.h"
#include "recordbase/app.h"
#include "store/store.h"

namespace {

// A listener on a free loopback port that never accepts: connections wait
// in its backlog, so requests are sent and no answer ever comes.
int HangingListener(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) return -1;
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

int main() {
  using namespace lorvane;
  logger::Init("error");
  std::string tmpl = (std::filesystem::temp_directory_path() / "prober_bench_XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string dir = tmpl;
  auto app = recordbase::App::Open(dir);
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().text().c_str());
    return 1;
  }
  auto st = std::make_unique<store::Store>(std::move(*app));
  st->EnsureSchema();
  const char* keys[] = {"lightrag_api_url", "owui_api_url",   "syncthing_api_url", "recordbase_url",
                        "gitea_api_url",    "ollama_api_url", "reranker_api_url",  "asr_edge_api_url"};
  std::vector<int> fds;
  for (const char* key : keys) {
    int port = 0;
    int fd = HangingListener(&port);
    if (fd < 0) {
      std::fprintf(stderr, "cannot listen\n");
      return 1;
    }
    fds.push_back(fd);
    (void)st->Settings().SetSettingValue(key, "http://127.0.0.1:" + std::to_string(port));
  }
  ops::HealthProberOptions options;  // the 10 s time-out of the service
  options.syncthing_well_known = {};
  ops::HealthProber prober(*st, options);
  const auto start = std::chrono::steady_clock::now();
  prober.ProbeAll();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int down = 0;
  for (const ops::ServiceStatus& s : prober.GetStatus()) down += s.status == "down";
  std::printf("prober_cycle_all_hanging: %.2f s\n", seconds);
  std::printf("prober_cycle_timeouts: %.2f timeouts\n", seconds / 10.0);
  std::printf("prober_services_down: %d services\n", down);
  for (int fd : fds) ::close(fd);
  st.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
