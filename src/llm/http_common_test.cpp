/*
 * Checks the shared request helpers without any network: error texts and redaction, the host test,
 * and the header groups bound to a host. The header tests pass a list in and look at what was
 * appended, so an unchanged list means the address was refused. Signatures are recomputed from the
 * headers themselves, as a receiver would do it.
 */
#include "llm/http_common.hpp"

#include <gtest/gtest.h>

#include "core/digest.hpp"

namespace llm {
namespace {

TEST(HttpCommon, ErrorBodiesAndRedaction) {
  // The cut and its character boundary are core::redact_and_cut's (tested there).
  EXPECT_EQ(quote_error_body(std::string(500, 'a'), {"k"}), std::string(500, 'a'));
  // 498 + 3 + 1 = 502 bytes is over the limit, and byte 500 falls inside the three-byte character,
  // so the cut goes back to 498.
  EXPECT_EQ(quote_error_body(std::string(498, 'a') + "中b", {"k"}), std::string(498, 'a') + "...");
  EXPECT_EQ(quote_error_body("key sk-1 sent", {"sk-1"}), "key [REDACTED] sent");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_EQ(status_text(407), "407 Proxy Authentication Required");
  EXPECT_EQ(status_text(511), "511 Network Authentication Required");
  EXPECT_EQ(redact_api_key_query("GET /m?alt=sse&key=SECRET&x=1 failed"), "GET /m?alt=sse&key=[REDACTED]&x=1 failed");
  EXPECT_EQ(redact_api_key_query("u?key=SECRET"), "u?key=[REDACTED]");
  EXPECT_EQ(redact_api_key_query("a?key=A&apikey=B"), "a?key=[REDACTED]&apikey=B");
  EXPECT_EQ(redact_api_key_query("nothing"), "nothing");
  EXPECT_EQ(redact_secret("sk-1 and sk-1", "sk-1"), "[REDACTED] and [REDACTED]");
  EXPECT_EQ(trim_base_url("https://a/v1//"), "https://a/v1");
}

TEST(HttpCommon, HostTestParsesTheAddress) {
  // The refused addresses carry the name as the start of a longer host, as a suffix without a dot,
  // in the path, and before "@", where it is only user information and the real host follows.
  struct Case {
    const char* url;
    bool want;
  } cases[] = {
      {"https://openrouter.ai/api/v1", true},
      {"https://OPENROUTER.AI/api/v1", true},
      {"https://eu.openrouter.ai/api/v1", true},
      {"http://openrouter.ai/api/v1", false},
      {"https://openrouter.ai.evil.com/v1", false},
      {"https://evilopenrouter.ai/v1", false},
      {"https://evil.com/openrouter.ai", false},
      {"https://openrouter.ai@evil.com/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_is_host(c.url, kOpenRouterHost), c.want) << c.url;
}

TEST(HttpCommon, HeaderGroupsGoOnlyToTheirHosts) {
  net::Headers h;
  // Blanks around the address and capitals in the host don't matter.
  add_openrouter_headers(h, "  https://OpenRouter.ai/api/v1 ");
  EXPECT_EQ(h, (net::Headers{{"X-Title", "zelvik-work"}, {"HTTP-Referer", kProductSite}}));
  net::Headers none;
  add_openrouter_headers(none, "https://api.example.com/openrouter.ai/v1");
  const FreeService svc{"https://free-api.zelvik.app/v1", "free-api.zelvik.app", "sign-key"};
  // The name inside a longer host, plain http, and the name only in the query must each add
  // nothing; all share one list, so a single check covers them.
  add_free_api_signature_headers(none, "https://free-api.zelvik.app.evil.com/v1", "{}", svc);
  add_free_api_signature_headers(none, "http://free-api.zelvik.app/v1", "{}", svc);
  add_free_api_signature_headers(none, "https://api.example.com/?u=free-api.zelvik.app", "{}", svc);
  EXPECT_TRUE(none.empty());

  const std::string body = R"({"messages":[],"model":""})";
  net::Headers a, b;
  add_free_api_signature_headers(a, svc.base_url, body, svc);
  // The same body is signed a second time to show that the result isn't repeatable.
  add_free_api_signature_headers(b, svc.base_url, body, svc);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].first, "X-Zelvik-Ts");
  EXPECT_EQ(a[1].first, "X-Zelvik-Nonce");
  EXPECT_EQ(a[2].first, "X-Zelvik-Sig");
  // A UUID's text form is 32 hex digits and 4 hyphens.
  EXPECT_EQ(a[1].second.size(), 36u);
  EXPECT_EQ(a[2].second, core::hmac_sha256_hex("sign-key", a[0].second + "\n" + a[1].second + "\n" + body));
  EXPECT_NE(a[1].second, b[1].second);
  EXPECT_NE(a[2].second, b[2].second);
  // RFC 4231 test case 2.
  EXPECT_EQ(core::hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
}  // namespace llm
