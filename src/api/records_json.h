// The JSON mapping of the backend records: decoders of answer bodies with their envelopes, the
// error envelope, and the encoders of the records the client writes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/records.h"
#include "base/error.h"

namespace vantrel::api {

// Each decoder parses a whole answer body and writes `out` only when all of it decoded. Keys the
// record does not know are ignored; missing keys and null leave the zero value, except that optional
// fields tell null and absence apart from a value; a date-time that is not RFC 3339 fails the decode.
base::Error decodeOTPRequest(std::string_view body, OTPRequest& out);
base::Error decodeTokenPair(std::string_view body, TokenPair& out);
base::Error decodeDevice(std::string_view body, Device& out);
base::Error decodeAllocation(std::string_view body, Allocation& out);
// Records that arrive inside an envelope: {"usage": {...}}, {"commerce_config": {"app_policy": {...}}},
// {"regions": [...]}, {"devices": [...]}, {"free_access": {...}}, {"entitlement": {...}} and
// {"premium": {"seats": {...}}}.
base::Error decodeUsageEnvelope(std::string_view body, Usage& out);
base::Error decodeCommerceConfigEnvelope(std::string_view body, AppPolicy& out);
base::Error decodeRegionsEnvelope(std::string_view body, std::vector<Region>& out);
base::Error decodeDevicesEnvelope(std::string_view body, std::vector<ActiveDevice>& out);
base::Error decodeFreeAccessEnvelope(std::string_view body, FreeAccessState& out);
base::Error decodeEntitlementEnvelope(std::string_view body, Entitlement& out);
base::Error decodePremiumEnvelope(std::string_view body, Seats& out);

// The backend's error envelope. A body that is not a JSON object reads as all empty, and a key
// whose value is not a string reads as empty while the others still count.
struct ErrorEnvelope {
  std::string Error;  // error: a code or a text
  std::string Code;
  std::string Message;
};
ErrorEnvelope decodeErrorEnvelope(std::string_view body);

// A request body built from keys and values; written with its keys in alphabetical order.
class MapBody {
 public:
  MapBody& Text(std::string_view key, std::string_view value);
  MapBody& Int(std::string_view key, int64_t value);
  MapBody& Bool(std::string_view key, bool value);
  MapBody& List(std::string_view key, const std::vector<std::string>& values);
  std::string Marshal() const;

 private:
  std::map<std::string, std::string, std::less<>> encoded_;  // key -> the value's JSON text
};

// A telemetry event in record order; absent optionals and empty texts are left out.
std::string marshalVPNEvent(const VPNEvent& event);

// A region in the backend's form and key order, for passing the list on unchanged.
void to_json(nlohmann::ordered_json& out, const Region& region);

}  // namespace vantrel::api
