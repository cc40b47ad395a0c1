/*
 * Checks the URL parser and the encoders through their public functions, mostly with tables of
 * input and expected text. The first group compares whole addresses after a round trip through
 * parse_url and serialize, the second takes refusals and schemes without slashes, the third looks
 * at the host alone. The last one pins the exact bytes that the two encodings produce.
 */
#include "net/url.hpp"

#include <gtest/gtest.h>

TEST(Url, ParsesAndSerialisesLikeBrowsers) {
  struct Case { const char* in; const char* out; } cases[] = {
      {"HTTP://Example.COM:80/a/./b/../c?q=1#f", "http://example.com/a/c?q=1#f"},
      {"https://example.com", "https://example.com/"},
      {"  https://example.com:8443/v1/  ", "https://example.com:8443/v1/"},
      {"http://127.1:8080", "http://127.0.0.1:8080/"},
      {"http://0x7f.0.0.1/", "http://127.0.0.1/"},
      {"wss://h.example/p a?x=1", "wss://h.example/p%20a?x=1"},
      {"http:\\\\h.example\\a\\b", "http://h.example/a/b"},
      {"http://u:p@h.example/", "http://u:p@h.example/"},
      {"http://[::1]:9000/x", "http://[::1]:9000/x"},
  };
  // The input is added to each message, since the line of a failure is the same for all rows.
  for (const auto& c : cases) {
    auto u = net::parse_url(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().message;
    EXPECT_EQ(u->serialize(), c.out) << c.in;
  }
}

TEST(Url, SchemesWithoutSlashesAndBadAddresses) {
  // "host:port" parses with the host as scheme; "host/path" and "1.2.3.4:80" do not parse.
  auto hp = net::parse_url("localhost:8080");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->scheme, "localhost");
  EXPECT_EQ(net::parse_url("socks5://127.0.0.1:1080")->scheme, "socks5");
  // The rows fail at different steps: no scheme, empty host, blank in the host, port too large or
  // not numeric, last IPv4 part of 256 at its limit of 256, and no hex digit in an IPv6 piece.
  for (const char* bad : {"", "example.com/v1", "127.0.0.1:8080", "http://", "http://exa mple.com/",
                          "http://h.example:99999/", "http://h.example:8a/", "http://1.2.3.256/", "https://[zz]/"}) {
    EXPECT_FALSE(net::parse_url(bad)) << bad;
  }
  auto u = net::parse_url("https://h.example/p?q#f");
  EXPECT_EQ(u->serialize(false, false), "https://h.example/p");
}

TEST(Url, HostForms) {
  struct Case {
    std::string_view in, host;
  } cases[] = {
      {"https://[2001:DB8::1]/", "[2001:db8::1]"},
      {"https://[2001:db8:0:0:1:0:0:1]/", "[2001:db8::1:0:0:1]"},
      {"https://[::ffff:127.0.0.1]/", "[::ffff:7f00:1]"},
      {"https://[1:2:3:4:5:6::7]/", "[1:2:3:4:5:6:0:7]"},
      {"https://例子.测试/", "xn--fsqu00a.xn--0zwm56d"},
      {"https://BÜCHER.example/", "xn--bcher-kva.example"},
      {"https://%E4%BE%8B%E5%AD%90.test/", "xn--fsqu00a.test"},
  };
  for (const auto& c : cases) {
    auto u = net::parse_url(c.in);
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
  }
  // Seven pieces plus the run, which counts as one, already make eight, so the final 8 has no
  // place.
  EXPECT_FALSE(net::parse_url("https://[1:2:3:4:5:6:7::8]/"));
  EXPECT_FALSE(net::parse_url("https://[1::2::3]/"));
  EXPECT_FALSE(net::parse_url("https://a%2Fb.example/"));  // a decoded "/" is no host character
}

// The two encodings every module shares: one path segment or query value, and a form body.
TEST(Url, ComponentAndFormEncoding) {
  // The two rows share one input to show where the encodings differ: '~', '*' and the blank.
  EXPECT_EQ(net::percent_encode_component("aZ09-._~+/= *中"), "aZ09-._~%2B%2F%3D%20%2A%E4%B8%AD");
  EXPECT_EQ(net::form_encode("aZ09-._~+/= *中"), "aZ09-._%7E%2B%2F%3D+*%E4%B8%AD");
  EXPECT_EQ(net::form_encode({{"q", "a b"}, {"b", ""}, {"k&=", "1"}}), "q=a+b&b=&k%26%3D=1");
  // The type is spelled out because a bare {} would fit both overloads.
  EXPECT_EQ(net::form_encode(std::vector<std::pair<std::string, std::string>>{}), "");
}
