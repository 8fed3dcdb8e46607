/*
 * Settles whether a path may go on, path rules first and content second. Admit lets AdmitPath's
 * refusal stand, so an ignored empty file is reported as ignored, not empty.
 */
#include "filefilter/admission.h"

namespace lorvane::filefilter {

// AdmitPath lives in filefilter.cpp, beside the path rules it normalises for.

Admission Admit(std::string_view rel_path, const PathRules& rules, const ContentFacts& facts) {
  const Admission by_path = AdmitPath(rel_path, rules);
  if (by_path != Admission::kAdmitted) return by_path;
  if (facts.empty && !facts.held_content_before) return Admission::kEmpty;
  return Admission::kAdmitted;
}

std::string_view AdmissionName(Admission verdict) {
  switch (verdict) {
    case Admission::kAdmitted:
      return "admitted";
    case Admission::kInternal:
      return "internal";
    case Admission::kIgnored:
      return "ignored";
    case Admission::kNotMarkdown:
      return "not_markdown";
    case Admission::kEmpty:
      return "empty";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "unknown";
}

}  // namespace lorvane::filefilter
