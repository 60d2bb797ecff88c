// What a child printed, as the reader thread of either system collects it. Private to the process
// files.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"

namespace vantrel::base {

class CollectedOutput {
 public:
  // Only the last bytes are kept: enough for the last line and a little before it.
  static constexpr size_t kKept = 16 * 1024;

  // The reader's side.
  void Append(std::string_view bytes);
  // The reader reached the end of the output.
  void MarkEnded();

  // Waits up to `patience` for the end; false when it has not come.
  bool AwaitEnd(Duration patience);
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable ended_cv_;
  bool ended_ = false;  // mu_
  std::string text_;    // mu_
};

}  // namespace vantrel::base
