#pragma once

#include <gnutls/gnutls.h>

namespace tunnelcore {

// The GnuTLS credentials behind a context; internal to pkg/tls.
struct TlsContextData {
  gnutls_certificate_credentials_t creds = nullptr;
  TlsContextData() = default;
  TlsContextData(const TlsContextData&) = delete;
  TlsContextData& operator=(const TlsContextData&) = delete;
  ~TlsContextData() {
    if (creds != nullptr) gnutls_certificate_free_credentials(creds);
  }
};

}  // namespace tunnelcore
