// The JSON text of the core's State, as the state answers and the event stream's frames carry it.
// Nearly every answer and frame carries the same State as the one before, and the snapshot costs
// little next to its text: the text is made again only when the State differs.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "app/state.h"

namespace vantrel::ui {

class Core;

class StateText {
 public:
  explicit StateText(Core& core) : core_(core) {}
  StateText(const StateText&) = delete;
  StateText& operator=(const StateText&) = delete;

  // The text of the State as it is now.
  std::string Now();

 private:
  Core& core_;
  std::mutex mu_;
  std::optional<app::State> state_;  // mu_: the State `text_` was made of
  std::string text_;                 // mu_
};

}  // namespace vantrel::ui
