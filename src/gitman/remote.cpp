// The remote "origin": kept in step with gitea_remote_url, filled into an
// empty local repository once, and the credentials offered to it.
#include <cctype>

#include "gitman/gitman.h"
#include "logger/logger.h"
#include "util/strings.h"

namespace lorvane::gitman {

using detail::LastGitError;

namespace detail {

namespace {

int OfferCredentials(git_credential** out, const char* /*url*/, const char* /*user_from_url*/,
                     unsigned int allowed_types, void* payload) {
  auto* ctx = static_cast<CredentialContext*>(payload);
  if ((allowed_types & GIT_CREDENTIAL_USERPASS_PLAINTEXT) == 0) return GIT_PASSTHROUGH;
  if (++ctx->attempts > 1) {
    git_error_set_str(GIT_ERROR_NET, "authentication failed: the remote rejected the configured credentials");
    return GIT_EAUTH;
  }
  return git_credential_userpass_plaintext_new(out, ctx->user.c_str(), ctx->password.c_str());
}

}  // namespace

void InstallCredentials(git_remote_callbacks& cb, CredentialContext* ctx) {
  cb.credentials = OfferCredentials;
  cb.payload = ctx;
}

std::string Redact(std::string text, std::string_view secret) {
  if (secret.size() < 4) return text;
  for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3)) {
    text.replace(pos, secret.size(), "***");
  }
  return text;
}

}  // namespace detail

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

RemoteURL SplitRemoteURL(std::string_view url) {
  RemoteURL out;
  std::string_view s = util::TrimSpace(url);
  const size_t scheme_end = s.find("://");
  if (scheme_end == std::string_view::npos) {
    out.url = std::string(s);
    return out;
  }
  const size_t host_start = scheme_end + 3;
  size_t authority_end = s.find_first_of("/?#", host_start);
  if (authority_end == std::string_view::npos) authority_end = s.size();
  std::string_view authority = s.substr(host_start, authority_end - host_start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    out.url = std::string(s);
    return out;
  }
  std::string_view userinfo = authority.substr(0, at);
  const size_t colon = userinfo.find(':');
  out.user = PercentDecode(userinfo.substr(0, colon));
  if (colon != std::string_view::npos) out.password = PercentDecode(userinfo.substr(colon + 1));
  out.url = std::string(s.substr(0, host_start)) + std::string(authority.substr(at + 1)) +
            std::string(s.substr(authority_end));
  return out;
}

util::Status GitMan::ensureRemote() {
  RuntimeConfig cfg = loadRuntimeConfig();
  std::lock_guard<std::mutex> lock(mu_);
  if (auto ok = ensureRepoLocked(); !ok) return ok;
  return ensureRemoteLocked(cfg);
}

util::Status GitMan::ensureRemoteLocked(const RuntimeConfig& cfg) {
  if (cfg.remote_url.empty() || !repo_) return {};
  if (cfg.url_had_credentials && !url_credentials_warned_.exchange(true)) {
    logger::Warn("[gitman] gitea_remote_url 中含有用户名或密码，已从远程地址中去除；请改填 gitea_username / gitea_password");
  }
  // The URL is read from a configuration snapshot rather than through a
  // remote lookup, which leaks memory in this libgit2 on every call.
  std::string current;
  bool exists = false;
  {
    git_config* raw_cfg = nullptr;
    if (int rc = git_repository_config_snapshot(&raw_cfg, repo_.get()); rc < 0) {
      return util::Fail(util::Wrapf(LastGitError(rc), "lookup remote origin"));
    }
    const char* url = nullptr;
    if (git_config_get_string(&url, raw_cfg, "remote.origin.url") == 0 && url != nullptr) {
      current = url;
      exists = true;
    } else {
      git_config_entry* entry = nullptr;
      if (git_config_get_entry(&entry, raw_cfg, "remote.origin.fetch") == 0) {
        exists = true;
        git_config_entry_free(entry);
      }
    }
    git_config_free(raw_cfg);
  }
  git_remote* raw = nullptr;
  int rc = 0;
  if (!exists) {
    if (rc = git_remote_create(&raw, repo_.get(), "origin", cfg.remote_url.c_str()); rc < 0) {
      return util::Fail(util::Wrapf(LastGitError(rc), "create remote origin"));
    }
    git_remote_free(raw);
    logger::Info("[gitman] 已创建 remote origin: {}", cfg.remote_url);
    return {};
  }
  if (current == cfg.remote_url) return {};
  if (rc = git_remote_delete(repo_.get(), "origin"); rc < 0) {
    logger::Warn("[gitman] 删除旧 remote 失败: {}", LastGitError(rc));
  }
  if (rc = git_remote_create(&raw, repo_.get(), "origin", cfg.remote_url.c_str()); rc < 0) {
    return util::Fail(util::Wrapf(LastGitError(rc), "recreate remote origin"));
  }
  git_remote_free(raw);
  logger::Info("[gitman] 已更新 remote origin: {}", cfg.remote_url);
  return {};
}

void GitMan::ensureUpstreamBranchLocked() {
  RuntimeConfig cfg = loadRuntimeConfig();
  if (cfg.remote_url.empty() || !repo_) return;
  git_oid head;
  if (git_reference_name_to_id(&head, repo_.get(), "HEAD") == 0 && !git_oid_is_zero(&head)) return;
  if (git_repository_is_bare(repo_.get())) return;
  if (auto ok = pullFirstLocked(cfg); !ok) {
    logger::Warn("[gitman] 首次拉取远端失败（可忽略空仓库）: {}",
                 detail::Redact(ok.error().text(), cfg.password));
  }
}

// Fills a repository without history from origin: fetches, makes the
// remote's default branch the local branch, and checks its files out.
// Files already in the library are never overwritten: they stay as local
// changes on top of the remote's history.
util::Status GitMan::pullFirstLocked(const RuntimeConfig& cfg) {
  git_remote* raw = nullptr;
  if (int rc = git_remote_lookup(&raw, repo_.get(), "origin"); rc < 0) return util::Fail(LastGitError(rc));
  detail::RemotePtr remote(raw);
  git_fetch_options opts = GIT_FETCH_OPTIONS_INIT;
  detail::CredentialContext creds{cfg.user, cfg.password};
  if (!cfg.user.empty() || !cfg.password.empty()) detail::InstallCredentials(opts.callbacks, &creds);
  if (int rc = git_remote_fetch(remote.get(), nullptr, &opts, nullptr); rc < 0) {
    return util::Fail(LastGitError(rc));
  }
  git_buf branch = GIT_BUF_INIT;
  int rc = git_remote_default_branch(&branch, remote.get());
  if (rc == GIT_ENOTFOUND) return util::Fail("remote repository is empty");
  if (rc < 0) return util::Fail(LastGitError(rc));
  std::string local_ref(branch.ptr, branch.size);
  git_buf_dispose(&branch);
  if (!local_ref.starts_with("refs/heads/")) return util::Fail("remote HEAD is not a branch: " + local_ref);
  const std::string tracking = "refs/remotes/origin/" + local_ref.substr(11);
  git_oid target;
  if (rc = git_reference_name_to_id(&target, repo_.get(), tracking.c_str()); rc < 0) {
    return util::Fail(LastGitError(rc));
  }
  git_commit* commit_raw = nullptr;
  if (rc = git_commit_lookup(&commit_raw, repo_.get(), &target); rc < 0) return util::Fail(LastGitError(rc));
  detail::CommitPtr commit(commit_raw);

  int conflicts = 0;
  git_checkout_options co = GIT_CHECKOUT_OPTIONS_INIT;
  co.checkout_strategy = GIT_CHECKOUT_SAFE | GIT_CHECKOUT_ALLOW_CONFLICTS;
  co.notify_flags = GIT_CHECKOUT_NOTIFY_CONFLICT;
  co.notify_cb = [](git_checkout_notify_t, const char*, const git_diff_file*, const git_diff_file*,
                    const git_diff_file*, void* payload) {
    ++*static_cast<int*>(payload);
    return 0;
  };
  co.notify_payload = &conflicts;
  if (rc = git_checkout_tree(repo_.get(), reinterpret_cast<git_object*>(commit.get()), &co); rc < 0) {
    return util::Fail(util::Wrapf(LastGitError(rc), "checkout"));
  }
  git_reference* ref = nullptr;
  if (rc = git_reference_create(&ref, repo_.get(), local_ref.c_str(), &target, 1, "initial pull");
      rc < 0) {
    return util::Fail(LastGitError(rc));
  }
  git_reference_free(ref);
  if (rc = git_repository_set_head(repo_.get(), local_ref.c_str()); rc < 0) return util::Fail(LastGitError(rc));
  // The index follows the remote's tree; local files that differ stay
  // untouched on disk and count as changes.
  git_index* index = nullptr;
  if (git_repository_index(&index, repo_.get()) == 0) {
    git_tree* tree = nullptr;
    if (git_commit_tree(&tree, commit.get()) == 0) {
      git_index_read_tree(index, tree);
      git_tree_free(tree);
      (void)writeIndexLocked(index);
    }
    git_index_free(index);
  }
  if (conflicts > 0) {
    logger::Warn("[gitman] 首次拉取：{} 个本地文件与远端不同，保留本地版本", conflicts);
  }
  logger::Info("[gitman] 已从远端拉取 {} ({})", local_ref, detail::ShortHash(detail::OidHex(target)));
  return {};
}

}  // namespace lorvane::gitman
