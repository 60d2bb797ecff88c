/*
 * Keeps accounts, sign-in codes, sessions, devices and a request journal in memory and decides
 * which calls to refuse. A sign-in runs from RequestCode to Verify, which opens a session; Issue
 * then hands out an access token that Authenticate turns back into an account id for the account
 * calls. Access and refresh tokens are looked up in maps that lead to a session id, and the
 * session leads to the account. Public methods that touch this data lock mu_ themselves, while the
 * private helpers expect it to be held, because std::mutex cannot be locked twice by one thread.
 * Results leave as copies, so callers hold no references into the maps.
 */
#include "devbackend/state.h"

#include <algorithm>
#include <chrono>

#include "base/crypto.h"
#include "base/text.h"
#include "devbackend/catalog.h"

namespace vantrel::devbackend {
namespace {

constexpr std::string_view kDefaultPolicy =
    R"({"api_hosts":[],"notice":"","notice_level":"","min_supported_version_code":0,"update_required":false,)"
    R"("latest_version_code_windows":0,"update_url":"","free_tier_enabled":true})";

// Serves for access and refresh tokens alike: 32 random bytes become 64 hexadecimal characters.
std::string NewToken() { return base::HexLower(base::RandomBytes(32)); }

// Six decimal digits, each drawn without bias from the strong random source.
std::string NewCode() {
  std::string code;
  while (code.size() < 6) {
    const auto byte = static_cast<unsigned char>(base::RandomBytes(1)[0]);
    // 256 is not a multiple of 10, so bytes 250 to 255 are drawn again; keeping them would favour
    // the digits 0 to 5. The 250 values left give each digit exactly 25 chances: 137 becomes '7',
    // while 253 adds nothing and the loop goes round again.
    if (byte < 250) code += static_cast<char>('0' + byte % 10);
  }
  return code;
}

std::string NormalEmail(std::string_view email) { return base::ToLowerASCII(base::TrimSpace(email)); }

base::Error Unauthorized() { return Refuse(401, "unauthorized", "unauthorized", "требуется вход"); }

}  // namespace

// The message becomes the text of the error and the other three values travel as its Refusal
// payload, which callers read back with As<Refusal>().
base::Error Refuse(int status, std::string error, std::string code, std::string message) {
  return base::Error::WithPayload(std::move(message), Refusal{status, std::move(error), std::move(code)});
}

int64_t Account::ActiveDevices() const {
  return std::count_if(devices.begin(), devices.end(), [](const DeviceRecord& device) { return device.active; });
}

// The default quota is copied out of limits because ChangeQuota may alter it later, while limits_
// is const. The clock is only stored here, not called.
State::State(Limits limits, Clock now)
    : limits_(limits), now_(std::move(now)), default_quota_bytes_(limits.free_quota_bytes), policy_(kDefaultPolicy) {}

// Follows the plan the account has now. A change from premium to free revokes nothing; the lower
// limit is felt when RegisterDevice next needs a seat.
int64_t State::SeatLimit(const Account& account) const {
  return account.premium ? limits_.premium_seats : limits_.free_seats;
}

CodeRequest State::RequestCode(const std::string& email) {
  CodeRequest request{base::NewUUIDv4(), NewCode(), limits_.code_ttl.count()};
  std::lock_guard lock(mu_);
  // Keyed by request id, so a second request for the same address does not cancel the first.
  codes_[request.request_id] = PendingCode{NormalEmail(email), request.code, now_().Add(limits_.code_ttl)};
  return request;
}

base::Result<Session> State::Verify(const std::string& email, const std::string& request_id, const std::string& code,
                                    const std::string& installation_id) {
  std::lock_guard lock(mu_);
  auto pending = codes_.find(request_id);
  // An unknown request, another address and a code past its time get the same answer. The expiry
  // moment itself is already too late: with a lifetime of 600 seconds, a code made at second 0
  // works at 599 and is refused at 600.
  if (pending == codes_.end() || pending->second.email != NormalEmail(email) || !now_().Before(pending->second.expires)) {
    return Refuse(400, "otp_expired", "otp_expired", "код устарел, запросите новый");
  }
  // This return comes before the erase, so after a mistyped code the same request can be tried
  // again until it expires.
  if (pending->second.code != base::TrimSpace(code)) {
    return Refuse(400, "invalid_otp", "invalid_otp", "неверный код");
  }
  // Makes the code good for one sign-in; a repeat with the same request id ends in otp_expired
  // above.
  codes_.erase(pending);
  // The first sign-in with an address creates its account.
  Account& account = AccountByEmail(NormalEmail(email));
  const std::string session_id = base::NewUUIDv4();
  SessionRecord& session = sessions_[session_id];
  session = SessionRecord{account.id, installation_id, NewToken()};
  // A session and its refresh token refer to each other: the record holds the token and this map
  // leads back to the session. Refresh and Logout rely on both sides being changed together.
  refresh_tokens_[session.refresh_token] = session_id;
  return Issue(session_id, session);
}

base::Result<Session> State::Refresh(const std::string& refresh_token) {
  std::lock_guard lock(mu_);
  auto found = refresh_tokens_.find(refresh_token);
  if (found == refresh_tokens_.end()) {
    return Refuse(401, "invalid_refresh_token", "invalid_refresh_token", "сессия недействительна");
  }
  // Copied because the erase on the next line destroys the map entry that holds the string.
  const std::string session_id = found->second;
  refresh_tokens_.erase(found);
  // The lookup cannot fail: a session is removed only in Logout, which removes its refresh token
  // under the same lock.
  SessionRecord& session = sessions_.at(session_id);
  session.refresh_token = NewToken();
  refresh_tokens_[session.refresh_token] = session_id;
  // Only the refresh token is replaced. Access tokens issued earlier for this session keep working
  // until their own expiry.
  return Issue(session_id, session);
}

void State::Logout(const std::string& refresh_token) {
  std::lock_guard lock(mu_);
  auto found = refresh_tokens_.find(refresh_token);
  // An unknown or already rotated token is no error; the call simply changes nothing.
  if (found == refresh_tokens_.end()) return;
  const std::string session_id = found->second;
  refresh_tokens_.erase(found);
  sessions_.erase(session_id);
  // Access tokens point to their session but the session keeps no list of them, so the whole map
  // is searched.
  std::erase_if(access_tokens_, [&](const auto& entry) { return entry.second.session_id == session_id; });
}

base::Result<std::string> State::Authenticate(const std::string& access_token) const {
  std::lock_guard lock(mu_);
  auto found = access_tokens_.find(access_token);
  // As with codes, the token is already refused at the exact second of its expiry. The expired
  // entry stays in the map, since this method is const.
  if (found == access_tokens_.end() || !now_().Before(found->second.expires)) return Unauthorized();
  auto session = sessions_.find(found->second.session_id);
  if (session == sessions_.end()) return Unauthorized();
  return session->second.account_id;
}

void State::ExpireAccessTokens() {
  std::lock_guard lock(mu_);
  access_tokens_.clear();
}

Account State::AccountOf(const std::string& account_id) const {
  std::lock_guard lock(mu_);
  const Account* account = FindAccount(account_id);
  // An unknown id gives a default Account, which the caller can tell by its empty id.
  return account != nullptr ? *account : Account{};
}

base::Result<DeviceRecord> State::RegisterDevice(const std::string& account_id, const DeviceInfo& info) {
  std::lock_guard lock(mu_);
  Account* account = FindAccount(account_id);
  if (account == nullptr) return Unauthorized();
  // The installation id identifies a device, so registering again updates the existing record and
  // keeps its device id.
  auto known = std::find_if(account->devices.begin(), account->devices.end(),
                            [&](const DeviceRecord& device) { return device.info.installation_id == info.installation_id; });
  // A device that is already active holds its seat. With a limit of 3 and 3 active devices, one of
  // those three may register again, but a new or revoked one is refused.
  const bool needs_seat = known == account->devices.end() || !known->active;
  if (needs_seat && account->ActiveDevices() >= SeatLimit(*account)) {
    return Refuse(403, "device_limit_exceeded", "forbidden", "достигнут предел устройств");
  }
  if (known == account->devices.end()) {
    account->devices.push_back(DeviceRecord{base::NewUUIDv4(), {}, true, {}});
    // push_back may move the vector's storage and invalidate the old iterator, so it is taken
    // anew.
    known = std::prev(account->devices.end());
  }
  known->info = info;
  known->active = true;
  known->last_seen = now_();
  return *known;
}

base::Error State::RevokeDevice(const std::string& account_id, const std::string& device_id) {
  std::lock_guard lock(mu_);
  Account* account = FindAccount(account_id);
  DeviceRecord* device = account != nullptr ? FindDevice(*account, device_id) : nullptr;
  if (device == nullptr) return Refuse(404, "device_not_found", "device_not_found", "устройство не найдено");
  // The record is kept and only marked, which lets RegisterDevice revive it under the same id.
  // Revoking it twice succeeds both times.
  device->active = false;
  return {};
}

std::vector<DeviceRecord> State::ActiveDevices(const std::string& account_id) const {
  std::lock_guard lock(mu_);
  std::vector<DeviceRecord> active;
  if (const Account* account = FindAccount(account_id)) {
    std::copy_if(account->devices.begin(), account->devices.end(), std::back_inserter(active),
                 [](const DeviceRecord& device) { return device.active; });
  }
  return active;
}

base::Result<UsageFigures> State::ReportUsage(const std::string& account_id, const std::string& device_id,
                                              int64_t bytes_up, int64_t bytes_down) {
  std::lock_guard lock(mu_);
  Account* account = FindAccount(account_id);
  if (account == nullptr) return Unauthorized();
  // Negative figures count as zero, so a report can never lower the total: -5 up and 10 down add
  // 10.
  account->used_bytes += std::max<int64_t>(bytes_up, 0) + std::max<int64_t>(bytes_down, 0);
  // The device only gets a new last_seen. An id that matches none does not stop the report, and
  // its bytes still count for the account.
  if (DeviceRecord* device = FindDevice(*account, device_id)) device->last_seen = now_();
  if (account->premium) return UsageFigures{account->used_bytes, 0, ResetDate(), false};
  // Blocking starts when the quota is reached, not passed: 100 used of 100 is blocked, 99 is not.
  return UsageFigures{account->used_bytes, account->quota_bytes, ResetDate(), account->Exhausted()};
}

// The order of the checks decides which refusal is seen: first the device, then the quota, then
// the region. An exhausted account asking for an unknown region thus gets free_quota_exhausted.
base::Result<std::string> State::Allocate(const std::string& account_id, const std::string& device_id,
                                          const std::string& region_id) {
  std::lock_guard lock(mu_);
  Account* account = FindAccount(account_id);
  if (account == nullptr) return Unauthorized();
  DeviceRecord* device = FindDevice(*account, device_id);
  if (device == nullptr || !device->active) return Refuse(403, "device_revoked", "forbidden", "устройство отключено");
  if (account->Exhausted()) return Refuse(403, "free_quota_exhausted", "forbidden", "бесплатный лимит исчерпан");
  // An empty id means an automatic choice. The default region still has to pass the plan check
  // below, like one that was named.
  const Region* region = region_id.empty() ? &DefaultRegion() : FindRegion(region_id);
  if (region == nullptr) return Refuse(404, "region_not_found", "region_not_found", "регион не найден");
  if (!(account->premium ? region->premium_enabled : region->free_enabled)) {
    return Refuse(403, "region_not_allowed", "forbidden", "регион недоступен для этого аккаунта");
  }
  device->last_seen = now_();
  return region->id;
}

base::Error State::ChangeQuota(const QuotaChange& change) {
  std::lock_guard lock(mu_);
  // The order matters: the new quota is set before exhaust reads it, and exhaust overrides a given
  // used_bytes. With quota 500, used 10 and exhaust set, the account ends at 500 used of 500.
  auto apply = [&](Account& account) {
    if (change.quota_bytes) account.quota_bytes = *change.quota_bytes;
    if (change.used_bytes) account.used_bytes = *change.used_bytes;
    if (change.exhaust) account.used_bytes = account.quota_bytes;
    if (change.premium) account.premium = *change.premium;
  };
  if (!change.email) {
    // Of all the changes only the quota carries over to accounts made later; usage and plan apply
    // just to those that exist now.
    if (change.quota_bytes) default_quota_bytes_ = *change.quota_bytes;
    for (auto& [id, account] : accounts_) apply(account);
    return {};
  }
  const std::string email = NormalEmail(*change.email);
  auto found = std::find_if(accounts_.begin(), accounts_.end(), [&](const auto& entry) { return entry.second.email == email; });
  if (found == accounts_.end()) return Refuse(404, "account_not_found", "account_not_found", "нет аккаунта " + email);
  apply(found->second);
  return {};
}

base::Error State::RevokeDevices(const std::optional<std::string>& device_id, const std::optional<std::string>& email) {
  std::lock_guard lock(mu_);
  bool revoked = false;
  for (auto& [id, account] : accounts_) {
    // With both arguments given, a device is revoked if either one matches.
    const bool whole_account = email && account.email == NormalEmail(*email);
    for (DeviceRecord& device : account.devices) {
      if (whole_account || (device_id && device.id == *device_id)) {
        device.active = false;
        // Set on a match even if the device was inactive already, so repeating the call succeeds.
        // An account without devices leaves it false and ends in the 404.
        revoked = true;
      }
    }
  }
  if (!revoked) return Refuse(404, "device_not_found", "device_not_found", "устройство не найдено");
  return {};
}

std::string State::Policy() const {
  std::lock_guard lock(mu_);
  return policy_;
}

void State::SetPolicy(std::string json) {
  std::lock_guard lock(mu_);
  policy_ = std::move(json);
}

void State::RecordRequest(RequestRecord record) {
  std::lock_guard lock(mu_);
  // Counts each recorded refresh request whatever its status. It must come before the move on the
  // next line, which may empty the record's strings.
  if (record.method == "POST" && record.path == "/v1/auth/refresh") ++refreshes_;
  requests_.push_back(std::move(record));
}

void State::RecordUsageReport(UsageReport report) {
  std::lock_guard lock(mu_);
  usage_reports_.push_back(std::move(report));
}

void State::RecordEvent(std::string body) {
  std::lock_guard lock(mu_);
  events_.push_back(std::move(body));
}

Snapshot State::Snap() const {
  std::lock_guard lock(mu_);
  // Everything is copied under one lock, so the journal and the accounts show the same moment. The
  // accounts start empty here because they have to be gathered from the map, in order of id.
  Snapshot snapshot{{}, requests_, refreshes_, usage_reports_, events_};
  for (const auto& [id, account] : accounts_) snapshot.accounts.push_back(account);
  return snapshot;
}

// The address must already be in the NormalEmail form, as it is compared and stored unchanged.
Account& State::AccountByEmail(const std::string& email) {
  for (auto& [id, account] : accounts_) {
    if (account.email == email) return account;
  }
  Account account{base::NewUUIDv4(), email, false, default_quota_bytes_, 0, {}};
  // The key gets its own copy because account is moved from on the next line.
  const std::string id = account.id;
  return accounts_.emplace(id, std::move(account)).first->second;
}

// The pointer leads into the map and is meant for use only while mu_ is held. Null means an
// unknown id.
Account* State::FindAccount(const std::string& account_id) {
  auto found = accounts_.find(account_id);
  return found != accounts_.end() ? &found->second : nullptr;
}

const Account* State::FindAccount(const std::string& account_id) const {
  auto found = accounts_.find(account_id);
  return found != accounts_.end() ? &found->second : nullptr;
}

// Points into the devices vector, so adding a device may leave the pointer dangling.
DeviceRecord* State::FindDevice(Account& account, const std::string& device_id) {
  auto found = std::find_if(account.devices.begin(), account.devices.end(),
                            [&](const DeviceRecord& device) { return device.id == device_id; });
  return found != account.devices.end() ? &*found : nullptr;
}

// The caller must have put the current refresh token into the session first, since it is copied
// into the answer from there.
Session State::Issue(const std::string& session_id, SessionRecord& session) {
  Session out;
  out.access_token = NewToken();
  out.refresh_token = session.refresh_token;
  out.expires_in = limits_.token_ttl.count();
  access_tokens_[out.access_token] = AccessRecord{session_id, now_().Add(limits_.token_ttl)};
  // Dereferenced without a check because accounts are never removed, so the account of a session
  // is always found.
  Account& account = *FindAccount(session.account_id);
  out.account = account;
  for (const DeviceRecord& device : account.devices) {
    // RegisterDevice keeps one record per installation, so at most one device matches. Before the
    // first registration, or after a revocation, device_id stays empty.
    if (device.active && device.info.installation_id == session.installation_id) out.device_id = device.id;
  }
  return out;
}

std::string State::ResetDate() const {
  using namespace std::chrono;
  const sys_days today = floor<days>(sys_seconds(seconds(now_().Unix())));
  // Adding to a year and month carries over the year end, 2026/12 to 2027/01, and leaves the day
  // out, so January 31 cannot turn into a February 31.
  const year_month next = year_month_day(today).year() / year_month_day(today).month() + months(1);
  const year_month_day first = next / 1;
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(first.year()), static_cast<unsigned>(first.month()),
                static_cast<unsigned>(first.day()));
  return text;
}

}  // namespace vantrel::devbackend
