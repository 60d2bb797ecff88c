// The script's records read back exactly as the server publishes them, so a script's State reaches
// the page unchanged.
#include "control_server/screen_server/script_json.h"

#include <gtest/gtest.h>

#include "app/records_json.h"
#include "base/time.h"

namespace vantrel::ui {
namespace {

// The values differ from the defaults, so a key that readState does not read leaves its field
// behind and breaks the final comparison. The numbers run from 2 to 12 without repeats, which also
// exposes two counters read into each other's fields. A field added to State needs a value here to
// be covered.
TEST(ReadState, EveryPublishedKeyReadsBack) {
  app::State state;
  state.Status = app::Status::kConnected;
  state.Email = "anna@example.com";
  state.Premium = true;
  state.RegionID = "de";
  state.Level = 2;
  state.Transport = "hysteria2";
  state.UptimeSecs = 3;
  state.SessionUp = 4;
  state.SessionDown = 5;
  state.QuotaTotal = 6;
  state.QuotaUsed = 7;
  state.QuotaLeft = 8;
  // Angle brackets check that any escaping done when marshalling is undone by parsing.
  state.Message = "<m>";
  state.Details = "d";
  state.ErrorCode = "e";
  state.AutoRegion = true;
  state.APIHost = "api";
  state.Elevated = true;
  state.ForeignProfile = true;
  state.AppVersion = "1.6.4";
  state.DeviceLimit = 9;
  state.DevicesUsed = 10;
  state.AccessStatus = "free_active";
  state.TransportChoice = "vless";
  state.Reconnecting = true;
  state.BlockOnDrop = true;
  state.Notice = "n";
  state.NoticeLevel = "warning";
  state.UpdateRequired = true;
  state.UpdateAvailable = true;
  state.UpdateURL = "https://example.com";
  state.Autostart = true;
  state.SpeedUp = 11;
  state.SpeedDown = 12;
  state.Mode = "zapret";
  state.Zapret = app::ZapretState{true, true, "v1", "v2", true, true, true, -1, "s1",
                                  std::vector<app::ZapretStrategy>{{"s1", "Первая", true}, {"s2", "", false}}, "notes"};
  state.PremiumUntil = "2026-03-05T12:00:00+03:00";

  auto value = base::json::Parse(app::MarshalState(state));
  ASSERT_TRUE(value.ok());
  app::State read;
  ASSERT_FALSE(readState(*value, read));
  EXPECT_EQ(read, state);

  state.Zapret.Strategies.reset();  // published as null
  value = base::json::Parse(app::MarshalState(state));
  ASSERT_TRUE(value.ok());
  // `read` still holds the two strategies of the first round, so equality here also proves that
  // readState replaces the old value and does not merge into it.
  ASSERT_FALSE(readState(*value, read));
  EXPECT_EQ(read, state);
}

// One document for each kind of refusal: an unknown status word, a fraction where a whole number
// belongs, and an object in place of a list, nested inside `zapret`.
TEST(ReadState, WhatNoCoreCouldPublishIsRefused) {
  for (const char* text : {R"({"status":"sleeping"})", R"({"quota_left":0.5})", R"({"zapret":{"strategies":{}}})"}) {
    auto value = base::json::Parse(text);
    ASSERT_TRUE(value.ok());
    app::State read;
    EXPECT_TRUE(readState(*value, read)) << text;
  }
}

TEST(ReadDevices, TimesAreRFC3339AsTheCorePublishesThem) {
  auto value = base::json::Parse(
      R"([{"id":"d1","name":"n","platform":"p","app_version":"v","last_seen_at":"2026-11-20T12:30:00.123Z","current":true},)"
      R"({"id":"d2","last_seen_at":"0001-01-01T00:00:00Z"}])");
  ASSERT_TRUE(value.ok());
  std::vector<app::DeviceView> devices;
  // The second device has only an id and a time, so this also shows that missing keys are
  // accepted.
  ASSERT_FALSE(readDevices(*value, devices));
  ASSERT_EQ(devices.size(), 2u);
  // The fraction of a second must survive the round trip.
  EXPECT_EQ(devices[0].LastSeenAt.FormatRFC3339Nano(), "2026-11-20T12:30:00.123Z");
  EXPECT_TRUE(devices[0].Current);
  // Year 1 at midnight UTC is the zero time, the form in which a device never seen arrives.
  EXPECT_TRUE(devices[1].LastSeenAt.IsZero());

  // An empty string is refused like any other text that is no date; it is not a second way to
  // write the zero time.
  for (const char* bad : {R"([{"last_seen_at":""}])", R"([{"last_seen_at":"вчера"}])"}) {
    auto v = base::json::Parse(bad);
    ASSERT_TRUE(v.ok());
    EXPECT_TRUE(readDevices(*v, devices)) << bad;
  }
}

// `free_enabled` is true while `enabled` is absent, so neither flag is derived from the other.
TEST(ReadRegions, AMissingEnabledReadsAsFalseAsTheBackendClientReadsIt) {
  auto value = base::json::Parse(R"([{"id":"fi","name":"","free_enabled":true}])");
  ASSERT_TRUE(value.ok());
  std::vector<api::Region> regions;
  ASSERT_FALSE(readRegions(*value, regions));
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0].ID, "fi");
  EXPECT_TRUE(regions[0].FreeEnabled);
  EXPECT_FALSE(regions[0].Enabled);
}

}  // namespace
}  // namespace vantrel::ui
