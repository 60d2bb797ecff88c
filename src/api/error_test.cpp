#include "api/error.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::api {
namespace {

TEST(ErrorTest, TextFormsAndFindingThroughWrappers) {
  EXPECT_EQ((Error{403, "region_not_allowed", "нет доступа", true}.text()), "region_not_allowed (HTTP 403): нет доступа");
  EXPECT_EQ((Error{502, "", "пустой ответ", false}.text()), "HTTP 502: пустой ответ");

  base::Error wrapped = base::Error::Errorf("api: ни один хост не ответил: %w", {Error{401, "unauthorized", "x", false}.err()});
  EXPECT_EQ(wrapped.text(), "api: ни один хост не ответил: unauthorized (HTTP 401): x");
  const Error* found = wrapped.As<Error>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Status, 401);
  EXPECT_EQ(found->Code, "unauthorized");
  EXPECT_FALSE(found->FromBackend);
}

TEST(ErrorTest, NormalizeCodeRefinesGenericCodesOnly) {
  struct Case {
    std::string code, text, want;
  };
  const Case cases[] = {
      {"forbidden", "region_not_allowed", "region_not_allowed"},
      {"", " device_revoked\n", "device_revoked"},
      {"entitlement_blocked", "free_quota_exhausted", "free_quota_exhausted"},
      {"entitlement_unavailable", "capability_disabled", "capability_disabled"},
      {"forbidden", "device_limit_exceeded", "device_limit_exceeded"},
      {"forbidden", "not allowed here", "forbidden"},         // a text that is no specific code
      {"unauthorized", "device_revoked", "unauthorized"},     // not a generic code
      {"Forbidden", "region_not_allowed", "Forbidden"},       // codes compare exactly
      {"forbidden", "REGION_NOT_ALLOWED", "forbidden"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalizeCode(c.code, c.text), c.want) << c.code << " / " << c.text;
  }
}

TEST(ErrorTest, SummarizeForeignBody) {
  const std::string page = "\n  <!DOCTYPE HTML><html><body>Bad Gateway</body></html>\n";
  struct Case {
    std::string body, want;
  };
  const Case cases[] = {
      {"", "пустой ответ"},
      {" \r\n\t ", "пустой ответ"},
      {page, "ответ не от бэкенда (HTML-страница, " + std::to_string(page.size()) + " Б)"},
      {"<HTML><p>x</p></HTML>", "ответ не от бэкенда (HTML-страница, 21 Б)"},
      {" {\"detail\":\"no\"}", "ответ не от бэкенда (чужой JSON, 16 Б)"},
      {"[1,2]", "ответ не от бэкенда (чужой JSON, 5 Б)"},
      {"Service Unavailable", "ответ не от бэкенда (текст, 19 Б)"},
      {"<?xml version=\"1.0\"?>", "ответ не от бэкенда (текст, 21 Б)"},
      {"Шлюз", "ответ не от бэкенда (текст, 8 Б)"},  // bytes, not letters
  };
  for (const Case& c : cases) {
    EXPECT_EQ(summarizeForeignBody(c.body), c.want) << c.body;
  }
}

}  // namespace
}  // namespace vantrel::api
