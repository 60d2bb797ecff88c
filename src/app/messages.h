// The sentences the person reads instead of raw errors. Errors carry technical texts (backend
// codes, engine and network failures); these map them to fixed Russian sentences that the screen
// shows as the status message, plus the technical line shown under it.
#pragma once

#include <string>

#include "base/error.h"

namespace vantrel::app {

// The sentence for an error of the connection and account paths; an error the table does not know
// keeps its own text. No error gives "".
std::string humanError(const base::Error& err);
// The same, for the control server's error answers.
std::string HumanError(const base::Error& err);

// The technical line under the sentence: the attempt lines of a ConnectFailure, "" when the
// sentence already is the error's own text, otherwise the error's text.
std::string errorDetails(const base::Error& err);

// Whether the failure is the network's fault rather than an answer of the backend: a platform
// network error, an ended context, or a text in the usual wording of network failures.
bool isNetworkError(const base::Error& err);

// The sentence for a failure of the bypass engine (install, update, start). No error gives "".
std::string humanZapretError(const base::Error& err);

}  // namespace vantrel::app
