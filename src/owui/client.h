// OWUIClient: the only component that speaks to Open WebUI. It uploads a
// library document into the file store, waits until Open WebUI has processed
// it, attaches it to the configured knowledge base and checks that it is
// there; it updates files in place, removes them, lists files and knowledge
// bases and resolves the knowledge base's id from its display name.
//
// Thread safety: every operation may be called from several threads at once.
// The settings are an immutable snapshot swapped atomically by Configure and
// SetRawDocs; each operation takes one snapshot and uses it to the end. The
// cached knowledge-base id is guarded the same way.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.h"
#include "owui/types.h"
#include "util/error.h"
#include "util/stop_signal.h"

namespace lorvane::owui {

// Time limits of the client; the defaults are the service's, tests shorten
// them.
struct ClientTiming {
  std::chrono::milliseconds http_timeout{300000};        // per request
  std::chrono::milliseconds processing_timeout{300000};  // waitFileProcessed
  std::chrono::milliseconds processing_poll{2000};
  std::chrono::milliseconds verify_timeout{30000};  // verifyFileUploaded
  std::chrono::milliseconds verify_poll{2000};
};

// The settings one operation works with.
struct Settings {
  std::string api_url;   // without trailing "/"
  std::string api_key;   // normalised, no "Bearer " prefix
  std::string kb_name;   // trimmed
  std::string raw_docs;  // library root
};

class OWUIClient {
 public:
  // stop, when given, must outlive the client; raising it ends waits and
  // requests in progress with kCancelled.
  explicit OWUIClient(ClientTiming timing = {}, const util::StopSignal* stop = nullptr);

  // Replaces URL (trailing "/" trimmed), key (normalised) and knowledge-base
  // name (trimmed), and forgets the resolved knowledge-base id.
  void Configure(std::string_view api_url, std::string_view api_key, std::string_view kb_name);
  // Replaces the library root that documents are read from.
  void SetRawDocs(std::string_view root);
  // The current settings snapshot.
  std::shared_ptr<const Settings> Snapshot() const;

  // Uploads rel_path, waits for processing, attaches it and verifies it is
  // held. Fails with kConflict ("OWUI knowledge add failed (400): ...
  // Duplicate content detected ...") when the knowledge base refuses the
  // content as a duplicate; the just-uploaded file is then deleted again.
  // Any failure after the upload also deletes the unattached new file.
  util::Result<UploadResult> Upload(std::string_view rel_path);
  // Replaces the content of file_id with rel_path's content; the id and the
  // attachment stay.
  util::Result<UploadResult> UpdateKnowledgeFile(std::string_view rel_path, std::string_view file_id);
  // Finds the file of rel_path by name (see FindDocIDByPath) and purges it;
  // a file not found counts as done.
  util::Status Delete(std::string_view rel_path, const FindOptions& options = {});
  // Detaches file_id from the knowledge base (a failure only logged), then
  // deletes it from the file store. An empty id does nothing.
  util::Status PurgeDocument(std::string_view file_id);
  // Deletes file_id from the file store; 404 counts as done.
  util::Status DeleteByID(std::string_view file_id);
  // Every file of the file store (all pages).
  util::Result<std::vector<DocInfo>> List();
  // One file by id; nullopt when Open WebUI does not hold it. Fails with
  // kNotFound when the server has no such route.
  util::Result<std::optional<DocInfo>> GetFile(std::string_view file_id);
  // The files attached to the knowledge base.
  util::Result<std::vector<DocInfo>> ListKnowledgeFiles();
  util::Result<std::vector<KnowledgeBaseInfo>> ListKnowledgeBases();
  // Purges every file attached to the knowledge base; the first error stops.
  util::Status ResetKnowledge();
  // Uploads content under filename without processing wait or attachment;
  // returns the raw answer body.
  util::Result<std::string> TestUpload(std::string_view content, std::string_view filename);
  // The knowledge base's id for the configured name (cached).
  util::Result<std::string> ResolveKnowledgeID();

  // The id of the file stored for rel_path. Exact upload name first, then
  // the relative path itself; the bare last element only when
  // options.allow_bare_name and exactly one file has it. Uses Open WebUI's
  // file search when it has one, else the whole listing (or
  // options.listing when given). kNotFound "document not found: <path>".
  util::Result<std::string> FindDocIDByPath(std::string_view rel_path, const FindOptions& options = {});
  // Deletes the files of the store that carry rel_path's upload name, are
  // not attached to the knowledge base and are not keep_id: what an upload
  // whose answer was lost (or that a crash cut off before its attach) left
  // behind. Returns how many went; nothing is deleted when the knowledge
  // base cannot be listed.
  util::Result<int> RemoveUnattachedCopies(std::string_view rel_path, std::string_view keep_id = {});
  // The attached file whose content hash is hash (case-insensitive).
  util::Result<std::optional<DocInfo>> FindKnowledgeFileByHash(std::string_view hash);

 private:
  struct KbCache {
    std::string name;
    std::string id;
  };

  util::Result<http::ClientResponse> send(const Settings& s, std::string method, std::string path,
                                          std::string body = {}, bool json = false) const;
  util::Result<http::ClientResponse> sendMultipart(const Settings& s, http::MultipartPart part) const;
  util::Result<std::string> resolveKnowledgeID(const Settings& s);
  util::Result<std::vector<KnowledgeBaseInfo>> listKnowledgeBases(const Settings& s) const;
  util::Result<std::vector<DocInfo>> listKnowledgeFiles(const Settings& s);
  util::Result<std::vector<DocInfo>> list(const Settings& s) const;
  util::Result<std::optional<DocInfo>> getFile(const Settings& s, std::string_view id) const;
  // nullopt when the server has no search route.
  std::optional<std::vector<DocInfo>> search(const Settings& s, std::string_view filename) const;
  util::Status waitFileProcessed(const Settings& s, std::string_view id) const;
  util::Status addFileToKnowledge(const Settings& s, std::string_view kb, std::string_view id) const;
  util::Status removeFileFromKnowledge(const Settings& s, std::string_view kb, std::string_view id) const;
  util::Status verifyFileUploaded(const Settings& s, std::string_view id) const;
  util::Status purgeDocument(const Settings& s, std::string_view id);
  util::Status deleteByID(const Settings& s, std::string_view id) const;
  util::Result<UploadResult> reuseFileByHash(const Settings& s, std::string_view rel_path,
                                             std::string_view hash);
  util::Result<std::string> findDocIDByPath(const Settings& s, std::string_view rel_path,
                                            const FindOptions& options) const;
  util::Result<int> removeUnattachedCopies(const Settings& s, std::string_view name, std::string_view keep_id);
  // Sleeps d unless stop is raised first (then false).
  bool sleepFor(std::chrono::milliseconds d) const;

  const ClientTiming timing_;
  const util::StopSignal* stop_;
  http::Client http_;

  mutable std::mutex mu_;  // guards the two pointers below, not what they point to
  std::shared_ptr<const Settings> settings_;
  std::shared_ptr<const KbCache> kb_cache_;
};

}  // namespace lorvane::owui
