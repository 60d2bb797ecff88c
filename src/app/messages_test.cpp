#include "app/messages.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/client.h"
#include "api/error.h"
#include "app/connect_errors.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "net/http_server.h"
#include "zapret/errors.h"

namespace vantrel::app {
namespace {

using base::Error;
using namespace std::chrono_literals;

constexpr const char* kNetwork = "Сервер недоступен. Проверьте интернет и попробуйте ещё раз.";
constexpr const char* kRejected = "Сервер отклонил запрос. Попробуйте позже.";
constexpr const char* kSessionInvalid = "Сессия недействительна. Войдите в аккаунт заново.";
constexpr const char* kNoServers =
    "Сейчас нет доступных серверов. Это не связано с вашим интернетом — попробуйте позже.";
constexpr const char* kNoLevel =
    "Не удалось подключиться ни к одному серверу. Проверьте интернет и попробуйте ещё раз.";
constexpr const char* kOneMinute =
    "Код пока не отправлен — можно просить не чаще раза в минуту. Подождите и попробуйте снова.";

std::string transportSentence(const std::string& name) {
  return "Сервер не предлагает " + name + " для этого региона. Вернитесь к «Автоматически» в строке протокола.";
}

Error backend(int status, std::string code, std::string message, bool fromBackend = true) {
  return api::Error{status, std::move(code), std::move(message), fromBackend}.err();
}

Error wrap(std::string_view format, const Error& cause) { return Error::Errorf(format, {cause}); }

// What the three functions say about one error. `details` and `network` are checked as well, so
// every row pins the whole published triple.
struct Case {
  std::string name;
  Error err;
  std::string human;
  std::string details;
  bool network;
};

void expectCase(const Case& c) {
  SCOPED_TRACE(c.name + ": " + c.err.text());
  EXPECT_EQ(humanError(c.err), c.human);
  EXPECT_EQ(HumanError(c.err), c.human);
  EXPECT_EQ(errorDetails(c.err), c.details);
  EXPECT_EQ(isNetworkError(c.err), c.network);
}

TEST(MessagesTest, HumanErrorDetailsAndNetworkTable) {
  std::vector<Case> cases;

  // Every backend code with a sentence of its own; the details are the backend error's text.
  const std::pair<std::string, std::string> codes[] = {
      {"otp_expired", "Код устарел. Запросите новый."},
      {"unauthorized", kSessionInvalid},
      {"device_revoked", "Это устройство отключено от аккаунта. Войдите заново."},
      {"update_required", "Эта сборка больше не поддерживается."},
      {"invalid_otp_code", "Неверный код. Проверьте цифры из письма."},
      {"otp_already_used", "Этот код уже использован. Запросите новый."},
      {"free_tier_disabled", "Бесплатный доступ сейчас закрыт."},
      {"otp_request_failed", kOneMinute},
      {"region_not_allowed", "Этот регион доступен только с Premium. Выберите «Автоматически» или оформите подписку."},
      {"capability_disabled", "Доступ с этого устройства временно закрыт."},
      {"free_quota_exhausted", "Бесплатный гигабайт закончился. Оформите Premium, чтобы продолжить."},
      {"otp_attempts_exceeded", "Слишком много попыток. Запросите новый код."},
      {"otp_request_not_found", "Запрос кода не найден. Начните вход заново."},
      {"device_limit_exceeded", "Занято максимальное число устройств. Освободите место в личном кабинете."},
      {"invalid_refresh_token", kSessionInvalid},
  };
  for (const auto& [code, sentence] : codes) {
    Error err = backend(403, code, "отказ бэкенда");
    cases.push_back({"code " + code, err, sentence, code + " (HTTP 403): отказ бэкенда", false});
  }

  Error otp = backend(429, "otp_request_failed", "too many requests");
  Error localSession = backend(401, "unauthorized", "нет токена доступа", false);
  Error noHostSession = wrap("api: ни один хост не ответил: %w", localSession);
  Error localUpdate = backend(0, "update_required", "версия устарела", false);
  Error unknownCode = backend(409, "transport_not_supported", "нет такого протокола");
  Error codeWithNetworkWords = backend(504, "gateway_timeout", "upstream timeout, connection reset");
  Error upperCode = backend(400, "OTP_EXPIRED", "expired");
  Error longerCode = backend(401, "unauthorized_client", "client not allowed");
  Error foreign503 = backend(503, "", "ответ не от бэкенда (HTML-страница, 512 Б)", false);
  Error timeout503 = backend(503, "", "upstream connect timeout", false);
  Error noHost503 = wrap("api: ни один хост не ответил: %w", foreign503);
  cases.insert(cases.end(), {
      {"one-minute sentence with the backend text as details", otp, kOneMinute,
       "otp_request_failed (HTTP 429): too many requests", false},
      // A locally made session error comes back inside the failover's "no host answered" text; the
      // code still decides, and an error with a code is never the network's fault.
      {"local unauthorized behind the failover wrapper", noHostSession, kSessionInvalid, noHostSession.text(), false},
      {"code found through two wrappers", wrap("app: обновление аккаунта: %w", noHostSession), kSessionInvalid,
       "app: обновление аккаунта: " + noHostSession.text(), false},
      {"locally made update_required without a status", localUpdate, "Эта сборка больше не поддерживается.",
       "update_required (HTTP 0): версия устарела", false},
      {"code not in the table", unknownCode, kRejected, unknownCode.text(), false},
      {"coded answer whose text has network words", codeWithNetworkWords, kRejected, codeWithNetworkWords.text(),
       false},
      {"codes compare exactly", upperCode, kRejected, upperCode.text(), false},
      {"a longer code is another code", longerCode, kRejected, longerCode.text(), false},
      {"503 without code shows its own text", foreign503, foreign503.text(), "", false},
      {"503 without code with a network word", timeout503, kNetwork, timeout503.text(), true},
      {"503 without code on every host", noHost503, kNetwork, noHost503.text(), true},
  });

  // The chosen transport is not offered: named by the exact transport, found through wrappers.
  Error notSupported = backend(422, "transport_not_supported", "transport not offered");
  Error vless = MakeTransportUnavailable("vless", notSupported);
  cases.insert(cases.end(), {
      {"transport vless", vless, transportSentence("VLESS"), "выбранный протокол недоступен: vless", false},
      {"transport hysteria2", MakeTransportUnavailable("hysteria2", notSupported), transportSentence("Hysteria2"),
       "выбранный протокол недоступен: hysteria2", false},
      {"transport empty, no cause", MakeTransportUnavailable(""), transportSentence("Hysteria2"),
       "выбранный протокол недоступен: ", false},
      {"transport compared exactly", MakeTransportUnavailable("VLESS", notSupported), transportSentence("Hysteria2"),
       "выбранный протокол недоступен: VLESS", false},
      {"transport behind a wrapper", wrap("vpn: подключение: %w", vless), transportSentence("VLESS"),
       "vpn: подключение: выбранный протокол недоступен: vless", false},
  });

  // The empty allocation is recognised by identity, not by its text.
  cases.insert(cases.end(), {
      {"empty allocation", kErrEmptyAllocation, kNoServers, "бэкенд вернул пустой список уровней подключения", false},
      {"empty allocation wrapped", wrap("vpn: выделение: %w", kErrEmptyAllocation), kNoServers,
       "vpn: выделение: бэкенд вернул пустой список уровней подключения", false},
      {"same text, other error", Error::New("бэкенд вернул пустой список уровней подключения"),
       "бэкенд вернул пустой список уровней подключения", "", false},
  });

  // A connect failure's details are its attempt lines; its sentence wins over network words in them.
  Error twoLines = MakeConnectFailure({"hysteria2 fra-1: уровень не поддерживается движком",
                                       "vless fra-2: проверка туннеля: dial tcp 10.0.0.1:443: i/o timeout"});
  cases.insert(cases.end(), {
      {"connect failure with a network line", twoLines, kNoLevel,
       "hysteria2 fra-1: уровень не поддерживается движком; vless fra-2: проверка туннеля: dial tcp 10.0.0.1:443: i/o "
       "timeout",
       true},
      {"connect failure wrapped", wrap("vpn: %w", MakeConnectFailure({"a: пропущен", "b: не запустился"})), kNoLevel,
       "a: пропущен; b: не запустился", false},
  });

  // Ended contexts are the network's fault; only the real context errors count, not their texts.
  Error canceled = wrap("api: запрос отменён: %w", base::kCanceled);
  Error deadline = wrap("vpn: проверка туннеля: %w", base::kDeadlineExceeded);
  cases.insert(cases.end(), {
      {"context canceled", base::kCanceled, kNetwork, "context canceled", true},
      {"context canceled wrapped", canceled, kNetwork, canceled.text(), true},
      {"deadline wrapped", deadline, kNetwork, deadline.text(), true},
      {"text of a context error only", Error::New("context canceled"), "context canceled", "", false},
  });

  // The usual wording of network failures, in any letter case.
  const std::string networkTexts[] = {
      "api: ни один хост не ответил: api: не удалось разобрать ответ /v1/regions: неверный JSON",
      "API: НИ ОДИН ХОСТ НЕ ОТВЕТИЛ",
      "dial tcp 203.0.113.5:443: connect: network is unreachable",
      "lookup api.example.test: no such host",
      "read: connection refused",
      "read tcp 10.0.0.2:50000->203.0.113.5:443: read: connection reset by peer",
      "net/http: request canceled (Client.Timeout exceeded while awaiting headers)",
      "remote error: TLS handshake failure",
      "EOF",
      "unexpected eof",
      "stream closed: eOf reached",
  };
  for (const std::string& text : networkTexts) {
    cases.push_back({"network words", Error::New(text), kNetwork, text, true});
  }

  const std::string plainTexts[] = {
      "connection was reset",
      "операция timed out",
      "store: не удалось сохранить state.json: permission denied",
  };
  for (const std::string& text : plainTexts) cases.push_back({"own text", Error::New(text), text, "", false});

  cases.push_back({"no error", Error(), "", "", false});

  for (const Case& c : cases) expectCase(c);
}

TEST(ConnectErrorsTest, TextsPayloadsAndCauses) {
  Error failure = MakeConnectFailure({"a: пропущен", "b: не запустился"});
  EXPECT_EQ(failure.text(), "ни один уровень не поднялся: a: пропущен; b: не запустился");
  ASSERT_NE(failure.As<ConnectFailure>(), nullptr);
  EXPECT_EQ(failure.As<ConnectFailure>()->Attempts.size(), 2u);

  // Unwrapping the transport error gives the allocation's error, so its backend code stays visible.
  Error allocation = wrap("api: выделение: %w", backend(422, "transport_not_supported", "no"));
  Error transport = wrap("vpn: %w", MakeTransportUnavailable("vless", allocation));
  EXPECT_EQ(transport.text(), "vpn: выбранный протокол недоступен: vless");
  const auto* payload = transport.As<TransportUnavailableError>();
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->Transport, "vless");
  EXPECT_TRUE(payload->Err.Is(allocation));
  EXPECT_TRUE(transport.Is(allocation));
  ASSERT_NE(transport.As<api::Error>(), nullptr);
  EXPECT_EQ(transport.As<api::Error>()->Code, "transport_not_supported");
  EXPECT_FALSE(MakeTransportUnavailable("hysteria2").cause());
}

TEST(MessagesTest, ZapretErrorTable) {
  struct ZapretCase {
    std::string name;
    Error err;
    std::string want;
  };
  const std::string notInstalled = "Обход DPI не установлен. Переустановите приложение.";
  const std::string mismatch = "Скачанное обновление не прошло проверку подлинности. Обновление отменено.";
  const std::string noStrategy = "Выбранный вариант обхода недоступен. Выберите другой.";
  const std::string github = "Не удалось связаться с GitHub. Проверьте интернет и попробуйте ещё раз.";
  const std::string antivirus = "Движок обхода не запустился — скорее всего его удалил антивирус. Проверьте карантин.";
  const std::string noRelease = "Новая версия обхода пока не опубликована. Попробуйте позже.";
  const std::string generic = "Не удалось включить обход DPI.";
  const ZapretCase cases[] = {
      {"not installed", zapret::kErrNotInstalled, notInstalled},
      {"not installed wrapped", wrap("zapret: запуск: %w", zapret::kErrNotInstalled), notInstalled},
      {"sentinel before network words", wrap("zapret: после timeout: %w", zapret::kErrNotInstalled), notInstalled},
      {"checksum mismatch wrapped", wrap("zapret: обновление: %w", zapret::kErrChecksumMismatch), mismatch},
      {"strategy unknown", Error::Errorf("%w: %s", {zapret::kErrStrategyNotFound, "general-alt"}), noStrategy},
      {"strategy file gone", wrap("%w: файла нет на диске", zapret::kErrStrategyNotFound), noStrategy},
      {"no usable release", wrap("zapret: обновление: %w", zapret::kErrNoRelease), noRelease},
      {"same text, other error", Error::New("zapret: обход DPI не установлен"), generic},
      {"release lookup offline",
       Error::New("zapret: запрос выпусков: Get \"https://api.github.com/repos/x/y/releases/latest\": dial tcp: "
                  "lookup api.github.com: no such host"),
       github},
      {"download past its deadline", wrap("zapret: загрузка: %w", base::kDeadlineExceeded), github},
      {"network before antivirus", Error::New("zapret: антивирус оборвал загрузку: connection reset by peer"), github},
      {"engine file removed", Error::New("zapret: winws.exe не запустился: файла нет — его мог удалить антивирус"),
       antivirus},
      {"anything else", Error::New("zapret: движок завершился с кодом 1"), generic},
      {"no error", Error(), ""},
  };
  for (const ZapretCase& c : cases) EXPECT_EQ(humanZapretError(c.err), c.want) << c.name << ": " << c.err.text();
}

// A loopback port that nothing listens on.
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Real failures of the HTTP client, recognised by their payloads and context errors, not only by
// their wording.
class MessagesRealFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = net::HttpServer::Listen([](net::Request& req, net::Response& res) {
      if (req.path != "/loop") {
        res.status = 404;
        return;
      }
      res.status = 302;
      res.Set("Location", "/loop");
    });
    ASSERT_TRUE(server.ok()) << server.error().text();
    server_ = std::move(server).value();
  }

  std::unique_ptr<net::HttpServer> server_;
};

TEST_F(MessagesRealFailureTest, NetworkFailuresAreFoundThroughWrappers) {
  const base::Context background = base::Context::Background();
  const std::string closed = "http://127.0.0.1:" + std::to_string(closedPort());

  // Refused on every host: the backend client wraps the platform error in its failover text.
  auto refused = api::New({closed}, "windows/test", api::Options{})->Regions(background);
  ASSERT_FALSE(refused.ok());
  const auto* network = refused.error().As<base::http::NetworkError>();
  ASSERT_NE(network, nullptr) << refused.error().text();
  EXPECT_EQ(network->kind, base::http::NetworkError::Kind::kRefused);
  expectCase({"refused", refused.error(), kNetwork, refused.error().text(), true});

  // A redirect loop is a failure of the platform's HTTP layer whose text has none of the usual
  // network words: only the payload found through the wrapper makes it the network's fault.
  base::http::Options few;
  few.max_redirects = 1;
  few.timeout = 10s;
  base::http::Request loop;
  loop.url = server_->Url("/loop");
  auto looped = base::http::Client(few).Do(background, loop);
  ASSERT_FALSE(looped.ok());
  ASSERT_NE(looped.error().As<base::http::NetworkError>(), nullptr) << looped.error().text();
  Error probe = wrap("vpn: проверка туннеля: %w", looped.error());
  expectCase({"redirect loop", probe, kNetwork, probe.text(), true});
  // The same text without the payload is the error's own text.
  expectCase({"redirect loop text only", Error::New(probe.text()), probe.text(), "", false});

  // An attempt whose context was cancelled before it ran.
  auto [ctx, cancel] = base::WithCancel(background);
  cancel();
  base::http::Request request;
  request.url = closed + "/healthz";
  auto canceled = base::http::Client().Do(ctx, request);
  ASSERT_FALSE(canceled.ok());
  ASSERT_TRUE(canceled.error().Is(base::kCanceled)) << canceled.error().text();
  expectCase({"canceled request", canceled.error(), kNetwork, canceled.error().text(), true});
}

}  // namespace
}  // namespace vantrel::app
