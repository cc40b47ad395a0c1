/*
 * Builds a certificate authority and a server certificate in memory, writes them as PEM files, and
 * serves TLS from such files on one background thread. make_cert makes both certificates: the
 * authority signs itself, then its key signs the server's. The server's loop takes one connection
 * at a time through handshake, request, handler reply and shutdown. The handler runs on that
 * thread, and the counters are atomic so that a test can read them meanwhile.
 */
#include "testing/tls.hpp"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "testing/http_server.hpp"

namespace zv_testing {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key make_key() {
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) throw std::runtime_error("EC key generation failed");
  return key;
}

// The context names the certificates that the value refers to: "hash" is computed from the
// subject's public key, so that key must be set first. X509_add_ext stores a copy, hence the free
// afterwards.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("certificate extension failed");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed authority, and san is then not read, so it may be null too.
Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial,
                      const char* san) {
  Cert cert(X509_new(), X509_free);
  // The field holds the version less one: 2 means X.509 v3, the version that has extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (!issuer) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_subject_alt_name, san);
  }
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers every field set above. X509_sign returns the
  // signature's size, or 0 on failure.
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) {
    throw std::runtime_error("certificate signing failed");
  }
  return cert;
}

void write_pem(const std::filesystem::path& path, const std::function<int(FILE*)>& write) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f || write(f) != 1) throw std::runtime_error("cannot write " + path.string());
  std::fclose(f);
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& dir, const char* san) {
  std::filesystem::create_directories(dir);
  Key ca_key = make_key();
  Cert ca = make_cert(ca_key.get(), "Zelvik Test CA", nullptr, nullptr, 1, nullptr);
  Key key = make_key();
  // Both certificates carry the authority's name as issuer, so their serial numbers (1 and 2) must
  // differ.
  Cert leaf = make_cert(key.get(), "zelvik test server", ca.get(), ca_key.get(), 2, san);
  TestCertificates out{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  write_pem(out.ca_file, [&](FILE* f) { return PEM_write_X509(f, ca.get()); });
  write_pem(out.cert_file, [&](FILE* f) { return PEM_write_X509(f, leaf.get()); });
  write_pem(out.key_file, [&](FILE* f) { return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return out;
}

TlsTestServer::TlsTestServer(const TestCertificates& certs, Handler h) : handler_(std::move(h)) {
  // OpenSSL writes with write(): a client that hung up after refusing us must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_ || SSL_CTX_use_certificate_file(ctx_, certs.cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, certs.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("TLS server set-up failed");
  }
  fd_.reset(listen_on_loopback(&port_));
  // The thread starts last, since loop() uses the context and the listening socket from its first
  // pass.
  thread_ = std::thread([this] { loop(); });
}

TlsTestServer::~TlsTestServer() {
  stop_ = true;
  // The join comes before the socket and context are released, because loop() may still be using
  // them.
  thread_.join();
  fd_.reset();
  SSL_CTX_free(ctx_);
}

void TlsTestServer::loop() {
  while (!stop_) {
    const core::UniqueFd c(accept_within(fd_.get(), 20));
    if (!c) continue;
    // With a single thread, a silent client would hold up later connections and the destructor;
    // the receive timeout bounds each blocking read.
    timeval tv{5, 0};
    ::setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c.get());
    if (SSL_accept(ssl) == 1) {
      ++handshakes_;
      if (SSL_session_reused(ssl)) ++resumed_;
      const std::string req = read_whole_request(
          [ssl](char* b, std::size_t n) { return static_cast<long>(SSL_read(ssl, b, static_cast<int>(n))); });
      const std::string reply = handler_(req);
      SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      SSL_shutdown(ssl);
    }
    // The OpenSSL error queue belongs to the thread, so a refused handshake's entries would
    // otherwise remain for the next connection.
    ERR_clear_error();
    SSL_free(ssl);
  }
}

}  // namespace zv_testing
