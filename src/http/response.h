// One HTTP answer as handlers write it: status, headers and either a body
// held in memory or an open file sent by the server. Owned by one handler
// call at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lorvane::http {

// An open file descriptor that closes itself; the server sends size bytes
// from offset 0.
class FileBody {
 public:
  FileBody(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  // Hands the descriptor over; the FileBody no longer closes it.
  int Release();
  uint64_t size() const { return size_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  uint64_t size_;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the answer's body is this file and body is ignored.
  std::shared_ptr<FileBody> file;
  // When not empty, the answer's body: bytes that live as long as the
  // process (embedded files), sent without a copy; body is ignored.
  std::string_view static_body;

  // Replaces every header of that name (case-insensitive) with one value.
  void SetHeader(std::string_view name, std::string_view value);
  // Adds a header, keeping earlier ones of the same name.
  void AddHeader(std::string_view name, std::string_view value);
  void RemoveHeader(std::string_view name);
  // The first header of that name, or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // Sets the body and its Content-Type.
  void SetContent(std::string content, std::string_view content_type);
  // Sets a body that outlives every answer (see static_body).
  void SetStaticContent(std::string_view content, std::string_view content_type);
  // Status code and Location.
  void Redirect(std::string_view location, int code = 302);
};

// The reason phrase of a status code ("Not Found"), "" when unknown.
std::string_view StatusText(int status);

}  // namespace lorvane::http
