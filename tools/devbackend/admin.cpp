/*
 * Serves the admin side of the backend: one GET returns the whole state as JSON, and the POST
 * routes change faults, sessions, quota, devices, the exit node or the policy. Handle checks the
 * token, parses the body and picks the route by path. The Read functions turn a body into a change
 * in which absent keys stay unset, and the JSON functions build the state answer. Route errors
 * gather in one variable that is answered at the end, while bad input is refused on the spot.
 */
#include "devbackend/admin.h"

#include <chrono>
#include <optional>
#include <utility>

#include "base/json.h"
#include "devbackend/api_routes.h"

namespace vantrel::devbackend {
namespace {

using base::json::Reader;
using base::json::Value;

// Uses `code` for both the error and the code field, so admin refusals have the same JSON shape as
// those of the API routes.
void Reject(net::Response& res, int status, const std::string& code, const std::string& message) {
  AnswerError(res, Refuse(status, code, code, message));
}

// Reads `key` when present; a value of the wrong type is recorded in `reader`.
template <class T>
std::optional<T> Optional(const Value& body, Reader& reader, std::string_view key) {
  // An explicit null counts as absent, so {"email": null} and {} read alike and neither records an
  // error.
  if (!body.contains(key) || body.at(std::string(key)).is_null()) return std::nullopt;
  T value{};
  reader.Field(key, value);
  return value;
}

// Revoked devices are listed too and told apart by status, unlike in the API's own device list.
Value AccountJSON(const Account& account) {
  Value devices = Value::array();
  for (const DeviceRecord& device : account.devices) {
    devices.push_back(Value{{"device_id", device.id},
                            {"installation_id", device.info.installation_id},
                            {"device_name", device.info.name},
                            {"platform", device.info.platform},
                            {"app_version", device.info.app_version},
                            {"status", device.active ? "active" : "revoked"},
                            {"last_seen_at", UtcText(device.last_seen)}});
  }
  return Value{{"email", account.email},
               {"id", account.id},
               {"premium", account.premium},
               {"quota_bytes", account.quota_bytes},
               {"used_bytes", account.used_bytes},
               {"devices", std::move(devices)}};
}

Value FaultsJSON(const FaultSwitches& switches) {
  return Value{{"down_hosts", switches.down_hosts},
               {"stall_ms", switches.stall.count()},
               {"fail_5xx", switches.fail_5xx},
               {"fail_path", switches.fail_path},
               {"unauthorized_next", switches.unauthorized_next}};
}

// Combines three sources that the caller has read beforehand; nothing here reaches back into the
// live objects.
Value StateJSON(const Snapshot& snapshot, const ExitNodeStatus& exit_node, const FaultSwitches& switches) {
  Value accounts = Value::array();
  for (const Account& account : snapshot.accounts) accounts.push_back(AccountJSON(account));
  Value requests = Value::array();
  for (const RequestRecord& request : snapshot.requests) {
    requests.push_back(Value{{"host", request.host}, {"method", request.method}, {"path", request.path}, {"status", request.status}});
  }
  Value reports = Value::array();
  for (const UsageReport& report : snapshot.usage_reports) {
    reports.push_back(Value{{"device_id", report.device_id},
                            {"region_id", report.region_id},
                            {"bytes_up", report.bytes_up},
                            {"bytes_down", report.bytes_down},
                            {"status", report.status}});
  }
  Value events = Value::array();
  for (const std::string& body : snapshot.events) {
    // Events are held as raw text. One that parses is nested as JSON so that tests can look into
    // it, and one that does not is shown as a plain string.
    auto parsed = base::json::Parse(body);
    events.push_back(parsed.ok() ? std::move(*parsed) : Value(body));
  }
  return Value{{"accounts", std::move(accounts)},
               {"requests", std::move(requests)},
               {"refreshes", snapshot.refreshes},
               {"usage_reports", std::move(reports)},
               {"events", std::move(events)},
               {"exit_node",
                {{"up", exit_node.up},
                 {"address", exit_node.address},
                 {"carried", exit_node.carried},
                 {"uploaded", exit_node.uploaded},
                 {"downloaded", exit_node.downloaded}}},
               {"faults", FaultsJSON(switches)}};
}

// A list of API address indexes; null reads as none.
base::Error ReadHostIndexes(const Value& value, std::set<int>& out) {
  if (!value.is_array()) return base::Error::New("json: ожидается массив номеров адресов");
  for (const Value& index : value) {
    // Refuses fractions and strings instead of converting them. The set also folds repeated
    // indexes: [1, 1, 2] gives {1, 2}.
    if (!index.is_number_integer()) return base::Error::New("json: ожидается номер адреса");
    out.insert(index.get<int>());
  }
  return {};
}

base::Result<FaultChange> ReadFaultChange(const Value& body) {
  Reader reader(body);
  FaultChange change;
  if (body.contains("down_hosts")) {
    // The set is created as soon as the key is there, so an empty list means "no address is down",
    // while a missing key leaves the addresses as they are.
    change.down_hosts.emplace();
    reader.Field("down_hosts", *change.down_hosts, ReadHostIndexes);
  }
  if (auto stall = Optional<int64_t>(body, reader, "stall_ms")) change.stall = std::chrono::milliseconds(*stall);
  change.fail_5xx = Optional<int64_t>(body, reader, "fail_5xx");
  change.fail_path = Optional<std::string>(body, reader, "fail_path");
  change.unauthorized_next = Optional<int64_t>(body, reader, "unauthorized_next");
  // The reader collects errors across the fields, so one check after the last read covers them.
  // The change is returned only when every field was readable.
  if (base::Error err = reader.error()) return err;
  return change;
}

base::Result<QuotaChange> ReadQuotaChange(const Value& body) {
  Reader reader(body);
  QuotaChange change;
  change.email = Optional<std::string>(body, reader, "email");
  change.quota_bytes = Optional<int64_t>(body, reader, "quota_bytes");
  change.used_bytes = Optional<int64_t>(body, reader, "used_bytes");
  // A missing or null `exhaust` means false; the other fields stay optional, so an absent one can
  // be told from a zero or an empty value.
  change.exhaust = Optional<bool>(body, reader, "exhaust").value_or(false);
  change.premium = Optional<bool>(body, reader, "premium");
  if (base::Error err = reader.error()) return err;
  return change;
}

}  // namespace

AdminRoutes::AdminRoutes(std::string token, State& state, Faults& faults, ExitNode& exit_node, DownHostsFunc apply_down_hosts)
    : token_(std::move(token)), state_(state), faults_(faults), exit_node_(exit_node), apply_down_hosts_(std::move(apply_down_hosts)) {}

void AdminRoutes::Handle(const net::Request& req, net::Response& res) const {
  // The token is checked before the path, so a caller without it gets 401 for unknown paths as
  // well.
  if (req.Header("Authorization") != "Bearer " + token_) return Reject(res, 401, "unauthorized", "нужен токен администратора");
  if (req.method == "GET" && req.path == "/admin/state") {
    return AnswerJSON(res, 200, StateJSON(state_.Snap(), exit_node_.Status(), faults_.Current()));
  }
  if (req.method != "POST") return Reject(res, 404, "not_found", "нет такого пути");
  // An empty body stands for {}, which lets a route without parameters, such as expire-sessions,
  // be called with no body.
  auto parsed = base::json::Parse(req.body.empty() ? "{}" : req.body);
  if (!parsed.ok() || !parsed->is_object()) return Reject(res, 400, "bad_request", "тело не JSON-объект");
  const Value& body = *parsed;
  base::Error err;
  if (req.path == "/admin/faults") {
    auto change = ReadFaultChange(body);
    if (!change.ok()) return Reject(res, 400, "bad_request", change.error().text());
    // The switches are applied before the listeners change. If apply_down_hosts_ fails, its error
    // is answered but the new switches stay in force.
    faults_.Apply(*change);
    if (change->down_hosts) err = apply_down_hosts_(*change->down_hosts);
  } else if (req.path == "/admin/expire-sessions") {
    state_.ExpireAccessTokens();
  } else if (req.path == "/admin/quota") {
    auto change = ReadQuotaChange(body);
    if (!change.ok()) return Reject(res, 400, "bad_request", change.error().text());
    err = state_.ChangeQuota(*change);
  } else if (req.path == "/admin/revoke-device") {
    Reader reader(body);
    auto device_id = Optional<std::string>(body, reader, "device_id");
    auto email = Optional<std::string>(body, reader, "email");
    // Either key is enough, and both are passed on when both are given. A value of the wrong type
    // gets the same 400 as a missing one.
    if (reader.error() || (!device_id && !email)) return Reject(res, 400, "bad_request", "нужен device_id или email");
    err = state_.RevokeDevices(device_id, email);
  } else if (req.path == "/admin/exit-node") {
    Reader reader(body);
    auto up = Optional<bool>(body, reader, "up");
    // `up` must be given: without it there is no telling which way to switch.
    if (reader.error() || !up) return Reject(res, 400, "bad_request", "нужен up");
    err = exit_node_.SetUp(*up);
  } else if (req.path == "/admin/policy") {
    auto policy = base::json::Parse(state_.Policy());
    if (!policy.ok()) return AnswerError(res, policy.error());
    // The merge is one level deep: a key in the body replaces the whole old value. A policy {"a":
    // 1, "b": {"c": 2}} given {"b": {"d": 3}} becomes {"a": 1, "b": {"d": 3}}. A null is stored as
    // null and does not remove the key.
    for (const auto& [key, value] : body.items()) (*policy)[key] = value;
    state_.SetPolicy(base::json::Marshal(*policy));
  } else {
    return Reject(res, 404, "not_found", "нет такого пути");
  }
  // An unset error means success, which is answered with an empty object.
  if (err) return AnswerError(res, err);
  AnswerJSON(res, 200, Value::object());
}

}  // namespace vantrel::devbackend
