/*
 * Answers the client-facing API from a table of routes. Handle applies the fault switches, lets
 * Dispatch find and run the route, then logs and journals the request with its final status.
 * Dispatch does the shared work of matching, parsing the body and authenticating, and hands the
 * route a Call holding what it may use. A route returns either a JSON value, sent with status 200,
 * or an error that AnswerError turns into a status and envelope. Accounts, devices and tokens are
 * held by State, so the routes themselves keep nothing between requests.
 */
#include "devbackend/api_routes.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace vantrel::devbackend {
namespace {

using base::json::Reader;
using base::json::Value;

constexpr auto kPaidPeriod = std::chrono::hours(24 * 30);

// One request as a route sees it: what it may use, the parsed body and, on authorised routes, the account.
struct Call {
  // These are references, so a Call must not outlive the request it was built for.
  const net::Request& req;
  State& state;
  const AllocationTargets& targets;
  const LogFunc& log;
  Value body = Value::object();
  // Stays empty on routes that are not marked authorised.
  std::string account_id;

  // The reader and any error it noted are dropped here, so a route sees just the value and has to
  // judge it itself, as RequestCode does with an empty email.
  std::string Text(std::string_view key) const {
    std::string out;
    Reader(body).Field(key, out);
    return out;
  }
  int64_t Integer(std::string_view key) const {
    int64_t out = 0;
    Reader(body).Field(key, out);
    return out;
  }
};

using Reply = base::Result<Value>;

// One row of the table. `answer` is a plain function pointer, so whatever a route needs has to
// come in through the Call.
struct Route {
  std::string_view method;
  std::string_view path;
  bool authorised;
  Reply (*answer)(const Call& call);
};

Value Envelope(const std::string& error, const std::string& code, const std::string& message) {
  return Value{{"error", error}, {"code", code}, {"message", message}};
}

Value ProfileJSON(const Session& session) {
  return Value{{"id", session.account.id},
               {"email", session.account.email},
               {"device_id", session.device_id},
               {"account_mode", session.account.premium ? "premium" : "free"},
               {"subscription_status", session.account.premium ? "active" : "none"},
               {"linked_methods", Value::array({"email"})},
               {"telegram_linked", false}};
}

// Shared by VerifyCode and RefreshTokens, so signing in and refreshing give the client the same
// answer. A refusal from State passes through unchanged.
Reply TokenPairJSON(base::Result<Session> session) {
  if (!session.ok()) return session.error();
  return Value{{"access_token", session->access_token},
               {"refresh_token", session->refresh_token},
               {"expires_in", session->expires_in},
               {"user", ProfileJSON(*session)}};
}

// Level, transport and endpoint are written in every case; the other fields appear when they are
// not empty, so a level does not carry keys that have no value.
Value LevelJSON(const TransportLevel& level) {
  Value out{{"level", level.level}, {"transport", level.transport}, {"endpoint", level.endpoint}};
  auto put = [&](const char* key, const std::string& value) {
    if (!value.empty()) out[key] = value;
  };
  put("uuid", level.uuid);
  put("security", level.security);
  put("network", level.network);
  put("flow", level.flow);
  put("sni", level.sni);
  put("public_key", level.public_key);
  put("short_id", level.short_id);
  put("fingerprint", level.fingerprint);
  put("auth_password", level.auth_password);
  put("obfs_type", level.obfs_type);
  put("obfs_password", level.obfs_password);
  return out;
}

Value RoutingPolicyJSON() {
  // Never 127.0.0.0/8: the client's probe of this backend must travel through the exit node.
  return Value{{"policy_version", "1"},
               {"source", "devbackend"},
               {"mode", "split"},
               {"client_side_supported", true},
               {"direct_ip_cidrs", Value::array({"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"})},
               {"direct_domain_suffixes", Value::array({"ru"})},
               {"final_outbound", "proxy"}};
}

// --- Routes

Reply Health(const Call&) { return Value{{"status", "ok"}}; }

// Filler for trying the client by hand: traffic fetched through the tunnel counts against the quota.
Reply Payload(const Call& call) {
  constexpr int64_t kDefaultBytes = int64_t{1} << 20;
  // The limits are 1048576 bytes by default and 67108864 at most.
  constexpr int64_t kMaxBytes = int64_t{64} << 20;
  const std::string asked = call.req.Query("bytes");
  int64_t bytes = kDefaultBytes;
  if (!asked.empty()) {
    auto [end, ec] = std::from_chars(asked.data(), asked.data() + asked.size(), bytes);
    // The number must use up the whole text: "12k" stops from_chars before the end and is refused.
    // A value too large for int64_t is reported through `ec`.
    if (ec != std::errc() || end != asked.data() + asked.size() || bytes < 0 || bytes > kMaxBytes) {
      return Refuse(400, "bad_request", "bad_request", "bytes: целое от 0 до " + std::to_string(kMaxBytes));
    }
  }
  // The count covers the padding alone; the JSON around it comes on top.
  return Value{{"bytes", bytes}, {"padding", std::string(static_cast<size_t>(bytes), '.')}};
}

Reply RequestCode(const Call& call) {
  // Trimming and lower-casing come before the emptiness check, so an email of spaces is refused,
  // and the log and the answer show the normalised form.
  const std::string email = base::ToLowerASCII(base::TrimSpace(call.Text("email")));
  if (email.empty()) return Refuse(400, "bad_request", "bad_request", "нужен email");
  const CodeRequest request = call.state.RequestCode(email);
  // Handing out the code in the log is what a development backend is for.
  if (call.log) call.log("devbackend: код для " + email + ": " + request.code);
  return Value{{"request_id", request.request_id},
               {"ttl_seconds", request.ttl_seconds},
               {"delivery_hint", "Код отправлен на " + email},
               {"debug_otp", request.code}};
}

Reply VerifyCode(const Call& call) {
  return TokenPairJSON(call.state.Verify(call.Text("email"), call.Text("request_id"), call.Text("otp_code"),
                                    call.Text("device_installation_id")));
}

Reply RefreshTokens(const Call& call) {
  return TokenPairJSON(call.state.Refresh(call.Text("refresh_token")));
}

Reply Logout(const Call& call) {
  // The answer is an empty object whatever token was sent, as nothing is read back from State.
  call.state.Logout(call.Text("refresh_token"));
  return Value::object();
}

Reply RegisterDevice(const Call& call) {
  auto device = call.state.RegisterDevice(call.account_id, DeviceInfo{call.Text("device_installation_id"), call.Text("device_name"),
                                                                 call.Text("platform"), call.Text("app_version")});
  if (!device.ok()) return device.error();
  return Value{{"device_id", device->id}, {"status", "active"}};
}

Reply RevokeDevice(const Call& call) {
  if (base::Error err = call.state.RevokeDevice(call.account_id, call.Text("device_id"))) return err;
  return Value::object();
}

// The status can be a constant because the list comes from ActiveDevices.
Reply Devices(const Call& call) {
  Value devices = Value::array();
  for (const DeviceRecord& device : call.state.ActiveDevices(call.account_id)) {
    devices.push_back(Value{{"id", device.id},
                            {"device_name", device.info.name},
                            {"platform", device.info.platform},
                            {"app_version", device.info.app_version},
                            {"status", "active"},
                            {"last_seen_at", UtcText(device.last_seen)}});
  }
  return Value{{"devices", std::move(devices)}};
}

Reply RegionList(const Call&) {
  Value regions = Value::array();
  for (const Region& region : Regions()) {
    regions.push_back(Value{{"id", region.id},
                            {"name", region.name},
                            {"country_code", region.country_code},
                            {"free_enabled", region.free_enabled},
                            {"premium_enabled", region.premium_enabled},
                            {"enabled", region.enabled}});
  }
  return Value{{"regions", std::move(regions)}};
}

Reply CommerceConfig(const Call& call) {
  // The policy is kept as text and parsed for each answer, so a change made through the admin
  // route shows in the next request.
  auto policy = base::json::Parse(call.state.Policy());
  if (!policy.ok()) return policy.error();
  return Value{{"commerce_config", {{"app_policy", std::move(*policy)}}}};
}

Reply FreeAccess(const Call& call) {
  const Account account = call.state.AccountOf(call.account_id);
  return Value{{"free_access",
                {{"base_quota_bytes", account.quota_bytes},
                 {"bonus_quota_bytes", 0},
                 {"used_bytes", account.used_bytes},
                 {"remaining_bytes", std::max<int64_t>(account.quota_bytes - account.used_bytes, 0)},
                 {"rewarded_session_id", nullptr},
                 {"rewarded_session_expires_at", nullptr},
                 {"access_status", account.Exhausted() ? "exhausted" : "active"},
                 {"can_start_rewarded_session", false},
                 {"can_watch_quota_ad", false}}}};
}

Reply EntitlementOf(const Call& call) {
  const Account account = call.state.AccountOf(call.account_id);
  // PremiumSeats reads the same limit, which keeps the two answers in step.
  const int64_t seats = call.state.SeatLimit(account);
  if (!account.premium) {
    // A free plan has no end date, so the field carries the text of a default-constructed time.
    return Value{{"entitlement",
                  {{"status", "free"}, {"plan_code", "free"}, {"access_policy", "free"}, {"device_limit", seats},
                   {"valid_until", UtcText(base::Time{})}}}};
  }
  return Value{{"entitlement",
                {{"status", "paid_active"}, {"plan_code", "premium_month"}, {"access_policy", "paid"}, {"device_limit", seats},
                 {"valid_until", UtcText(call.state.Now().Add(kPaidPeriod))}}}};
}

Reply PremiumSeats(const Call& call) {
  const Account account = call.state.AccountOf(call.account_id);
  return Value{{"premium",
                {{"seats",
                  {{"max_account_seats", call.state.SeatLimit(account)},
                   {"seats_used", account.ActiveDevices()},
                   {"max_mobile_devices_total", 0},
                   {"mobile_devices_used", 0},
                   {"max_external_slots", 0},
                   {"external_slots_used", 0}}}}}};
}

Reply ReportUsage(const Call& call) {
  auto usage = call.state.ReportUsage(call.account_id, call.Text("device_id"), call.Integer("bytes_up"), call.Integer("bytes_down"));
  if (!usage.ok()) return usage.error();
  return Value{{"usage", {{"used", usage->used}, {"limit", usage->limit}, {"reset_date", usage->reset_date}, {"blocked", usage->blocked}}}};
}

// Refusals come in a fixed order: first an unreadable transport list, then whatever State refuses
// about the account, device or region, then a list that yields no level. State has therefore
// already accepted the allocation when the transport is refused.
Reply Allocate(const Call& call) {
  std::vector<std::string> requested;
  if (base::Error err = Reader(call.body).Field("requested_transports", requested).error()) {
    return Refuse(400, "bad_request", "bad_request", err.text());
  }
  auto region = call.state.Allocate(call.account_id, call.Text("device_id"), call.Text("region_id"));
  if (!region.ok()) return region.error();
  // The levels are built from the endpoints and secrets given at start-up; the region does not
  // enter into them.
  const auto levels = BuildLevels(call.targets.secrets, call.targets.exit_endpoint, call.targets.dead_endpoint, requested);
  if (levels.empty()) {
    return Refuse(400, "transport_not_supported", "transport_not_supported", "запрошенный транспорт не поддерживается");
  }
  Value levels_json = Value::array();
  for (const TransportLevel& level : levels) levels_json.push_back(LevelJSON(level));
  return Value{{"region_id", *region},
               {"profile", "default"},
               {"contract_version", "2"},
               {"speed_limit_bps", 0},
               {"levels", std::move(levels_json)},
               {"routing_policy", RoutingPolicyJSON()}};
}

Reply VpnEvent(const Call& call) {
  // The raw body is recorded, not the parsed value, so the journal keeps the text as the client
  // sent it.
  call.state.RecordEvent(call.req.body);
  return Value::object();
}

// Paths are compared whole, with no patterns or parameters. The flag is the one thing that makes
// Dispatch authenticate, so a route that reads account_id has to have it set.
constexpr Route kRoutes[] = {
    {"GET", "/healthz", false, Health},
    {"GET", "/dev/payload", false, Payload},
    {"POST", "/v1/auth/email/request", false, RequestCode},
    {"POST", "/v1/auth/email/verify", false, VerifyCode},
    {"POST", "/v1/auth/refresh", false, RefreshTokens},
    {"POST", "/v1/auth/logout", false, Logout},
    {"POST", "/v1/devices/register", true, RegisterDevice},
    {"POST", "/v1/devices/revoke", true, RevokeDevice},
    {"GET", "/v1/devices", true, Devices},
    {"GET", "/v1/regions", false, RegionList},
    {"GET", "/v1/commerce/config", false, CommerceConfig},
    {"GET", "/v1/free-access/state", true, FreeAccess},
    {"GET", "/v1/entitlement", true, EntitlementOf},
    {"GET", "/v1/account/premium", true, PremiumSeats},
    {"POST", "/v1/usage/report", true, ReportUsage},
    {"POST", "/v1/transport/session/allocate", true, Allocate},
    {"POST", "/api/vpn/event", true, VpnEvent},
};

// Tells a wrong method from an unknown path: GET on /v1/auth/logout sets path_known and returns
// null, which becomes 405, while an unlisted path leaves it false and becomes 404.
const Route* FindRoute(const net::Request& req, bool& path_known) {
  path_known = false;
  for (const Route& route : kRoutes) {
    if (route.path != req.path) continue;
    path_known = true;
    if (route.method == req.method) return &route;
  }
  return nullptr;
}

// The prefix is matched with its exact case. A missing header or another scheme gives an empty
// token, which goes to Authenticate like any other.
std::string BearerToken(const net::Request& req) {
  const std::string header = req.Header("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  return header.starts_with(kPrefix) ? std::string(base::TrimSpace(header.substr(kPrefix.size()))) : "";
}

// A usage report as the journal keeps it, read from whatever body arrived.
UsageReport UsageReportOf(const net::Request& req, int status) {
  UsageReport report;
  report.status = status;
  // A body that does not parse still gives a record, with the status set and the other fields at
  // their defaults.
  if (auto body = base::json::Parse(req.body); body.ok()) {
    Reader(*body)
        .Field("device_id", report.device_id)
        .Field("region_id", report.region_id)
        .Field("bytes_up", report.bytes_up)
        .Field("bytes_down", report.bytes_down);
  }
  return report;
}

}  // namespace

void AnswerJSON(net::Response& res, int status, const Value& body) {
  res.status = status;
  res.SetBody(base::json::Marshal(body), "application/json");
}

// A Refusal carries its own status and codes; any other error counts as internal and becomes 500.
// The admin routes answer through this function too.
void AnswerError(net::Response& res, const base::Error& err) {
  if (const Refusal* refusal = err.As<Refusal>()) {
    AnswerJSON(res, refusal->status, Envelope(refusal->error, refusal->code, err.text()));
  } else {
    AnswerJSON(res, 500, Envelope("internal_error", "internal", err.text()));
  }
}

// The offset is set to zero before formatting, so times are written in UTC.
std::string UtcText(const base::Time& time) { return time.WithOffset(0).FormatRFC3339(); }

ApiRoutes::ApiRoutes(State& state, Faults& faults, AllocationTargets targets, LogFunc log)
    : state_(state), faults_(faults), targets_(std::move(targets)), log_(std::move(log)) {}

void ApiRoutes::Handle(int host, const net::Request& req, net::Response& res) const {
  // The delay comes before the failure check, so a request that is going to fail is held up as
  // well.
  if (auto stall = faults_.Stall(); stall.count() > 0) req.ctx.SleepFor(stall);
  // An injected failure takes the place of the route: nothing is dispatched, so an unknown path
  // can get 503 too. The request is still logged and journalled below.
  if (faults_.TakeFailure(req.path)) {
    AnswerJSON(res, 503, Envelope("temporarily_unavailable", "unavailable", "сервис временно недоступен"));
  } else {
    Dispatch(req, res);
  }
  if (log_) log_("devbackend: " + req.method + " " + req.path + " " + std::to_string(res.status));
  // This has to follow the answer, since it records the status that was set. `host` goes into the
  // journal and has no effect on the reply.
  state_.RecordRequest(RequestRecord{host, req.method, req.path, res.status});
  // Reports are recorded whatever their outcome, so a refused or failed one can be seen with its
  // status.
  if (req.method == "POST" && req.path == "/v1/usage/report") state_.RecordUsageReport(UsageReportOf(req, res.status));
}

void ApiRoutes::Dispatch(const net::Request& req, net::Response& res) const {
  bool path_known = false;
  const Route* route = FindRoute(req, path_known);
  if (route == nullptr) {
    if (path_known) return AnswerJSON(res, 405, Envelope("method_not_allowed", "method_not_allowed", "метод не поддерживается"));
    return AnswerJSON(res, 404, Envelope("not_found", "not_found", "нет такого пути"));
  }
  // The initialisers follow the field order of Call. The empty object is what the routes see for a
  // GET.
  Call call{req, state_, targets_, log_, Value::object(), ""};
  if (req.method == "POST") {
    auto body = base::json::Parse(req.body);
    // The body is checked before the token, so a malformed POST gets 400 even without a sign-in.
    // Arrays and bare values are refused because the routes look fields up by key.
    if (!body.ok() || !body->is_object()) return AnswerJSON(res, 400, Envelope("bad_request", "bad_request", "тело не JSON-объект"));
    call.body = std::move(*body);
  }
  if (route->authorised) {
    // Asked only on authorised routes and after the body check, so other requests do not touch
    // this switch. The real token is not looked at when it fires.
    if (faults_.TakeUnauthorized()) return AnswerError(res, Refuse(401, "unauthorized", "unauthorized", "требуется вход"));
    auto account = state_.Authenticate(BearerToken(req));
    if (!account.ok()) return AnswerError(res, account.error());
    call.account_id = *account;
  }
  Reply reply = route->answer(call);
  // Errors from the routes and from State meet here, which lets a route return either kind without
  // knowing about HTTP.
  if (!reply.ok()) return AnswerError(res, reply.error());
  AnswerJSON(res, 200, *reply);
}

}  // namespace vantrel::devbackend
