// The backend operations: method, path, whether the session is needed, the body sent and the
// record decoded from the answer.
#include <algorithm>
#include <string>
#include <utility>

#include "api/client.h"
#include "api/email.h"
#include "api/hosts.h"
#include "api/records_json.h"
#include "base/text.h"

namespace vantrel::api {
namespace {

// Policy spells the same value out in its query string, so a change here has to be repeated there.
constexpr std::string_view kPlatform = "windows";

}  // namespace

std::string NormalizeEmail(std::string_view email) { return base::ToLower(base::TrimSpace(email)); }

base::Result<OTPRequest> Client::RequestOTP(const base::Context& ctx, std::string_view email,
                                            std::string_view installationID) {
  const std::string body = MapBody()
                               .Text("device_installation_id", installationID)
                               .Text("email", NormalizeEmail(email))
                               .Text("platform", kPlatform)
                               .Marshal();
  OTPRequest answer;
  // The decoder writes into the local answer by reference, so the record has to be declared before
  // the call and is returned only once the error is known to be empty. The final false sends the
  // request without the bearer token, since nobody is signed in yet.
  base::Error err = doWithFailover(ctx, "POST", "/v1/auth/email/request", body,
                                   [&](std::string_view text) { return decodeOTPRequest(text, answer); }, false);
  if (err) return err;
  return answer;
}

// Confirms the code and signs the client in as a side effect: the decoded pair is installed in the
// client before the caller sees it. The code is trimmed because pasted text often brings spaces,
// so " 123456 " is sent as "123456".
base::Result<TokenPair> Client::VerifyOTP(const base::Context& ctx, std::string_view email, std::string_view requestID,
                                          std::string_view code, std::string_view installationID,
                                          std::string_view deviceName) {
  const std::string body = MapBody()
                               .Text("app_version", appVersion_)
                               .Text("device_installation_id", installationID)
                               .Text("device_name", deviceName)
                               .Text("email", NormalizeEmail(email))
                               .Text("otp_code", base::TrimSpace(code))
                               .Text("platform", kPlatform)
                               .Text("request_id", requestID)
                               .Marshal();
  TokenPair pair;
  base::Error err = doWithFailover(ctx, "POST", "/v1/auth/email/verify", body,
                                   [&](std::string_view text) { return decodeTokenPair(text, pair); }, false);
  if (err) return err;
  // Decoding accepts an answer in which the tokens are missing or blank, so a 200 without a usable
  // access token turns into an error only at this step. Returning the pair before it would report
  // a sign-in that later authorised calls could not use.
  if (base::Error stored = storeTokens(pair)) return stored;
  return pair;
}

base::Error Client::Logout(const base::Context& ctx) {
  // One snapshot serves both the check and the body, so the token tested is the token sent. The
  // type needs its namespace because the member function of the same name hides it here.
  const api::Tokens current = Tokens();
  // Without a refresh token there is no session to end on the backend, so this counts as success
  // and nothing is sent, even if an access token is held.
  if (current.Refresh.empty()) return {};
  const std::string body = MapBody().Text("refresh_token", current.Refresh).Marshal();
  // The refresh token in the body identifies the session, so no bearer token is added, and the
  // null decoder lets an empty 204 answer pass. The stored tokens stay as they were: a caller that
  // wants them gone has to clear them itself.
  return doWithFailover(ctx, "POST", "/v1/auth/logout", body, nullptr, false);
}

base::Result<Device> Client::RegisterDevice(const base::Context& ctx, std::string_view installationID,
                                            std::string_view deviceName) {
  const std::string body = MapBody()
                               .Text("app_version", appVersion_)
                               .Text("device_installation_id", installationID)
                               .Text("device_name", deviceName)
                               .Text("platform", kPlatform)
                               .Marshal();
  Device device;
  base::Error err = doWithFailover(ctx, "POST", "/v1/devices/register", body,
                                   [&](std::string_view text) { return decodeDevice(text, device); }, true);
  if (err) return err;
  // A missing device_id decodes to an empty string without an error, so the check has to be made
  // here. Usage reports and allocations name the device by this identifier, and one made only of
  // spaces is refused as well.
  if (base::IsBlank(device.ID)) return kErrNoDeviceIDReturned;
  return device;
}

// Trims first and refuses a blank identifier without sending anything; "  dev-9 " is sent as
// "dev-9". The content of a successful answer is not read.
base::Error Client::RevokeDevice(const base::Context& ctx, std::string_view deviceID) {
  const std::string_view id = base::TrimSpace(deviceID);
  if (id.empty()) return kErrNoDeviceID;
  const std::string body = MapBody().Text("device_id", id).Marshal();
  return doWithFailover(ctx, "POST", "/v1/devices/revoke", body, nullptr, true);
}

base::Result<Usage> Client::ReportUsage(const base::Context& ctx, std::string_view deviceID, std::string_view regionID,
                                        int64_t bytesUp, int64_t bytesDown) {
  const std::string body = MapBody()
                               .Int("bytes_down", std::clamp<int64_t>(bytesDown, 0, kMaxReportBytes))
                               .Int("bytes_up", std::clamp<int64_t>(bytesUp, 0, kMaxReportBytes))
                               .Text("device_id", deviceID)
                               .Text("region_id", regionID)
                               .Marshal();
  Usage usage;
  base::Error err = doWithFailover(ctx, "POST", "/v1/usage/report", body,
                                   [&](std::string_view text) { return decodeUsageEnvelope(text, usage); }, true);
  if (err) return err;
  return usage;
}

// Builds the body in steps because two keys depend on the arguments. Unlike ReportUsage, which
// sends an empty region as "", an unused region is left out altogether here.
base::Result<Allocation> Client::Allocate(const base::Context& ctx, std::string_view deviceID,
                                          std::string_view regionID, bool autoRegion,
                                          const std::vector<std::string>& transports) {
  MapBody body;
  body.Text("app_version", appVersion_)
      .Bool("auto", autoRegion)
      .Text("device_id", deviceID)
      .Text("platform", kPlatform)
      .Text("profile", "default");
  // Automatic choice wins over a named region: "de" with autoRegion set sends "auto":true and no
  // region_id, so the two can't contradict each other.
  if (!regionID.empty() && !autoRegion) body.Text("region_id", regionID);
  // An empty list means no preference, so the key is dropped and not sent as [].
  if (!transports.empty()) body.List("requested_transports", transports);
  Allocation allocation;
  base::Error err =
      doWithFailover(ctx, "POST", "/v1/transport/session/allocate", body.Marshal(),
                     [&](std::string_view text) { return decodeAllocation(text, allocation); }, true);
  if (err) return err;
  return allocation;
}

base::Error Client::ReportVPNEvent(const base::Context& ctx, const VPNEvent& event) {
  // This is only a test for blankness: a type with spaces around it passes and is written as
  // given. The other event fields are not checked.
  if (base::IsBlank(event.EventType)) return kErrEventTypeRequired;
  return doWithFailover(ctx, "POST", "/api/vpn/event", marshalVPNEvent(event), nullptr, true);
}

base::Result<AppPolicy> Client::Policy(const base::Context& ctx) {
  AppPolicy policy;
  // With nullopt the request has neither a body nor a content type. No session is needed, so the
  // policy can be read before sign-in.
  base::Error err =
      doWithFailover(ctx, "GET", "/v1/commerce/config?platform=windows", std::nullopt,
                     [&](std::string_view text) { return decodeCommerceConfigEnvelope(text, policy); }, false);
  if (err) return err;
  // The addresses arrive as plain text and are filtered before a caller can see them. If none is
  // accepted the policy still succeeds with an empty list, so its notice and version fields are
  // not lost.
  policy.APIHosts = normalizeHosts(policy.APIHosts);
  return policy;
}

base::Result<std::vector<Region>> Client::Regions(const base::Context& ctx) {
  std::vector<Region> regions;
  // The regions can be listed before sign-in. They keep the order received, and an empty list is a
  // success.
  base::Error err = doWithFailover(ctx, "GET", "/v1/regions", std::nullopt,
                                   [&](std::string_view text) { return decodeRegionsEnvelope(text, regions); }, false);
  if (err) return err;
  return regions;
}

base::Result<std::vector<ActiveDevice>> Client::Devices(const base::Context& ctx) {
  std::vector<ActiveDevice> devices;
  // One device that can't be read, for example because of a malformed last_seen_at, fails the
  // whole list; no partial list is returned.
  base::Error err = doWithFailover(ctx, "GET", "/v1/devices", std::nullopt,
                                   [&](std::string_view text) { return decodeDevicesEnvelope(text, devices); }, true);
  if (err) return err;
  return devices;
}

// The record type is written with its namespace because inside the class the plain name means this
// method. Entitlement does the same.
base::Result<api::FreeAccessState> Client::FreeAccessState(const base::Context& ctx) {
  api::FreeAccessState state;
  base::Error err = doWithFailover(ctx, "GET", "/v1/free-access/state", std::nullopt,
                                   [&](std::string_view text) { return decodeFreeAccessEnvelope(text, state); }, true);
  if (err) return err;
  return state;
}

base::Result<api::Entitlement> Client::Entitlement(const base::Context& ctx) {
  api::Entitlement entitlement;
  base::Error err =
      doWithFailover(ctx, "GET", "/v1/entitlement", std::nullopt,
                     [&](std::string_view text) { return decodeEntitlementEnvelope(text, entitlement); }, true);
  if (err) return err;
  return entitlement;
}

base::Result<Seats> Client::AccountSeats(const base::Context& ctx) {
  Seats seats;
  // The counts lie two levels down, under "premium" and then "seats". If either key is missing the
  // result is a success with all counts at zero.
  base::Error err = doWithFailover(ctx, "GET", "/v1/account/premium", std::nullopt,
                                   [&](std::string_view text) { return decodePremiumEnvelope(text, seats); }, true);
  if (err) return err;
  return seats;
}

}  // namespace vantrel::api
