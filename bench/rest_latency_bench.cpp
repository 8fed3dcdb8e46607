// Sequential latency of one record by id through the record store's REST API,
// on a kept-alive connection and on a new connection per request, beside the
// same lookup in SQLite on the same database and a bare libmicrohttpd
// server's round trip on the same kind of connection, in alternating rounds
// (medians). Target: the REST figure at most 1.5x (SQL + bare round trip).
//
//   bench_rest_latency_bench [records=10000] [requests=2000]
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bare_server.h"
#include "logger/logger.h"
#include "recordbase/app.h"
#include "recordbase/service.h"
#include "support/free_port.h"
#include "support/http_test_client.h"
#include "util/crypto.h"

namespace rb = lorvane::recordbase;
using lorvane::testing::TestClient;
using Clock = std::chrono::steady_clock;

namespace {

void Figure(const char* name, double value, const char* unit) { std::printf("%s: %.4f %s\n", name, value, unit); }

// Mean microseconds of one call of f over n calls.
template <class F>
double MeanMicros(int n, F&& f) {
  // n must be above zero. Taking f as a template parameter avoids an indirect call inside the
  // timed loop.
  auto start = Clock::now();
  for (int i = 0; i < n; i++) f(i);
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
}

// Sorts its own copy, so the caller's runs keep their order. Seven values give the fourth
// smallest; an even number gives the upper of the middle two, so 1, 2, 3, 4 yields 3.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Both counts must be at least 1: the number of ids and requests are used as divisors below, and
  // order[0] is read.
  const int records = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int requests = argc > 2 ? std::atoi(argv[2]) : 2000;
  lorvane::logger::Init("error");
  // The process id keeps the directories of simultaneous runs apart.
  auto dir = std::filesystem::temp_directory_path() / ("lv_rest_latency_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  auto app = rb::App::Open(dir.string());
  if (!app) return 1;
  rb::Collection notes;
  notes.name = "notes";
  rb::Field title;
  title.name = "title";
  title.type = rb::FieldType::kText;
  notes.fields = {title};
  if (!(*app)->SaveCollection(notes)) return 1;
  std::vector<std::string> ids;
  for (int i = 0; i < records; i++) {
    auto r = (*app)->NewRecord("notes");
    r->Set("title", "note " + std::to_string(i));
    if (!(*app)->Save(*r)) return 1;
    ids.push_back(r->Id());
  }
  // The sign-in below uses this account, so both places must hold the same email and password.
  auto su = (*app)->NewRecord("_superusers");
  su->Set("email", "bench@example.com");
  su->SetPassword("bench-password");
  if (!(*app)->Save(*su)) return 1;

  rb::Service service(**app);
  const int port = lorvane::testing::FreePort();
  // Serve occupies its thread, so the requests can come from this one. The lambda refers to
  // service and port, which must outlive the thread; the join at the end sees to that.
  std::thread serving([&] { (void)service.Serve("127.0.0.1:" + std::to_string(port)); });
  // Gives the server time to start listening before the first connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  TestClient login("127.0.0.1", port);
  auto signed_in = login.Post("/api/collections/_superusers/auth-with-password",
                              R"({"identity":"bench@example.com","password":"bench-password"})", "application/json");
  if (!signed_in || signed_in->status != 200) {
    std::fprintf(stderr, "sign-in failed\n");
    return 1;
  }
  const std::string token = nlohmann::json::parse(signed_in->body)["token"];
  // Also sent to the bare server, so both requests carry the same header.
  const lorvane::testing::Headers auth = {{"Authorization", token}};

  std::mt19937 rng(7);
  std::vector<std::string> order(requests);
  // The ids are chosen ahead of the timing, with a fixed seed, and may repeat. The REST and SQL
  // sides both index this list.
  for (auto& id : order) id = ids[rng() % ids.size()];

  TestClient kept("127.0.0.1", port);
  kept.set_keep_alive(true);
  int failures = 0;
  auto rest_get = [&](TestClient& c, int i) {
    auto r = c.Get("/api/collections/notes/records/" + order[i], auth);
    if (!r || r->status != 200) failures++;
  };
  // An untimed request, so that connection setup and first-use costs stay out of the keep-alive
  // figure.
  rest_get(kept, 0);

  sqlite3* db = nullptr;
  sqlite3_open_v2((*app)->database_path().c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT * FROM notes WHERE id = ?", -1, &stmt, nullptr);
  // Binds, steps to the row and resets, without copying columns out: the baseline is the lookup
  // alone.
  auto sql_get = [&](int i) {
    sqlite3_bind_text(stmt, 1, order[i].data(), static_cast<int>(order[i].size()), SQLITE_STATIC);
    if (sqlite3_step(stmt) != SQLITE_ROW) failures++;
    sqlite3_reset(stmt);
  };

  auto one = kept.Get("/api/collections/notes/records/" + order[0], auth);
  // The bare server repeats one record's body, so its round trip moves a payload like the REST
  // answer's, with no lookup behind it.
  lorvane::bench::BareServer bare({{"/record", {one ? one->body : "{}", "application/json"}}});
  TestClient bare_kept("127.0.0.1", bare.port());
  bare_kept.set_keep_alive(true);
  auto bare_get = [&](TestClient& c) {
    auto r = c.Get("/record", auth);
    if (!r || r->status != 200) failures++;
  };
  bare_get(bare_kept);

  // The five measurements take turns in rounds, so that a change of the
  // machine's pace (frequency, other load) meets each of them alike; each
  // figure is the median of its rounds.
  constexpr int kRounds = 7;
  // 2000 requests give 285 per round, 1995 in all; the remainder is not run. Fewer than 7 requests
  // still give one per round.
  const int per_round = std::max(1, requests / kRounds);
  std::vector<double> rest_kept_runs, rest_new_runs, sql_runs, bare_kept_runs, bare_new_runs;
  for (int round = 0; round < kRounds; round++) {
    const int base = round * per_round;
    // Each round takes the next stretch of order. The modulo matters when requests is below 7:
    // with 3 requests, round 5 uses entry 5 % 3 = 2.
    auto at = [&](int i) { return (base + i) % requests; };
    rest_kept_runs.push_back(MeanMicros(per_round, [&](int i) { rest_get(kept, at(i)); }));
    bare_kept_runs.push_back(MeanMicros(per_round, [&](int) { bare_get(bare_kept); }));
    sql_runs.push_back(MeanMicros(per_round, [&](int i) { sql_get(at(i)); }));
    // The client is created and destroyed inside the timed call, so the cost of connecting counts;
    // the bare counterpart below does the same.
    rest_new_runs.push_back(MeanMicros(per_round, [&](int i) {
      TestClient c("127.0.0.1", port);
      rest_get(c, at(i));
    }));
    bare_new_runs.push_back(MeanMicros(per_round, [&](int) {
      TestClient c("127.0.0.1", bare.port());
      bare_get(c);
    }));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  const double rest_kept = Median(rest_kept_runs), rest_new = Median(rest_new_runs), sql = Median(sql_runs);
  const double bare_rt_kept = Median(bare_kept_runs), bare_rt_new = Median(bare_new_runs);

  Figure("rest_by_id_keepalive", rest_kept, "us");
  Figure("rest_by_id_new_connection", rest_new, "us");
  Figure("sql_by_id", sql, "us");
  Figure("bare_roundtrip_keepalive", bare_rt_kept, "us");
  Figure("bare_roundtrip_new_connection", bare_rt_new, "us");
  // Compares with the sum of the two parts a REST lookup cannot avoid: 90 us against 10 us of SQL
  // and a 50 us round trip gives 1.5.
  Figure("ratio_keepalive", rest_kept / (sql + bare_rt_kept), "x");
  Figure("ratio_new_connection", rest_new / (sql + bare_rt_new), "x");
  Figure("failures", failures, "requests");

  // Stop has to come before join, which waits for Serve to return; the directory is removed after
  // that.
  service.Stop();
  serving.join();
  std::filesystem::remove_all(dir);
  // Any failed request, the warm-up ones included, makes the exit code 1, since failed calls
  // distort the times.
  return failures == 0 ? 0 : 1;
}
