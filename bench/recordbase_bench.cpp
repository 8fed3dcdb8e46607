// RecordBase against hand-written SQLite on the same database file: keyed
// lookup, a filtered and sorted page, a single-record save.
//
//   bench_recordbase_bench [records=100000] [data_dir=<new temp dir>]
//
// Prints one `name: value unit` line per figure; ratio_* lines are
// RecordBase time / raw time (target: at most 1.5).
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "recordbase/app.h"
#include "util/crypto.h"
#include "util/timefmt.h"

namespace rb = lorvane::recordbase;
using Clock = std::chrono::steady_clock;

namespace {

// Fills in the members the benchmark cares about and leaves the rest of rb::Field at its defaults.
// values matters to the select fields, which pass their list of choices; other callers leave it
// empty.
rb::Field MakeField(const char* name, rb::FieldType type, bool required = false,
                    std::vector<std::string> values = {}) {
  rb::Field f;
  f.name = name;
  f.type = type;
  f.required = required;
  f.values = std::move(values);
  return f;
}

// The fill step picks entries by i % size, so on a fresh fill the records spread evenly over the
// values.
const std::vector<std::string> kGitStatus = {"pending", "committed", "failed", "pending_delete"};
// Shared by owui_status and lr_status in the schema, by the filter of the page test and by the
// save test, so a changed entry reaches all of them.
const std::vector<std::string> kEngineStatus = {"pending", "synced", "failed", "updating", "deleted"};

// Describes the ledger collection both sides work on. The field names must agree with kColumns and
// with the Set calls in main. Since both sides use the same database file, the raw queries can use
// these indexes too; none of those listed here covers updated, the sort key of the page test.
rb::Collection FileSyncMap() {
  using T = rb::FieldType;
  rb::Collection c;
  c.name = "file_sync_map";
  c.fields = {MakeField("rel_path", T::kText, true),
              MakeField("file_hash", T::kText),
              MakeField("sync_hash", T::kText),
              MakeField("file_size", T::kNumber),
              MakeField("file_type", T::kText),
              MakeField("file_mtime", T::kDate),
              MakeField("git_hash", T::kText),
              MakeField("git_commit_id", T::kText),
              MakeField("last_commit_by", T::kText),
              MakeField("syncthing_device_id", T::kText),
              MakeField("git_status", T::kSelect, false, kGitStatus),
              MakeField("git_at", T::kDate),
              MakeField("owui_hash", T::kText),
              MakeField("owui_kb_name", T::kText),
              MakeField("owui_doc_id", T::kText),
              MakeField("owui_chunks", T::kNumber),
              MakeField("owui_sync_at", T::kDate),
              MakeField("owui_duration", T::kNumber),
              MakeField("owui_status", T::kSelect, false, kEngineStatus),
              MakeField("lr_hash", T::kText),
              MakeField("lr_kb_name", T::kText),
              MakeField("lr_track_id", T::kText),
              MakeField("lr_doc_id", T::kText),
              MakeField("lr_error", T::kText),
              MakeField("lr_chunks", T::kNumber),
              MakeField("lr_sync_at", T::kDate),
              MakeField("lr_duration", T::kNumber),
              MakeField("lr_status", T::kSelect, false, kEngineStatus)};
  c.indexes = {{"idx_rel_path", {"rel_path"}, true},
               {"idx_file_hash", {"file_hash"}, false},
               {"idx_owui_status", {"owui_status"}, false},
               {"idx_lr_status", {"lr_status"}, false},
               {"idx_git_at", {"git_at"}, false}};
  return c;
}

// The path depends on i alone, so later steps can rebuild the key of a stored record without
// reading it back. RelPath(100) gives library/team3/notes/doc-100.md, as 100 % 97 is 3; the doc
// number keeps paths distinct.
std::string RelPath(int i) { return "library/team" + std::to_string(i % 97) + "/notes/doc-" + std::to_string(i) + ".md"; }

// The hand-written side: every column of a ledger row.
struct Row {
  // Members stand in the order of kColumns, which makes ReadRow easy to check against both lists.
  std::string id, rel_path, file_hash, sync_hash;
  double file_size = 0;
  std::string file_type, file_mtime, git_hash, git_commit_id, last_commit_by, syncthing_device_id, git_status,
      git_at, owui_hash, owui_kb_name, owui_doc_id;
  double owui_chunks = 0;
  std::string owui_sync_at;
  double owui_duration = 0;
  std::string owui_status, lr_hash, lr_kb_name, lr_track_id, lr_doc_id, lr_error;
  double lr_chunks = 0;
  std::string lr_sync_at;
  double lr_duration = 0;
  std::string lr_status, created, updated;
};

// Copies the column, because SQLite's pointer is good only until the statement moves on or is
// reset. A NULL column becomes an empty string. The byte count is asked for after the text call,
// so it fits the converted text, and it keeps bytes after an embedded NUL.
std::string Text(sqlite3_stmt* s, int i) {
  const unsigned char* p = sqlite3_column_text(s, i);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s, i)))
           : std::string();
}

// Reads by position: i steps from 0 (id) to 30 (updated), and file_size is index 4. A column added
// to or moved in kColumns must change here at the same place, or later members receive the wrong
// column. A NULL number reads as 0.
Row ReadRow(sqlite3_stmt* s) {
  Row r;
  int i = 0;
  r.id = Text(s, i++);
  r.rel_path = Text(s, i++);
  r.file_hash = Text(s, i++);
  r.sync_hash = Text(s, i++);
  r.file_size = sqlite3_column_double(s, i++);
  r.file_type = Text(s, i++);
  r.file_mtime = Text(s, i++);
  r.git_hash = Text(s, i++);
  r.git_commit_id = Text(s, i++);
  r.last_commit_by = Text(s, i++);
  r.syncthing_device_id = Text(s, i++);
  r.git_status = Text(s, i++);
  r.git_at = Text(s, i++);
  r.owui_hash = Text(s, i++);
  r.owui_kb_name = Text(s, i++);
  r.owui_doc_id = Text(s, i++);
  r.owui_chunks = sqlite3_column_double(s, i++);
  r.owui_sync_at = Text(s, i++);
  r.owui_duration = sqlite3_column_double(s, i++);
  r.owui_status = Text(s, i++);
  r.lr_hash = Text(s, i++);
  r.lr_kb_name = Text(s, i++);
  r.lr_track_id = Text(s, i++);
  r.lr_doc_id = Text(s, i++);
  r.lr_error = Text(s, i++);
  r.lr_chunks = sqlite3_column_double(s, i++);
  r.lr_sync_at = Text(s, i++);
  r.lr_duration = sqlite3_column_double(s, i++);
  r.lr_status = Text(s, i++);
  r.created = Text(s, i++);
  r.updated = Text(s, i++);
  return r;
}

// Naming the columns, rather than using SELECT *, fixes the positions ReadRow counts on, whatever
// order the table has. id, created and updated appear here though FileSyncMap does not declare
// them.
constexpr char kColumns[] =
    "id, rel_path, file_hash, sync_hash, file_size, file_type, file_mtime, git_hash, git_commit_id, "
    "last_commit_by, syncthing_device_id, git_status, git_at, owui_hash, owui_kb_name, owui_doc_id, owui_chunks, "
    "owui_sync_at, owui_duration, owui_status, lr_hash, lr_kb_name, lr_track_id, lr_doc_id, lr_error, lr_chunks, "
    "lr_sync_at, lr_duration, lr_status, created, updated";

// The persistent flag tells SQLite the statement will be kept and reused many times. A failure
// ends the program, so callers get a usable statement, which they must finalize before the
// connection closes.
sqlite3_stmt* Prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "prepare: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  return s;
}

// Works in every build type, unlike assert. That matters because callers put the call under test,
// such as sqlite3_step, inside the condition.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench failed: %s\n", what);
    std::exit(1);
  }
}

// Returns the mean over n calls, so n must be above zero. The cost of calling through
// std::function is included, and it is the same for both sides.
double RunUs(int n, const std::function<void(int)>& fn) {
  auto start = Clock::now();
  for (int i = 0; i < n; i++) fn(i);
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
}

// The huge start values lose to the first measured round in std::min.
struct Pair {
  double rb_us = 1e300;
  double raw_us = 1e300;
};

// Microseconds per call of each side for i in [0, n): the two sides take
// turns for `rounds` rounds and the best round of each counts.
Pair TimePair(int n, int rounds, const std::function<void(int)>& rb_fn, const std::function<void(int)>& raw_fn) {
  Pair p;
  for (int r = 0; r < rounds; r++) {
    // Raw runs first in each round, and both sides see the same sequence of i. Taking the minimum
    // drops rounds slowed by cold caches or other load.
    p.raw_us = std::min(p.raw_us, RunUs(n, raw_fn));
    p.rb_us = std::min(p.rb_us, RunUs(n, rb_fn));
  }
  return p;
}

void Print(const char* name, double value, const char* unit) { std::printf("%s: %.2f %s\n", name, value, unit); }

// The ratio is taken from the unrounded times: 12 us against 8 us prints 1.50 x.
void PrintPair(const char* what, const Pair& p) {
  std::printf("rb_%s: %.2f us/op\n", what, p.rb_us);
  std::printf("raw_%s: %.2f us/op\n", what, p.raw_us);
  std::printf("ratio_%s: %.2f x\n", what, p.rb_us / p.raw_us);
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  // Text that is not a number becomes 0 and is raised here as well. With 1000 records a fresh fill
  // has 200 per engine status, enough for a page of 50, and the save test's stride count / 200 is
  // 5 rather than 0.
  if (count < 1000) count = 1000;
  std::string dir;
  // Only a directory made here is removed at the end; one named on the command line is kept, and
  // its records are reused by the next run.
  bool temp = argc <= 2;
  if (temp) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "rbbench-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so it needs the string's own writable
    // buffer.
    Check(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
    dir = tmpl;
  } else {
    dir = argv[2];
    std::filesystem::create_directories(dir);
  }

  // A fixed seed makes repeated runs with the same count look up the same paths.
  std::mt19937 rng(42);
  {
    // This first App lives only inside the block, so it is gone before the timed open below.
    auto opened = rb::App::Open(dir);
    Check(opened.has_value(), "open");
    auto& app = **opened;
    if (!app.FindCollectionByNameOrId("file_sync_map")) {
      rb::Collection c = FileSyncMap();
      Check(app.SaveCollection(c).has_value(), "save collection");
    }
    // The number of stored records is also the next i to write: with 30000 present and 100000
    // wanted, the loop adds 30000 to 99999. This relies on earlier runs having filled from 0
    // without gaps. If enough records exist, nothing is added.
    auto existing = app.CountRecords("file_sync_map", "");
    Check(existing.has_value(), "count");
    if (*existing < count) {
      const std::string now = lorvane::util::FormatStoreTime(lorvane::util::Now());
      auto start = Clock::now();
      constexpr int kBatch = 1000;
      // The std::min below cuts the last batch short: for 2500 records the batches start at 0,
      // 1000 and 2000, and the last holds 500.
      for (int base = static_cast<int>(*existing); base < count; base += kBatch) {
        // One transaction per batch avoids paying for a commit on each of its saves.
        auto st = app.RunInTransaction([&]() -> lorvane::util::Status {
          for (int i = base; i < std::min(count, base + kBatch); i++) {
            auto r = app.NewRecord("file_sync_map");
            // Hashes the path, not a document; the 64 hex digits serve several fields, and their
            // first 40 stand in for a commit id.
            std::string hash = lorvane::util::Sha256Hex(RelPath(i));
            r->Set("rel_path", RelPath(i));
            r->Set("file_hash", hash);
            r->Set("sync_hash", hash);
            r->SetInt("file_size", 1000 + i % 50000);
            r->Set("file_type", "md");
            r->Set("file_mtime", now);
            r->Set("git_hash", hash);
            r->Set("git_commit_id", hash.substr(0, 40));
            r->Set("last_commit_by", "member" + std::to_string(i % 13));
            r->Set("syncthing_device_id", "DEVICE-" + std::to_string(i % 7));
            r->Set("git_status", kGitStatus[i % kGitStatus.size()]);
            r->Set("git_at", now);
            r->Set("owui_hash", hash);
            r->Set("owui_kb_name", "team-kb");
            r->Set("owui_doc_id", "doc-" + std::to_string(i));
            r->SetInt("owui_chunks", i % 40);
            r->Set("owui_status", kEngineStatus[i % kEngineStatus.size()]);
            // Dividing by 5 first makes lr_status change once per full turn of owui_status, so 25
            // consecutive records cover all 25 pairs. Plain i % 5 would give both fields the same
            // value.
            r->Set("lr_status", kEngineStatus[(i / 5) % kEngineStatus.size()]);
            // The first failed save leaves the batch and passes its status out to the Check below.
            if (auto s = app.Save(*r); !s) return s;
          }
          return lorvane::util::Ok();
        });
        Check(st.has_value(), "fill");
      }
      double secs = std::chrono::duration<double>(Clock::now() - start).count();
      Print("rb_fill_records", count - static_cast<double>(*existing), "records");
      Print("rb_fill_rate", (count - static_cast<double>(*existing)) / secs, "records/s");
    }
  }

  // Times opening a database that already holds the records; this App then serves the tests below.
  auto open_start = Clock::now();
  auto opened = rb::App::Open(dir);
  Check(opened.has_value(), "reopen");
  Print("rb_open", std::chrono::duration<double, std::milli>(Clock::now() - open_start).count(), "ms");
  auto& app = **opened;

  sqlite3* raw = nullptr;
  // A second connection to the file the App has open. NOMUTEX drops SQLite's locking inside the
  // connection, which is fine as only this thread uses it.
  Check(sqlite3_open_v2(app.database_path().c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) ==
            SQLITE_OK,
        "raw open");
  // With the time-out, a raw statement waits up to 5 s for a lock held by the App's connection
  // instead of failing at once.
  sqlite3_exec(raw, "PRAGMA busy_timeout = 5000; PRAGMA synchronous = NORMAL;", nullptr, nullptr, nullptr);

  constexpr int kRounds = 3;
  std::vector<std::string> paths;
  std::uniform_int_distribution<int> pick(0, count - 1);
  // Drawn before timing, so neither side pays for random numbers or building paths. A path may
  // occur more than once.
  for (int i = 0; i < 20000; i++) paths.push_back(RelPath(pick(rng)));

  // Keyed lookup by rel_path.
  {
    sqlite3_stmt* s = Prepare(raw, std::string("SELECT ") + kColumns + " FROM file_sync_map WHERE rel_path = ?");
    size_t sink = 0;
    auto raw_fn = [&](int i) {
      // SQLITE_STATIC makes SQLite use the string in place, so paths must stay unchanged until the
      // statement is done with it.
      sqlite3_bind_text(s, 1, paths[i].data(), static_cast<int>(paths[i].size()), SQLITE_STATIC);
      Check(sqlite3_step(s) == SQLITE_ROW, "raw lookup");
      Row r = ReadRow(s);
      // Adding up a result of each call, and testing the sum later, keeps the compiler from
      // discarding the work.
      sink += r.rel_path.size();
      // Needed before the next bind, which SQLite refuses on a statement still in progress;
      // ReadRow has copied the row by now.
      sqlite3_reset(s);
    };
    auto rb_fn = [&](int i) {
      auto r = app.FindFirstRecordByFilter("file_sync_map", "rel_path = {:p}", {{"p", paths[i]}});
      Check(r.has_value(), "rb lookup");
      sink += r->GetString("rel_path").size();
    };
    Pair p = TimePair(static_cast<int>(paths.size()), kRounds, rb_fn, raw_fn);
    sqlite3_finalize(s);
    PrintPair("lookup_rel_path", p);
    if (sink == 0) std::puts("");
  }

  // A filtered and sorted page of 50.
  {
    sqlite3_stmt* s = Prepare(raw, std::string("SELECT ") + kColumns +
                                       " FROM file_sync_map WHERE owui_status = ? ORDER BY updated DESC LIMIT 50");
    // Twenty calls go through the five statuses four times per round.
    const int n = 20;
    size_t sink = 0;
    auto raw_fn = [&](int i) {
      const std::string& status = kEngineStatus[i % kEngineStatus.size()];
      sqlite3_bind_text(s, 1, status.data(), static_cast<int>(status.size()), SQLITE_STATIC);
      std::vector<Row> rows;
      while (sqlite3_step(s) == SQLITE_ROW) rows.push_back(ReadRow(s));
      sqlite3_reset(s);
      // A short page would make the two sides incomparable, so every status needs at least 50
      // records.
      Check(rows.size() == 50, "raw page");
      sink += rows.size();
    };
    auto rb_fn = [&](int i) {
      // "-updated" matches the raw ORDER BY updated DESC.
      auto rows = app.FindRecordsByFilter("file_sync_map", "owui_status = {:s}", "-updated", 50, 0,
                                          {{"s", kEngineStatus[i % kEngineStatus.size()]}});
      Check(rows.has_value() && rows->size() == 50, "rb page");
      sink += rows->size();
    };
    Pair p = TimePair(n, kRounds, rb_fn, raw_fn);
    sqlite3_finalize(s);
    PrintPair("page_owui_status", p);
    if (sink == 0) std::puts("");
  }

  // Saving one changed field of a record (each save its own transaction).
  {
    const int n = 2000;
    std::vector<rb::Record> records;
    std::vector<std::string> ids;
    for (int i = 0; i < 200; i++) {
      // The stride spreads the 200 records over the ledger: for 100000 it is 500, giving 0, 500,
      // up to 99500. Loading happens here, outside the timing.
      auto r = app.FindFirstRecordByFilter("file_sync_map", "rel_path = {:p}", {{"p", RelPath(i * (count / 200))}});
      Check(r.has_value(), "load for save");
      // The id is copied before the record is moved away on the next line.
      ids.push_back(r->Id());
      records.push_back(std::move(*r));
    }
    sqlite3_stmt* s = Prepare(raw, "UPDATE file_sync_map SET owui_status = ?, updated = ? WHERE id = ?");
    auto raw_fn = [&](int i) {
      const std::string& status = kEngineStatus[i % kEngineStatus.size()];
      // The raw side sets updated itself, and formatting the time is part of its measured cost.
      std::string now = lorvane::util::FormatStoreTime(lorvane::util::Now());
      const std::string& id = ids[static_cast<size_t>(i) % ids.size()];
      sqlite3_bind_text(s, 1, status.data(), static_cast<int>(status.size()), SQLITE_STATIC);
      sqlite3_bind_text(s, 2, now.data(), static_cast<int>(now.size()), SQLITE_STATIC);
      sqlite3_bind_text(s, 3, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
      // No BEGIN is open, so this step also commits. SQLITE_DONE means the statement finished; it
      // does not tell whether a row matched.
      Check(sqlite3_step(s) == SQLITE_DONE, "raw update");
      sqlite3_reset(s);
    };
    auto rb_fn = [&](int i) {
      rb::Record& r = records[static_cast<size_t>(i) % records.size()];
      r.Set("owui_status", kEngineStatus[i % kEngineStatus.size()]);
      Check(app.Save(r).has_value(), "rb save");
    };
    Pair p = TimePair(n, kRounds, rb_fn, raw_fn);
    sqlite3_finalize(s);
    PrintPair("save_one_field", p);
  }

  // Comes after the finalize calls, since sqlite3_close refuses while statements remain.
  sqlite3_close(raw);
  // Destroys the App before its directory may be deleted.
  opened->reset();
  if (temp) std::filesystem::remove_all(dir);
  return 0;
}
