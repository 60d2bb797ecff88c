// The JSON forms of the script protocol (tests/browser/README.md), read into the core's records and
// behaviours, and the calls written back. A value a real core could never hand out (a status that
// is no status, a date that is no date) is an error.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "control_server/fake_core.h"

namespace vantrel::ui {

base::Error readState(const base::json::Value& value, app::State& out);
base::Error readOTPRequest(const base::json::Value& value, api::OTPRequest& out);
base::Error readRegions(const base::json::Value& value, std::vector<api::Region>& out);
base::Error readDevices(const base::json::Value& value, std::vector<app::DeviceView>& out);

// {"result", "error": {"status", "code", "human"}, "state", "delay_ms"} for the operation `op`;
// only RequestCode, Regions and Devices read a result.
base::Result<FakeCore::Behaviour> readBehaviour(const std::string& op, const base::json::Value& value);

// [{"op", "args", "done", "failed"}] in calling order.
base::json::Ordered callsJSON(const std::vector<FakeCore::CallRecord>& records);

}  // namespace vantrel::ui
