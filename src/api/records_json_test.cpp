/*
 * Feeds literal JSON bodies to the record decoders and compares the filled records field by field,
 * then compares the encoders' output with exact strings, so that key order and escaping count as
 * well. The decoders return a base::Error that tests true on failure, so ASSERT_FALSE(err) stands
 * for a successful decode. The tests share no state and need no server.
 */
#include "api/records_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace vantrel::api {
namespace {

TEST(RecordsJSONTest, Allocation) {
  Allocation allocation;
  // The level keys are spread over three entries with different key sets. "extra" is a key the
  // record does not know, given as an array to show that its type does not matter either.
  base::Error err = decodeAllocation(R"({
    "region_id": "de", "profile": "default", "contract_version": "2", "speed_limit_bps": 50000000, "extra": [1],
    "levels": [
      {"level": 3, "transport": "hysteria2", "endpoint": "h.example:443", "auth_password": "pw", "obfs_type": "salamander",
       "obfs_password": "op", "sni": "h.example"},
      {"level": 1, "transport": "", "mode": "m", "endpoint": "r.example:443", "uuid": "u-1", "flow": "xtls-rprx-vision",
       "security": "reality", "network": "tcp", "sni": "www.example", "public_key": "pk", "short_id": "ab",
       "fingerprint": "chrome"},
      {"level": 2, "network": "xhttp", "xhttp_path": "/x", "xhttp_mode": "auto"}
    ],
    "routing_policy": {"policy_version": "7", "source": "backend", "mode": "split", "client_side_supported": false,
                       "direct_domain_suffixes": ["ru"], "direct_ip_cidrs": ["10.0.0.0/8"], "final_outbound": "proxy"}
  })", allocation);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(allocation.RegionID, "de");
  EXPECT_EQ(allocation.Profile, "default");
  EXPECT_EQ(allocation.ContractVersion, "2");
  EXPECT_EQ(allocation.SpeedLimitBps, 50000000);
  // The body lists the levels as 3, 1, 2, so a decoder that sorted them by number would fail
  // below. The size is asserted because the indexing that follows would otherwise run past the end
  // of the vector.
  ASSERT_EQ(allocation.Levels.size(), 3U);  // in the order received
  EXPECT_EQ(allocation.Levels[0].Level, 3);
  EXPECT_EQ(allocation.Levels[0].Transport, "hysteria2");
  EXPECT_EQ(allocation.Levels[0].AuthPassword, "pw");
  EXPECT_EQ(allocation.Levels[0].ObfsType, "salamander");
  EXPECT_EQ(allocation.Levels[0].ObfsPassword, "op");
  const Level& reality = allocation.Levels[1];
  EXPECT_EQ(reality.Level, 1);
  EXPECT_EQ(reality.Mode, "m");
  EXPECT_EQ(reality.Endpoint, "r.example:443");
  EXPECT_EQ(reality.UUID, "u-1");
  EXPECT_EQ(reality.Flow, "xtls-rprx-vision");
  EXPECT_EQ(reality.Security, "reality");
  EXPECT_EQ(reality.Network, "tcp");
  EXPECT_EQ(reality.SNI, "www.example");
  EXPECT_EQ(reality.PublicKey, "pk");
  EXPECT_EQ(reality.ShortID, "ab");
  EXPECT_EQ(reality.Fingerprint, "chrome");
  EXPECT_EQ(allocation.Levels[2].Level, 2);
  EXPECT_EQ(allocation.Levels[2].XHTTPPath, "/x");
  EXPECT_EQ(allocation.Levels[2].XHTTPMode, "auto");
  const RoutingPolicy& routing = allocation.RoutingPolicy;
  EXPECT_EQ(routing.PolicyVersion, "7");
  EXPECT_EQ(routing.Source, "backend");
  EXPECT_EQ(routing.Mode, "split");
  // Compared with a filled optional, because false sent by the backend must differ from a missing
  // value; a plain check for false could not tell the two apart.
  EXPECT_EQ(routing.ClientSideSupported, std::optional<bool>(false));
  EXPECT_EQ(routing.DirectDomainSuffixes, std::vector<std::string>{"ru"});
  EXPECT_EQ(routing.DirectIPCIDRs, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_EQ(routing.FinalOutbound, "proxy");

  Allocation bare;
  // null empties the optional and leaves the list without elements; neither makes the decode fail.
  ASSERT_FALSE(decodeAllocation(R"({"routing_policy":{"client_side_supported":null},"levels":null})", bare));
  EXPECT_FALSE(bare.RoutingPolicy.ClientSideSupported.has_value());
  EXPECT_TRUE(bare.Levels.empty());
}

TEST(RecordsJSONTest, FreeAccessStateKeepsNullApartFromEmpty) {
  struct Case {
    std::string body;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {R"({"free_access":{"rewarded_session_id":null}})", std::nullopt},
      {R"({"free_access":{}})", std::nullopt},
      {R"({"free_access":{"rewarded_session_id":""}})", std::string()},
      {R"({"free_access":{"rewarded_session_id":"rs-1"}})", std::string("rs-1")},
  };
  // The state is new in each round, so an id left from the case before cannot make a null or
  // missing id look wrong or right by accident.
  for (const Case& c : cases) {
    FreeAccessState state;
    ASSERT_FALSE(decodeFreeAccessEnvelope(c.body, state)) << c.body;
    EXPECT_EQ(state.RewardedSessionID, c.id) << c.body;
  }

  FreeAccessState full;
  base::Error err = decodeFreeAccessEnvelope(
      R"({"free_access":{"base_quota_bytes":1073741824,"bonus_quota_bytes":1000,"used_bytes":5,"remaining_bytes":1073742819,)"
      R"("rewarded_session_expires_at":"2025-03-01T10:00:00Z","access_status":"active","can_start_rewarded_session":true,)"
      R"("can_watch_quota_ad":true}})",
      full);
  ASSERT_FALSE(err) << err.text();
  // The body carries no total: it is the base quota plus the bonus, 1073741824 + 1000 =
  // 1073742824.
  EXPECT_EQ(full.TotalQuotaBytes(), 1073742824);
  EXPECT_EQ(full.UsedBytes, 5);
  EXPECT_EQ(full.RemainingBytes, 1073742819);
  // This expiry stays the text that was received, unlike LastSeenAt and ValidUntil below, which
  // become base::Time.
  EXPECT_EQ(full.RewardedSessionExpiresAt, std::optional<std::string>("2025-03-01T10:00:00Z"));
  EXPECT_EQ(full.AccessStatus, "active");
  EXPECT_TRUE(full.CanStartRewardedSession);
  EXPECT_TRUE(full.CanWatchQuotaAd);

  FreeAccessState kept;
  kept.UsedBytes = 42;
  // The number 7 is the wrong type for the session id. used_bytes is valid and comes first, so a
  // decoder that wrote straight into the record would leave 1 there instead of 42.
  EXPECT_TRUE(decodeFreeAccessEnvelope(R"({"free_access":{"used_bytes":1,"rewarded_session_id":7}})", kept));
  EXPECT_EQ(kept.UsedBytes, 42);  // a failed decode changes nothing
}

TEST(RecordsJSONTest, AccountRecords) {
  std::vector<ActiveDevice> devices;
  base::Error err = decodeDevicesEnvelope(
      R"({"devices":[{"id":"d1","device_name":"pc","platform":"windows","app_version":"windows/1.6.4","status":"active",)"
      R"("last_seen_at":"2025-03-01T10:00:00.25+03:00"},null,{"id":"d3","last_seen_at":null}]})",
      devices);
  ASSERT_FALSE(err) << err.text();
  // The null between the two devices counts as an element with zero values and is not dropped, so
  // positions in the list match the body.
  ASSERT_EQ(devices.size(), 3U);
  EXPECT_EQ(devices[0].Name, "pc");
  EXPECT_EQ(devices[0].Platform, "windows");
  EXPECT_EQ(devices[0].AppVersion, "windows/1.6.4");
  EXPECT_EQ(devices[0].Status, "active");
  // Both the fraction and the sender's +03:00 offset survive the decode; the time is not converted
  // to UTC.
  EXPECT_EQ(devices[0].LastSeenAt.FormatRFC3339Nano(), "2025-03-01T10:00:00.25+03:00");
  EXPECT_EQ(devices[1].ID, "");
  EXPECT_TRUE(devices[2].LastSeenAt.IsZero());

  Entitlement entitlement;
  err = decodeEntitlementEnvelope(R"({"entitlement":{"status":"paid_active","plan_code":"year","access_policy":"paid",)"
                                  R"("device_limit":5,"valid_until":"2026-01-01T00:00:00Z"}})",
                                  entitlement);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(entitlement.Status, "paid_active");
  EXPECT_EQ(entitlement.PlanCode, "year");
  EXPECT_EQ(entitlement.AccessPolicy, "paid");
  EXPECT_EQ(entitlement.DeviceLimit, 5);
  EXPECT_EQ(entitlement.ValidUntil.FormatRFC3339(), "2026-01-01T00:00:00Z");

  Seats seats;
  // The seats sit two objects deep, and several keys differ from their fields, such as
  // max_mobile_devices_total for MobileDevices. The limits and used counts differ within each
  // pair, so swapped fields would show.
  err = decodePremiumEnvelope(R"({"premium":{"seats":{"max_account_seats":5,"seats_used":2,"max_mobile_devices_total":3,)"
                              R"("mobile_devices_used":1,"max_external_slots":2,"external_slots_used":0}}})",
                              seats);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(seats.AccountSeats, 5);
  EXPECT_EQ(seats.SeatsUsed, 2);
  EXPECT_EQ(seats.MobileDevices, 3);
  EXPECT_EQ(seats.MobileDevicesUsed, 1);
  EXPECT_EQ(seats.ExternalSlots, 2);
  EXPECT_EQ(seats.ExternalSlotsUsed, 0);

  Usage usage;
  // reset_date is a bare date kept as text; it has no time part, so it would not pass as an RFC
  // 3339 date-time.
  err = decodeUsageEnvelope(R"({"usage":{"used":10,"limit":100,"reset_date":"2025-04-01","blocked":true}})", usage);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(usage.Used, 10);
  EXPECT_EQ(usage.Limit, 100);
  EXPECT_EQ(usage.ResetDate, "2025-04-01");
  EXPECT_TRUE(usage.Blocked);

  OTPRequest otp;
  // Unlike the records above, this one has no envelope: its keys stand at the top level of the
  // body.
  err = decodeOTPRequest(R"({"request_id":"r","ttl_seconds":300,"delivery_hint":"p***@example.com","debug_otp":"123456"})", otp);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(otp.RequestID, "r");
  EXPECT_EQ(otp.TTLSeconds, 300);
  EXPECT_EQ(otp.DeliveryHint, "p***@example.com");
  EXPECT_EQ(otp.DebugOTP, "123456");
}

TEST(RecordsJSONTest, RegionsIgnoreUnknownKeysAndDefaultMissingOnes) {
  std::vector<Region> regions;
  base::Error err = decodeRegionsEnvelope(
      R"({"regions":[{"id":"de","name":"Германия","country_code":"DE","free_enabled":true,"premium_enabled":true,)"
      R"("latency_ms":12,"tags":{"a":1}}]})",
      regions);
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(regions.size(), 1U);
  EXPECT_EQ(regions[0].CountryCode, "DE");
  EXPECT_TRUE(regions[0].FreeEnabled);
  EXPECT_TRUE(regions[0].PremiumEnabled);
  // "enabled" is missing from the body, so the field keeps its zero value.
  EXPECT_FALSE(regions[0].Enabled);

  // Passed on to the screen in the backend's own form.
  base::json::Ordered out = regions;
  EXPECT_EQ(base::json::Marshal(out),
            R"([{"id":"de","name":"Германия","country_code":"DE","free_enabled":true,"premium_enabled":true,"enabled":false}])");
}

TEST(RecordsJSONTest, WrongShapesFailTheDecode) {
  std::vector<Region> regions;
  // In turn: no body, no JSON, an object where the list belongs, a number as an element, a string
  // for a bool, an array at the top level, and text after a complete document.
  for (const char* body : {"", "not json", R"({"regions":{}})", R"({"regions":[1]})", R"({"regions":[{"enabled":"yes"}]})",
                           R"([])", R"({"regions":[]} trailing)"}) {
    EXPECT_TRUE(decodeRegionsEnvelope(body, regions)) << body;
  }
  Usage usage;
  // A fraction in an integer field is an error; it is not cut down to 1.
  EXPECT_TRUE(decodeUsageEnvelope(R"({"usage":{"used":1.5}})", usage));
  EXPECT_FALSE(decodeUsageEnvelope("null", usage));  // null is an empty answer
}

TEST(RecordsJSONTest, ErrorEnvelope) {
  struct Case {
    std::string body, error, code, message;
  };
  // This decoder reports no error, so unusable bodies show up as empty texts. In the second case
  // the number 5 empties only "error", while "message" is still read.
  const Case cases[] = {
      {R"({"error":"e","code":"c","message":"m","extra":1})", "e", "c", "m"},
      {R"({"error":5,"message":"m"})", "", "", "m"},
      {R"(["error"])", "", "", ""},
      {"<html>", "", "", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    const ErrorEnvelope envelope = decodeErrorEnvelope(c.body);
    EXPECT_EQ(envelope.Error, c.error) << c.body;
    EXPECT_EQ(envelope.Code, c.code) << c.body;
    EXPECT_EQ(envelope.Message, c.message) << c.body;
  }
}

TEST(RecordsJSONTest, BodiesAreWrittenInTheirOrder) {
  EXPECT_EQ(MapBody().Text("platform", "windows").Bool("auto", true).Int("bytes_up", -1).List("b", {"x", "y"}).Text("a", "<&>").Marshal(),
            R"({"a":"\u003c\u0026\u003e","auto":true,"b":["x","y"],"bytes_up":-1,"platform":"windows"})");
  EXPECT_EQ(MapBody().Marshal(), "{}");

  VPNEvent minimal;
  minimal.EventType = "connect";
  EXPECT_EQ(marshalVPNEvent(minimal), R"({"event_type":"connect"})");
  VPNEvent zeros;
  zeros.EventType = "disconnect";
  // A zero that was set is still a value and must be written; only optionals never set are left
  // out, as in the minimal event above.
  zeros.BytesUploaded = 0;
  zeros.SessionDurationS = 0;
  zeros.NetworkType = "wifi";
  // The order is that of the record, neither alphabetical nor that of the assignments:
  // bytes_uploaded was set before the duration but follows it.
  EXPECT_EQ(marshalVPNEvent(zeros), R"({"event_type":"disconnect","network_type":"wifi","session_duration_sec":0,"bytes_uploaded":0})");
}

}  // namespace
}  // namespace vantrel::api
