// The WebSocket client over TLS against a server with a throw-away authority: the certificate and
// the host name are checked, SNI-free IP names too, and a message over the cap ends the read.
#include "net/websocket.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/strings.hpp"
#include "net/tls_env.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"
#include "testing/tls.hpp"

namespace net {
namespace {

// Builds one whole server frame: 0x80 marks it final, and the length byte's top bit stays clear
// because servers send unmasked. There is no 64-bit length form, so a payload must stay below
// 65536 bytes.
std::string frame(int opcode, const std::string& payload) {
  std::string out(1, static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(payload.size()));
  } else {
    // The value 126 says that a 16-bit big-endian length follows: 300 bytes give 126, 0x01, 0x2c.
    out.push_back(126);
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xff));
  }
  return out + payload;
}

// The upgrade answer and the frames in one write: the client reads them as they come.
std::string upgrade_with(const std::string& request, const std::string& frames) {
  std::string key;
  for (const auto& line : zv_testing::header_lines(request, "Sec-WebSocket-Key"))
    key = std::string(core::trim(std::string_view(line).substr(line.find(':') + 1)));
  // The accept value is the base64 of the SHA-1 over the client's key and this GUID, which the
  // WebSocket protocol fixes. It has to be worked out per request, since each handshake brings its
  // own key.
  const std::string magic = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(magic.data()), magic.size(), d);
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         core::base64_encode(std::string_view(reinterpret_cast<char*>(d), sizeof d)) + "\r\n\r\n" + frames;
}

std::string wss(const zv_testing::TlsTestServer& s, const std::string& path = "/ws") {
  std::string url = s.url(path);
  return "wss" + url.substr(5);
}

TEST(WebSocket, TlsWithTheTrustedAuthorityReadsMessages) {
  zv_testing::TempDir dir("ws");
  auto certs = zv_testing::make_test_certificates(dir.path());
  // Captured by reference in the server's handler, so it is declared before the server and
  // outlives it.
  std::string seen;
  zv_testing::TlsTestServer server(certs, [&](const std::string& req) {
    seen = req;
    // The binary payload is given its length because a plain literal would end at the leading zero
    // byte. The close payload 0x03e8 is status 1000, a normal closure.
    return upgrade_with(req, frame(1, "hello") + frame(2, std::string("\x00\x01", 2)) + frame(8, "\x03\xe8"));
  });
  WsOptions options;
  options.ca_file = certs.ca_file.string();
  options.headers = {{"X-Probe", "1"}};
  auto socket = WebSocket::connect(wss(server, "/ws?a=b"), options);
  ASSERT_TRUE(socket) << socket.error().message;
  EXPECT_EQ((*socket)->handshake_status(), 101);
  EXPECT_TRUE(seen.starts_with("GET /ws?a=b HTTP/1.1")) << seen;
  EXPECT_EQ(zv_testing::header_lines(seen, "X-Probe").size(), 1u);
  auto m1 = (*socket)->read();
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->data, "hello");
  EXPECT_EQ(m1->kind, WsMessage::Kind::Text);
  auto m2 = (*socket)->read();
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->kind, WsMessage::Kind::Binary);
  auto m3 = (*socket)->read();
  ASSERT_TRUE(m3) << m3.error().message;
  EXPECT_EQ(m3->kind, WsMessage::Kind::Close);
}

TEST(WebSocket, UntrustedOrMisnamedCertificatesAreRefused) {
  zv_testing::TempDir dir("ws");
  // The certificate names only other.example, so the first connect fails on the name although its
  // authority is the right one.
  auto certs = zv_testing::make_test_certificates(dir.path(), "DNS:other.example");
  zv_testing::TempDir dir2("ws2");
  auto other = zv_testing::make_test_certificates(dir2.path());
  zv_testing::TlsTestServer server(certs, [](const std::string& req) { return upgrade_with(req, ""); });
  WsOptions wrong_name;
  wrong_name.ca_file = certs.ca_file.string();
  auto a = WebSocket::connect(wss(server), wrong_name);
  ASSERT_FALSE(a);
  WsOptions wrong_ca;
  wrong_ca.ca_file = other.ca_file.string();
  auto b = WebSocket::connect(wss(server), wrong_ca);
  ASSERT_FALSE(b);
  // Both refusals fall within TLS: the server completed no handshake, so no upgrade request
  // reached it.
  EXPECT_EQ(server.handshakes_done(), 0);
}

// Options that name no authority take the installed TLS environment's, else the system's.
TEST(WebSocket, TheInstalledAuthorityStandsInForTheOptions) {
  zv_testing::TempDir dir("ws");
  auto certs = zv_testing::make_test_certificates(dir.path());
  zv_testing::TlsTestServer server(certs, [](const std::string& req) { return upgrade_with(req, ""); });
  // Refused while nothing is installed, which shows that the later success comes from the
  // installed authority.
  EXPECT_FALSE(WebSocket::connect(wss(server), WsOptions{}));
  install_tls_env({.ca_file = certs.ca_file.string()});
  auto socket = WebSocket::connect(wss(server), WsOptions{});
  // The environment is process-wide, so it is reset before the assertion: a failed ASSERT leaves
  // the test at once and would pass the authority on to later tests.
  install_tls_env({});
  ASSERT_TRUE(socket) << socket.error().message;
  EXPECT_EQ((*socket)->handshake_status(), 101);
}

TEST(WebSocket, CapOnMessageSizeAndHandshakeStatus) {
  zv_testing::TempDir dir("ws");
  auto certs = zv_testing::make_test_certificates(dir.path());
  // A plain server that stays on the line, so the client's close answer goes through.
  int port = 0;
  const int fd = zv_testing::listen_on_loopback(&port);
  std::thread peer([fd] {
    // The wait is bounded, so the thread ends and join() returns even if the client never
    // connects.
    const int c = zv_testing::accept_within(fd, 5000);
    if (c < 0) return;
    const std::string req = zv_testing::read_whole_request([c](char* b, std::size_t n) { return ::recv(c, b, n, 0); });
    // 300 bytes against a cap of 100, sent in a single frame.
    const std::string out = upgrade_with(req, frame(1, std::string(300, 'x')));
    ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    // Answer the client's close frame, as a peer does.
    char buf[512];
    // The first bytes to arrive after the upgrade are answered with one close frame; later ones
    // are only drained until the client hangs up.
    bool answered = false;
    while (::recv(c, buf, sizeof buf, 0) > 0) {
      if (answered) continue;
      // 0x03f1 is status 1009, message too big.
      const std::string close = frame(8, "\x03\xf1");
      ::send(c, close.data(), close.size(), MSG_NOSIGNAL);
      answered = true;
    }
    ::close(c);
  });
  WsOptions options;
  options.ca_file = certs.ca_file.string();
  options.max_message = 100;
  {
    // The inner scope destroys the socket before join(), as the peer thread stays in its recv loop
    // until the connection ends.
    auto socket = WebSocket::connect("ws://127.0.0.1:" + std::to_string(port) + "/", options);
    ASSERT_TRUE(socket) << socket.error().message;
    auto m = (*socket)->read();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().code, core::ErrorKind::too_large) << m.error().message;
  }
  peer.join();
  ::close(fd);

  zv_testing::TlsTestServer refused(certs, [](const std::string&) {
    return std::string("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
  });
  int status = 0;
  // The options are shared with the plain connection above, but only this wss one needs their
  // ca_file.
  auto r = WebSocket::connect(wss(refused), options, {}, &status);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, core::ErrorKind::handshake);
  EXPECT_EQ(status, 401);
  // The scheme alone decides this, so no server has to listen there.
  EXPECT_EQ(WebSocket::connect("https://127.0.0.1/", options).error().code, core::ErrorKind::url);
}

TEST(WebSocket, SilentServerTimesOutAndCancelEndsARead) {
  int port = 0;
  // Nothing ever accepts on this socket. The kernel still completes the TCP connection from the
  // backlog, so the client gets through and then waits for a handshake answer until its 200 ms are
  // over.
  const int fd = zv_testing::listen_on_loopback(&port);
  WsOptions options;
  options.connect_timeout = std::chrono::milliseconds(200);
  auto r = WebSocket::connect("ws://127.0.0.1:" + std::to_string(port) + "/", options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, core::ErrorKind::timeout);
  core::CancelSource cancel;
  // Cancelled before connect starts: the same silent server now has to give "cancelled" rather
  // than "timeout".
  cancel.cancel();
  auto c = WebSocket::connect("ws://127.0.0.1:" + std::to_string(port) + "/", options, cancel.token());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code, core::ErrorKind::cancelled);
  ::close(fd);
}

}  // namespace
}  // namespace net
