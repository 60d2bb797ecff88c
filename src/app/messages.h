// The sentences the person reads instead of raw errors. Errors carry technical texts (backend
// codes, engine and network failures); these map them to fixed Russian sentences that the screen
// shows as the status message, plus the technical line shown under it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::app {

// The status sentences that several operations publish, one vocabulary for the screen.
namespace msg {
inline constexpr std::string_view kSessionInvalid = "Сессия недействительна. Войдите в аккаунт заново.";
inline constexpr std::string_view kRelaunchElevated =
    "Нажмите «Перезапустить от администратора» — Windows попросит подтверждение.";
inline constexpr std::string_view kConnectionLost = "Соединение потеряно. Восстанавливаем…";
inline constexpr std::string_view kConnectionLostAttempt = "Соединение потеряно. Восстанавливаем… (попытка %d)";
inline constexpr std::string_view kConnectionLostTrafficOpen =
    "Соединение потеряно. Восстанавливаем… Трафик закрыть не удалось.";
inline constexpr std::string_view kNoNetwork = "Нет сети. Подключимся, как только она появится.";
inline constexpr std::string_view kTrafficNotBlocked = "ВНИМАНИЕ: трафик закрыть не удалось, он идёт в обход туннеля.";
inline constexpr std::string_view kTrafficReleased =
    "Трафик разблокирован: связь не вернулась, и компьютер не должен остаться без интернета.";
inline constexpr std::string_view kFreeQuotaExhausted = "Бесплатный гигабайт закончился. Оформите Premium, чтобы продолжить.";
inline constexpr std::string_view kFreeSessionOver = "Бесплатный доступ на этот сеанс закончился.";
inline constexpr std::string_view kRegionNotSaved =
    "Не удалось сохранить выбор региона — он вернётся к прежнему после перезапуска.";
}  // namespace msg

// The sentence for an error of the connection and account paths; an error the table does not know
// keeps its own text. No error gives "".
std::string humanError(const base::Error& err);
// The same, for the control server's error answers.
std::string HumanError(const base::Error& err);

// The technical line under the sentence: the attempt lines of a ConnectFailure, "" when the
// sentence already is the error's own text, otherwise the error's text.
std::string errorDetails(const base::Error& err);

// Whether the failure is the network's fault rather than an answer of the backend: a platform
// network error, an ended context, or a text in the usual wording of network failures.
bool isNetworkError(const base::Error& err);

// The sentence for a failure of the bypass engine (install, update, start). No error gives "".
std::string humanZapretError(const base::Error& err);

}  // namespace vantrel::app
