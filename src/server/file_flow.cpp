#include "server/file_flow.h"

#include <algorithm>

#include "server/api/response.h"
#include "server/ledger_view.h"
#include "server/sync_map_text.h"

namespace lorvane::server {
namespace {

using Req = const http::Request&;
using Res = http::Response&;

constexpr int64_t kMaxFlowItems = 10000;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The last element of a path, with "\\" counted as a separator too.
std::string_view FileNameOf(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

constexpr SyncMapField kModuleTime[] = {SyncMapField::kGitAt, SyncMapField::kOWUISyncAt,
                                        SyncMapField::kLRSyncAt};
constexpr const char* kModules[] = {"git", "owui", "lr"};

// fileFlowAction: the module's status, then its document id.
const char* FileFlowAction(SyncMapColumns& cols, const recordbase::RowView& r, int module) {
  static constexpr SyncMapField kStatus[] = {SyncMapField::kGitStatus, SyncMapField::kOWUIStatus,
                                             SyncMapField::kLRStatus};
  const std::string_view status = cols.Text(r, kStatus[module]);
  if (status == "deleted" || status == "pending_delete") return "deleted";
  if (module == 0) return "modified";
  const SyncMapField doc = module == 1 ? SyncMapField::kOWUIDocId : SyncMapField::kLRDocId;
  return cols.Text(r, doc).empty() ? "added" : "modified";
}

// The flow's items as written JSON texts, kept until they are sorted: every
// item's text and its operation time live in two shared buffers.
class FlowItems {
 public:
  template <class Write>
  void Add(std::string_view operation_at, Write write) {
    Item item;
    item.at = {keys_.size(), operation_at.size()};
    keys_.append(operation_at);
    item.text = {text_.size(), 0};
    api::JsonWriter w(text_);
    write(w);
    item.text.size = text_.size() - item.text.at;
    items_.push_back(item);
  }

  // Newest operation first, items without a time last; ties keep their order.
  void Sort() {
    std::stable_sort(items_.begin(), items_.end(), [this](const Item& a, const Item& b) {
      const std::string_view ta = view(keys_, a.at), tb = view(keys_, b.at);
      if (ta.empty() != tb.empty()) return tb.empty();
      return ta > tb;
    });
  }

  size_t size() const { return items_.size(); }
  std::string_view Text(size_t i) const { return view(text_, items_[i].text); }
  // The bytes of the texts of items [first, last).
  size_t TextBytes(size_t first, size_t last) const {
    size_t n = 0;
    for (size_t i = first; i < last; i++) n += items_[i].text.size;
    return n;
  }

 private:
  struct Span {
    size_t at = 0, size = 0;
  };
  struct Item {
    Span at, text;
  };
  static std::string_view view(const std::string& s, const Span& span) {
    return std::string_view(s).substr(span.at, span.size);
  }

  std::string keys_;
  std::string text_;
  std::vector<Item> items_;
};

// Writes the flow item of row r for the chosen module.
void WriteItem(api::JsonWriter& w, SyncMapColumns& c, const recordbase::RowView& r, const char* module,
               const char* operation, std::string_view operation_at, const APITime (&times)[3]) {
  using F = SyncMapField;
  w.BeginObject();
  w.Field("id", r.Id());
  w.Field("file_name", FileNameOf(c.Text(r, F::kRelPath)));
  w.Field("rel_path", c.Text(r, F::kRelPath));
  w.Field("file_size", c.Int(r, F::kFileSize));
  w.Field("file_type", c.Text(r, F::kFileType));
  w.Field("file_mtime", c.TimeText(r, F::kFileMtime).view());
  w.Field("operation", operation);
  w.Field("operation_at", operation_at);
  const std::string_view by = c.Text(r, F::kLastCommitBy);
  w.Field("operator", Trim(by).empty() ? std::string_view("system") : by);
  w.Field("module_source", module);
  w.Field("git_status", c.Text(r, F::kGitStatus));
  w.Field("git_at", times[0].view());
  w.Field("git_commit_id", c.Text(r, F::kGitCommitId));
  w.Field("last_commit_by", c.Text(r, F::kLastCommitBy));
  w.Field("owui_status", c.Text(r, F::kOWUIStatus));
  w.Field("owui_sync_at", times[1].view());
  w.Field("owui_doc_id", c.Text(r, F::kOWUIDocId));
  w.Field("lr_status", c.Text(r, F::kLRStatus));
  w.Field("lr_sync_at", times[2].view());
  w.Field("lr_track_id", c.Text(r, F::kLRTrackId));
  w.Field("lr_doc_id", c.Text(r, F::kLRDocId));
  w.EndObject();
}

void handleFileFlowList(store::Store& st, Req req, Res res) {
  std::string module = Lower(TrimCopy(req.Query("module")));
  if (module.empty()) module = "latest";
  const std::string file_type = TrimCopy(req.Query("file_type"));
  const std::string action = Lower(TrimCopy(req.Query("action")));
  const std::string search = TrimCopy(req.Query("search"));
  int64_t per_page = ParseIntParam(TrimCopy(req.Query("perPage"))).value_or(0);
  if (per_page < 1 || per_page > kMaxFlowItems) per_page = kMaxFlowItems;
  // With "page", the newest items are sorted first and one page of them is
  // answered with the paging figures; "source" keeps one module's items.
  const std::string page_text = TrimCopy(req.Query("page"));
  const bool paged = !page_text.empty();
  const int64_t page = std::max<int64_t>(ParseIntParam(page_text).value_or(1), 1);
  std::string source = Lower(TrimCopy(req.Query("source")));
  if (source == "lightrag") source = "lr";

  // Outside values are parameters of the filter, never part of its text.
  std::string filter = "1=1";
  recordbase::Params params;
  // The console's two classes: the ledger writes a Markdown file's type as
  // "md" (git, watcher) or ".md" (scans). Any other value matches exactly.
  constexpr char kMarkdownType[] = "(file_type = \"md\" || file_type = \".md\" || file_type = \"markdown\")";
  if (file_type == "markdown") {
    filter += std::string(" && ") + kMarkdownType;
  } else if (file_type == "other") {
    filter += " && file_type != \"md\" && file_type != \".md\" && file_type != \"markdown\"";
  } else if (!file_type.empty()) {
    filter += " && file_type = {:file_type}";
    params["file_type"] = file_type;
  }
  if (!search.empty()) {
    filter += " && rel_path ~ {:search}";
    params["search"] = search;
  }
  // Module by name; -1 picks the latest of the three times.
  int fixed = -1;
  if (module == "git") {
    fixed = 0;
  } else if (module == "owui") {
    fixed = 1;
  } else if (module == "lr" || module == "lightrag") {
    fixed = 2;
  }
  SyncMapColumns cols;
  FlowItems items;
  // Each row's item is written as the row is read; only the texts are kept.
  auto read = st.Ledger().VisitSyncMapRows(
      filter, params, static_cast<int>(paged ? kMaxFlowItems : per_page), [&](const recordbase::RowView& r) {
        const APITime times[3] = {cols.TimeText(r, kModuleTime[0]), cols.TimeText(r, kModuleTime[1]),
                                  cols.TimeText(r, kModuleTime[2])};
        int chosen = fixed;
        if (chosen < 0) {
          // Ties keep the earlier module.
          chosen = 0;
          for (int m = 1; m < 3; m++) {
            if (times[m].view() > times[chosen].view()) chosen = m;
          }
        }
        const char* operation = FileFlowAction(cols, r, chosen);
        if (!action.empty() && action != operation) return;
        if (!source.empty() && source != kModules[chosen]) return;
        const APITime at = Trim(times[chosen].view()).empty() ? cols.TimeText(r, SyncMapField::kUpdated)
                                                              : times[chosen];
        items.Add(at.view(), [&](api::JsonWriter& w) {
          WriteItem(w, cols, r, kModules[chosen], operation, at.view(), times);
        });
      });
  if (!read) {
    api::Error(res, 500, read.error().text());
    return;
  }
  items.Sort();
  size_t first = 0;
  size_t last = items.size();
  if (paged) {
    first = std::min(items.size(), static_cast<size_t>((page - 1) * per_page));
    last = std::min(items.size(), first + static_cast<size_t>(per_page));
  }
  api::WriteSuccess(res, [&](api::JsonWriter& w) {
    w.out().reserve(w.out().size() + items.TextBytes(first, last) + (last - first) + 256);
    w.BeginObject();
    w.Key("items");
    w.BeginArray();
    for (size_t i = first; i < last; i++) w.Raw(items.Text(i));
    w.EndArray();
    w.Key("total");
    w.Uint(items.size());
    if (paged) {
      w.Key("page");
      w.Int(page);
      w.Key("perPage");
      w.Int(per_page);
      w.Key("totalPages");
      w.Int((static_cast<int64_t>(items.size()) + per_page - 1) / per_page);
    }
    w.EndObject();
  });
}

}  // namespace

void RegisterFileFlowRoutes(AuthedRouter& api, store::Store& st) {
  store::Store* s = &st;
  api.Get("/file-flow", [s](Req req, Res res) { handleFileFlowList(*s, req, res); });
}

}  // namespace lorvane::server
