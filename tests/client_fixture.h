// The real client program as a test starts it: its own home, settings, data and runtime folders,
// a loopback backend, a recording stand-in for the desktop's opener, and the screen's address
// handed over in a file. What the test asks the running client goes through its control server.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/test_backend.h"
#include "base/process.h"

namespace vantrel::testing {

inline constexpr auto kClientPatience = std::chrono::seconds(30);

// Kills `root` and everything below it, and waits until all of them are gone: a helper process
// that outlives its parent can still be writing into the test's folders.
void KillProcessTree(pid_t root);

class RunningClient {
 public:
  RunningClient(std::unique_ptr<base::ChildProcess> child, std::filesystem::path url_file,
                std::filesystem::path log_file);

  // Waits for the screen's address; an error when the client ended or took too long.
  base::Error AwaitReady();
  const std::string& Url() const { return url_; }
  int Port() const;
  base::ProcessId Pid() const { return child_->pid(); }
  // The application log as it is now.
  std::string Log() const;
  // Everything the program printed.
  std::string Output() const { return child_->Output(); }

  nlohmann::json State();
  // The HTTP status of a command of the screen.
  int Post(const std::string& path, const std::string& body = "{}");

  void Signal(int signal);
  // How the program ended; an unknown status when it still ran after `patience`.
  base::ExitStatus AwaitExit(base::Duration patience = kClientPatience);
  // The children the client had while it ran (its engines and its window) ended with it.
  bool LeftNothingRunning() const;
  // The client's children now.
  std::vector<pid_t> Children() const;

 private:
  std::string token();

  std::unique_ptr<base::ChildProcess> child_;
  const std::filesystem::path url_file_;
  const std::filesystem::path log_file_;
  std::string url_;
  std::string token_;
  std::vector<pid_t> seen_children_;
};

struct Finished {
  base::ExitStatus status;
  std::string output;
};

class ClientFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the client with `args` after the backend address and waits until it serves its screen.
  RunningClient& Start(std::vector<std::string> args = {}, std::vector<std::string> environment = {});
  // Starts the client once more and waits for its end.
  Finished RunAgain(std::vector<std::string> args);
  // The client program's path.
  static std::string Program();

  // The environment of every start ("NAME=value" on top of the test's own; of two entries of one
  // name the later counts).
  virtual std::vector<std::string> Environment() const;

  std::filesystem::path SettingsDir() const { return root_ / "appdata" / "VantrelVPN"; }
  // Saves a session the way the client does, for the next start.
  void SaveTokens(const std::string& access, const std::string& refresh);

  // The pages the desktop's opener was given, in order.
  std::vector<std::string> Opened() const;
  bool AwaitOpened(size_t count) const;
  bool AwaitRequest(const std::string& method, const std::string& path) const;

  std::filesystem::path root_;
  api::testing::Backend backend_;
  std::vector<std::unique_ptr<RunningClient>> clients_;
};

}  // namespace vantrel::testing
