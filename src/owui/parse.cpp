/*
 * Reads JSON answers into plain structs without throwing on malformed text: a failed parse yields
 * a discarded value, which is turned into an error. Scalars pass through JsonText, mostly by way
 * of Member, where an absent or unusable field becomes an empty string, so a reader can try one
 * key after another. The list readers accept several wrappings, while the detail walk and the hash
 * search recurse through nested values.
 */
#include "owui/parse.h"

#include <cmath>
#include <set>

#include "util/strings.h"

namespace lorvane::owui {
namespace {

using nlohmann::json;

std::string Member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it == obj.end() ? "" : JsonText(*it);
}

DocInfo DocFromJson(const json& j) {
  DocInfo d;
  d.id = Member(j, "id");
  d.filename = Member(j, "filename");
  // The contains check must come first: operator[] on a const json object with an absent key is
  // undefined behaviour.
  if (d.filename.empty() && j.contains("meta")) d.filename = Member(j["meta"], "name");
  d.hash = Member(j, "hash");
  return d;
}

// A list of files; false when the value is not an array.
bool DocsFromArray(const json& arr, std::vector<DocInfo>& out) {
  if (!arr.is_array()) return false;
  for (const json& e : arr) {
    if (e.is_object()) out.push_back(DocFromJson(e));
  }
  return true;
}

// Ids go into taken, so the first sighting wins. "files" and "data" are walked before "file_ids":
// an id found in both keeps the entry with its name and hash rather than a bare one.
void Walk(const json& v, std::set<std::string>& taken, std::vector<DocInfo>& out) {
  if (v.is_array()) {
    for (const json& e : v) Walk(e, taken, out);
    return;
  }
  if (!v.is_object()) return;
  if (auto it = v.find("files"); it != v.end()) Walk(*it, taken, out);
  if (auto it = v.find("data"); it != v.end()) Walk(*it, taken, out);
  if (auto it = v.find("file_ids"); it != v.end() && it->is_array()) {
    for (const json& e : *it) {
      std::string id = JsonText(e);
      if (!id.empty() && taken.insert(id).second) out.push_back(DocInfo{id, "", ""});
    }
  }
  // An object with just "id" and "name", such as a knowledge base's own record, is not taken for a
  // file.
  if (v.contains("filename") || v.contains("file_id")) {
    std::string id = Member(v, "file_id");
    if (id.empty()) id = Member(v, "id");
    std::string name = Member(v, "filename");
    if (name.empty()) name = Member(v, "name");
    if (name.empty()) name = Member(v, "title");
    if (!id.empty() && taken.insert(id).second) out.push_back(DocInfo{id, name, Member(v, "hash")});
  }
}

KnowledgeBaseInfo KBFromJson(const json& e) {
  KnowledgeBaseInfo kb;
  if (!e.is_object()) return kb;
  const json* nested = nullptr;
  // Used only for an id or name that the outer object does not give.
  if (auto it = e.find("data"); it != e.end() && it->is_object()) nested = &*it;
  kb.id = Member(e, "id");
  if (kb.id.empty() && nested) kb.id = Member(*nested, "id");
  for (const char* key : {"name", "title", "knowledge_name"}) {
    if (kb.name.empty()) kb.name = Member(e, key);
  }
  if (kb.name.empty() && nested) {
    kb.name = Member(*nested, "name");
    if (kb.name.empty()) kb.name = Member(*nested, "title");
  }
  return kb;
}

}  // namespace

std::string JsonText(const json& v) {
  if (v.is_string()) return util::TrimSpaceCopy(v.get<std::string>());
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Below 9e15, which is under 2^53, a double holds integers exactly and the cast fits long
    // long, so 3.0 becomes "3". Larger, fractional or non-finite values take dump's form: 2.5
    // stays "2.5".
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e15) {
      return std::to_string(static_cast<long long>(d));
    }
    return v.dump();
  }
  return "";
}

util::Result<FileListPage> ParseFileListPage(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  FileListPage page;
  if (j.is_discarded()) return util::Fail("parse OWUI list response");
  if (DocsFromArray(j, page.items)) {
    page.total = static_cast<int>(page.items.size());
    return page;
  }
  if (j.is_object()) {
    for (const char* key : {"data", "items"}) {
      auto it = j.find(key);
      if (it == j.end() || !DocsFromArray(*it, page.items)) continue;
      int total = 0;
      if (auto t = j.find("total"); t != j.end() && t->is_number()) total = t->get<int>();
      // A missing or zero total falls back to the number of items on this page, the same rule as
      // for a bare array.
      page.total = total != 0 ? total : static_cast<int>(page.items.size());
      return page;
    }
  }
  return util::Fail("parse OWUI list response");
}

util::Result<std::vector<KnowledgeBaseInfo>> ParseKnowledgeBases(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return util::Fail("无法解析知识库列表响应");
  const json* list = nullptr;
  bool bare = false;
  if (j.is_object()) {
    for (const char* key : {"items", "data"}) {
      auto it = j.find(key);
      // An empty array is passed over, so {"items": [], "data": [...]} reads data; if both are
      // empty, list stays null and the call fails.
      if (!list && it != j.end() && it->is_array() && !it->empty()) list = &*it;
    }
  } else if (j.is_array() && !j.empty()) {
    list = &j;
    bare = true;
  }
  if (list == nullptr) return util::Fail("无法解析知识库列表响应");
  std::vector<KnowledgeBaseInfo> out;
  for (const json& e : *list) {
    KnowledgeBaseInfo kb = KBFromJson(e);
    if (!kb.id.empty()) out.push_back(std::move(kb));
  }
  if (out.empty()) return util::Fail(bare ? "知识库列表为空" : "知识库列表为空或缺少 id 字段");
  return out;
}

util::Result<std::vector<DocInfo>> CollectKnowledgeFiles(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return util::Fail("parse OWUI knowledge detail response");
  std::set<std::string> taken;
  std::vector<DocInfo> out;
  Walk(j, taken, out);
  return out;
}

// An object's own "hash", then "sha256", is tried before its members are entered, so {"data":
// {"hash": "a"}, "sha256": "b"} gives "b". Members follow in key order, since nlohmann::json sorts
// object keys by default.
std::string FindHash(const json& v) {
  if (v.is_object()) {
    for (const char* key : {"hash", "sha256"}) {
      if (auto it = v.find(key); it != v.end()) {
        std::string s = JsonText(*it);
        if (!s.empty()) return s;
      }
    }
    for (const auto& [k, member] : v.items()) {
      std::string s = FindHash(member);
      if (!s.empty()) return s;
    }
  } else if (v.is_array()) {
    for (const json& e : v) {
      std::string s = FindHash(e);
      if (!s.empty()) return s;
    }
  }
  return "";
}

}  // namespace lorvane::owui
