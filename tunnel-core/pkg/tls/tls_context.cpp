/*
 * Builds GnuTLS certificate credentials and wraps them in immutable client and server TLS
 * contexts. Each Make allocates fresh credentials, owned by a TlsContextData that frees them when
 * the last context using them goes away. The client side loads the system store plus any extra PEM
 * anchors. The server side loads one certificate and key pair and keeps its ALPN list.
 * ForServerName makes a new client context that shares the same credentials under a different
 * name.
 */
#include "pkg/tls/tls_context.h"

#include <fmt/format.h>

#include "tls_context_data.h"

namespace tunnelcore {
namespace {

Result<std::shared_ptr<TlsContextData>> NewCredentials() {
  auto data = std::make_shared<TlsContextData>();
  int rc = gnutls_certificate_allocate_credentials(&data->creds);
  if (rc < 0) return Failf("tls: credentials: {}", gnutls_strerror(rc));
  return data;
}

// The datum points into text without copying, so text must outlive every use of it; the size is
// narrowed to unsigned int.
gnutls_datum_t Datum(const std::string& text) {
  return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                        static_cast<unsigned int>(text.size())};
}

}  // namespace

Result<std::shared_ptr<const TlsClientContext>> TlsClientContext::Make(TlsClientConfig config) {
  auto data = NewCredentials();
  if (!data) return std::unexpected(data.error());
  gnutls_certificate_credentials_t creds = (*data)->creds;
  // A machine without a system store can still verify against the extra anchors; verification
  // itself is never skipped.
  (void)gnutls_certificate_set_x509_system_trust(creds);
  for (const std::string& pem : config.extra_root_pems) {
    gnutls_datum_t d = Datum(pem);
    int rc = gnutls_certificate_set_x509_trust_mem(creds, &d, GNUTLS_X509_FMT_PEM);
    // The call returns how many certificates it loaded, so 0 means the PEM held none, as with "not
    // a certificate".
    if (rc <= 0) {
      return Failf("tls: trust anchor: {}", rc < 0 ? gnutls_strerror(rc) : "no certificate");
    }
  }
  return std::shared_ptr<const TlsClientContext>(
      new TlsClientContext(std::move(config), std::move(*data)));
}

std::shared_ptr<const TlsClientContext> TlsClientContext::ForServerName(
    std::string server_name) const {
  TlsClientConfig config = config_;
  config.server_name = std::move(server_name);
  // data_ is shared, not rebuilt, so the new context reuses the loaded anchors and only the name
  // changes.
  return std::shared_ptr<const TlsClientContext>(new TlsClientContext(std::move(config), data_));
}

Result<std::shared_ptr<const TlsServerContext>> TlsServerContext::Make(
    const std::string& cert_pem, const std::string& key_pem, std::vector<std::string> alpn) {
  auto data = NewCredentials();
  if (!data) return std::unexpected(data.error());
  gnutls_datum_t cert = Datum(cert_pem);
  gnutls_datum_t key = Datum(key_pem);
  int rc = gnutls_certificate_set_x509_key_mem((*data)->creds, &cert, &key, GNUTLS_X509_FMT_PEM);
  // An unparsable or mismatched PEM pair, such as "x" and "y", fails here.
  if (rc < 0) return Failf("tls: server key pair: {}", gnutls_strerror(rc));
  return std::shared_ptr<const TlsServerContext>(
      new TlsServerContext(std::move(alpn), std::move(*data)));
}

}  // namespace tunnelcore
