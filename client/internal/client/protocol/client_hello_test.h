#pragma once

#include <string>

#include <openssl/bio.h>
#include <openssl/ssl.h>

namespace velthorin::client::protocol {

// The first flight of a real TLS client (OpenSSL's defaults, like a browser offering h2 and
// http/1.1), with `server_name` in its SNI extension unless empty. Empty on failure.
inline std::string MakeClientHello(const std::string& server_name) {
  std::string hello;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return hello;
  SSL* ssl = SSL_new(ctx);
  if (ssl != nullptr) {
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);  // the SSL owns both from here
    SSL_set_connect_state(ssl);
    static const unsigned char kAlpn[] = "\x02h2\x08http/1.1";
    SSL_set_alpn_protos(ssl, kAlpn, sizeof(kAlpn) - 1);
    if (!server_name.empty()) SSL_set_tlsext_host_name(ssl, server_name.c_str());
    // Writes the ClientHello, then wants the server's answer that never comes.
    SSL_do_handshake(ssl);
    char* bytes = nullptr;
    long n = BIO_get_mem_data(out, &bytes);
    if (n > 0) hello.assign(bytes, static_cast<std::size_t>(n));
    SSL_free(ssl);
  }
  SSL_CTX_free(ctx);
  return hello;
}

}  // namespace velthorin::client::protocol
