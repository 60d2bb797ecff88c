#include "ui/events.h"

#include <algorithm>
#include <string>

#include <httplib.h>

#include "app/records_json.h"
#include "base/signal.h"
#include "ui/core.h"

namespace vantrel::ui {
namespace {

// Cancels the subscription when the stream ends, however it ends.
class Unsubscribe {
 public:
  explicit Unsubscribe(app::Subscription& subscription) : subscription_(subscription) {}
  ~Unsubscribe() {
    if (subscription_.cancel) subscription_.cancel();
  }
  Unsubscribe(const Unsubscribe&) = delete;
  Unsubscribe& operator=(const Unsubscribe&) = delete;

 private:
  app::Subscription& subscription_;
};

bool sendFrame(Core& core, httplib::DataSink& sink) {
  std::string frame = "data: ";
  frame += app::MarshalState(core.StateWithZapret());
  frame += "\n\n";
  return sink.write(frame.data(), frame.size());  // a chunk of its own, on the wire at once
}

}  // namespace

bool streamEvents(Core& core, const base::Context& ctx, base::Duration period, httplib::DataSink& sink) {
  app::Subscription subscription = core.Subscribe();
  Unsubscribe unsubscribe(subscription);
  base::Signal* changed = subscription.signal.get();

  if (!sendFrame(core, sink)) return false;
  // A ticker: frames on a fixed beat, with the change frames in between.
  base::Clock::time_point next = base::Clock::now() + period;
  for (;;) {
    base::Duration wait = std::max(next - base::Clock::now(), base::Duration::zero());
    base::Wake wake = base::WaitTickOrSignal(ctx, wait, changed);
    // kDone also when the core let go of this listener; one taken last change still goes out.
    if (wake == base::Wake::kDone) break;
    if (wake == base::Wake::kTick) {
      next += period;
      base::Clock::time_point now = base::Clock::now();
      if (next <= now) next = now + period;  // a slow write drops beats instead of bunching them
    }
    if (!sendFrame(core, sink)) return false;
  }
  sink.done();
  return true;
}

void serveEvents(httplib::Response& res, Core& core, std::pair<base::Context, base::CancelFunc> scope,
                 base::Duration period) {
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_header("Connection", "keep-alive");
  auto [ctx, cancel] = std::move(scope);
  res.set_chunked_content_provider(
      "text/event-stream",
      [&core, ctx = ctx, period](size_t, httplib::DataSink& sink) { return streamEvents(core, ctx, period, sink); },
      [cancel = cancel](bool) { cancel(); });
}

}  // namespace vantrel::ui
