#include "ui/events.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "base/signal.h"
#include "ui/core.h"
#include "ui/state_text.h"

namespace vantrel::ui {
namespace {

// One open stream. Everything but the waker runs on the stream's connection, one call at a time;
// the stream's pending timer and posts keep it alive, and it unsubscribes when the last is gone.
class EventStream : public std::enable_shared_from_this<EventStream> {
 public:
  EventStream(Core& core, StateText& text, base::Duration period, std::shared_ptr<net::Stream> stream)
      : text_(text), period_(period), stream_(std::move(stream)), subscription_(core.Subscribe()) {}

  ~EventStream() {
    subscription_.signal->SetWaker({});
    if (subscription_.cancel) subscription_.cancel();
  }

  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  void Start() {
    sendFrame();
    next_ = base::Clock::now() + period_;
    scheduleTick();
    // A change wakes the connection. The waker runs on the core's notifying thread and only hands
    // the news on: it never holds this object, so its end never runs there.
    std::weak_ptr<EventStream> weak = weak_from_this();
    subscription_.signal->SetWaker([weak, stream = stream_] {
      stream->Post([weak] {
        if (auto self = weak.lock()) self->changed();
      });
    });
  }

 private:
  void sendFrame() {
    std::string frame = "data: ";
    frame += text_.Now();
    frame += "\n\n";
    stream_->SendLatest(std::move(frame));  // a chunk of its own; a newer state replaces one not yet sent
  }

  // A ticker: frames on a fixed beat, with the change frames in between.
  void scheduleTick() {
    base::Duration wait = std::max(next_ - base::Clock::now(), base::Duration::zero());
    stream_->After(wait, [self = shared_from_this()] { self->tick(); });
  }

  void tick() {
    sendFrame();
    next_ += period_;
    base::Clock::time_point now = base::Clock::now();
    if (next_ <= now) next_ = now + period_;  // a slow connection drops beats instead of bunching them
    scheduleTick();
  }

  void changed() {
    base::Signal& signal = *subscription_.signal;
    // One taken last change still goes out before a dropped subscription ends the stream.
    if (signal.TryTake()) sendFrame();
    if (signal.Closed()) stream_->End();
  }

  StateText& text_;
  const base::Duration period_;
  std::shared_ptr<net::Stream> stream_;
  app::Subscription subscription_;
  base::Clock::time_point next_;
};

}  // namespace

void serveEvents(net::Response& res, Core& core, StateText& text, base::Duration period) {
  res.status = 200;
  res.Set("Content-Type", "text/event-stream");
  res.Set("Cache-Control", "no-store");
  res.Set("Connection", "keep-alive");
  res.stream = [&core, &text, period](std::shared_ptr<net::Stream> stream) {
    std::make_shared<EventStream>(core, text, period, std::move(stream))->Start();
  };
}

}  // namespace vantrel::ui
