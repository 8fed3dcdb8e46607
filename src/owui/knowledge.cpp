// The knowledge-base side of the Open WebUI client: listing and resolving
// knowledge bases, listing their files and emptying one.
#include <nlohmann/json.hpp>

#include "logger/logger.h"
#include "owui/client.h"
#include "owui/parse.h"
#include "util/strings.h"

namespace lorvane::owui {

using util::Fail;

util::Result<std::vector<KnowledgeBaseInfo>> OWUIClient::ListKnowledgeBases() {
  auto s = Snapshot();
  return listKnowledgeBases(*s);
}

// The answer goes through ParseKnowledgeBases, which fails on an empty list and drops entries
// without an id, so a successful result holds at least one base and each has an id.
util::Result<std::vector<KnowledgeBaseInfo>> OWUIClient::listKnowledgeBases(const Settings& s) const {
  if (s.api_key.empty()) return Fail("OWUI_API_KEY 未配置");
  auto res = send(s, "GET", "/api/v1/knowledge/");
  if (!res) return Fail(res.error());
  if (res->status != 200) return Fail(util::Errorf("OWUI knowledge list failed ({}): {}", res->status, res->body));
  return ParseKnowledgeBases(res->body);
}

util::Result<std::string> OWUIClient::ResolveKnowledgeID() {
  auto s = Snapshot();
  return resolveKnowledgeID(*s);
}

// Tries the cached id, then a listed base whose normalised name matches, then the sole base if
// there is just one. mu_ is released before the list request, so a slow server does not hold up
// threads that need the lock; two callers may therefore both list and both store the result.
util::Result<std::string> OWUIClient::resolveKnowledgeID(const Settings& s) {
  const std::string want = NormalizeKBName(s.kb_name);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (kb_cache_ && !kb_cache_->id.empty() && NormalizeKBName(kb_cache_->name) == want) return kb_cache_->id;
  }
  auto bases = listKnowledgeBases(s);
  if (!bases) return Fail(bases.error());
  // Takes mu_ itself; std::mutex is not recursive, so it must not be called with the lock held.
  auto remember = [&](const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    // A Configure in between has moved on to other settings: keep its cache empty.
    if (settings_->kb_name == s.kb_name && settings_->api_url == s.api_url) {
      // Stores the configured name, not the name of the base found: after a fallback to the sole
      // base, the next lookup compares against the configured name and still hits the cache.
      kb_cache_ = std::make_shared<const KbCache>(KbCache{s.kb_name, id});
    }
  };
  if (!want.empty()) {
    for (const KnowledgeBaseInfo& kb : *bases) {
      if (NormalizeKBName(kb.name) == want) {
        remember(kb.id);
        logger::Info("[owui] 知识库 \"{}\" → ID {}", s.kb_name, kb.id);
        return kb.id;
      }
    }
  }
  // Reached when no name is configured or none matched. With "docs" configured and "Manuals" as
  // the only base, the id of "Manuals" is returned with a warning; with two bases the call fails
  // and names them both.
  if (bases->size() == 1) {
    const KnowledgeBaseInfo& kb = bases->front();
    remember(kb.id);
    if (!util::TrimSpace(s.kb_name).empty()) {
      logger::Warn("[owui] 未匹配名称 \"{}\"，仅有一个知识库，使用 \"{}\" (ID {})", s.kb_name, kb.name, kb.id);
    } else {
      logger::Info("[owui] 未配置知识库名，仅有一个知识库，使用 \"{}\" (ID {})", kb.name, kb.id);
    }
    return kb.id;
  }
  std::string names;
  for (const KnowledgeBaseInfo& kb : *bases) {
    if (!names.empty()) names += ", ";
    names += kb.name.empty() ? kb.id : kb.name;
  }
  if (!util::TrimSpace(s.kb_name).empty()) {
    return Fail(util::Errorf(
        "未找到名为 \"{}\" 的知识库；当前可用: {}（请在系统配置将 owui_kb_name 设为上述名称之一；如果只保留一个库也可自动选择）",
        s.kb_name, names));
  }
  return Fail(util::Errorf("owui_kb_name 未配置，且当前存在多个知识库: {}（请在系统配置指定其中一个名称）", names));
}

util::Result<std::vector<DocInfo>> OWUIClient::ListKnowledgeFiles() {
  auto s = Snapshot();
  return listKnowledgeFiles(*s);
}

util::Result<std::vector<DocInfo>> OWUIClient::listKnowledgeFiles(const Settings& s) {
  if (s.api_key.empty()) return Fail("OWUI_API_KEY 未配置");
  auto kb = resolveKnowledgeID(s);
  if (!kb) return Fail(kb.error());
  const std::string base = "/api/v1/knowledge/" + http::EscapeComponent(*kb);
  auto res = send(s, "GET", base);
  if (!res) return Fail(util::Wrapf(res.error(), "knowledge detail request"));
  if (res->status != 200) return Fail(util::Errorf("OWUI knowledge detail failed ({}): {}", res->status, res->body));
  auto files = CollectKnowledgeFiles(res->body);
  if (!files) return Fail(files.error());
  if (!files->empty()) return files;

  // Current releases answer "files": null and list the files on their own route.
  std::vector<DocInfo> all;
  // Pages count from 1 and are gathered until one is empty or the announced total is reached: with
  // 65 files in pages of 30, all grows to 30, 60, 65 and the third page ends the loop.
  for (int page = 1;; ++page) {
    auto more = send(s, "GET", base + "/files?page=" + std::to_string(page));
    if (!more) return Fail(util::Wrapf(more.error(), "knowledge files request"));
    if (more->status == 404 || more->status == 405) break;  // an older release without the route
    if (more->status != 200) {
      return Fail(util::Errorf("OWUI knowledge files failed ({}): {}", more->status, more->body));
    }
    auto got = ParseFileListPage(more->body);
    if (!got) return Fail(got.error());
    if (got->items.empty()) break;
    for (DocInfo& d : got->items) all.push_back(std::move(d));
    if (all.size() >= static_cast<size_t>(got->total)) break;
  }
  return all;
}

// The file list is complete before the first purge, so deletions cannot shift the pages being
// read. One snapshot serves the whole run, and files purged before an error stay deleted.
util::Status OWUIClient::ResetKnowledge() {
  auto s = Snapshot();
  auto kb = resolveKnowledgeID(*s);
  if (!kb) return Fail(kb.error());
  auto files = listKnowledgeFiles(*s);
  if (!files) return Fail(files.error());
  for (const DocInfo& f : *files) {
    if (f.id.empty()) continue;
    if (auto gone = purgeDocument(*s, f.id); !gone) return gone;
  }
  return util::Ok();
}

}  // namespace lorvane::owui
