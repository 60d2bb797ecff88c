/*
 * Runs App's device and region calls against a scripted backend and checks both the returned
 * values and the requests that were sent. A test first prepares the settings and the session, then
 * scripts the replies and builds the App, because the App picks up the stored device ID when it is
 * built. Replies can be replaced later to make the next call fail. Work that continues in the
 * background is settled before its effects are counted.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app.h"
#include "app/records_json.h"
#include "app/test_support.h"
#include "base/json.h"

namespace vantrel::app {
namespace {

using testing::Body;
using testing::ErrorJSON;
using testing::RequestsTo;

// The first row pads three texts, and its "\n" is a JSON escape that becomes a real newline before
// trimming. The second is revoked, and the third has an empty ID and no last_seen_at.
constexpr const char* kDevicesJSON = R"js({"devices":[
  {"id":"dev-1","device_name":"  Office PC (Windows) ","platform":" windows ","app_version":" 1.6.4\n",
   "status":"active","last_seen_at":"2030-01-02T03:04:05.123456+03:00"},
  {"id":"dev-2","device_name":"Phone","platform":"android","app_version":"2.0","status":"revoked",
   "last_seen_at":"2030-01-01T00:00:00Z"},
  {"id":"","device_name":"Nameless","platform":"","app_version":""}]})js";

class DevicesTest : public testing::AppTest {};

TEST_F(DevicesTest, ListMarksThisInstallationAndTrimsTheTexts) {
  // base::Error converts to true on failure, so ASSERT_FALSE here means the update succeeded.
  ASSERT_FALSE(store_->Update([](store::State& saved) { saved.DeviceID = "dev-1"; }));
  GiveSession();
  backend_.Reply("GET", "/v1/devices", 200, kDevicesJSON);
  App& app = Build();

  base::Result<std::vector<DeviceView>> devices = app.Devices(base::Context::Background());
  ASSERT_TRUE(devices.ok()) << devices.error().text();
  // Three rows in, three rows out: the revoked device is listed too, since Devices does not filter
  // by status.
  ASSERT_EQ(devices->size(), 3u);
  const DeviceView& own = (*devices)[0];
  EXPECT_EQ(own.ID, "dev-1");
  EXPECT_EQ(own.Name, "Office PC (Windows)");
  EXPECT_EQ(own.Platform, "windows");
  EXPECT_EQ(own.AppVersion, "1.6.4");
  EXPECT_TRUE(own.Current);
  EXPECT_FALSE((*devices)[1].Current);
  EXPECT_FALSE((*devices)[2].Current) << "an empty identifier is never this installation";
  EXPECT_EQ(RequestsTo(backend_, "GET", "/v1/devices")[0].authorization, "Bearer access-1");

  // Comparing the marshalled text fixes the key names and their order, and shows that the time
  // keeps its microseconds and its +03:00 offset.
  nlohmann::ordered_json row = own;
  const std::string want =
      R"js({"id":"dev-1","name":"Office PC (Windows)","platform":"windows","app_version":"1.6.4",)js"
      R"js("last_seen_at":"2030-01-02T03:04:05.123456+03:00","current":true})js";
  EXPECT_EQ(base::json::Marshal(row), want);
}

TEST_F(DevicesTest, WithoutAKnownDeviceNoRowIsCurrentAndErrorsPassUnchanged) {
  // No device ID is stored here, so the Nameless row is the critical one: its empty ID equals the
  // empty own ID.
  GiveSession();
  backend_.Reply("GET", "/v1/devices", 200, kDevicesJSON);
  App& app = Build();
  base::Result<std::vector<DeviceView>> devices = app.Devices(base::Context::Background());
  ASSERT_TRUE(devices.ok());
  for (const DeviceView& device : *devices) EXPECT_FALSE(device.Current) << device.ID;

  // This replaces the earlier reply for the same path, so the same App now gets a failure.
  backend_.Reply("GET", "/v1/devices", 503, ErrorJSON("maintenance", "later"));
  devices = app.Devices(base::Context::Background());
  ASSERT_FALSE(devices.ok());
  ASSERT_NE(devices.error().As<api::Error>(), nullptr);
  EXPECT_EQ(devices.error().As<api::Error>()->Code, "maintenance");
}

TEST_F(DevicesTest, RevokeRefusesThisInstallationLocally) {
  ASSERT_FALSE(store_->Update([](store::State& saved) { saved.DeviceID = "dev-1"; }));
  GiveSession();
  App& app = Build();
  struct Case {
    const char* id;
    const char* error;
  };
  // The padded and the blank inputs show that trimming comes before both the comparison and the
  // emptiness check.
  const Case cases[] = {
      {"dev-1", "это устройство. Чтобы освободить его место, выйдите из аккаунта"},
      {"  dev-1\t", "это устройство. Чтобы освободить его место, выйдите из аккаунта"},
      {"", "не задано устройство"},
      {"   ", "не задано устройство"},
  };
  for (const Case& c : cases) {
    base::Error err = app.RevokeDevice(base::Context::Background(), c.id);
    ASSERT_TRUE(err) << c.id;
    EXPECT_EQ(err.text(), c.error);
  }
  EXPECT_TRUE(backend_.Requests().empty()) << "nothing reaches the backend";
}

TEST_F(DevicesTest, RevokeAnotherDeviceThenRefreshesTheSeats) {
  ASSERT_FALSE(store_->Update([](store::State& saved) { saved.DeviceID = "dev-1"; }));
  GiveSession();
  AnswerAccount(testing::EntitlementJSON("paid_active", "", 5), testing::SeatsJSON(5, 2));
  backend_.Reply("POST", "/v1/devices/revoke", 200, "{}");
  App& app = Build();

  ASSERT_FALSE(app.RevokeDevice(base::Context::Background(), "  dev-2 "));
  const auto revoked = RequestsTo(backend_, "POST", "/v1/devices/revoke");
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(Body(revoked[0])["device_id"], "dev-2");
  // The refresh is not part of RevokeDevice's result, so it has to finish before the account
  // request is counted and DevicesUsed is read.
  AppTestPeer::Settle(app);
  EXPECT_EQ(backend_.Count("GET", "/v1/account/premium"), 1);
  EXPECT_EQ(app.State().DevicesUsed, 2);

  // With this reply RevokeDevice returns the backend's error before it reaches startRefresh.
  backend_.Reply("POST", "/v1/devices/revoke", 404, ErrorJSON("not_found", "no such device"));
  base::Error err = app.RevokeDevice(base::Context::Background(), "dev-3");
  ASSERT_NE(err.As<api::Error>(), nullptr);
  EXPECT_EQ(err.As<api::Error>()->Code, "not_found");
}

TEST_F(DevicesTest, RegionsAreAskedWithoutTheSession) {
  // A session is present on purpose: the empty authorization then shows that the token was left
  // out, not that there was none to send.
  GiveSession();
  backend_.Reply("GET", "/v1/regions", 200,
                 R"({"regions":[{"id":"nl-ams","name":"Нидерланды"},{"id":"de-fra","name":"Германия"}]})");
  App& app = Build();
  base::Result<std::vector<api::Region>> regions = app.Regions(base::Context::Background());
  ASSERT_TRUE(regions.ok());
  ASSERT_EQ(regions->size(), 2u);
  EXPECT_EQ((*regions)[0].ID, "nl-ams");
  EXPECT_EQ((*regions)[1].ID, "de-fra");
  EXPECT_EQ(RequestsTo(backend_, "GET", "/v1/regions")[0].authorization, "");
}

TEST_F(DevicesTest, EnsureDeviceRegistersOnceAndRemembers) {
  GiveSession();
  backend_.Reply("POST", "/v1/devices/register", 200, R"({"device_id":"dev-new","status":"active"})");
  App& app = Build();
  // The first pass registers and stores the ID, and the second returns it from memory, which keeps
  // the request count at 1.
  for (int i = 0; i < 2; ++i) {
    base::Result<std::string> id = AppTestPeer::EnsureDevice(app, base::Context::Background());
    ASSERT_TRUE(id.ok()) << id.error().text();
    EXPECT_EQ(*id, "dev-new");
  }
  EXPECT_EQ(backend_.Count("POST", "/v1/devices/register"), 1);
  EXPECT_EQ(Body(RequestsTo(backend_, "POST", "/v1/devices/register")[0])["device_installation_id"],
            store_->State().InstallationID);
  EXPECT_EQ(store_->State().DeviceID, "dev-new");

  // A failing registration changes nothing.
  ASSERT_FALSE(store_->Update([](store::State& saved) { saved.DeviceID = ""; }));
  // A new App is needed because the first one still holds dev-new in deviceID_ and would return it
  // without asking the backend.
  App& fresh = Build();
  backend_.Reply("POST", "/v1/devices/register", 403, ErrorJSON("device_limit_exceeded", "full"));
  base::Result<std::string> failed = AppTestPeer::EnsureDevice(fresh, base::Context::Background());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().As<api::Error>()->Code, "device_limit_exceeded");
  // ensureDevice returns the registration error before it touches the store, so the cleared ID
  // stays empty.
  EXPECT_EQ(store_->State().DeviceID, "");
}

}  // namespace
}  // namespace vantrel::app
