// The development backend's memory: accounts, sign-in codes, sessions with rotating tokens, devices
// with their seat limit, quotas, and the journal of what arrived. Pure logic behind one mutex, with
// the clock passed in so that tests can move time; no sockets and no JSON.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace vantrel::devbackend {

// Payload of an error the backend answers with: the status and the envelope's "error" and "code";
// the error's text is the envelope's "message".
struct Refusal {
  int status = 400;
  std::string error;
  std::string code;
};
base::Error Refuse(int status, std::string error, std::string code, std::string message);

struct Limits {
  int64_t free_quota_bytes = int64_t{1} << 30;  // the product's free gigabyte, as its texts say
  int64_t free_seats = 3;
  int64_t premium_seats = 5;
  std::chrono::seconds token_ttl{900};
  std::chrono::seconds code_ttl{600};
};

struct CodeRequest {
  std::string request_id;
  std::string code;
  int64_t ttl_seconds = 0;
};

struct DeviceInfo {
  std::string installation_id;
  std::string name;
  std::string platform;
  std::string app_version;
};

struct DeviceRecord {
  std::string id;
  DeviceInfo info;
  bool active = true;
  base::Time last_seen;
};

struct Account {
  std::string id;
  std::string email;
  bool premium = false;
  int64_t quota_bytes = 0;
  int64_t used_bytes = 0;
  std::vector<DeviceRecord> devices;

  int64_t ActiveDevices() const;
  bool Exhausted() const { return !premium && used_bytes >= quota_bytes; }
};

// A new token pair with the account it belongs to.
struct Session {
  std::string access_token;
  std::string refresh_token;
  int64_t expires_in = 0;
  Account account;
  std::string device_id;  // this installation's active device, or ""
};

struct UsageFigures {
  int64_t used = 0;
  int64_t limit = 0;  // 0: no limit (premium)
  std::string reset_date;
  bool blocked = false;
};

// Changes of /admin/quota; absent figures stay as they are.
struct QuotaChange {
  std::optional<std::string> email;  // absent: every account and the default of new ones
  std::optional<int64_t> quota_bytes;
  std::optional<int64_t> used_bytes;
  bool exhaust = false;
  std::optional<bool> premium;
};

struct RequestRecord {
  int host = 0;
  std::string method;
  std::string path;
  int status = 0;
};

struct UsageReport {
  std::string device_id;
  std::string region_id;
  int64_t bytes_up = 0;
  int64_t bytes_down = 0;
  int status = 0;
};

struct Snapshot {
  std::vector<Account> accounts;
  std::vector<RequestRecord> requests;
  int64_t refreshes = 0;
  std::vector<UsageReport> usage_reports;
  std::vector<std::string> events;  // bodies as received
};

class State {
 public:
  using Clock = std::function<base::Time()>;
  explicit State(Limits limits, Clock now = base::Time::Now);

  base::Time Now() const { return now_(); }
  const Limits& limits() const { return limits_; }
  int64_t SeatLimit(const Account& account) const;

  // --- Sign-in and sessions
  CodeRequest RequestCode(const std::string& email);
  base::Result<Session> Verify(const std::string& email, const std::string& request_id, const std::string& code,
                               const std::string& installation_id);
  // Rotation: the old refresh token stops working.
  base::Result<Session> Refresh(const std::string& refresh_token);
  // Ends the session of this refresh token, its access tokens included.
  void Logout(const std::string& refresh_token);
  // The account id of a valid access token.
  base::Result<std::string> Authenticate(const std::string& access_token) const;
  // Every access token issued so far stops working; refresh tokens stay good.
  void ExpireAccessTokens();

  // --- Account
  Account AccountOf(const std::string& account_id) const;
  base::Result<DeviceRecord> RegisterDevice(const std::string& account_id, const DeviceInfo& info);
  base::Error RevokeDevice(const std::string& account_id, const std::string& device_id);
  std::vector<DeviceRecord> ActiveDevices(const std::string& account_id) const;
  base::Result<UsageFigures> ReportUsage(const std::string& account_id, const std::string& device_id,
                                         int64_t bytes_up, int64_t bytes_down);
  // The region granted to an allocation (the default one for an automatic choice).
  base::Result<std::string> Allocate(const std::string& account_id, const std::string& device_id,
                                     const std::string& region_id);

  // --- Administration
  base::Error ChangeQuota(const QuotaChange& change);
  // Revokes one device by id, or every device of the account with `email`.
  base::Error RevokeDevices(const std::optional<std::string>& device_id, const std::optional<std::string>& email);
  std::string Policy() const;  // the served app policy, as JSON text
  void SetPolicy(std::string json);

  // --- Journal
  void RecordRequest(RequestRecord record);
  void RecordUsageReport(UsageReport report);
  void RecordEvent(std::string body);
  Snapshot Snap() const;

 private:
  struct PendingCode {
    std::string email;
    std::string code;
    base::Time expires;
  };
  struct SessionRecord {
    std::string account_id;
    std::string installation_id;
    std::string refresh_token;
  };
  struct AccessRecord {
    std::string session_id;
    base::Time expires;
  };

  Account& AccountByEmail(const std::string& email);  // made when new
  Account* FindAccount(const std::string& account_id);
  const Account* FindAccount(const std::string& account_id) const;
  DeviceRecord* FindDevice(Account& account, const std::string& device_id);
  // A new access token for the session, with the rest of the answer.
  Session Issue(const std::string& session_id, SessionRecord& session);
  std::string ResetDate() const;

  const Limits limits_;
  const Clock now_;

  mutable std::mutex mu_;
  int64_t default_quota_bytes_;
  std::map<std::string, Account> accounts_;             // by id
  std::map<std::string, PendingCode> codes_;            // by request id
  std::map<std::string, SessionRecord> sessions_;       // by session id
  std::map<std::string, std::string> refresh_tokens_;   // token → session id
  std::map<std::string, AccessRecord> access_tokens_;   // token → session
  std::string policy_;
  std::vector<RequestRecord> requests_;
  int64_t refreshes_ = 0;
  std::vector<UsageReport> usage_reports_;
  std::vector<std::string> events_;
};

}  // namespace vantrel::devbackend
