// A fresh temporary folder per test, removed afterwards, for the file helpers' tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "base/crypto.h"
#include "base/files.h"

namespace vantrel::base {

// Gives every test its own folder, named with 12 random hex digits so that runs side by side do
// not meet, and helpers that act on it.
class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = (std::filesystem::temp_directory_path() / ("files_test." + HexLower(RandomBytes(6)))).string();
    // Returns false for a folder that already exists, so a name clash stops the test here.
    ASSERT_TRUE(std::filesystem::create_directory(dir_)) << dir_;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return JoinPath(dir_, name); }

  // A set, because the directory iterator promises no order; subfolders are listed but not
  // entered.
  std::set<std::string> Names(const std::string& folder) const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  std::set<std::string> Names() const { return Names(dir_); }

  static void Put(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

  // 0 when `err` carries no SysError.
  static int CodeOf(const Error& err) {
    const auto* sys = err.As<SysError>();
    return sys == nullptr ? 0 : sys->code;
  }

  std::string dir_;
};

}  // namespace vantrel::base
