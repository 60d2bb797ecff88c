// The JSON forms of the records the application core hands to the screen. Every key is always
// present; keys follow the records' field order.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/app.h"
#include "app/state.h"

namespace vantrel::app {

void to_json(nlohmann::ordered_json& out, const ZapretStrategy& strategy);
void to_json(nlohmann::ordered_json& out, const ZapretState& zapret);
void to_json(nlohmann::ordered_json& out, const State& state);
void to_json(nlohmann::ordered_json& out, const DeviceView& device);

// The compact document in the Go encoder's form (base::json::Marshal).
std::string MarshalState(const State& state);

}  // namespace vantrel::app
