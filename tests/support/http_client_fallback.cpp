// A stand-in for the outbound client's implementation over cpp-httplib, for
// test builds of a tree that does not have src/http/client.cpp yet. Plain
// http:// on loopback only; multipart files are read whole.
#include <fstream>
#include <sstream>

#include <httplib.h>

#include "http/client.h"

namespace lorvane::http {

// Turns one ClientRequest into one blocking httplib call and copies the answer into a
// ClientResponse. Do checks the stop signal and the URL before it connects, then sends a multipart
// POST when the request has parts and otherwise a call chosen by method. Only a call that got no
// answer becomes a failure; an answer with status 500 is still a result. Header ignores case and
// gives the first match, or "" when there is none.
std::string ClientResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), name.size()) == 0) return v;
  }
  return "";
}

Client::Client(ClientOptions options) : options_(std::move(options)) {}

util::Result<ClientResponse> Client::Do(const ClientRequest& request, const util::StopSignal* stop) const {
  if (stop != nullptr && stop->Raised()) return util::Fail("request cancelled", util::ErrorKind::kCancelled);
  const std::string& url = request.url;
  if (url.rfind("http://", 0) != 0) return util::Fail("unsupported URL", util::ErrorKind::kInvalid);
  size_t slash = url.find('/', 7);
  std::string host = url.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : url.substr(slash);
  httplib::Client cli(host);
  auto limit = request.total_timeout.value_or(options_.total_timeout);
  // The cast drops fractions, so the added second keeps a short limit from becoming 0: 300 ms
  // gives 1 s, 1500 ms gives 2 s.
  cli.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(limit).count() + 1, 0);
  cli.set_connection_timeout(2, 0);
  httplib::Headers headers;
  std::string content_type;
  for (const auto& [k, v] : request.headers) {
    // Held back because httplib takes the type as an argument of its own; a multipart call ignores
    // it, since httplib writes that header with its boundary.
    if (strcasecmp(k.c_str(), "Content-Type") == 0) content_type = v;
    else headers.emplace(k, v);
  }
  auto run = [&]() -> httplib::Result {
  if (!request.multipart.empty()) {
    httplib::MultipartFormDataItems items;
    for (const MultipartPart& p : request.multipart) {
      std::string data = p.data;
      if (!p.file_path.empty()) {
        std::ifstream in(p.file_path, std::ios::binary);
        // An unreadable file ends the call before anything is sent and surfaces below as kIO.
        if (!in) return httplib::Result(nullptr, httplib::Error::Read);
        std::stringstream ss;
        ss << in.rdbuf();
        data = ss.str();
      }
      items.push_back({p.name, data, p.filename, p.content_type.empty() ? "application/octet-stream" : p.content_type});
    }
    return cli.Post(path, headers, items);
  }
  const std::string type = content_type.empty() ? "text/plain" : content_type;
  if (request.method == "GET") return cli.Get(path, headers);
  if (request.method == "DELETE") return cli.Delete(path, headers, request.body, type);
  if (request.method == "PUT") return cli.Put(path, headers, request.body, type);
  return cli.Post(path, headers, request.body, type);
  };
  httplib::Result res = run();
  if (!res) {
    return util::Fail(std::string("connection failed: ") + httplib::to_string(res.error()), util::ErrorKind::kIO);
  }
  ClientResponse out;
  out.status = res->status;
  out.body = res->body;
  for (const auto& [k, v] : res->headers) out.headers.emplace_back(k, v);
  return out;
}

}  // namespace lorvane::http
