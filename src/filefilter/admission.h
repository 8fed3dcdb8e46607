// The admission rule of the pipeline: whether a library path and its content
// enter git and the engines. Every stage that takes in a file (the watcher,
// the commit step, both engines' skip checks, the library walks) asks here
// and acts on the verdict. Pure; safe to call from several threads at once.
#pragma once

#include <string_view>

namespace lorvane::filefilter {

enum class Admission {
  kAdmitted,     // a Markdown document with content: it goes on
  kInternal,     // not a document: "." or "_" segment, conflict copy, filter pattern
  kIgnored,      // the operators' ignore list excludes it
  kNotMarkdown,  // a document, but not Markdown: never sent anywhere
  kEmpty,        // Markdown with nothing but white space, never held otherwise
};

// The operators' path settings, read by the caller at the time of use.
struct PathRules {
  std::string_view filter_regex;  // file_filter_regex ("" for none)
  std::string_view ignore_list;   // file_ignore_list
};

// What the caller found about the content of the path.
struct ContentFacts {
  bool empty = false;  // IsContentEmpty said so
  // A consumer took other content of the path before it was emptied (the
  // ledger's HeldContentBeforeEmptied): emptying it is then a change.
  bool held_content_before = false;
};

// The verdict on the path alone, in the order internal, ignored, not
// Markdown; kAdmitted means the content decides (see Admit).
Admission AdmitPath(std::string_view rel_path, const PathRules& rules);

// AdmitPath, then the content: empty content is kEmpty unless the path held
// other content before.
Admission Admit(std::string_view rel_path, const PathRules& rules, const ContentFacts& facts);

// A short stable name of the verdict ("admitted", "internal", "ignored",
// "not_markdown", "empty") for logs and tests.
std::string_view AdmissionName(Admission verdict);

}  // namespace lorvane::filefilter
