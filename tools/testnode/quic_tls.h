#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/error.h"

namespace testnode {

struct GnutlsCredentialsDeleter {
  void operator()(gnutls_certificate_credentials_st* c) const {
    gnutls_certificate_free_credentials(c);
  }
};
using GnutlsCredentials =
    std::unique_ptr<gnutls_certificate_credentials_st, GnutlsCredentialsDeleter>;

struct GnutlsSessionDeleter {
  void operator()(gnutls_session_int* s) const { gnutls_deinit(s); }
};
using GnutlsSession = std::unique_ptr<gnutls_session_int, GnutlsSessionDeleter>;

// TLS 1.3 only, the AEADs QUIC defines, no middlebox compatibility mode.
inline constexpr const char* kQuicTlsPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

tunnelcore::Result<GnutlsCredentials> ServerCredentials(const std::string& cert_pem,
                                                        const std::string& key_pem);
// Trusts only ca_pem.
tunnelcore::Result<GnutlsCredentials> ClientCredentials(const std::string& ca_pem);

// Sets the ALPN list; mandatory makes the handshake fail when nothing matches.
void SetAlpn(gnutls_session_t session, const std::vector<std::string>& alpn, bool mandatory);
// The negotiated protocol, empty when none.
std::string SelectedAlpn(gnutls_session_t session);

}  // namespace testnode
