// The saved session: the token sink that persists every new token state through the store, and
// the reading of the saved tokens at start.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "api/tokens.h"
#include "base/error.h"
#include "store/store.h"

namespace vantrel::app {

// The backend client's token sink: a pair with an access token is saved, anything else deletes the
// saved tokens. A failure goes to `onError` (when empty, it is logged as
// "Vantrel VPN: НЕ УДАЛОСЬ СОХРАНИТЬ ВХОД: <error>"); the tokens stay valid in memory either way.
api::TokenSink PersistTokens(std::shared_ptr<store::Store> store, std::function<void(const base::Error&)> onError);

// The saved tokens, or none when the file is missing, unreadable, not a token record or holds only
// blank tokens. Never an error: without tokens the client simply starts signed out.
std::optional<api::Tokens> LoadTokens(const store::Store& store);

}  // namespace vantrel::app
