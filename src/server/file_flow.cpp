#include "server/file_flow.h"

#include <algorithm>

#include "server/api/response.h"
#include "server/ledger_view.h"

namespace lorvane::server {
namespace {

using Req = const http::Request&;
using Res = http::Response&;
using ojson = nlohmann::ordered_json;

constexpr int64_t kMaxFlowItems = 10000;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string FileNameOf(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FileFlowAction(const ojson& view, const std::string& module) {
  const std::string status = view[module + "_status"].get<std::string>();
  if (status == "deleted" || status == "pending_delete") return "deleted";
  if (module == "git") return "modified";
  if (!view[module + "_doc_id"].get<std::string>().empty()) return "modified";
  return "added";
}

void handleFileFlowList(store::Store& st, Req req, Res res) {
  std::string module = Lower(TrimCopy(req.Query("module")));
  if (module.empty()) module = "latest";
  const std::string file_type = TrimCopy(req.Query("file_type"));
  const std::string action = Lower(TrimCopy(req.Query("action")));
  const std::string search = TrimCopy(req.Query("search"));
  int64_t per_page = ParseIntParam(TrimCopy(req.Query("perPage"))).value_or(0);
  if (per_page < 1 || per_page > kMaxFlowItems) per_page = kMaxFlowItems;

  // Outside values are parameters of the filter, never part of its text.
  std::string filter = "1=1";
  recordbase::Params params;
  if (!file_type.empty()) {
    filter += " && file_type = {:file_type}";
    params["file_type"] = file_type;
  }
  if (!search.empty()) {
    filter += " && rel_path ~ {:search}";
    params["search"] = search;
  }
  auto records = st.ListAllSyncMapRecords(filter, params, static_cast<int>(per_page));
  if (!records) {
    api::Error(res, 500, records.error().text());
    return;
  }

  std::vector<ojson> items;
  items.reserve(records->size());
  for (const auto& r : *records) {
    ojson view = SyncMapView(r);
    std::string chosen;
    std::string at;
    if (module == "git") {
      chosen = "git";
    } else if (module == "owui") {
      chosen = "owui";
    } else if (module == "lr" || module == "lightrag") {
      chosen = "lr";
    } else {
      chosen = "git";
      at = view["git_at"].get<std::string>();
      for (const char* m : {"owui", "lr"}) {
        const std::string t = view[std::string(m) + "_sync_at"].get<std::string>();
        if (t > at) {
          at = t;
          chosen = m;
        }
      }
    }
    if (module != "latest" || at.empty()) {
      at = view[chosen == "git" ? "git_at" : chosen + "_sync_at"].get<std::string>();
    }
    const std::string operation = FileFlowAction(view, chosen);
    if (!action.empty() && action != operation) continue;
    const std::string by = TrimCopy(view["last_commit_by"].get<std::string>());

    ojson item = ojson::object();
    item["id"] = view["id"];
    item["file_name"] = FileNameOf(view["rel_path"].get<std::string>());
    item["rel_path"] = view["rel_path"];
    item["file_size"] = view["file_size"];
    item["file_type"] = view["file_type"];
    item["file_mtime"] = view["file_mtime"];
    item["operation"] = operation;
    item["operation_at"] = TrimCopy(at).empty() ? view["updated"].get<std::string>() : at;
    item["operator"] = by.empty() ? "system" : view["last_commit_by"].get<std::string>();
    item["module_source"] = chosen;
    for (const char* key : {"git_status", "git_at", "git_commit_id", "last_commit_by", "owui_status",
                            "owui_sync_at", "owui_doc_id", "lr_status", "lr_sync_at", "lr_track_id",
                            "lr_doc_id"}) {
      item[key] = view[key];
    }
    items.push_back(std::move(item));
  }
  std::stable_sort(items.begin(), items.end(), [](const ojson& a, const ojson& b) {
    const auto& ta = a["operation_at"].get_ref<const std::string&>();
    const auto& tb = b["operation_at"].get_ref<const std::string&>();
    if (ta.empty() != tb.empty()) return tb.empty();
    return ta > tb;
  });
  ojson data = ojson::object();
  const size_t total = items.size();
  data["items"] = ojson(std::move(items));
  data["total"] = total;
  api::Success(res, std::move(data));
}

}  // namespace

void RegisterFileFlowRoutes(AuthedRouter& api, store::Store& st) {
  store::Store* s = &st;
  api.Get("/file-flow", [s](Req req, Res res) { handleFileFlowList(*s, req, res); });
}

}  // namespace lorvane::server
