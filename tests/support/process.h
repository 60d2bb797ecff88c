// Runs a program of ours to the end and captures what it printed, for end-to-end tests.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vantrel::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Starts `program` with `args` and exactly the environment `env`, waits for it and returns its output.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env);

}  // namespace vantrel::testing
