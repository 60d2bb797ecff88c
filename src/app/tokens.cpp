/*
 * Carries the client's tokens to and from the store's single secret: the sink writes each state it
 * is handed, and the loader turns every failure to read one back into nullopt.
 */
#include "app/tokens.h"

#include <utility>

#include "base/log.h"
#include "base/text.h"

namespace vantrel::app {

api::TokenSink PersistTokens(std::shared_ptr<store::Store> store, std::function<void(const base::Error&)> onError) {
  if (!onError) {
    onError = [](const base::Error& err) { base::log::Printf("Vantrel VPN: НЕ УДАЛОСЬ СОХРАНИТЬ ВХОД: %w", {err}); };
  }
  return [store = std::move(store), onError = std::move(onError)](const api::Tokens& tokens) {
    // Access alone decides: {"  ", "refresh-1"} gives an empty secret although its refresh token
    // is set.
    const std::string secret = base::IsBlank(tokens.Access) ? std::string() : api::MarshalTokens(tokens);
    if (base::Error err = store->SaveSecret(secret)) onError(err);
  };
}

std::optional<api::Tokens> LoadTokens(const store::Store& store) {
  base::Result<std::string> secret = store.LoadSecret();
  if (!secret.ok() || secret->empty()) return std::nullopt;
  base::Result<api::Tokens> tokens = api::ParseTokens(*secret);
  if (!tokens.ok()) return std::nullopt;
  // Looser than the sink, which never writes a record without an access token.
  if (base::IsBlank(tokens->Access) && base::IsBlank(tokens->Refresh)) return std::nullopt;
  return *tokens;
}

}  // namespace vantrel::app
