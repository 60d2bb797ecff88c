// Session tokens: the pair the client holds, the sink that persists every new state, and the
// stored form of the pair.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace vantrel::api {

struct Tokens {
  std::string Access;    // access_token: bearer token of authorised requests
  std::string Refresh;   // refresh_token: buys a new pair, ends the session at logout
  base::Time ExpiresAt;  // expires_at: the zero time when the expiry is not known

  bool operator==(const Tokens& other) const {
    return Access == other.Access && Refresh == other.Refresh && ExpiresAt.Equal(other.ExpiresAt) &&
           ExpiresAt.OffsetSeconds() == other.ExpiresAt.OffsetSeconds();
  }
};

// Receives every new token state: after sign-in, after each renewal and the empty value after
// ClearTokens, in the order the client held them. Called without the client's lock held; it must
// not renew, install or clear tokens of the client itself.
using TokenSink = std::function<void(const Tokens&)>;

// The stored form (mapped in records_json.cpp): compact JSON with the keys "access_token", "refresh_token" and "expires_at" in
// this order, the expiry as an RFC 3339 date-time with fractional seconds and its own zone offset.
std::string MarshalTokens(const Tokens& tokens);
// Reads the stored form back; a malformed document or date-time is an error.
base::Result<Tokens> ParseTokens(std::string_view data);

// True when a failed renewal means that the session is gone for good: an api::Error (also wrapped)
// with code "unauthorized" or "invalid_refresh_token", or a backend 401 or 403. Network failures,
// foreign answers and other statuses keep the tokens.
bool isRejectedSession(const base::Error& err);

}  // namespace vantrel::api
