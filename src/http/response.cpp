/*
 * Fills in the answer that a handler builds and the server then sends. Each content setter empties
 * the other body sources, because the server looks at static_body first, then file, then body.
 * Header names keep the spelling they were given and are compared without regard to case. An open
 * file travels with the answer and is closed on destruction unless its descriptor was released.
 */
#include "http/response.h"

#include <unistd.h>

#include "http/request.h"

namespace lorvane::http {

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

int FileBody::Release() {
  int fd = fd_;
  // With -1 stored, the destructor closes nothing and a second call returns -1. The size stays
  // readable, and the server does read it after the release.
  fd_ = -1;
  return fd;
}

void Response::SetHeader(std::string_view name, std::string_view value) {
  // Removal comes first, so one entry is left even if the name was added twice before; it goes to
  // the end of the list.
  RemoveHeader(name);
  headers.emplace_back(std::string(name), std::string(value));
}

void Response::AddHeader(std::string_view name, std::string_view value) {
  headers.emplace_back(std::string(name), std::string(value));
}

void Response::RemoveHeader(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return EqualsIgnoreCase(h.first, name); });
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return "";
}

bool Response::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualsIgnoreCase(h.first, name)) return true;
  }
  return false;
}

void Response::SetStaticContent(std::string_view content, std::string_view content_type) {
  body.clear();
  file.reset();
  static_body = content;
  SetHeader("Content-Type", content_type);
}

void Response::SetContent(std::string content, std::string_view content_type) {
  body = std::move(content);
  // A leftover static_body or file would be sent instead of the new body.
  static_body = {};
  file.reset();
  SetHeader("Content-Type", content_type);
}

void Response::Redirect(std::string_view location, int code) {
  // Content set earlier stays and goes out with the redirect.
  status = code;
  SetHeader("Location", location);
}

std::string_view StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

}  // namespace lorvane::http
