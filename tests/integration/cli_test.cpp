// The operator's command line of the real binary, against a stopped service
// and a running one: help and version, doctor, backup and its restore, and
// the administrator's password reset.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "gitman/gitman_fixture.h"
#include "process.h"
#include "service_login.h"

namespace lorvane::testing {
namespace {

namespace fs = std::filesystem;

// A status of -1 means that the command did not run or did not exit by itself, so it never equals
// an expected exit code.
struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty string.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart, and the folder is removed first in case
    // an earlier process with the same id left one.
    root_ = fs::temp_directory_path() / ("lv_cli_" + std::to_string(getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "library" / ".stfolder");
    ASSERT_TRUE(gitman::testing::Run({"git", "init", "-q", "--bare", (root_ / "remote.git").string()}, root_.string()));
    // Both ports are chosen before any start because the seed file names them. The internal one
    // appears in the seed and in Env(), and the two must agree.
    internal_port_ = FreePort();
    server_port_ = FreePort();
    std::ofstream(root_ / "lorvane.env") << "RECORDBASE_ADMIN_EMAIL=ops@example.com\n"
                                            "RECORDBASE_ADMIN_PASSWORD=" << kPassword << "\n";
    // Every outside service left unconfigured; the remote is a local bare
    // repository.
    std::ofstream seed(root_ / "settings.seed");
    seed << "raw_docs_path=" << (root_ / "library").string() << "\n"
         << "server_port=" << server_port_ << "\n"
         << "recordbase_url=http://127.0.0.1:" << internal_port_ << "\n"
         << "gitea_remote_url=" << (root_ / "remote.git").string() << "\n";
    // The keys are written with empty values, not left out; doctor then reports such a service as
    // skipped, which does not count as a failure.
    for (const char* key : {"lightrag_api_url", "owui_api_url", "syncthing_api_url", "gitea_api_url",
                            "ollama_api_url", "reranker_api_url", "asr_edge_api_url"}) {
      seed << key << "=\n";
    }
  }
  void TearDown() override { fs::remove_all(root_); }

  std::map<std::string, std::string> Env() const {
    return {{"LORVANE_ENV_FILE", (root_ / "lorvane.env").string()},
            {"RECORDBASE_DATA_DIR", (root_ / "data").string()},
            {"RECORDBASE_INTERNAL_ADDR", "127.0.0.1:" + std::to_string(internal_port_)},
            {"LORVANE_SETTINGS_SEED", (root_ / "settings.seed").string()}};
  }

  std::unique_ptr<ChildProcess> StartService() {
    // Each start gets its own log, so the output of two starts within one test stays apart.
    auto proc = std::make_unique<ChildProcess>(std::vector<std::string>{LORVANE_BINARY}, Env(),
                                               (root_ / ("service" + std::to_string(starts_++) + ".log")).string());
    // EXPECT and not ASSERT, as ASSERT needs a function that returns void.
    EXPECT_TRUE(proc->WaitForOutput("启动完成", std::chrono::seconds(20))) << proc->Output();
    return proc;
  }

  // Runs the binary with args, stdin_text on its standard input.
  CommandResult Command(const std::vector<std::string>& args, const std::string& stdin_text = "") {
    const fs::path out = root_ / "cmd.out";
    const fs::path err = root_ / "cmd.err";
    int in[2];
    if (pipe(in) != 0) return {};
    const auto env = Env();
    pid_t pid = fork();
    if (pid == 0) {
      // The last argument 1 overwrites, so these values win over the ones inherited from the
      // test's own environment.
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      dup2(in[0], 0);
      close(in[0]);
      // The child has to drop its copy of the write end, or its standard input would never reach
      // the end.
      close(in[1]);
      // Output goes to files because the parent reads only after the child has ended; a pipe could
      // fill up and leave both waiting. Every command truncates the same two files, so they are
      // read before the next one runs.
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1);
      dup2(e, 2);
      std::vector<std::string> argv = {LORVANE_BINARY};
      argv.insert(argv.end(), args.begin(), args.end());
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      execv(raw[0], raw.data());
      // Reached only if execv fails. _exit leaves at once, so the forked copy of the test program
      // does not go on running tests or exit handlers.
      _exit(127);
    }
    close(in[0]);
    if (!stdin_text.empty()) (void)!write(in[1], stdin_text.data(), stdin_text.size());
    // Closing the write end is what ends the child's input. With an empty stdin_text the child
    // sees the end at once, which is how a test gives no password.
    close(in[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal has no exit code and is reported as -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadAll(out), ReadAll(err)};
  }

  static constexpr char kPassword[] = "first-password-1";
  fs::path root_;
  int internal_port_ = 0;
  int server_port_ = 0;
  int starts_ = 0;
};

TEST_F(CliTest, HelpVersionAndUnknownArguments) {
  auto version = Command({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.starts_with("lorvane ")) << version.out;
  auto help = Command({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* word : {"doctor", "backup DEST", "admin reset-password EMAIL"}) {
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  }
  // Unknown options, missing operands and extra ones are all usage errors: status 2, nothing on
  // standard output, and the same text as --help on standard error.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"--bogus"}, {"backup"}, {"admin", "reset-password"}, {"doctor", "extra"}}) {
    auto r = Command(bad);
    EXPECT_EQ(r.status, 2) << bad[0];
    EXPECT_TRUE(r.out.empty()) << bad[0];
    EXPECT_EQ(r.err, help.out) << bad[0];
  }
  // Without a data folder nothing is created, and doctor says why it fails.
  auto doctor = Command({"doctor"});
  EXPECT_EQ(doctor.status, 1);
  EXPECT_NE(doctor.out.find("FAIL data folder"), std::string::npos) << doctor.out;
  EXPECT_FALSE(fs::exists(root_ / "data"));
}

TEST_F(CliTest, DoctorFailsWhileTheServiceIsStoppedAndPassesWhileItRuns) {
  // A first start and stop creates the data folder, so the failure below comes from the stopped
  // service and not from missing data.
  StartService()->Stop(SIGTERM, std::chrono::seconds(10));
  auto stopped = Command({"doctor"});
  EXPECT_EQ(stopped.status, 1) << stopped.out;
  EXPECT_NE(stopped.out.find("FAIL recordbase"), std::string::npos) << stopped.out;
  EXPECT_NE(stopped.out.find("ok   library marker"), std::string::npos) << stopped.out;
  EXPECT_NE(stopped.out.find("ok   remote"), std::string::npos) << stopped.out;
  EXPECT_NE(stopped.out.find("skip lightrag: 未配置"), std::string::npos) << stopped.out;

  auto service = StartService();
  auto running = Command({"doctor"});
  EXPECT_EQ(running.status, 0) << running.out;
  EXPECT_NE(running.out.find("ok   recordbase"), std::string::npos) << running.out;
  // The services left unconfigured are skipped, so no line says FAIL and the exit status is 0.
  EXPECT_EQ(running.out.find("FAIL"), std::string::npos) << running.out;

  // Without Syncthing's marker the library check fails with its hint.
  fs::remove(root_ / "library" / ".stfolder");
  auto unmarked = Command({"doctor"});
  EXPECT_EQ(unmarked.status, 1);
  EXPECT_NE(unmarked.out.find("FAIL library marker"), std::string::npos) << unmarked.out;
  EXPECT_NE(unmarked.out.find("→ share this folder in Syncthing"), std::string::npos) << unmarked.out;
  // Stop may return no value; value_or(-1) turns that into a mismatch with the expected clean exit
  // code 0.
  EXPECT_EQ(service->Stop(SIGTERM, std::chrono::seconds(10)).value_or(-1), 0);
}

TEST_F(CliTest, BackupWhileRunningRestoresWhileStopped) {
  auto service = StartService();
  const std::string token = OperatorToken(server_port_, "ops@example.com", kPassword);
  ASSERT_FALSE(token.empty());
  TestClient ops("127.0.0.1", server_port_);
  Headers auth = {{"Authorization", "Bearer " + token}};
  nlohmann::json device = {{"device_id", "AAAAAAA-AAAAAAA-BBBBBBB-BBBBBBN-CCCCCCC-CCCCCC2-DDDDDDD-DDDDDDH"}, {"user_name", "Before"}, {"user_email", "b@example.com"}};
  ASSERT_EQ(ops.Post("/api/v1/devices", auth, device.dump(), "application/json")->status, 200);

  auto backup = Command({"backup", (root_ / "copy.db").string()});
  ASSERT_EQ(backup.status, 0) << backup.err;
  // Masks the mode with the bits for others: none of read, write or execute may be set on the
  // copy.
  EXPECT_EQ(fs::status(root_ / "copy.db").permissions() & fs::perms::others_all, fs::perms::none);
  EXPECT_EQ(Command({"backup", (root_ / "copy.db").string()}).status, 1) << "an existing file is never overwritten";
  fs::create_directories(root_ / "backups");
  // Given a folder, the command picks the file name itself, so the test counts the entries and
  // expects exactly one.
  auto into_folder = Command({"backup", (root_ / "backups").string()});
  EXPECT_EQ(into_folder.status, 0) << into_folder.err;
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "backups"), fs::directory_iterator()), 1);

  // A change after the backup is gone once the backup is restored.
  device["device_id"] = "ZZZZZZZ-ZZZZZZ7-YYYYYYY-YYYYYYS-XXXXXXX-XXXXXXF-WWWWWWW-WWWWWWY";
  ASSERT_EQ(ops.Post("/api/v1/devices", auth, device.dump(), "application/json")->status, 200);
  // The service has to be stopped before its database file is replaced underneath it.
  ASSERT_EQ(service->Stop(SIGTERM, std::chrono::seconds(10)).value_or(-1), 0);
  // These are SQLite's side files of the old database. A write-ahead log left beside the copy
  // could bring newer pages back into it, so both go first; removing a file that does not exist is
  // no error.
  for (const char* f : {"data.db-wal", "data.db-shm"}) fs::remove(root_ / "data" / f);
  fs::copy_file(root_ / "copy.db", root_ / "data" / "data.db", fs::copy_options::overwrite_existing);

  auto restored = StartService();
  // Signs in again on the restored data, which works with the first password because the copy was
  // taken while that was in force.
  const std::string again = OperatorToken(server_port_, "ops@example.com", kPassword);
  ASSERT_FALSE(again.empty()) << restored->Output();
  auto devices = ops.Get("/api/v1/devices", {{"Authorization", "Bearer " + again}});
  ASSERT_TRUE(devices && devices->status == 200);
  EXPECT_NE(devices->body.find("AAAAAAA-AAAAAAA-BBBBBBB-BBBBBBN-CCCCCCC-CCCCCC2-DDDDDDD-DDDDDDH"), std::string::npos) << devices->body;
  // The first device was added before the backup and the second after it, so finding only the
  // first shows that the service runs on the copy.
  EXPECT_EQ(devices->body.find("ZZZZZZZ-ZZZZZZ7-YYYYYYY-YYYYYYS-XXXXXXX-XXXXXXF-WWWWWWW-WWWWWWY"), std::string::npos) << devices->body;
  EXPECT_EQ(restored->Stop(SIGTERM, std::chrono::seconds(10)).value_or(-1), 0);
}

TEST_F(CliTest, ResetPasswordTakesEffectAndSurvivesTheNextStart) {
  // The account must exist before its password can be reset, so the service runs once to create
  // it.
  StartService()->Stop(SIGTERM, std::chrono::seconds(10));
  const std::string fresh = "second-password-2";
  // The new password is given on standard input with a line end, not as an argument, and must not
  // be echoed in either output.
  auto reset = Command({"admin", "reset-password", "ops@example.com"}, fresh + "\n");
  ASSERT_EQ(reset.status, 0) << reset.err;
  EXPECT_EQ(reset.out.find(fresh), std::string::npos);
  EXPECT_EQ(reset.err.find(fresh), std::string::npos);
  EXPECT_EQ(Command({"admin", "reset-password", "nobody@example.com"}, "x-password\n").status, 1);
  EXPECT_EQ(Command({"admin", "reset-password", "ops@example.com"}, "").status, 1) << "no password given";

  auto service = StartService();
  // lorvane.env still holds the first password at this start, so it must not be applied again over
  // the reset one.
  EXPECT_FALSE(OperatorToken(server_port_, "ops@example.com", fresh).empty()) << service->Output();
  EXPECT_TRUE(OperatorToken(server_port_, "ops@example.com", kPassword).empty());
  // Reset while the service runs: the next sign-in uses the new password.
  ASSERT_EQ(Command({"admin", "reset-password", "ops@example.com"}, "third-password-3\n").status, 0);
  EXPECT_FALSE(OperatorToken(server_port_, "ops@example.com", "third-password-3").empty());
  // The password must not turn up in the service's output either, although it was just used to
  // sign in.
  EXPECT_EQ(service->Output().find("third-password-3"), std::string::npos);
  EXPECT_EQ(service->Stop(SIGTERM, std::chrono::seconds(10)).value_or(-1), 0);
}

}  // namespace
}  // namespace lorvane::testing
