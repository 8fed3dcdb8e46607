// Pushes to origin. At most one push runs at a time, on a repository handle
// of its own, so it never shares libgit2 state with a commit in progress:
// it reads each branch once from disk, where a commit's objects are
// complete before its branch moves.
#include "gitman/gitman.h"
#include "logger/logger.h"
#include "util/strings.h"

namespace lorvane::gitman {

using detail::LastGitError;

namespace {

// What one push learns through its callbacks; the credential callback sees
// the base part.
struct PushContext : detail::CredentialContext {
  int changed = 0;
  std::string rejected;
};

PushContext* ContextOf(void* payload) {
  return static_cast<PushContext*>(static_cast<detail::CredentialContext*>(payload));
}

}  // namespace

void GitMan::RequestPush() {
  std::lock_guard<std::mutex> lock(push_mu_);
  if (push_stopping_) return;
  push_requested_ = true;
  // Without a push service (a manager used on its own) the manager serves
  // the requests on a thread of its own, joined by its destructor.
  if (!push_service_ && !push_thread_.joinable()) push_thread_ = std::thread([this] { pushLoop(); });
  push_cv_.notify_all();
}

void GitMan::RunPushService() {
  {
    std::lock_guard<std::mutex> lock(push_mu_);
    if (push_stopping_) return;
    push_service_ = true;
  }
  pushLoop();
}

void GitMan::StopPushService() {
  {
    std::lock_guard<std::mutex> lock(push_mu_);
    push_stopping_ = true;
  }
  push_cv_.notify_all();
}

void GitMan::pushLoop() {
  std::unique_lock<std::mutex> lock(push_mu_);
  while (true) {
    push_cv_.wait(lock, [this] { return push_requested_ || push_stopping_; });
    if (push_stopping_) return;
    push_requested_ = false;
    lock.unlock();
    pushToRemote();
    lock.lock();
  }
}

PushOutcome GitMan::PushNow() { return pushToRemote(); }

PushOutcome GitMan::pushToRemote() {
  std::lock_guard<std::mutex> running(push_run_mu_);
  if (!repo_ready_) return PushOutcome::kSkipped;
  if (loadRuntimeConfig().remote_url.empty()) return PushOutcome::kSkipped;
  if (auto ok = ensureRemote(); !ok) {
    logger::Error("[gitman] 配置 remote 失败: {}", ok.error());
    push_failures_++;
    return PushOutcome::kFailed;
  }
  const RuntimeConfig cfg = loadRuntimeConfig();
  if (cfg.remote_url.empty()) return PushOutcome::kSkipped;
  // A repository on this machine (a path or file:// URL) takes pushes
  // without credentials.
  const bool local = cfg.remote_url.starts_with("/") || cfg.remote_url.starts_with("file://");
  if (cfg.user.empty() && cfg.password.empty() && !local) {
    logger::Warn("[gitman] 未配置 Gitea 凭证，跳过 Push");
    return PushOutcome::kSkipped;
  }
  auto fail = [&](const util::Error& e) {
    logger::Error("[gitman] Push 失败: {}", detail::Redact(e.text(), cfg.password));
    push_failures_++;
    return PushOutcome::kFailed;
  };

  git_repository* raw = nullptr;
  const std::string path = RepoPath();
  if (int rc = git_repository_open_ext(&raw, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
      rc < 0) {
    return fail(LastGitError(rc));
  }
  detail::RepoPtr repo(raw);
  // An in-memory remote for the URL that origin was just set to: looking
  // "origin" up in the configuration leaks memory in this libgit2 on every
  // call, which a push per commit would turn into steady growth.
  git_remote* remote_raw = nullptr;
  git_remote_create_options create = GIT_REMOTE_CREATE_OPTIONS_INIT;
  create.repository = repo.get();
  create.flags = GIT_REMOTE_CREATE_SKIP_INSTEADOF | GIT_REMOTE_CREATE_SKIP_DEFAULT_FETCHSPEC;
  if (int rc = git_remote_create_with_opts(&remote_raw, cfg.remote_url.c_str(), &create); rc < 0) {
    return fail(LastGitError(rc));
  }
  detail::RemotePtr remote(remote_raw);

  // Every local branch to the remote branch of the same name.
  std::vector<std::string> refs;
  git_branch_iterator* it = nullptr;
  if (int rc = git_branch_iterator_new(&it, repo.get(), GIT_BRANCH_LOCAL); rc < 0) {
    return fail(LastGitError(rc));
  }
  git_reference* ref = nullptr;
  git_branch_t type;
  while (git_branch_next(&ref, &type, it) == 0) {
    const std::string name = git_reference_name(ref);
    refs.push_back(name + ":" + name);
    git_reference_free(ref);
  }
  git_branch_iterator_free(it);
  if (refs.empty()) {
    logger::Debug("[gitman] 已是最新，无需 Push");
    return PushOutcome::kUpToDate;
  }
  std::vector<char*> ref_ptrs;
  for (std::string& s : refs) ref_ptrs.push_back(s.data());
  git_strarray ref_list{ref_ptrs.data(), ref_ptrs.size()};

  PushContext ctx;
  ctx.user = cfg.user;
  ctx.password = cfg.password;
  git_push_options opts = GIT_PUSH_OPTIONS_INIT;
  detail::InstallCredentials(opts.callbacks, &ctx);
  opts.callbacks.push_negotiation = [](const git_push_update** updates, size_t len, void* payload) {
    PushContext* c = ContextOf(payload);
    for (size_t i = 0; i < len; ++i) {
      if (!git_oid_equal(&updates[i]->src, &updates[i]->dst)) ++c->changed;
    }
    return 0;
  };
  opts.callbacks.push_update_reference = [](const char* refname, const char* status, void* payload) {
    PushContext* c = ContextOf(payload);
    if (status != nullptr) {
      if (!c->rejected.empty()) c->rejected += "; ";
      c->rejected += fmt::format("{}: {}", refname, status);
    }
    return 0;
  };
  if (int rc = git_remote_push(remote.get(), &ref_list, &opts); rc < 0) return fail(LastGitError(rc));
  if (!ctx.rejected.empty()) return fail(util::Error("rejected " + ctx.rejected));
  if (ctx.changed == 0) {
    logger::Debug("[gitman] 已是最新，无需 Push");
    return PushOutcome::kUpToDate;
  }
  logger::Info("[gitman] Push 成功");
  pushes_++;
  return PushOutcome::kPushed;
}

void GitMan::StartPushTimer(int minutes, const util::StopSignal& stop) {
  RunPushTimer(std::chrono::duration_cast<std::chrono::milliseconds>(PushPeriod(minutes)), stop);
}

void GitMan::RunPushTimer(std::chrono::milliseconds period, const util::StopSignal& stop) {
  if (period <= std::chrono::milliseconds::zero()) period = std::chrono::minutes(10);
  auto next = std::chrono::steady_clock::now() + period;
  while (true) {
    auto wait = next - std::chrono::steady_clock::now();
    if (stop.WaitFor(wait > wait.zero() ? wait : wait.zero())) break;
    pushToRemote();
    // Ticks that fell due during a slow push are skipped.
    const auto now = std::chrono::steady_clock::now();
    while (next <= now) next += period;
  }
  logger::Info("[gitman] Push 定时器停止");
}

}  // namespace lorvane::gitman
