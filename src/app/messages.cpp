#include "app/messages.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "api/error.h"
#include "app/connect_errors.h"
#include "base/context.h"
#include "base/http.h"
#include "base/text.h"
#include "zapret/errors.h"

namespace vantrel::app {
namespace {

constexpr std::string_view kNetworkSentence = "Сервер недоступен. Проверьте интернет и попробуйте ещё раз.";
constexpr std::string_view kRejectedSentence = "Сервер отклонил запрос. Попробуйте позже.";
constexpr std::string_view kEmptyAllocationSentence =
    "Сейчас нет доступных серверов. Это не связано с вашим интернетом — попробуйте позже.";
constexpr std::string_view kConnectFailureSentence =
    "Не удалось подключиться ни к одному серверу. Проверьте интернет и попробуйте ещё раз.";

// Backend codes with a sentence of their own. Codes arrive normalised, so they compare exactly.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kBackendSentences = {{
    {"otp_expired", "Код устарел. Запросите новый."},
    {"unauthorized", msg::kSessionInvalid},
    {"device_revoked", "Это устройство отключено от аккаунта. Войдите заново."},
    {"update_required", "Эта сборка больше не поддерживается."},
    {"invalid_otp_code", "Неверный код. Проверьте цифры из письма."},
    {"otp_already_used", "Этот код уже использован. Запросите новый."},
    {"free_tier_disabled", "Бесплатный доступ сейчас закрыт."},
    {"otp_request_failed",
     "Код пока не отправлен — можно просить не чаще раза в минуту. Подождите и попробуйте снова."},
    {"region_not_allowed", "Этот регион доступен только с Premium. Выберите «Автоматически» или оформите подписку."},
    {"capability_disabled", "Доступ с этого устройства временно закрыт."},
    {"free_quota_exhausted", msg::kFreeQuotaExhausted},
    {"otp_attempts_exceeded", "Слишком много попыток. Запросите новый код."},
    {"otp_request_not_found", "Запрос кода не найден. Начните вход заново."},
    {"device_limit_exceeded", "Занято максимальное число устройств. Освободите место в личном кабинете."},
    {"invalid_refresh_token", msg::kSessionInvalid},
}};

// The usual wording of network failures, checked in this order against the lower-cased text. The
// first is the backend client's message for a request that no backend host answered.
constexpr std::array<std::string_view, 8> kNetworkWords = {
    "ни один хост не ответил", "dial tcp", "no such host", "connection refused",
    "connection reset",        "timeout",  "tls handshake", "eof",
};

std::string transportUnavailableText(const TransportUnavailableError& err) {
  const std::string_view name = err.Transport == "vless" ? "VLESS" : "Hysteria2";
  return "Сервер не предлагает " + std::string(name) +
         " для этого региона. Вернитесь к «Автоматически» в строке протокола.";
}

}  // namespace

std::string humanError(const base::Error& err) {
  if (!err) return "";
  const api::Error* backend = err.As<api::Error>();
  if (backend != nullptr) {
    for (const auto& [code, sentence] : kBackendSentences) {
      if (backend->Code == code) return std::string(sentence);
    }
  }
  if (const auto* transport = err.As<TransportUnavailableError>()) return transportUnavailableText(*transport);
  if (err.Is(kErrEmptyAllocation)) return std::string(kEmptyAllocationSentence);
  if (err.As<ConnectFailure>() != nullptr) return std::string(kConnectFailureSentence);
  if (isNetworkError(err)) return std::string(kNetworkSentence);
  if (backend != nullptr && !backend->Code.empty()) return std::string(kRejectedSentence);
  return err.text();
}

std::string HumanError(const base::Error& err) { return humanError(err); }

std::string errorDetails(const base::Error& err) {
  if (!err) return "";
  if (const auto* failure = err.As<ConnectFailure>()) return base::Join(failure->Attempts, "; ");
  if (humanError(err) == err.text()) return "";
  return err.text();
}

bool isNetworkError(const base::Error& err) {
  if (!err) return false;
  // The backend answered, whatever the wrapping around its answer says.
  if (const auto* backend = err.As<api::Error>(); backend != nullptr && !backend->Code.empty()) return false;
  if (err.As<base::http::NetworkError>() != nullptr) return true;
  if (err.Is(base::kDeadlineExceeded) || err.Is(base::kCanceled)) return true;
  const std::string text = base::ToLower(err.text());
  for (std::string_view word : kNetworkWords) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string humanZapretError(const base::Error& err) {
  if (!err) return "";
  if (err.Is(zapret::kErrNotInstalled)) return "Обход DPI не установлен. Переустановите приложение.";
  if (err.Is(zapret::kErrChecksumMismatch)) {
    return "Скачанное обновление не прошло проверку подлинности. Обновление отменено.";
  }
  if (err.Is(zapret::kErrStrategyNotFound)) return "Выбранный вариант обхода недоступен. Выберите другой.";
  // An install or update that found nothing to install did not fail to switch anything on.
  if (err.Is(zapret::kErrNoRelease)) return "Новая версия обхода пока не опубликована. Попробуйте позже.";
  if (isNetworkError(err)) return "Не удалось связаться с GitHub. Проверьте интернет и попробуйте ещё раз.";
  if (err.text().find("антивирус") != std::string::npos) {
    return "Движок обхода не запустился — скорее всего его удалил антивирус. Проверьте карантин.";
  }
  return "Не удалось включить обход DPI.";
}

}  // namespace vantrel::app
