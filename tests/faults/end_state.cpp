/*
 * Checks that a library folder, the service's ledger, the git history, the remote and both engine
 * doubles agree after a run, and drives the service towards that agreement. The disk is the
 * reference: the comparison reads the live documents once, then holds every other store against
 * that one map, adding a line for each mismatch instead of stopping at the first. The settling
 * loop posts the operator's requests, polls until nothing waits or time runs out, and only then
 * compares, since the comparison itself neither waits nor retries. The git checks read the working
 * tree and the bare repository directly, so they do not depend on the HTTP remote being up.
 */
#include "faults/end_state.h"

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "filefilter/filefilter.h"
#include "filefilter/md_scan.h"
#include "integration/git_index.h"
#include "lightrag/names.h"
#include "util/crypto.h"
#include "util/strings.h"

namespace lorvane::testing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The last alternative runs to the end of the name, so "a.sync-conflict-x.md" matches although it
// ends in .md; "a.md.bak" matches through the plain suffixes.
constexpr char kDefaultFilter[] = R"(\.(tmp|bak|swp|sync-conflict-.*)$)";

// Binary mode keeps the bytes as they are on disk, which the hash comparison needs. A file that
// cannot be opened reads as "", so it shows up as a mismatch and not as an exception.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// path -> blob id of a tree (HEAD of the working tree, or master of the bare
// remote).
std::map<std::string, std::string> GitTree(const std::vector<std::string>& where, const std::string& rev) {
  // The options in where (-C or --git-dir) have to stand before the git subcommand, so the list
  // starts with them. With -z git ends entries with NUL and leaves paths unquoted; without it a
  // non-ASCII path would come back escaped and match no path on disk.
  std::vector<std::string> args = where;
  args.insert(args.end(), {"ls-tree", "-r", "-z", rev});
  std::map<std::string, std::string> out;
  auto text = RunGit(args);
  // When git gives no output to parse the tree counts as empty, so the caller reports every live
  // document as missing from it.
  if (!text) return out;
  for (const std::string& entry : util::Split(*text, '\0')) {
    // "<mode> blob <id>\t<path>"
    size_t tab = entry.find('\t');
    // Skips pieces that are no entry, such as an empty one after the last NUL.
    if (tab == std::string::npos) continue;
    std::vector<std::string> head = util::Split(entry.substr(0, tab), ' ');
    if (head.size() == 3) out[entry.substr(tab + 1)] = head[2];
  }
  return out;
}

// Resolves a revision to its commit id, trimmed of the newline git prints. A revision that does
// not resolve gives nullopt, which differs from any real id when the two sides are compared.
std::optional<std::string> GitRev(const std::vector<std::string>& where, const std::string& rev) {
  std::vector<std::string> args = where;
  args.insert(args.end(), {"rev-parse", "-q", "--verify", rev});
  auto out = RunGit(args);
  if (!out) return std::nullopt;
  return std::string(util::TrimSpace(*out));
}

// Blob ids of files (absolute paths), in order, through one git call.
std::vector<std::string> HashObjects(const std::vector<std::string>& files) {
  std::vector<std::string> out;
  // Batches of 500 keep the command line below the system's argument limit: 1200 files take three
  // calls, of 500, 500 and 200.
  for (size_t at = 0; at < files.size(); at += 500) {
    std::vector<std::string> args = {"hash-object", "--"};
    args.insert(args.end(), files.begin() + at, files.begin() + std::min(files.size(), at + 500));
    auto text = RunGit(args);
    std::vector<std::string> lines = text ? util::Split(std::string(util::TrimSpace(*text)), '\n')
                                          : std::vector<std::string>{};
    // Pushes exactly one result per file even when git failed or printed too few lines, because
    // the caller pairs results with paths by index. The "" filler equals no blob id, so such a
    // file is reported as differing.
    for (size_t i = 0; i < std::min(files.size(), at + 500) - at; ++i) out.push_back(i < lines.size() ? lines[i] : "");
  }
  return out;
}

// A text or number field of an object; "" / fallback for anything else.
std::string S(const json& j, const std::string& key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}
// The fallback also covers a field of the wrong type, so each caller picks the value that errs on
// its side: the drain check passes 1 to make a missing counter count as work left.
int64_t N(const json& j, const std::string& key, int64_t fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<int64_t>() : fallback;
}

std::string Short(const std::string& hash) { return hash.substr(0, 12); }

// The LightRAG double keeps the trimmed text and shows its first 250
// characters; documents of the suite are shorter than that.
std::string LightRAGText(const std::string& content) { return std::string(util::TrimSpace(content)); }

// Characters (code points) of UTF-8 text, as the double counts them.
int64_t CodePoints(const std::string& text) {
  int64_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted. "é" is the two bytes C3
  // A9, of which only C3 adds to n, giving 1.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::map<std::string, size_t> EndState::Counts() const {
  std::map<std::string, size_t> out;
  // Seeding the zeros makes every consumer appear in the report's first line, also those without a
  // difference.
  for (const char* c : {"ledger", "git", "remote", "owui", "lr", "queue"}) out[c] = 0;
  for (const Difference& d : differences) out[d.consumer]++;
  return out;
}

std::string EndState::Report(size_t limit) const {
  std::vector<Difference> sorted = differences;
  // A stable sort groups by consumer but keeps the order in which differences were found within a
  // group. The limit applies after sorting, so with many differences the listed lines can all
  // belong to the first consumers by name; the counts above them still cover everything.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Difference& a, const Difference& b) { return a.consumer < b.consumer; });
  std::string out = fmt::format("{} live documents, {} differences:", live_documents, differences.size());
  for (const auto& [consumer, n] : Counts()) out += fmt::format(" {}={}", consumer, n);
  out += "\n";
  for (size_t i = 0; i < sorted.size() && i < limit; ++i) {
    out += fmt::format("  [{}] {}: {}\n", sorted[i].consumer, sorted[i].path, sorted[i].what);
  }
  if (sorted.size() > limit) out += fmt::format("  ... and {} more\n", sorted.size() - limit);
  return out;
}

// Works on one snapshot of the disk; if the library changes meanwhile, later sections report
// differences against the older content. A failed scan ends the comparison with that single
// difference, as there is then no reference to compare with.
EndState CompareEndState(Deployment& d) {
  EndState st;
  auto diff = [&](std::string consumer, std::string path, std::string what) {
    st.differences.push_back({std::move(consumer), std::move(path), std::move(what)});
  };

  // The disk as the service's own filters see it.
  filefilter::MarkdownScanOptions options;
  options.filter_regex = kDefaultFilter;
  auto scan = filefilter::ScanMarkdownFiles(d.library().string(), options);
  if (!scan) {
    diff("ledger", d.library().string(), "library cannot be scanned: " + scan.error().text());
    return st;
  }
  std::map<std::string, std::string> live;  // path -> content
  for (const auto& [path, hash] : scan->files) {
    // An empty file is not a live document: the engines must not hold it, but it may stay in HEAD,
    // where the git section compares it with the disk.
    if (scan->empty.count(path)) continue;
    live[path] = ReadAll(d.library() / path);
  }
  st.live_documents = live.size();
  std::map<std::string, std::string> upload_names;  // upload name -> path
  for (const auto& [path, content] : live) upload_names[lightrag::UploadName(path)] = path;
  // The engines know documents by upload name, so a name is looked up there first and then tried
  // as a library path. The returned pointer refers into upload_names or live, and stays valid
  // because neither loses an entry afterwards.
  auto live_by_name = [&](const std::string& name) -> const std::string* {
    auto it = upload_names.find(name);
    if (it != upload_names.end()) return &it->second;
    if (live.count(name)) return &live.find(name)->first;
    return nullptr;
  };

  // Ledger: every live document registered with its hash and settled;
  // records of paths gone from the disk are finished tombstones.
  std::map<std::string, json> ledger;
  for (json& r : d.Records("file_sync_map")) {
    // The path is copied out before the record is moved into the map. If two records had the same
    // path, the later one would replace the earlier.
    const std::string path = S(r, "rel_path");
    ledger[path] = std::move(r);
  }
  for (const auto& [path, content] : live) {
    auto it = ledger.find(path);
    if (it == ledger.end()) {
      diff("ledger", path, "no record");
      continue;
    }
    const json& r = it->second;
    // Hashes the content read above, so the ledger and the engines are measured against the same
    // bytes.
    const std::string hash = util::Sha256Hex(content);
    if (S(r, "file_hash") != hash) diff("ledger", path, "file_hash " + Short(S(r, "file_hash")) + " != disk " + Short(hash));
    if (S(r, "git_status") != "committed") diff("ledger", path, "git_status " + S(r, "git_status"));
    for (const char* engine : {"owui", "lr"}) {
      const std::string status = S(r, std::string(engine) + "_status");
      const std::string synced = S(r, std::string(engine) + "_hash");
      // The hash is looked at only for a synced engine; one that is still pending gives one
      // difference, not two.
      if (status != "synced") diff("ledger", path, fmt::format("{}_status {}", engine, status));
      else if (synced != hash) diff("ledger", path, fmt::format("{}_hash {} != disk {}", engine, Short(synced), Short(hash)));
    }
  }
  for (const auto& [path, r] : ledger) {
    if (live.count(path)) continue;
    // Only affects the wording: a path still on disk was emptied or is no document, while one that
    // is gone is a deletion whose tombstone must be finished.
    const bool on_disk = fs::exists(d.library() / path);
    const std::string git = S(r, "git_status"), owui = S(r, "owui_status"), lr = S(r, "lr_status");
    if (git == "pending" || git == "failed" || git == "pending_delete") diff("ledger", path, (on_disk ? "emptied or non-document, " : "tombstone, ") + std::string("git_status ") + git);
    if (owui == "pending" || owui == "failed" || owui == "updating") diff("ledger", path, (on_disk ? "emptied or non-document, " : "tombstone, ") + std::string("owui_status ") + owui);
    if (lr == "pending" || lr == "failed" || lr == "updating") diff("ledger", path, (on_disk ? "emptied or non-document, " : "tombstone, ") + std::string("lr_status ") + lr);
    if (owui == "synced") diff("ledger", path, "owui_status synced for a file that is not a live document");
    if (lr == "synced") diff("ledger", path, "lr_status synced for a file that is not a live document");
  }

  // Git: HEAD holds every live document with its content; every path in HEAD
  // is a Markdown file on disk with that content (a deleted file is gone, an
  // emptied one is committed empty); the remote equals HEAD.
  const std::vector<std::string> work = {"-C", d.library().string()};
  const std::vector<std::string> remote = {"--git-dir", d.bare_repo().string()};
  std::map<std::string, std::string> head = GitTree(work, "HEAD");
  std::vector<std::string> head_paths, head_files;
  for (const auto& [path, blob] : head) {
    if (fs::is_regular_file(d.library() / path)) {
      head_paths.push_back(path);
      head_files.push_back((d.library() / path).string());
    } else {
      diff("git", path, "in HEAD but gone from the disk");
    }
    // Checked apart from the disk test, so one path can give both differences.
    if (!filefilter::IsMDSyncPath(path)) diff("git", path, "a non-document in HEAD");
  }
  std::vector<std::string> blobs = HashObjects(head_files);
  // blobs[i] belongs to head_paths[i], as both lists were filled in the same loop. Comparing ids
  // finds changed content without reading any blob out of git.
  for (size_t i = 0; i < head_paths.size(); ++i) {
    if (blobs[i] != head.at(head_paths[i])) diff("git", head_paths[i], "HEAD content differs from the disk");
  }
  for (const auto& [path, content] : live) {
    if (!head.count(path)) diff("git", path, "not in HEAD");
  }
  auto local_head = GitRev(work, "HEAD");
  auto remote_head = GitRev(remote, "master");
  // Commit ids are compared first, and the trees only when they differ, to name the files
  // concerned. The entry for master is recorded even if both trees turn out equal, since the
  // remote still lacks the same commit.
  if (local_head != remote_head) {
    diff("remote", "master", fmt::format("remote {} != local HEAD {}", remote_head.value_or("none"), local_head.value_or("none")));
    std::map<std::string, std::string> remote_tree = GitTree(remote, "master");
    for (const auto& [path, blob] : head) {
      auto it = remote_tree.find(path);
      if (it == remote_tree.end()) diff("remote", path, "missing on the remote");
      else if (it->second != blob) diff("remote", path, "remote content differs from HEAD");
    }
  }

  // Open WebUI: each live document attached exactly once with its content;
  // nothing else attached; nothing unattached in the file store.
  json ow = d.owui().State();
  std::map<std::string, json> files;
  for (const json& f : ow["files"]) {
    const std::string id = S(f, "id");
    files[id] = f;
  }
  std::set<std::string> attached;
  std::map<std::string, int> kb_count;
  // Only the first knowledge base is examined. Without one, attached stays empty, so each live
  // document counts 0 and each stored file is reported as unattached.
  if (ow["knowledge_bases"].is_array() && !ow["knowledge_bases"].empty()) {
    const std::string kb = S(ow["knowledge_bases"][0], "id");
    for (const json& id : ow["knowledge"][kb]) {
      const std::string fid = id.get<std::string>();
      attached.insert(fid);
      // An attached id that the file list lacks yields a null entry here; its name reads as "" and
      // it is reported as an unknown document.
      const json& f = files[fid];
      const std::string name = S(f, "filename");
      kb_count[name]++;
      const std::string* path = live_by_name(name);
      if (path == nullptr) {
        diff("owui", name, "document of a deleted, emptied or unknown file");
      } else if (S(f, "content") != live[*path]) {
        diff("owui", *path, "stale content (" + Short(S(f, "hash")) + ")");
      }
    }
  }
  for (const auto& [path, content] : live) {
    // A name never counted reads as 0 through operator[], so this catches both a missing document
    // (0) and a duplicate (2 or more).
    int n = kb_count[lightrag::UploadName(path)];
    if (n != 1) diff("owui", path, fmt::format("{} documents in the knowledge base", n));
  }
  for (const auto& [fid, f] : files) {
    if (!attached.count(fid)) diff("owui", S(f, "filename"), "unattached upload " + fid.substr(0, 8) + " in the file store");
  }
  // Starts from the ledger's claim instead of the disk, so it also covers records of paths that
  // are not live.
  for (const auto& [path, r] : ledger) {
    if (S(r, "owui_status") != "synced") continue;
    if (kb_count[lightrag::UploadName(path)] == 0) diff("owui", path, "ledger says synced, the knowledge base does not hold it");
  }

  // LightRAG: each live document once, processed, with its content; nothing
  // of other paths.
  json lrs = d.lr().State();
  std::map<std::string, std::vector<json>> lr_docs;  // path -> documents
  for (const json& doc : lrs["documents"]) {
    const std::string name = S(doc, "file_path");
    const std::string* path = live_by_name(name);
    if (path == nullptr) {
      // Reached only when the name matches no live document directly. The live paths are tried in
      // order and the first that accepts the name as one of its versioned upload names owns the
      // document, so a leftover older version counts towards that path's total.
      for (const auto& [p, c] : live) {
        if (lightrag::IsVersionedUploadName(name, p)) path = &p;
        if (path) break;
      }
    }
    if (path == nullptr) {
      diff("lr", name, "document " + S(doc, "id") + " (" + S(doc, "status") + ") of a deleted, emptied or unknown file");
      continue;
    }
    lr_docs[*path].push_back(doc);
  }
  for (const auto& [path, content] : live) {
    const auto& docs = lr_docs[path];
    // With none or several documents there is no single one to check, so their ids and states are
    // listed and the content check is skipped.
    if (docs.size() != 1) {
      std::string states;
      for (const json& doc : docs) states += " " + S(doc, "id") + ":" + S(doc, "status");
      diff("lr", path, fmt::format("{} documents{}", docs.size(), states));
      continue;
    }
    const json& doc = docs[0];
    if (S(doc, "status") != "processed") diff("lr", path, "status " + S(doc, "status"));
    const std::string text = LightRAGText(content);
    // The length is compared as well because the summary shows only the start of a text. Both
    // sides count code points of the trimmed text: "# é\n" becomes "# é", which is 3 and not its 4
    // bytes.
    if (S(doc, "content_summary") != text || N(doc, "content_length", 0) != CodePoints(text)) {
      diff("lr", path, "stale content");
    }
  }
  for (const auto& [path, r] : ledger) {
    if (S(r, "lr_status") == "synced" && lr_docs[path].empty()) diff("lr", path, "ledger says synced, LightRAG does not hold it");
  }

  // Queues: nothing waiting in the worker or the git manager.
  for (const char* module : {"git", "owui", "lr"}) {
    json q = d.Api("GET", fmt::format("/ops/{}/queue", module));
    // A call without an answer gives null, so the object test must come before the code is read. A
    // queue that cannot be viewed is a difference, not an empty queue.
    if (!q.is_object() || q["code"] != 200) {
      diff("queue", module, "queue view failed: " + q.dump());
      continue;
    }
    for (const json& item : q["data"]["items"]) {
      diff("queue", S(item, "rel_path"), fmt::format("{} {} {} left in the queue", module, S(item, "action"), S(item, "status")));
    }
  }
  return st;
}

namespace {

// "" when the ledger backlog, the queues and the push are done, else what
// is still waiting.
std::string Waiting(Deployment& d) {
  // Asks for the answer within 30 seconds instead of the default 600, so that one stuck call does
  // not use up the whole drain time.
  json s = d.Api("GET", "/ops/git/status", "", 30);
  if (!s.is_object() || s["code"] != 200) return "git status: " + s.dump();
  const json& data = s["data"];
  // A missing counter reads as 1 here and keeps the caller waiting; in the message below it shows
  // as -1, which tells it from a real count.
  if (N(data, "pending_git_count", 1) != 0 || N(data, "pending_owui_count", 1) != 0 ||
      N(data, "pending_lr_count", 1) != 0) {
    return fmt::format("backlog git={} owui={} lr={}", N(data, "pending_git_count", -1),
                       N(data, "pending_owui_count", -1), N(data, "pending_lr_count", -1));
  }
  // Records an engine is working on are asked for by status, so the drain does not end while one
  // is in progress.
  auto busy = d.Records("file_sync_map", "owui_status='updating' || lr_status='updating'");
  if (!busy.empty()) return fmt::format("{} records updating, first {}", busy.size(), S(busy[0], "rel_path"));
  for (const char* module : {"git", "owui", "lr"}) {
    json q = d.Api("GET", fmt::format("/ops/{}/queue", module), "", 30);
    if (!q.is_object() || q["code"] != 200) return fmt::format("{} queue view failed", module);
    if (N(q["data"], "total", 1) != 0) return fmt::format("{} queue holds {}", module, N(q["data"], "total", 1));
  }
  const std::vector<std::string> work = {"-C", d.library().string()};
  const std::vector<std::string> remote = {"--git-dir", d.bare_repo().string()};
  // Comes last, once no commit is waiting: equal ids mean the push has landed too.
  if (GitRev(work, "HEAD") != GitRev(remote, "master")) return "remote behind HEAD";
  return "";
}

}  // namespace

// The result is that of the last round, so max_rounds has to be at least 1 for anything to be
// compared.
EndState Settle(Deployment& d, int max_rounds, std::chrono::seconds drain_timeout) {
  EndState st;
  for (int round = 1; round <= max_rounds; ++round) {
    // A time-out here does not end the round; whatever has not arrived shows up in the comparison,
    // and the next round tries again.
    d.WaitForSyncthing(std::chrono::seconds(120));
    for (const char* op : {"/ops/library/scan", "/ops/git/commit-pending", "/ops/owui/commit-diff", "/ops/lightrag/commit-diff"}) {
      json res = d.Api("POST", op);
      // A refused or unanswered request is only printed. The comparison decides, and a later round
      // repeats the request.
      if (!res.is_object() || res["code"] != 200) fmt::print("settle round {}: {} answered {}\n", round, op, res.dump());
    }
    const auto started = std::chrono::steady_clock::now();
    std::string waiting;
    // The state is read before the clock, so it is checked at least once and waiting keeps the
    // last reason for the message below. After a time-out the comparison runs all the same and
    // names what is left.
    while ((waiting = Waiting(d)) != "" && std::chrono::steady_clock::now() - started < drain_timeout) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    fmt::print("settle round {}: drained in {} s{}\n", round,
               std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count(),
               waiting.empty() ? "" : ", still waiting: " + waiting);
    st = CompareEndState(d);
    fmt::print("settle round {}: {}", round, st.Report(st.clean() ? 0 : 20));
    // Pushes the progress out at once, so it is not held in the buffer while a further round runs
    // for minutes.
    std::fflush(stdout);
    if (st.clean()) break;
  }
  return st;
}

}  // namespace lorvane::testing
