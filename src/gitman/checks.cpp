/*
 * Probes a local repository and the configured remote through libgit2, each call with handles of
 * its own. The local probe opens the path and names the branch at HEAD. The remote probe reads the
 * settings, chooses credentials, connects for fetching and counts the branches the server
 * advertises.
 */
#include "gitman/checks.h"

#include "gitman/gitman.h"
#include "util/strings.h"

namespace lorvane::gitman {

util::Result<std::string> CheckRepository(const std::string& path) {
  detail::EnsureLibgit2();
  detail::TrustLibraryOwner(path);
  git_repository* raw = nullptr;
  if (int rc = git_repository_open_ext(&raw, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr); rc < 0) {
    return util::Fail(detail::LastGitError(rc));
  }
  detail::RepoPtr repo(raw);
  git_reference* head = nullptr;
  // HEAD of a fresh repository names a branch that does not exist yet, so it cannot be resolved;
  // that is a valid answer here, not an error.
  if (git_repository_head(&head, repo.get()) < 0) return std::string();
  std::string branch = git_reference_shorthand(head);
  git_reference_free(head);
  return branch;
}

util::Result<int> CheckRemote(store::Store& store) {
  detail::EnsureLibgit2();
  auto read = [&](std::string_view key) {
    auto v = store.Settings().GetSetting(key);
    return v ? util::TrimSpaceCopy(*v) : std::string();
  };
  RemoteURL remote = SplitRemoteURL(read("gitea_remote_url"));
  if (remote.url.empty()) return util::Fail("gitea_remote_url 未配置", util::ErrorKind::kNotFound);
  detail::CredentialContext ctx;
  ctx.user = read("gitea_username");
  ctx.password = read("gitea_password");
  // Credentials inside the URL count only when both settings are empty; a user name alone in the
  // settings is not completed with the URL's password.
  if (ctx.user.empty() && ctx.password.empty()) {
    ctx.user = remote.user;
    ctx.password = remote.password;
  }
  auto fail = [&](int rc) {
    util::Error e = detail::LastGitError(rc);
    return util::Fail(util::Error(detail::Redact(e.text(), ctx.password), e.kind()));
  };
  git_remote* raw = nullptr;
  if (int rc = git_remote_create_detached(&raw, remote.url.c_str()); rc < 0) return fail(rc);
  detail::RemotePtr handle(raw);
  git_remote_callbacks callbacks = GIT_REMOTE_CALLBACKS_INIT;
  detail::InstallCredentials(callbacks, &ctx);
  if (int rc = git_remote_connect(handle.get(), GIT_DIRECTION_FETCH, &callbacks, nullptr, nullptr); rc < 0) {
    return fail(rc);
  }
  const git_remote_head** heads = nullptr;
  size_t count = 0;
  // The array belongs to the remote handle and must not be freed here.
  if (int rc = git_remote_ls(&heads, &count, handle.get()); rc < 0) return fail(rc);
  int branches = 0;
  for (size_t i = 0; i < count; ++i) {
    // Servers advertise more than branches: HEAD, refs/heads/main and refs/tags/v1 together count
    // as 1.
    if (std::string_view(heads[i]->name).starts_with("refs/heads/")) ++branches;
  }
  git_remote_disconnect(handle.get());
  return branches;
}

}  // namespace lorvane::gitman
