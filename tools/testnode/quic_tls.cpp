/*
 * Builds GnuTLS certificate credentials from PEM text, either for a server or for a client that
 * trusts one CA, and sets and reads the ALPN protocols of a session.
 */
#include "quic_tls.h"

namespace testnode {
namespace {

// Points into the string's own bytes without copying, so the datum is valid only while s lives and
// stays unchanged.
gnutls_datum_t Datum(const std::string& s) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
          static_cast<unsigned>(s.size())};
}

}  // namespace

tunnelcore::Result<GnutlsCredentials> ServerCredentials(const std::string& cert_pem,
                                                        const std::string& key_pem) {
  gnutls_certificate_credentials_t raw = nullptr;
  if (gnutls_certificate_allocate_credentials(&raw) != 0) {
    return tunnelcore::Fail("tls: cannot allocate credentials");
  }
  // Owned from here on, so every later return frees the credentials.
  GnutlsCredentials cred(raw);
  gnutls_datum_t cert = Datum(cert_pem);
  gnutls_datum_t key = Datum(key_pem);
  // Certificate and key are loaded as one pair; a negative code means GnuTLS rejected either of
  // them.
  int rv = gnutls_certificate_set_x509_key_mem(raw, &cert, &key, GNUTLS_X509_FMT_PEM);
  if (rv < 0) return tunnelcore::Failf("tls: bad certificate or key: {}", gnutls_strerror(rv));
  return cred;
}

tunnelcore::Result<GnutlsCredentials> ClientCredentials(const std::string& ca_pem) {
  gnutls_certificate_credentials_t raw = nullptr;
  if (gnutls_certificate_allocate_credentials(&raw) != 0) {
    return tunnelcore::Fail("tls: cannot allocate credentials");
  }
  GnutlsCredentials cred(raw);
  gnutls_datum_t ca = Datum(ca_pem);
  int rv = gnutls_certificate_set_x509_trust_mem(raw, &ca, GNUTLS_X509_FMT_PEM);
  // The call returns how many certificates it loaded, so zero (PEM with no certificate) is refused
  // as well.
  if (rv <= 0) return tunnelcore::Failf("tls: bad CA certificate: {}", gnutls_strerror(rv));
  return cred;
}

void SetAlpn(gnutls_session_t session, const std::vector<std::string>& alpn, bool mandatory) {
  std::vector<gnutls_datum_t> protocols;
  for (const auto& p : alpn) protocols.push_back(Datum(p));
  gnutls_alpn_set_protocols(session, protocols.data(), static_cast<unsigned>(protocols.size()),
                            mandatory ? GNUTLS_ALPN_MANDATORY : 0);
}

std::string SelectedAlpn(gnutls_session_t session) {
  gnutls_datum_t selected{};
  // Any nonzero result, such as no protocol negotiated, gives the empty string.
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0) return {};
  return std::string(reinterpret_cast<const char*>(selected.data), selected.size);
}

}  // namespace testnode
