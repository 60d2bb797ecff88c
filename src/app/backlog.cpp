// Usage the backend has not accepted, kept in the settings so that neither a quit nor a crash
// loses it: the next session's first report carries it.
#include "app/app.h"
#include "base/log.h"

namespace vantrel::app {

void App::saveUnsentUsage(quota::Counters unsent) {
  const store::State saved = store_->State();
  if (saved.UnsentBytesUp == unsent.Up && saved.UnsentBytesDown == unsent.Down) return;
  base::Error err = store_->Update([unsent](store::State& state) {
    state.UnsentBytesUp = unsent.Up;
    state.UnsentBytesDown = unsent.Down;
  });
  // The figures stay in memory and go out with the next session all the same.
  if (err) base::log::Printf("не удалось сохранить неотправленный трафик: %w", {err});
}

}  // namespace vantrel::app
