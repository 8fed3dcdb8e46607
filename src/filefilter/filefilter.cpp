#include "filefilter/filefilter.h"

#include <fnmatch.h>
#include <locale.h>

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <re2/re2.h>

#include "filefilter/admission.h"
#include "filefilter/text_cache.h"
#include "filefilter/unicode_space.h"

namespace lorvane::filefilter {
namespace {

constexpr std::string_view kConflictMark = ".sync-conflict-";

// Normalises filename; *escaped is set when a ".." climbs above the root, in
// which case the result is ".".
std::string Normalize(std::string_view filename, bool* escaped) {
  *escaped = false;
  std::string_view trimmed = TrimUnicodeSpace(filename);
  std::string p(trimmed);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  std::string_view rest = p;
  if (rest.starts_with("./")) rest.remove_prefix(2);
  // Every leading "/" goes, not only the first: "//etc" is still a path
  // given relative to the library, never an absolute one.
  while (rest.starts_with('/')) rest.remove_prefix(1);

  std::string out;
  out.reserve(rest.size());
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (out.empty()) {
        *escaped = true;
        return ".";
      }
      size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
      continue;
    }
    if (!out.empty()) out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) out = ".";
  return out;
}

std::string_view LastElement(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

// --- regular expression -----------------------------------------------------

std::shared_ptr<const RE2> CompileRegex(std::string_view text) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(re2::StringPiece(text.data(), text.size()), options);
  if (!re->ok()) return nullptr;
  return re;
}

TextCache<RE2>& RegexCache() {
  static TextCache<RE2> cache(&CompileRegex, 64);
  return cache;
}

// --- ignore list --------------------------------------------------------------

struct Hash {
  using is_transparent = void;
  size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
};
using NameSet = std::unordered_set<std::string, Hash, std::equal_to<>>;

struct Glob {
  std::string text;
  bool has_slash = false;
  // Literal text before the first and after the last special character: a
  // name that does not start and end with them cannot match, which spares
  // most calls to fnmatch.
  std::string prefix;
  std::string suffix;
};

// A parsed ignore list. Every pattern is also tried as plain text, so a
// pattern is in names or anchored, and in globs as well when it is one.
struct IgnoreList {
  NameSet names;     // no "/": equal to any segment of the path
  NameSet anchored;  // with "/": the path itself or a folder above it
  std::vector<Glob> globs;
};

// True when the glob is complete in fnmatch's dialect: every "[" has its
// closing "]" and no "\" is left at the end. fnmatch itself would read such
// a pattern literally; a malformed glob must match nothing instead.
bool WellFormedGlob(std::string_view p) {
  const size_t n = p.size();
  for (size_t i = 0; i < n; i++) {
    if (p[i] == '\\') {
      if (++i >= n) return false;
      continue;
    }
    if (p[i] != '[') continue;
    size_t j = i + 1;
    if (j < n && (p[j] == '!' || p[j] == '^')) j++;
    if (j < n && p[j] == ']') j++;  // a "]" first is a member of the class
    bool closed = false;
    while (j < n) {
      if (p[j] == '\\') {
        j += 2;
      } else if (p[j] == '[' && j + 1 < n && (p[j + 1] == ':' || p[j + 1] == '=' || p[j + 1] == '.')) {
        const char close[] = {p[j + 1], ']', '\0'};
        size_t k = p.find(close, j + 2);
        if (k == std::string_view::npos) return false;
        j = k + 2;
      } else if (p[j] == ']') {
        closed = true;
        break;
      } else {
        j++;
      }
    }
    if (!closed) return false;
    i = j;
  }
  return true;
}

// One line of the list as a pattern, or an empty string for no pattern.
std::string NormalizeIgnoreLine(std::string_view line) {
  std::string_view trimmed = TrimUnicodeSpace(line);
  if (trimmed.empty() || trimmed.starts_with('#')) return {};
  std::string p(trimmed);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  std::string_view v = p;
  if (v.starts_with("./")) v.remove_prefix(2);
  if (v.starts_with('/')) v.remove_prefix(1);
  if (v == ".") return {};
  return std::string(v);
}

std::shared_ptr<const IgnoreList> ParseIgnoreList(std::string_view text) {
  auto list = std::make_shared<IgnoreList>();
  while (true) {
    size_t nl = text.find('\n');
    std::string p = NormalizeIgnoreLine(text.substr(0, nl));
    if (p.ends_with('/')) p.pop_back();  // the folder mark changes nothing
    if (!p.empty()) {
      const bool has_slash = p.find('/') != std::string::npos;
      if (p.find_first_of("*?[") != std::string::npos && WellFormedGlob(p)) {
        constexpr std::string_view kSpecial = "*?[]\\";
        list->globs.push_back(Glob{p, has_slash, p.substr(0, p.find_first_of(kSpecial)),
                                   p.substr(p.find_last_of(kSpecial) + 1)});
      }
      (has_slash ? list->anchored : list->names).insert(std::move(p));
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return list;
}

TextCache<IgnoreList>& IgnoreListCache() {
  static TextCache<IgnoreList> cache(&ParseIgnoreList, 64);
  return cache;
}

bool IsAscii(const char* s) {
  for (; *s != '\0'; s++) {
    if (static_cast<unsigned char>(*s) >= 0x80) return false;
  }
  return true;
}

// fnmatch with "*" and "?" stopping at "/". Runs under a fixed locale of this
// thread (UTF-8 for non-ASCII text, so "?" is one character, not one byte)
// whatever the process locale is.
bool GlobMatch(const char* pattern, const char* name) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  static const locale_t utf8_locale = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
  locale_t want = IsAscii(pattern) && IsAscii(name) ? c_locale : utf8_locale;
  if (want == static_cast<locale_t>(0)) want = c_locale;
  locale_t old = want != static_cast<locale_t>(0) ? uselocale(want) : static_cast<locale_t>(0);
  int rc = fnmatch(pattern, name, FNM_PATHNAME);
  if (old != static_cast<locale_t>(0)) uselocale(old);
  return rc == 0;
}

// rel is the normalised path; last, its last element, is a suffix of it.
bool GlobMatches(const Glob& glob, const std::string& rel, std::string_view last) {
  // With "/" matched only by "/", a glob that holds one can only match the
  // whole path, and one without can only match the last element.
  const std::string_view name = glob.has_slash ? std::string_view(rel) : last;
  return name.size() >= glob.prefix.size() + glob.suffix.size() && name.starts_with(glob.prefix) &&
         name.ends_with(glob.suffix) && GlobMatch(glob.text.c_str(), rel.c_str() + (rel.size() - name.size()));
}

bool FilterNormalized(const std::string& rel, std::string_view filter_regex) {
  std::string_view rest = rel;
  while (true) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (!seg.empty() && (seg.front() == '.' || seg.front() == '_')) return true;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (!filter_regex.empty()) {
    std::shared_ptr<const RE2> re = RegexCache().Get(filter_regex);
    std::string_view last = LastElement(rel);
    if (re && RE2::PartialMatch(re2::StringPiece(last.data(), last.size()), *re)) return true;
  }
  return rel.find(kConflictMark) != std::string::npos;
}

bool IgnoreNormalized(const std::string& rel, std::string_view ignore_list) {
  if (rel == ".") return false;
  std::shared_ptr<const IgnoreList> list = IgnoreListCache().Get(ignore_list);
  const std::string_view last = LastElement(rel);
  for (const Glob& glob : list->globs) {
    if (GlobMatches(glob, rel, last)) return true;
  }
  const std::string_view path = rel;
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t slash = path.find('/', begin);
    size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (!list->names.empty() && list->names.contains(path.substr(begin, end - begin))) return true;
    if (!list->anchored.empty() && list->anchored.contains(path.substr(0, end))) return true;
    begin = end + 1;
  }
  return false;
}

}  // namespace

std::string NormalizeRelPath(std::string_view filename) {
  bool escaped;
  return Normalize(filename, &escaped);
}

bool ShouldFilter(std::string_view filename, std::string_view filter_regex) {
  return FilterNormalized(NormalizeRelPath(filename), filter_regex);
}

bool ShouldIgnore(std::string_view filename, std::string_view ignore_list) {
  if (ignore_list.empty()) return false;
  return IgnoreNormalized(NormalizeRelPath(filename), ignore_list);
}

bool ShouldFilterWithIgnore(std::string_view filename, std::string_view filter_regex,
                            std::string_view ignore_list) {
  const std::string rel = NormalizeRelPath(filename);
  return FilterNormalized(rel, filter_regex) || (!ignore_list.empty() && IgnoreNormalized(rel, ignore_list));
}

Admission AdmitPath(std::string_view rel_path, const PathRules& rules) {
  const std::string rel = NormalizeRelPath(rel_path);
  if (FilterNormalized(rel, rules.filter_regex)) return Admission::kInternal;
  if (!rules.ignore_list.empty() && IgnoreNormalized(rel, rules.ignore_list)) return Admission::kIgnored;
  if (!IsMDSyncPath(rel_path)) return Admission::kNotMarkdown;
  return Admission::kAdmitted;
}

bool IsMDSyncPath(std::string_view rel_path) {
  size_t sep = rel_path.find_last_of("/\\");
  std::string_view last = sep == std::string_view::npos ? rel_path : rel_path.substr(sep + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = last.substr(dot);
  return ext.size() == 3 && (ext[1] == 'm' || ext[1] == 'M') && (ext[2] == 'd' || ext[2] == 'D');
}

std::string ExtensionOf(std::string_view rel_path) {
  const size_t slash = rel_path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
  const size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? "" : std::string(last.substr(dot));
}

}  // namespace lorvane::filefilter
