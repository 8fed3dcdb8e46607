// How the health prober reads one service's answer, and how it forms each
// service's probe URL. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace lorvane::ops {

// The services in display order.
inline constexpr std::string_view kProbedServices[] = {"lightrag", "owui",   "syncthing", "recordbase",
                                                        "gitea",    "ollama", "reranker",  "asr_edge"};

struct Evaluation {
  std::string status;   // "healthy", "degraded" or "down"
  std::string message;  // the failure's explanation or the success's note
  bool failed = false;
};

// evaluateResponse: the status of service from its HTTP status code and body.
Evaluation EvaluateResponse(std::string_view service, int code, std::string_view body);

// The probe URL of service for a configured base URL (trailing "/" removed
// first); "" for a service outside kProbedServices.
std::string ProbeURL(std::string_view service, std::string_view base);

// The ASR edge gateway's "/health" URL: "/v1/asr" and "/health" endings are
// cut from base before "/health" is appended.
std::string ASRHealthURL(std::string_view base);

}  // namespace lorvane::ops
