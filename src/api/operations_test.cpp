/*
 * Runs the client's operations against a scripted local backend and checks both directions: the
 * exact requests sent, and the records or errors that the answers turn into. A test scripts
 * replies by method and path, starts the backend and builds a client on its address; scripting the
 * same path again replaces the earlier reply while the backend keeps running. The first test is a
 * table whose rows share one client and therefore one session, so their order matters. The others
 * cover refusals made before sending, the installation of tokens, the filtering of hosts and
 * answers that can't be decoded.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <vantrel/build_settings.h>

#include "api/client.h"
#include "api/test_backend.h"

namespace vantrel::api {
namespace {

using testing::Backend;
using testing::kBackground;

// Every operation against a recording backend: what goes on the wire.
TEST(OperationsTest, RequestsOnTheWire) {
  // One reply for each path used by the table below. The bodies are the smallest that decode,
  // since this test looks at requests, not at results. The 202 and 204 replies with empty bodies
  // also show that operations without a decoder accept any such success.
  Backend backend;
  backend.Reply("POST", "/v1/auth/email/request", 200, R"({"request_id":"req-1","ttl_seconds":300})");
  backend.Reply("POST", "/v1/auth/email/verify", 200,
                R"({"access_token":"access-2","refresh_token":"refresh-2","expires_in":900,"user":{"device_id":"dev-1"}})");
  backend.Reply("POST", "/v1/auth/logout", 204, "");
  backend.Reply("POST", "/v1/devices/register", 200, R"({"device_id":"dev-1","status":"active"})");
  backend.Reply("POST", "/v1/devices/revoke", 200, "{}");
  backend.Reply("POST", "/v1/usage/report", 200, R"({"usage":{"used":1}})");
  backend.Reply("POST", "/v1/transport/session/allocate", 200, R"({"region_id":"de"})");
  backend.Reply("POST", "/api/vpn/event", 202, "");
  // Replies are matched by path without the query, while the recorded target keeps it. That is why
  // the Policy row expects "?platform=windows" although this line does not have it.
  backend.Reply("GET", "/v1/commerce/config", 200, R"({"commerce_config":{"app_policy":{}}})");
  backend.Reply("GET", "/v1/regions", 200, R"({"regions":[]})");
  backend.Reply("GET", "/v1/devices", 200, R"({"devices":[]})");
  backend.Reply("GET", "/v1/free-access/state", 200, R"({"free_access":{}})");
  backend.Reply("GET", "/v1/entitlement", 200, R"({"entitlement":{}})");
  backend.Reply("GET", "/v1/account/premium", 200, R"({"premium":{"seats":{}}})");
  backend.Start();
  auto client = testing::NewClient({backend.Url()});

  VPNEvent connect;
  connect.EventType = "connect";
  // A level of 0 is a present value and has to appear in the JSON; only an unset optional is left
  // out. BytesUploaded below checks the same for a byte count.
  connect.Level = 0;
  connect.ConnectTimeMs = 1830;
  connect.Region = "de";
  VPNEvent disconnect;
  disconnect.EventType = "disconnect";
  disconnect.Level = 2;
  disconnect.Region = "nl";
  disconnect.DisconnectReason = "user";
  disconnect.SessionDurationS = 61;
  disconnect.BytesUploaded = 0;
  disconnect.BytesDownloaded = 5000;
  disconnect.ErrorMessage = "<lost>";

  // One row of the table. The call is stored as a function so that it runs inside the loop, after
  // the request count has been taken. Results are reduced to their error so that rows with
  // different record types fit one signature.
  struct Case {
    const char* name;
    std::function<base::Error()> call;
    std::string method, target;
    bool authorised;
    std::string body;  // exact JSON text; "" for no body
  };
  // Spliced into the expected bodies of the three operations that send the version: VerifyOTP,
  // RegisterDevice and Allocate. The same value is expected in a header on every request.
  const std::string version = "\"app_version\":\"windows/1.6.4\"";
  // The order of the rows is part of the test. VerifyOTP installs access-2 and refresh-2, which
  // Logout and the authorised rows after it depend on; moving Logout to the front would send
  // nothing and fail the count. The authorised rows that follow Logout work because it leaves the
  // stored tokens in place.
  const Case cases[] = {
      {"RequestOTP", [&] { return client->RequestOTP(kBackground, "  Person@Example.COM\t", "inst-1").error(); },
       "POST", "/v1/auth/email/request", false,
       R"({"device_installation_id":"inst-1","email":"person@example.com","platform":"windows"})"},
      {"VerifyOTP",
       [&] { return client->VerifyOTP(kBackground, " Person@Example.com ", "req-1", " 123456 ", "inst-1", "pc-1").error(); },
       "POST", "/v1/auth/email/verify", false,
       "{" + version + R"(,"device_installation_id":"inst-1","device_name":"pc-1","email":"person@example.com",)"
       R"("otp_code":"123456","platform":"windows","request_id":"req-1"})"},
      {"Logout", [&] { return client->Logout(kBackground); }, "POST", "/v1/auth/logout", false,
       R"({"refresh_token":"refresh-2"})"},
      {"RegisterDevice", [&] { return client->RegisterDevice(kBackground, "inst-1", "pc-1").error(); }, "POST",
       "/v1/devices/register", true,
       "{" + version + R"(,"device_installation_id":"inst-1","device_name":"pc-1","platform":"windows"})"},
      {"RevokeDevice", [&] { return client->RevokeDevice(kBackground, "  dev-9 "); }, "POST", "/v1/devices/revoke", true,
       R"({"device_id":"dev-9"})"},
      {"ReportUsage clamps", [&] { return client->ReportUsage(kBackground, "dev-1", "de", -5, int64_t{1} << 40).error(); },
       "POST", "/v1/usage/report", true,
       R"({"bytes_down":68719476736,"bytes_up":0,"device_id":"dev-1","region_id":"de"})"},
      {"ReportUsage in range", [&] { return client->ReportUsage(kBackground, "dev-1", "", 68719476736, 7).error(); },
       "POST", "/v1/usage/report", true, R"({"bytes_down":7,"bytes_up":68719476736,"device_id":"dev-1","region_id":""})"},
      {"Allocate manual region and transport",
       [&] { return client->Allocate(kBackground, "dev-1", "de", false, {"hysteria2"}).error(); }, "POST",
       "/v1/transport/session/allocate", true,
       "{" + version + R"(,"auto":false,"device_id":"dev-1","platform":"windows","profile":"default","region_id":"de",)"
       R"("requested_transports":["hysteria2"]})"},
      {"Allocate automatic region", [&] { return client->Allocate(kBackground, "dev-1", "de", true, {}).error(); }, "POST",
       "/v1/transport/session/allocate", true,
       "{" + version + R"(,"auto":true,"device_id":"dev-1","platform":"windows","profile":"default"})"},
      {"Allocate without region", [&] { return client->Allocate(kBackground, "dev-1", "", false, {}).error(); }, "POST",
       "/v1/transport/session/allocate", true,
       "{" + version + R"(,"auto":false,"device_id":"dev-1","platform":"windows","profile":"default"})"},
      {"ReportVPNEvent connect", [&] { return client->ReportVPNEvent(kBackground, connect); }, "POST", "/api/vpn/event",
       true, R"({"event_type":"connect","level":0,"connect_time_ms":1830,"region":"de"})"},
      {"ReportVPNEvent disconnect", [&] { return client->ReportVPNEvent(kBackground, disconnect); }, "POST",
       "/api/vpn/event", true,
       R"({"event_type":"disconnect","level":2,"region":"nl","disconnect_reason":"user","session_duration_sec":61,)"
       R"("bytes_uploaded":0,"bytes_downloaded":5000,"error_message":"\u003clost\u003e"})"},
      {"Policy", [&] { return client->Policy(kBackground).error(); }, "GET", "/v1/commerce/config?platform=windows", false, ""},
      {"Regions", [&] { return client->Regions(kBackground).error(); }, "GET", "/v1/regions", false, ""},
      {"Devices", [&] { return client->Devices(kBackground).error(); }, "GET", "/v1/devices", true, ""},
      {"FreeAccessState", [&] { return client->FreeAccessState(kBackground).error(); }, "GET", "/v1/free-access/state", true, ""},
      {"Entitlement", [&] { return client->Entitlement(kBackground).error(); }, "GET", "/v1/entitlement", true, ""},
      {"AccountSeats", [&] { return client->AccountSeats(kBackground).error(); }, "GET", "/v1/account/premium", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count is taken before each call, so the check below proves that the call made exactly
    // one request: no repeat and no token renewal on the side.
    const size_t before = backend.Requests().size();
    base::Error err = c.call();
    // Asserted, not merely expected: a failed row could leave the session uninstalled, and the
    // rows after it would then fail for a misleading reason.
    ASSERT_FALSE(err) << err.text();
    const auto seen = backend.Requests();
    ASSERT_EQ(seen.size(), before + 1);
    // Refers into the local list, so that list has to live until the last check. The size
    // assertion above guarantees that there is a last element.
    const testing::Seen& request = seen.back();
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(request.body, c.body);
    EXPECT_EQ(request.accept, "application/json");
    // A request without a body must not declare a content type, which applies to the GET rows.
    EXPECT_EQ(request.content_type, c.body.empty() ? "" : "application/json");
    EXPECT_EQ(request.app_version, "windows/1.6.4");
    // VerifyOTP installed "access-2"; unauthorised requests carry no token at all.
    EXPECT_EQ(request.authorization, c.authorised ? "Bearer access-2" : "");
  }
}

// No replies are scripted, because none of the three calls may reach the backend. A single request
// count at the end covers them all.
TEST(OperationsTest, LocalRefusalsSendNothing) {
  Backend backend;
  backend.Start();
  auto client = testing::NewClient({backend.Url()});
  // An access token with an empty refresh token is the state in which Logout has nothing to send.
  // It also means that the two refusals below don't come from a missing session.
  client->SetTokens("access", "", base::Time());

  base::Error logout = client->Logout(kBackground);  // only an access token: nothing to end
  EXPECT_FALSE(logout) << logout.text();
  base::Error revoke = client->RevokeDevice(kBackground, " \t ");
  // Is checks which error it is, and the text check pins the exact wording. Both are needed, since
  // a reworded message would keep its identity.
  EXPECT_TRUE(revoke.Is(kErrNoDeviceID));
  EXPECT_EQ(revoke.text(), "api: не задан идентификатор устройства");
  VPNEvent blank;
  blank.EventType = "  ";
  base::Error event = client->ReportVPNEvent(kBackground, blank);
  EXPECT_TRUE(event.Is(kErrEventTypeRequired));
  EXPECT_EQ(event.text(), "api: event_type обязателен");
  EXPECT_TRUE(backend.Requests().empty());
}

// Takes one client through a refusal, two successes without a usable token and then a real
// sign-in. The steps before the last must leave no trace in the client or in the token callback.
TEST(OperationsTest, VerifyOTPInstallsThePairOnlyOnSuccess) {
  Backend backend;
  backend.Reply("POST", "/v1/auth/email/verify", 400, R"({"error":"invalid_otp"})");
  backend.Start();
  std::vector<Tokens> sunk;
  Options options;
  // Records each set of tokens handed to the callback, so the test can tell both that nothing was
  // reported and that one report was made.
  options.on_tokens = [&](const Tokens& tokens) { sunk.push_back(tokens); };
  // A fixed clock makes the expiry exact: 1'700'000'000 plus an expires_in of 900 gives the
  // 1'700'000'900 expected at the end.
  options.now = [] { return base::Time::FromUnix(1'700'000'000); };
  auto client = testing::NewClient({backend.Url()}, options);

  auto refused = client->VerifyOTP(kBackground, "a@b.c", "req", "1", "inst", "pc");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "HTTP 400: invalid_otp");
  EXPECT_FALSE(client->Authenticated());
  EXPECT_TRUE(sunk.empty());

  // Both bodies come with status 200 and decode without error. The first has no tokens at all; the
  // second has a blank access token beside a filled refresh token, and even that refresh token
  // must not be kept.
  for (const char* noSession : {R"({"user":{"device_id":"dev-1"}})", R"({"access_token":" ","refresh_token":"ref"})"}) {
    backend.Reply("POST", "/v1/auth/email/verify", 200, noSession);
    auto empty = client->VerifyOTP(kBackground, "a@b.c", "req", "1", "inst", "pc");
    ASSERT_FALSE(empty.ok()) << noSession;
    EXPECT_TRUE(empty.error().Is(kErrNoAccessTokenReturned)) << empty.error().text();
    EXPECT_EQ(empty.error().text(), "api: бэкенд не вернул токен доступа");
    EXPECT_EQ(client->Tokens(), Tokens{});
    EXPECT_TRUE(sunk.empty());
  }

  backend.Reply("POST", "/v1/auth/email/verify", 200,
                R"({"access_token":"acc","refresh_token":"ref","expires_in":900,)"
                R"("user":{"id":"u1","email":"a@b.c","device_id":"dev-1","linked_methods":["email"],"telegram_linked":true}})");
  auto pair = client->VerifyOTP(kBackground, "a@b.c", "req", "1", "inst", "pc");
  ASSERT_TRUE(pair.ok()) << pair.error().text();
  EXPECT_EQ(pair->User.DeviceID, "dev-1");
  EXPECT_EQ(pair->User.LinkedMethods, std::vector<std::string>{"email"});
  EXPECT_TRUE(pair->User.TelegramLinked);
  // The relative lifetime from the answer is expected as an absolute time counted from the fixed
  // clock.
  const Tokens want{"acc", "ref", base::Time::FromUnix(1'700'000'900)};
  EXPECT_EQ(client->Tokens(), want);
  // Comparing the whole list shows that the callback ran exactly once, with the same tokens the
  // client now holds.
  EXPECT_EQ(sunk, std::vector<Tokens>{want});
}

TEST(OperationsTest, RegisterDeviceNeedsAnIdentifierBack) {
  Backend backend;
  // Two spaces, not an empty string, so a plain emptiness check in RegisterDevice would let this
  // answer through.
  backend.Reply("POST", "/v1/devices/register", 200, R"({"device_id":"  ","status":"active"})");
  backend.Start();
  auto client = testing::NewClient({backend.Url()});
  client->SetTokens("access", "", base::Time());
  auto device = client->RegisterDevice(kBackground, "inst", "pc");
  ASSERT_FALSE(device.ok());
  EXPECT_TRUE(device.error().Is(kErrNoDeviceIDReturned));
  EXPECT_EQ(device.error().text(), "api: бэкенд не вернул идентификатор устройства");

  // Replaces the reply on the running backend. The same client then succeeds, so the earlier
  // failure left nothing behind that blocks another attempt.
  backend.Reply("POST", "/v1/devices/register", 200, R"({"device_id":"dev-7","status":"active"})");
  auto registered = client->RegisterDevice(kBackground, "inst", "pc");
  ASSERT_TRUE(registered.ok()) << registered.error().text();
  EXPECT_EQ(registered->ID, "dev-7");
  EXPECT_EQ(registered->Status, "active");
}

TEST(OperationsTest, PolicyKeepsOnlyTrustedHosts) {
  // The host is read from the build settings, so the expectations hold for whatever host is
  // configured first.
  const std::string own(settings::kOwnHosts[0]);
  Backend backend;
  // Four candidates, of which one survives: the first is plain http, the second is a foreign host,
  // the third carries user information before the host. The last has spaces around it, a port and
  // a trailing slash, and is reduced to scheme, host and port.
  backend.Reply("GET", "/v1/commerce/config", 200,
                R"({"commerce_config":{"app_policy":{"api_hosts":["http://)" + own + R"(","https://mirror.example.org",)"
                R"("https://me@)" + own + R"("," https://)" + own + R"(:8443/ "],"notice":"n","min_supported_version_code":10500,)"
                R"("update_required":true,"latest_version_code_windows":10700,"update_url":"https://u","free_tier_enabled":true,)"
                R"("notice_level":"warning"}}})");
  backend.Start();
  auto policy = testing::NewClient({backend.Url()})->Policy(kBackground);
  ASSERT_TRUE(policy.ok()) << policy.error().text();
  EXPECT_EQ(policy->APIHosts, std::vector<std::string>{"https://" + own + ":8443"});
  EXPECT_EQ(policy->Notice, "n");
  EXPECT_EQ(policy->NoticeLevel, "warning");
  EXPECT_EQ(policy->MinSupportedVersionCode, 10500);
  EXPECT_TRUE(policy->UpdateRequired);
  EXPECT_EQ(policy->LatestVersionCodeWindows, 10700);
  EXPECT_EQ(policy->UpdateURL, "https://u");
  EXPECT_TRUE(policy->FreeTierEnabled);

  // Here every candidate is refused. The call must still succeed with an empty list, not fail or
  // hand back the raw addresses.
  backend.Reply("GET", "/v1/commerce/config", 200,
                R"({"commerce_config":{"app_policy":{"api_hosts":["http://)" + own + R"(","https://mirror.example.org"]}}})");
  auto foreign = testing::NewClient({backend.Url()})->Policy(kBackground);
  ASSERT_TRUE(foreign.ok()) << foreign.error().text();
  EXPECT_TRUE(foreign->APIHosts.empty());
}

TEST(OperationsTest, MalformedDateTimeFailsTheWholeAnswer) {
  Backend backend;
  // Month 13 has the right shape but is no date, so the time parser has to reject it and not
  // merely match a pattern.
  backend.Reply("GET", "/v1/entitlement", 200,
                R"({"entitlement":{"status":"paid_active","valid_until":"2025-13-01T00:00:00Z"}})");
  // The first device has a valid time with a fraction and an offset, so the failure can only come
  // from the second. It shows that one bad element rejects the list.
  backend.Reply("GET", "/v1/devices", 200, R"({"devices":[{"id":"a","last_seen_at":"2025-03-01T10:00:00.25+03:00"},)"
                                           R"({"id":"b","last_seen_at":"yesterday"}]})");
  backend.Start();
  auto client = testing::NewClient({backend.Url()});
  client->SetTokens("access", "", base::Time());

  auto entitlement = client->Entitlement(kBackground);
  ASSERT_FALSE(entitlement.ok());
  // Searching backwards from position 0 is a test for a prefix, which leaves the end of the time
  // parser's message open. The prefix pins the nesting: the path, then the outer key, then the
  // inner key, with "json: " appearing once. It also shows that an answer which can't be decoded
  // counts as a failed host.
  EXPECT_EQ(entitlement.error().text().rfind(
                "api: ни один хост не ответил: api: не удалось разобрать ответ /v1/entitlement: json: ключ \"entitlement\": "
                "ключ \"valid_until\": parsing time ",
                0),
            0U)
      << entitlement.error().text();
  auto devices = client->Devices(kBackground);
  ASSERT_FALSE(devices.ok());
  EXPECT_NE(devices.error().text().find("api: не удалось разобрать ответ /v1/devices: "), std::string::npos)
      << devices.error().text();
}

}  // namespace
}  // namespace vantrel::api
