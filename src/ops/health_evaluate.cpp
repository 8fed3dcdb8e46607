/*
 * Turns an HTTP answer into a status, a message and a failed flag, and builds the URLs to probe.
 * EvaluateResponse parses the body as JSON for two services when the code is 200; otherwise
 * General judges by the code alone, sometimes with a note chosen for a known case. The failed flag
 * is set exactly when the status is "down", so a degraded answer does not count as a failure.
 * Nothing here keeps state between calls.
 */
#include "ops/health_evaluate.h"

#include <cctype>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "util/strings.h"

namespace lorvane::ops {
namespace {

std::string_view TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Cases run from specific to general, so the order matters: 401, 403, 400 and 404 must be taken
// before the range checks below. A note replaces the built-in explanation but never changes the
// status.
Evaluation General(int code, std::string_view note) {
  const bool with_note = !note.empty();
  if (code == 200) return {"healthy", std::string(note), false};
  if (code == 401 || code == 403) {
    return {"degraded",
            with_note ? fmt::format("HTTP {}: {}", code, note)
                      : fmt::format("HTTP {}: authentication failed (check API key / token)", code),
            false};
  }
  if (code == 400 || code == 404) {
    return {"down",
            with_note ? fmt::format("HTTP {}: {}", code, note)
                      : fmt::format("HTTP {}: endpoint not found or request invalid", code),
            true};
  }
  // Redirects and success codes other than 200 land here: 204 gives "HTTP 204 (expected 200)".
  if (code < 400) {
    return {"degraded",
            with_note ? fmt::format("HTTP {} (expected 200): {}", code, note)
                      : fmt::format("HTTP {} (expected 200)", code),
            false};
  }
  std::string msg = with_note ? fmt::format("HTTP {}: {}", code, note) : fmt::format("HTTP {}", code);
  // What remains is 4xx and up: 429 is degraded and not failed, 503 is down and failed.
  return {code < 500 ? "degraded" : "down", std::move(msg), code >= 500};
}

std::string Join(const std::vector<std::string>& notes) {
  std::string out;
  for (const std::string& n : notes) {
    if (!out.empty()) out += "; ";
    out += n;
  }
  return out;
}

// A member of the given kind, or absent (absent members read as empty).
bool KindOrAbsent(const nlohmann::json& doc, const char* key, bool number) {
  // An explicit null passes like a missing member; only a present value of the wrong kind is
  // rejected.
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  return number ? it->is_number() : it->is_string();
}

std::string Text(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}

// The LightRAG and ASR health JSON: valid checks the members' kinds (absent
// members read as empty), notes_of lists the notes of a success.
template <typename NotesOf, typename Valid>
Evaluation HealthJson(int code, std::string_view body, Valid valid, NotesOf notes_of) {
  if (code != 200) return General(code, "");
  // The false argument turns off exceptions: malformed JSON comes back as a discarded value,
  // tested next. The object check must come before valid, which looks members up by key.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !valid(doc)) {
    const std::string trimmed = util::TrimSpaceCopy(body);
    if (trimmed.empty()) return {"degraded", "unexpected /health JSON: empty body", false};
    std::string shown = trimmed.size() > 160 ? trimmed.substr(0, 160) + "..." : trimmed;
    return {"degraded", "unexpected /health JSON: " + shown, false};
  }
  const std::string notes = Join(notes_of(doc));
  // Only the comparison uses the trimmed, lowercased form, so " Healthy " passes; messages show
  // the text as the service sent it.
  const std::string raw = Text(doc, "status");
  const std::string status = Lower(util::TrimSpaceCopy(raw));
  if (status == "healthy") return {"healthy", notes, false};
  if (status.empty()) return {"degraded", "health response missing status field", false};
  return {"degraded", notes.empty() ? fmt::format("status={}", raw) : fmt::format("status={}; {}", raw, notes),
          false};
}

Evaluation LightRAG(int code, std::string_view body) {
  return HealthJson(
      code, body,
      [](const nlohmann::json& d) {
        auto busy = d.find("pipeline_busy");
        return KindOrAbsent(d, "status", false) && KindOrAbsent(d, "auth_mode", false) &&
               (busy == d.end() || busy->is_null() || busy->is_boolean());
      },
      [](const nlohmann::json& d) {
        std::vector<std::string> notes;
        if (d.value("pipeline_busy", false)) notes.push_back("pipeline_busy");
        if (std::string mode = Text(d, "auth_mode"); !mode.empty()) notes.push_back("auth_mode=" + mode);
        return notes;
      });
}

Evaluation ASR(int code, std::string_view body) {
  return HealthJson(
      code, body,
      [](const nlohmann::json& d) {
        return KindOrAbsent(d, "status", false) && KindOrAbsent(d, "service", false) &&
               KindOrAbsent(d, "mode", false) && KindOrAbsent(d, "available_memory_mb", true);
      },
      [](const nlohmann::json& d) {
        std::vector<std::string> notes;
        if (std::string s = Text(d, "service"); !s.empty()) notes.push_back("service=" + s);
        if (std::string m = Text(d, "mode"); !m.empty()) notes.push_back("mode=" + m);
        auto mem = d.find("available_memory_mb");
        // Zero and negative readings are left out of the notes. A reading of 2048.6 becomes
        // "mem=2049MB".
        if (mem != d.end() && mem->is_number() && mem->get<double>() > 0) {
          notes.push_back(fmt::format("mem={:.0f}MB", mem->get<double>()));
        }
        return notes;
      });
}

}  // namespace

Evaluation EvaluateResponse(std::string_view service, int code, std::string_view body) {
  if (service == "asr_edge") return ASR(code, body);
  if (service == "lightrag") return LightRAG(code, body);
  // General turns this into a degraded result that is not failed: the service answered, only the
  // method was refused.
  if (service == "reranker" && code == 405) return General(code, "method not allowed; use POST /v1/rerank");
  // The body separates this 403 from an ordinary one, which falls through to General's
  // authentication message.
  if (service == "syncthing" && code == 403 &&
      util::TrimSpaceCopy(body).find("CSRF Error") != std::string::npos) {
    return General(code, "CSRF protection active (usually means API key mismatch or reverse proxy issue)");
  }
  return General(code, "");
}

std::string ASRHealthURL(std::string_view base) {
  std::string b = util::TrimSpaceCopy(base);
  // s is a view into b, so b has to live until the result is built. Both endings are 7 characters
  // long, hence the two equal cuts; "host/v1/asr/" becomes "host" and then "host/health".
  std::string_view s = TrimTrailingSlashes(b);
  if (s.ends_with("/v1/asr")) s = TrimTrailingSlashes(s.substr(0, s.size() - 7));
  if (s.ends_with("/health")) s = TrimTrailingSlashes(s.substr(0, s.size() - 7));
  return std::string(s) + "/health";
}

std::string ProbeURL(std::string_view service, std::string_view base) {
  const std::string b(TrimTrailingSlashes(base));
  if (service == "lightrag") return b + "/health";
  if (service == "owui") return b + "/api/v1/files/";
  if (service == "syncthing") return b + "/rest/system/status";
  if (service == "recordbase") return b + "/api/health";
  if (service == "gitea" || service == "reranker") return b;
  // A base that already names the version endpoint is kept, so the path isn't appended twice.
  if (service == "ollama") return b.ends_with("/api/version") ? b : b + "/api/version";
  // Takes the untouched base because ASRHealthURL does its own trimming, including surrounding
  // spaces.
  if (service == "asr_edge") return ASRHealthURL(base);
  return "";
}

}  // namespace lorvane::ops
