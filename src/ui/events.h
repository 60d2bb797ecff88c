// The event stream: the whole State as one frame at once, once a period and after every change the
// core announces, for as long as the window keeps the connection.
#pragma once

#include <utility>

#include "base/context.h"

namespace httplib {
class DataSink;
struct Response;
}  // namespace httplib

namespace vantrel::ui {

class Core;

// Answers with the stream. It runs until `scope`'s context ends (the server closes), a frame
// cannot be written (the window went away; noticed at the next frame) or the core drops the
// subscription, and then cancels `scope`.
void serveEvents(httplib::Response& res, Core& core, std::pair<base::Context, base::CancelFunc> scope,
                 base::Duration period);

// The stream itself, on the connection's task: subscribes, sends frames, unsubscribes on every
// path. False when a write failed.
bool streamEvents(Core& core, const base::Context& ctx, base::Duration period, httplib::DataSink& sink);

}  // namespace vantrel::ui
