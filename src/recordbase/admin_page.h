// The record store's admin page served at "/_/": one HTML document with its
// styles and script inline. It talks to the REST API through URLs relative to
// its own location, so it keeps working behind a reverse proxy that mounts the
// service under a path prefix. Stateless and safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace lorvane::recordbase {

// Returns the page with nonce set on its inline <style> and <script> tags; the
// caller sends the same nonce in the Content-Security-Policy header.
std::string RenderAdminPage(std::string_view nonce);

}  // namespace lorvane::recordbase
