// The event stream: the whole State as one frame at once, once a period and after every change the
// core announces, for as long as the window keeps the connection.
#pragma once

#include "base/context.h"
#include "net/message.h"

namespace vantrel::ui {

class Core;
class StateText;

// Makes `res` the stream of the core's State, each frame taken from `text`. It holds no thread:
// frames are written by the server's I/O threads, woken by a timer and by the core's change signal.
// It ends when the window leaves, a frame cannot be written, the core drops the subscription or the
// server closes; it unsubscribes on every path.
void serveEvents(net::Response& res, Core& core, StateText& text, base::Duration period);

}  // namespace vantrel::ui
