// The State's text is made again only when the State differs: it must still follow every change,
// nested parts and a return to an earlier State included.
#include "ui/state_text.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "app/records_json.h"
#include "control_server/fake_core.h"

namespace vantrel::ui {
namespace {

app::State connectedFor(int64_t seconds) {
  app::State state;
  state.Status = app::Status::kConnected;
  state.UptimeSecs = seconds;
  return state;
}

app::State updating(double progress) {
  app::State state;
  state.Zapret.Updating = true;
  state.Zapret.UpdateProgress = progress;
  return state;
}

app::State withStrategies(std::vector<app::ZapretStrategy> strategies) {
  app::State state;
  state.Zapret.Strategies = std::move(strategies);
  return state;
}

TEST(StateText, FollowsEveryChangeOfTheState) {
  const std::vector<app::State> states = {
      app::State{},    connectedFor(0),      connectedFor(0),    connectedFor(1),
      updating(0.5),   updating(-1),         withStrategies({}), withStrategies({{"general", "Общая", true}}),
      app::State{},
  };
  FakeCore core;
  StateText text(core);
  for (size_t i = 0; i < states.size(); ++i) {
    core.SetState(states[i]);
    EXPECT_EQ(text.Now(), app::MarshalState(states[i])) << "state " << i;
  }
}

}  // namespace
}  // namespace vantrel::ui
