/*
 * Turns one HTTP request on the record store into its JSON, HTML or redirect answer. Route first
 * serves the paths that need no token, then runs Authenticate, and after that splits the path and
 * picks a handler, which works through App and hands store failures to SendStoreError. SignIn
 * issues a signed token whose tokenKey claim depends on the stored password hash, and Authenticate
 * recomputes that claim from the current record. Tokens that pass are kept in a map shared between
 * threads, which both Authenticate and AnswersInline consult; its entries hold only while the
 * write generation of the superusers collection stays the same.
 */
#include "recordbase/rest_api.h"

#include <charconv>
#include <chrono>
#include <climits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/json_body.h"
#include "http/sign_in_limiter.h"
#include "logger/logger.h"
#include "recordbase/admin_page.h"
#include "util/crypto.h"
#include "util/jwt.h"
#include "util/strings.h"

namespace lorvane::recordbase {
namespace {

using Json = nlohmann::ordered_json;
using util::ErrorKind;

constexpr char kSuperusers[] = "_superusers";
constexpr int kDefaultPerPage = 30;
// Larger perPage values are cut down to this, not refused: perPage=1000 is answered with 500 per
// page.
constexpr int kMaxPerPage = 500;
// IssueToken converts this to seconds for the exp claim: 7 * 24 * 3600 = 604800 after the time of
// issue.
constexpr auto kTokenLifetime = std::chrono::hours(24 * 7);

constexpr char kMsgNotFound[] = "The requested resource wasn't found.";
constexpr char kMsgUnauthorized[] = "The request requires a valid superuser authorization token.";
// Shared by a malformed sign-in body, an unknown identity and a wrong password, so the answer does
// not tell which it was.
constexpr char kMsgSignInFailed[] = "Failed to authenticate.";
constexpr char kMsgTooManyAttempts[] = "Too many failed sign-in attempts. Try again later.";
constexpr char kMsgTooLarge[] = "The request body is too large (the limit is 16 MiB).";
constexpr char kMsgInternal[] = "Something went wrong while processing your request.";

// Compares text, not a parsed address. The last form is an IPv4 loopback address mapped into IPv6,
// as a dual-stack socket reports it.
bool IsLoopback(std::string_view addr) {
  return util::StartsWith(addr, "127.") || addr == "::1" || util::StartsWith(addr, "::ffff:127.");
}

// Answers with the error's text for caller mistakes; other failures are
// logged and answered with a generic 500.
void SendStoreError(http::Response& res, const util::Error& e) {
  // The error's own text is dropped here, so a missing collection and a missing record get the
  // same answer.
  if (e.Is(ErrorKind::kNotFound)) return SendError(res, 404, kMsgNotFound);
  if (e.Is(ErrorKind::kInvalid)) return SendError(res, 400, e.text());
  // Unique index violations answer 409 so clients can tell them from
  // validation errors.
  if (e.Is(ErrorKind::kConflict)) return SendError(res, 409, e.text());
  logger::Error("[recordbase] request failed: {}", e);
  SendError(res, 500, kMsgInternal);
}

// Wall-clock seconds since the Unix epoch, the unit of the exp claim. A steady clock would not do,
// because the value is compared with times written into tokens.
int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A positive integer query parameter; fallback when absent or malformed.
int PositiveParam(const http::Request& req, const char* name, int fallback) {
  if (!req.HasQuery(name)) return fallback;
  std::string text = req.Query(name);
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so end must be checked too: "20x"
  // parses as 20 but leaves the x and gives fallback. "0", "-3", the empty string and a number too
  // large for int give fallback as well.
  if (ec != std::errc() || end != text.data() + text.size() || value < 1) return fallback;
  return value;
}

// One page of a listing. PagingOf keeps per_page within 1 to 500 and page at 1 or more, and
// derives offset, the number of entries to skip, from both.
struct Paging {
  int page;
  int per_page;
  int offset;
};

Paging PagingOf(const http::Request& req) {
  Paging p;
  p.per_page = std::min(PositiveParam(req, "perPage", kDefaultPerPage), kMaxPerPage);
  // The cap keeps the product on the next line within int. With 30 per page the highest page is
  // 2147483647 / 30 = 71582788, whose offset is 2147483610. per_page has to be set first, and is
  // at least 1, so the division is defined.
  p.page = std::min(PositiveParam(req, "page", 1), INT_MAX / p.per_page);
  p.offset = (p.page - 1) * p.per_page;
  return p;
}

// Rounds up, and needs per_page above zero. With 30 per page, 60 entries give 89 / 30 = 2 pages,
// 61 give 90 / 30 = 3, and none give 29 / 30 = 0.
int64_t TotalPages(int64_t total, int per_page) { return (total + per_page - 1) / per_page; }

// ASCII only and independent of the locale. The bytes of a non-ASCII UTF-8 character are not word
// characters, so MentionsWord sees a word boundary next to them.
bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// True when word occurs in text as a whole word, ignoring ASCII case. Used on
// the raw filter text, quotes included, so no quoting trick can hide a name.
bool MentionsWord(std::string_view text, std::string_view word) {
  std::string hay = util::ToLowerAscii(text);
  std::string needle = util::ToLowerAscii(word);
  // The search goes on after a hit that is only part of a longer word. In "passwordHash >
  // password" the hit at 0 is passed over because H follows it, and the one at 15 counts.
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) {
    bool left = at == 0 || !IsWordChar(hay[at - 1]);
    size_t after = at + needle.size();
    bool right = after == hay.size() || !IsWordChar(hay[after]);
    if (left && right) return true;
  }
  return false;
}

// Hidden fields (password hashes) may not appear in a filter or sort: a
// comparison on them would reveal the stored value piece by piece.
util::Status CheckNoHiddenFields(const Collection& c, std::string_view what, std::string_view text) {
  for (const Field& f : c.fields) {
    // The text is not parsed, so the name is refused inside a string literal too: with a hidden
    // field "password", the filter title = "password" is an error.
    if (f.hidden && MentionsWord(text, f.name)) {
      return util::Fail(util::Errorf(ErrorKind::kInvalid, "{}: field \"{}\" cannot be used here", what, f.name));
    }
  }
  return util::Ok();
}

// Json is the ordered variant, so clients see the keys in the order they are assigned here; moving
// a line changes the output.
Json CollectionJson(const Collection& c) {
  Json fields = Json::array();
  for (const Field& f : c.fields) {
    Json field = Json::object();
    field["name"] = f.name;
    field["type"] = FieldTypeName(f.type);
    field["required"] = f.required;
    field["values"] = f.values;
    field["system"] = f.system;
    field["hidden"] = f.hidden;
    fields.push_back(std::move(field));
  }
  Json indexes = Json::array();
  for (const Index& i : c.indexes) {
    Json index = Json::object();
    index["name"] = i.name;
    index["columns"] = i.columns;
    index["unique"] = i.unique;
    indexes.push_back(std::move(index));
  }
  Json out = Json::object();
  out["id"] = c.id;
  out["name"] = c.name;
  out["type"] = c.type;
  out["system"] = c.system;
  out["fields"] = std::move(fields);
  out["indexes"] = std::move(indexes);
  return out;
}

// Wraps one page of items in the envelope that ListRecords and ListLogs share. An empty result
// reports totalPages 0.
Json PageJson(const Paging& p, int64_t total, Json items) {
  Json out = Json::object();
  out["page"] = p.page;
  out["perPage"] = p.per_page;
  out["totalItems"] = total;
  out["totalPages"] = TotalPages(total, p.per_page);
  out["items"] = std::move(items);
  return out;
}

// Applied to ids a client picks for a new record; ids in a URL are just looked up and lead to a
// 404 when unknown.
bool IsRecordId(std::string_view id) {
  return id.size() == 15 &&
         id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") == std::string_view::npos;
}

// Copies a JSON object of field values into record. Hidden fields are not
// writable by name; on auth collections "password" sets the password hash.
util::Status ApplyFields(Record& record, const std::string& body) {
  // Fields are set one by one, so a failure can leave record partly changed. CreateRecord and
  // UpdateRecord return on an error without calling Save, and that keeps such a record out of the
  // store; a new caller has to do the same.
  auto parsed = http::ParseJsonObject(body, kMaxRequestBodyBytes);
  if (!parsed) return util::Fail("the request body must be a JSON object", ErrorKind::kInvalid);
  const nlohmann::json& doc = *parsed;
  const Collection& c = record.collection();
  bool is_auth = c.type == "auth";
  for (const auto& [key, value] : doc.items()) {
    // Accepted with whatever value and ignored: the record already belongs to a collection, and
    // the body cannot move it to another.
    if (key == "collectionId" || key == "collectionName") continue;
    if (key == "id") {
      // A stored record accepts its own id, so a client may send back a whole record in a PATCH; a
      // different id is refused.
      if (!record.IsNew()) {
        if (value.is_string() && value.get<std::string>() == record.Id()) continue;
        return util::Fail("id: cannot be changed", ErrorKind::kInvalid);
      }
      // The type is tested first because get<std::string>() throws on a value that is not a
      // string.
      if (!value.is_string() || !IsRecordId(value.get<std::string>())) {
        return util::Fail("id: must be 15 lower-case letters or digits", ErrorKind::kInvalid);
      }
      record.SetId(value.get<std::string>());
      continue;
    }
    // Has to come before the field lookup, which refuses a hidden field as unknown. SetPassword
    // takes the plain text, whereas SetRaw below would store the value as an ordinary field.
    if (is_auth && key == "password") {
      if (!value.is_string() || value.get<std::string>().empty()) {
        return util::Fail("password: cannot be blank", ErrorKind::kInvalid);
      }
      record.SetPassword(value.get<std::string>());
      continue;
    }
    const Field* field = c.FindField(key);
    // A hidden field gets the same answer as one that does not exist.
    if (field == nullptr || field->hidden) {
      return util::Fail(util::Errorf(ErrorKind::kInvalid, "{}: unknown field", key));
    }
    // Only JSON fields take nested values: ["a"] for a text field is refused here, while strings,
    // numbers, booleans and null go on to SetRaw.
    if (field->type != FieldType::kJson && (value.is_object() || value.is_array())) {
      return util::Fail(util::Errorf(ErrorKind::kInvalid, "{}: invalid value", key));
    }
    record.SetRaw(key, value);
  }
  // Catches a new auth record whose body left out the password key, which the loop above cannot
  // notice. An update may omit it and keeps the stored hash.
  if (is_auth && record.IsNew() && record.GetString("password").empty()) {
    return util::Fail("password: cannot be blank", ErrorKind::kInvalid);
  }
  return util::Ok();
}

std::vector<std::string_view> PathSegments(std::string_view path) {
  std::vector<std::string_view> out;
  // Starts behind the leading slash. "/api/logs" gives "api" and "logs"; a trailing slash adds an
  // empty last segment, so "/api/collections/" has three segments and is not taken for the
  // collection list. The views point into path, which must outlive them.
  size_t from = 1;
  while (from <= path.size()) {
    size_t slash = path.find('/', from);
    if (slash == std::string_view::npos) slash = path.size();
    out.push_back(path.substr(from, slash - from));
    from = slash + 1;
  }
  return out;
}

std::string Dump(const Json& body) {
  // Compact output. With the default handler dump throws on invalid UTF-8, so one bad byte in a
  // stored value would fail the whole answer; replace puts U+FFFD in its place.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void SendJson(http::Response& res, int status, const Json& body) {
  res.status = status;
  res.SetContent(Dump(body), "application/json");
}

void SendError(http::Response& res, int status, std::string_view message) {
  Json body = Json::object();
  body["status"] = status;
  body["message"] = message;
  body["data"] = Json::object();
  SendJson(res, status, body);
}

std::string_view DefaultErrorMessage(int status) {
  switch (status) {
    case 401: return kMsgUnauthorized;
    case 404: return kMsgNotFound;
    case 413: return kMsgTooLarge;
    case 500: return kMsgInternal;
    // Other server errors share the text of 500, so 503 reads like an internal error, while 400 or
    // 429 gets the neutral sentence.
    default: return status >= 500 ? kMsgInternal : "The request could not be processed.";
  }
}

// The client's address. Behind the operations server every request comes
// from loopback, so there the last X-Forwarded-For hop (the one the proxy
// added) names the client; the header is ignored from any other peer.
std::string ClientAddress(const http::Request& req) {
  if (IsLoopback(req.remote_addr) && req.HasHeader("X-Forwarded-For")) {
    std::string forwarded = req.Header("X-Forwarded-For");
    size_t comma = forwarded.rfind(',');
    // The cut is made on a string_view on purpose: substr on the std::string would return a
    // temporary, and last would point into freed memory.
    std::string_view last = util::TrimSpace(
        comma == std::string::npos ? std::string_view(forwarded)
                                   : std::string_view(forwarded).substr(comma + 1));
    // The result becomes the limiter's key and goes into the log, so its length and characters are
    // restricted. Anything else falls back to the peer's address.
    bool plausible = !last.empty() && last.size() <= 45 &&
                     last.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
    if (plausible) return std::string(last);
  }
  return req.remote_addr;
}

// The state behind RestApi, shared by the threads that call it. Handlers keep nothing about a
// request here; what changes after construction is the limiter, the decoy and the map of verified
// tokens.
struct RestApi::Impl {
  explicit Impl(App& app) : app(app) {}

  void Route(RequestEvent& event, const std::string& body);

  util::Status Authenticate(const http::Request& req);
  bool AnswersInline(const http::Request& req);
  std::string TokenKey(const Record& superuser) const;
  std::string IssueToken(const Record& superuser) const;
  void SpendPasswordCheck(std::string_view password);

  void Health(http::Response& res);
  void SignIn(const http::Request& req, http::Response& res, const std::string& body);
  void AdminPage(http::Response& res);
  void ListCollections(http::Response& res);
  void ListRecords(const http::Request& req, http::Response& res, std::string_view name);
  void CreateRecord(http::Response& res, std::string_view name, const std::string& body);
  void ViewRecord(http::Response& res, std::string_view name, std::string_view id);
  void UpdateRecord(http::Response& res, std::string_view name, std::string_view id, const std::string& body);
  void DeleteRecord(http::Response& res, std::string_view name, std::string_view id);
  void ListLogs(const http::Request& req, http::Response& res);

  // Borrowed, so the App has to outlive this object.
  App& app;
  // Client addresses taken from a proxy header could be rotated; the
  // limiter's overall budget still bounds guessing and memory.
  http::SignInLimiter limiter;
  // Lets the first sign-in with an unknown identity build decoy while others that need it wait.
  std::once_flag decoy_once;
  std::optional<Record> decoy;  // a superuser-shaped record with a random password

  // Tokens that passed the full check, with their expiry and the write
  // generation of the superusers collection they were checked at: any
  // write there (a password or tokenKey change, a deletion) makes every
  // entry fail, so a revoked token is checked in full and refused. The
  // expiry is tested on every use.
  struct TokenHash {
    using is_transparent = void;
    // Together with std::equal_to<> as the comparison, is_transparent lets find take a
    // string_view, so a lookup does not copy the token into a std::string.
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  struct VerifiedToken {
    // Seconds since the Unix epoch, from the token's exp claim.
    int64_t exp = 0;
    uint64_t generation = 0;
  };
  static constexpr size_t kMaxVerifiedTokens = 256;
  // Guards verified. Lookups share it and inserts take it alone; it is mutable because
  // RememberedToken is const.
  mutable std::shared_mutex verified_mu;
  std::unordered_map<std::string, VerifiedToken, TokenHash, std::equal_to<>> verified;
  bool RememberedToken(std::string_view token, int64_t now, uint64_t generation) const;
  void RememberToken(std::string_view token, int64_t exp, uint64_t generation);
};

RestApi::RestApi(App& app) : impl_(std::make_unique<Impl>(app)) {}
// Defined here and not in the header, where Impl is incomplete and unique_ptr could not delete it.
RestApi::~RestApi() = default;

void RestApi::Route(RequestEvent& event, const std::string& body) { impl_->Route(event, body); }

bool RestApi::AnswersInline(const http::Request& req) { return impl_->AnswersInline(req); }

void RestApi::Impl::Route(RequestEvent& event, const std::string& body) {
  const http::Request& req = event.request;
  http::Response& res = event.response;
  // HEAD follows the GET routes. The log line below still prints the method as it was sent.
  const std::string method = req.method == "HEAD" ? "GET" : req.method;
  const std::string& path = req.path;

  // Routes above the Authenticate call are open to everyone, and whatever is added below it
  // requires a token. Sign-in has to be up here, since it is where a client gets its token.
  if (method == "GET" && path == "/api/health") return Health(res);
  if (method == "POST" && path == "/api/collections/_superusers/auth-with-password") {
    return SignIn(req, res, body);
  }
  if (method == "GET" && path == "/_") {
    // Relative, so that it also points the right way behind a path prefix.
    res.status = 307;
    res.SetHeader("Location", "_/");
    return;
  }
  if (method == "GET" && path == "/_/") return AdminPage(res);

  // The reason goes to the debug log alone; the client gets the same 401 for a missing, expired or
  // revoked token.
  if (auto allowed = Authenticate(req); !allowed) {
    logger::Debug("[recordbase] unauthorized {} {}: {}", req.method, path, allowed.error());
    return SendError(res, 401, kMsgUnauthorized);
  }

  std::vector<std::string_view> seg = PathSegments(path);
  // The size tests come first so that no segment is read past the end. A known path with a method
  // it does not support falls through to the 404 at the bottom: DELETE on ".../records" is
  // answered like an unknown path.
  if (seg.size() >= 2 && seg[0] == "api" && seg[1] == "collections") {
    if (seg.size() == 2 && method == "GET") return ListCollections(res);
    if (seg.size() == 4 && seg[3] == "records" && !seg[2].empty()) {
      if (method == "GET") return ListRecords(req, res, seg[2]);
      if (method == "POST") return CreateRecord(res, seg[2], body);
    }
    if (seg.size() == 5 && seg[3] == "records" && !seg[2].empty() && !seg[4].empty()) {
      if (method == "GET") return ViewRecord(res, seg[2], seg[4]);
      if (method == "PATCH") return UpdateRecord(res, seg[2], seg[4], body);
      if (method == "DELETE") return DeleteRecord(res, seg[2], seg[4]);
    }
  }
  if (method == "GET" && path == "/api/logs") return ListLogs(req, res);
  SendError(res, 404, kMsgNotFound);
}

// A superuser token stays valid only while its record exists and its
// password hash and tokenKey field are unchanged: the claim "tokenKey" is an
// HMAC over them, so changing the password revokes every earlier token.
std::string RestApi::Impl::TokenKey(const Record& superuser) const {
  // The line breaks keep neighbouring values apart, so "ab" with "c" and "a" with "bc" give
  // different input. Changing the order, the separators or the fields makes every token issued
  // before fail in Authenticate.
  std::string material = superuser.Id() + "\n" + superuser.GetString("password") + "\n" +
                         superuser.GetString("tokenKey");
  return util::Base64UrlEncode(util::Hmac(util::HmacAlgo::kSha256, app.token_secret(), material));
}

// Authenticate reads these claims back by name, so a key changed here has to change there too.
std::string RestApi::Impl::IssueToken(const Record& superuser) const {
  Json claims = Json::object();
  claims["id"] = superuser.Id();
  claims["type"] = "auth";
  claims["collectionId"] = superuser.collection().id;
  claims["exp"] = NowUnix() + std::chrono::duration_cast<std::chrono::seconds>(kTokenLifetime).count();
  claims["tokenKey"] = TokenKey(superuser);
  return util::SignJwtHS256(claims, app.token_secret());
}

namespace {

// The token of an Authorization header: the trimmed value, after a
// "Bearer " prefix (any case) when there is one.
std::string_view TokenOf(const http::Request& req) {
  // The first Authorization header decides and later ones are not looked at. The view points into
  // req and is valid only as long as its headers are.
  for (const auto& [name, value] : req.headers) {
    if (!http::EqualsIgnoreCase(name, "Authorization")) continue;
    std::string_view token = util::TrimSpace(value);
    // The prefix has 7 characters, and more than 7 means that something follows it. A bare
    // "Bearer" is returned as if it were the token and then fails verification.
    if (token.size() > 7 && http::EqualsIgnoreCase(token.substr(0, 7), "bearer ")) {
      token = util::TrimSpace(token.substr(7));
    }
    return token;
  }
  return {};
}

// GET (or HEAD) of one record: "/api/collections/<name>/records/<id>".
bool IsRecordView(const http::Request& req) {
  // Must accept the same paths as the five-segment GET route in Route.
  // "/api/collections/posts/records/abc" is cut to "posts/records/abc", then "/records/abc", then
  // "abc"; an empty name, an empty id or a further slash is refused.
  if (req.method != "GET" && req.method != "HEAD") return false;
  std::string_view rest = req.path;
  constexpr std::string_view kPrefix = "/api/collections/";
  if (!rest.starts_with(kPrefix)) return false;
  rest.remove_prefix(kPrefix.size());
  const size_t slash = rest.find('/');
  if (slash == 0 || slash == std::string_view::npos) return false;
  rest.remove_prefix(slash);
  constexpr std::string_view kRecords = "/records/";
  if (!rest.starts_with(kRecords)) return false;
  rest.remove_prefix(kRecords.size());
  return !rest.empty() && rest.find('/') == std::string_view::npos;
}

}  // namespace

bool RestApi::Impl::RememberedToken(std::string_view token, int64_t now, uint64_t generation) const {
  std::shared_lock lock(verified_mu);
  auto it = verified.find(token);
  // An entry whose exp equals now is already expired. Stale entries are not erased here, as the
  // lock is only shared; they stay until overwritten or until RememberToken empties the map.
  return it != verified.end() && it->second.generation == generation && it->second.exp > now;
}

void RestApi::Impl::RememberToken(std::string_view token, int64_t exp, uint64_t generation) {
  std::unique_lock lock(verified_mu);
  // Emptying the whole map costs no correctness: a forgotten token goes through the full check
  // once more and is added again. As this runs before the insert, the map never holds more than
  // 256 entries.
  if (verified.size() >= kMaxVerifiedTokens) verified.clear();
  verified[std::string(token)] = VerifiedToken{exp, generation};
}

bool RestApi::Impl::AnswersInline(const http::Request& req) {
  if (req.method == "GET" && req.path == "/api/health") return true;
  if (!IsRecordView(req)) return false;
  const std::string_view token = TokenOf(req);
  // Only a hint about cost. Route runs Authenticate again, so an entry that expires or is
  // invalidated between the two calls is still checked in full. A token not yet remembered gives
  // false here and is not verified.
  return !token.empty() && RememberedToken(token, NowUnix(), app.WriteGeneration(kSuperusers));
}

// Goes from cheap to costly: the map of remembered tokens, then signature and expiry, then the
// superuser's record, against which the tokenKey claim is recomputed.
util::Status RestApi::Impl::Authenticate(const http::Request& req) {
  auto unauthorized = [](std::string why) { return util::Fail(std::move(why), ErrorKind::kUnauthorized); };
  const std::string_view token = TokenOf(req);
  if (token.empty()) return unauthorized("missing token");
  const int64_t now = NowUnix();
  // Read before the superuser, so a write in between fails the entry.
  const uint64_t generation = app.WriteGeneration(kSuperusers);
  if (RememberedToken(token, now, generation)) return util::Ok();
  auto claims = util::VerifyJwt(token, app.token_secret(), now);
  if (!claims) return util::Fail(claims.error());
  const nlohmann::json& c = *claims;
  // A missing claim and one that is not a string both read as "", which fails each test below: ""
  // is not "auth", and TokenKey never returns an empty string.
  auto text = [&](const char* key) -> std::string {
    auto it = c.find(key);
    return it != c.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string id = text("id");
  if (text("type") != "auth" || id.empty()) return unauthorized("not an auth token");
  auto superuser = app.FindRecordById(kSuperusers, id);
  if (!superuser) return unauthorized("unknown superuser");
  // The constant-time comparison keeps the response time from telling how much of a tokenKey
  // matched.
  if (text("collectionId") != superuser->collection().id ||
      !util::ConstantTimeEquals(text("tokenKey"), TokenKey(*superuser))) {
    return unauthorized("revoked token");
  }
  auto exp = c.find("exp");
  // Read as double so that whole and fractional numbers both work; the cast drops the fraction. A
  // token without a numeric exp is not remembered, so it takes the full check each time.
  if (exp != c.end() && exp->is_number()) RememberToken(token, static_cast<int64_t>(exp->get<double>()), generation);
  return util::Ok();
}

// Checks the password against a random hash, so that an unknown e-mail
// takes as long to reject as a wrong password.
void RestApi::Impl::SpendPasswordCheck(std::string_view password) {
  // decoy is written only inside call_once, so once that returns it can be read without a lock.
  // Building it on first use keeps the cost of hashing out of the constructor.
  std::call_once(decoy_once, [this] {
    auto record = app.NewRecord(kSuperusers);
    if (!record) return;
    record->SetPassword(util::RandomHex(16));
    decoy = std::move(*record);
  });
  // The result is thrown away; what counts is the time the check takes.
  if (decoy) (void)decoy->ValidatePassword(password);
}

// Does not touch app or the token map, which is why AnswersInline can accept it without looking
// further.
void RestApi::Impl::Health(http::Response& res) {
  Json body = Json::object();
  body["code"] = 200;
  body["message"] = "API is healthy.";
  body["data"] = Json::object();
  SendJson(res, 200, body);
}

void RestApi::Impl::SignIn(const http::Request& req, http::Response& res, const std::string& body) {
  std::string client = ClientAddress(req);
  // Comes before the body is parsed and any password is checked, so a blocked client costs little.
  if (!limiter.Allowed(client)) return SendError(res, 429, kMsgTooManyAttempts);

  auto parsed = http::ParseJsonObject(body, http::kSmallJsonBytes);
  if (!parsed) return SendError(res, 400, kMsgSignInFailed);
  const nlohmann::json& doc = *parsed;
  // contains has to come first: operator[] on a const object with a missing key is undefined
  // behaviour.
  if (!doc.contains("identity") || !doc["identity"].is_string() ||
      !doc.contains("password") || !doc["password"].is_string()) {
    return SendError(res, 400, kMsgSignInFailed);
  }
  std::string identity = doc["identity"].get<std::string>();
  std::string password = doc["password"].get<std::string>();

  // An empty identity is not looked up but made into a not-found result, so it goes through the
  // same branch as an unknown one.
  auto superuser = identity.empty() ? util::Result<Record>(util::Fail("no identity", ErrorKind::kNotFound))
                                    : app.FindAuthRecordByEmail(kSuperusers, identity);
  bool ok = false;
  if (superuser) {
    ok = !password.empty() && superuser->ValidatePassword(password);
  } else {
    SpendPasswordCheck(password);
  }
  if (!ok) {
    limiter.Failed(client);
    logger::Warn("[recordbase] superuser sign-in failed from {}", client);
    return SendError(res, 400, kMsgSignInFailed);
  }
  limiter.Succeeded(client);

  Json out = Json::object();
  // ok can be true only when superuser holds a record, so the dereference is valid.
  out["token"] = IssueToken(*superuser);
  out["record"] = superuser->ToJson(false);
  SendJson(res, 200, out);
}

void RestApi::Impl::AdminPage(http::Response& res) {
  // A new nonce for each answer, and the header and the page must carry the same one. The browser
  // then runs only script and style elements marked with it; inline handlers such as onclick
  // attributes stay blocked, so the page has to attach its handlers from script.
  std::string nonce = util::RandomHex(16);
  res.status = 200;
  res.SetHeader("Content-Security-Policy",
                 fmt::format("default-src 'none'; script-src 'nonce-{0}'; style-src 'nonce-{0}'; "
                             "connect-src 'self'; img-src 'self' data:; base-uri 'none'; "
                             "form-action 'none'; frame-ancestors 'none'",
                             nonce));
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.SetHeader("X-Frame-Options", "DENY");
  res.SetHeader("Referrer-Policy", "no-referrer");
  res.SetHeader("Cache-Control", "no-store");
  res.SetContent(RenderAdminPage(nonce), "text/html; charset=utf-8");
}

void RestApi::Impl::ListCollections(http::Response& res) {
  std::vector<Collection> collections = app.ListCollections();
  Json items = Json::array();
  for (const Collection& c : collections) items.push_back(CollectionJson(c));
  int count = static_cast<int>(collections.size());
  // The whole list as a single page, in the shape PageJson produces. PageJson itself would not
  // fit: with no collections perPage is 0, and TotalPages would divide by it.
  Json out = Json::object();
  out["page"] = 1;
  out["perPage"] = count;
  out["totalItems"] = count;
  out["totalPages"] = 1;
  out["items"] = std::move(items);
  SendJson(res, 200, out);
}

void RestApi::Impl::ListRecords(const http::Request& req, http::Response& res, std::string_view name) {
  auto collection = app.FindCollectionByNameOrId(name);
  if (!collection) return SendStoreError(res, collection.error());
  std::string filter = req.Query("filter");
  std::string sort = req.Query("sort");
  // Both texts are checked before either reaches a query; sorting by a hidden field would reveal
  // the order of its values.
  if (auto ok = CheckNoHiddenFields(*collection, "filter", filter); !ok) return SendStoreError(res, ok.error());
  if (auto ok = CheckNoHiddenFields(*collection, "sort", sort); !ok) return SendStoreError(res, ok.error());

  Paging paging = PagingOf(req);
  // Uses the name from the collection found, since the URL may hold an id instead. The filter must
  // be the same as in the query below, or totalItems and totalPages would describe another set.
  auto total = app.CountRecords(collection->name, filter);
  if (!total) return SendStoreError(res, total.error());
  auto records = app.FindRecordsByFilter(collection->name, filter, sort, paging.per_page, paging.offset);
  if (!records) return SendStoreError(res, records.error());

  Json items = Json::array();
  for (const Record& r : *records) items.push_back(r.ToJson(false));
  SendJson(res, 200, PageJson(paging, *total, std::move(items)));
}

void RestApi::Impl::CreateRecord(http::Response& res, std::string_view name, const std::string& body) {
  auto record = app.NewRecord(name);
  if (!record) return SendStoreError(res, record.error());
  // The record exists only in memory until Save, so a refused body leaves nothing behind.
  if (auto ok = ApplyFields(*record, body); !ok) return SendStoreError(res, ok.error());
  if (auto ok = app.Save(*record); !ok) return SendStoreError(res, ok.error());
  SendJson(res, 200, record->ToJson(false));
}

void RestApi::Impl::ViewRecord(http::Response& res, std::string_view name, std::string_view id) {
  // AnswersInline counts on this staying one short read; slower work added here could hold up the
  // server's polling thread.
  auto record = app.FindRecordById(name, id);
  if (!record) return SendStoreError(res, record.error());
  SendJson(res, 200, record->ToJson(false));
}

void RestApi::Impl::UpdateRecord(http::Response& res, std::string_view name, std::string_view id,
                                 const std::string& body) {
  // Loads the stored record first, so fields absent from the body keep their values, and
  // ApplyFields sees a record that is not new: its id is fixed and the password may be left out.
  auto record = app.FindRecordById(name, id);
  if (!record) return SendStoreError(res, record.error());
  if (auto ok = ApplyFields(*record, body); !ok) return SendStoreError(res, ok.error());
  if (auto ok = app.Save(*record); !ok) return SendStoreError(res, ok.error());
  SendJson(res, 200, record->ToJson(false));
}

void RestApi::Impl::DeleteRecord(http::Response& res, std::string_view name, std::string_view id) {
  auto record = app.FindRecordById(name, id);
  if (!record) return SendStoreError(res, record.error());
  // Looks at the collection of the record found, not at the name in the URL, so the rule holds
  // however the collection was addressed.
  if (record->collection().name == kSuperusers) {
    // Deleting the last superuser would lock everyone out of this service.
    auto count = app.CountRecords(kSuperusers, "");
    // When the count cannot be read, the deletion is refused.
    if (!count) return SendStoreError(res, count.error());
    if (*count <= 1) return SendError(res, 400, "The only superuser cannot be deleted.");
  }
  if (auto ok = app.Delete(*record); !ok) return SendStoreError(res, ok.error());
  // Success has no body here, unlike the other record routes.
  res.status = 204;
}

void RestApi::Impl::ListLogs(const http::Request& req, http::Response& res) {
  Paging paging = PagingOf(req);
  // One entry more than the page tells whether another page follows; the
  // total is then a lower bound (the log has no count).
  auto logs = app.ListRequestLogs(paging.per_page + 1, paging.offset);
  if (!logs) return SendStoreError(res, logs.error());
  // Has to be computed before the extra entry is cut off. On page 2 with 30 per page, 31 entries
  // read give 30 + 31 = 61, so totalPages is 3 and a next page shows; 12 entries give 42 and 2
  // pages.
  int64_t total = paging.offset + static_cast<int64_t>(logs->size());
  if (logs->size() > static_cast<size_t>(paging.per_page)) logs->resize(paging.per_page);
  Json items = Json::array();
  for (const RequestLog& l : *logs) {
    Json item = Json::object();
    item["id"] = l.id;
    item["created"] = l.created;
    item["method"] = l.method;
    item["url"] = l.url;
    item["status"] = l.status;
    item["duration_ms"] = l.duration_ms;
    item["remote_ip"] = l.remote_ip;
    items.push_back(std::move(item));
  }
  SendJson(res, 200, PageJson(paging, total, std::move(items)));
}

}  // namespace lorvane::recordbase
