/*
 * Runs a GnuTLS client session over any Conn by installing pull and push callbacks that read from
 * and write to the transport. Handshake sets up credentials, session, SNI, verification and ALPN
 * in that order, and runs the handshake under the transport deadlines. Only after that does it
 * hand out a TlsClient that owns the Impl. The Impl records the last transport error so Failure
 * can report it instead of GnuTLS's generic pull or push text. Write sends until all data is out,
 * and Read returns at most 16 KiB per call.
 */
#include "units/common/tls_client.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>

#include <cerrno>
#include <optional>

namespace tunnelcore::units {

struct TlsClient::Impl {
  // Borrowed, not owned; the transport must outlive the session.
  Conn* transport = nullptr;
  gnutls_certificate_credentials_t creds = nullptr;
  gnutls_session_t session = nullptr;
  std::string server_name;
  // What the transport last failed with, reported instead of GnuTLS's generic pull/push text.
  std::optional<Error> transport_error;

  // The session is freed before the credentials it was given.
  ~Impl() {
    if (session != nullptr) gnutls_deinit(session);
    if (creds != nullptr) gnutls_certificate_free_credentials(creds);
  }

  // Picks the most telling message for a GnuTLS code. Pull and push failures report the
  // transport's own error when one was recorded, and certificate errors get a verification report
  // naming the server. Every other code gets GnuTLS's own text.
  Error Failure(int rc) {
    if ((rc == GNUTLS_E_PULL_ERROR || rc == GNUTLS_E_PUSH_ERROR) && transport_error) {
      return *transport_error;
    }
    if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
      const unsigned status = gnutls_session_get_verify_cert_status(session);
      gnutls_datum_t text{};
      std::string reason = "certificate verification failed";
      // If the status cannot be printed, the generic reason stays.
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
        reason = std::string(reinterpret_cast<const char*>(text.data), text.size);
        gnutls_free(text.data);
      }
      return Error("tls: failed to verify certificate for " + server_name + ": " + reason);
    }
    return Error(std::string("tls: ") + gnutls_strerror(rc));
  }

  // Maps the transport's read onto GnuTLS's convention: the byte count on success, 0 at end of
  // data, and -1 with EIO for any other error, which is recorded first.
  static ssize_t Pull(gnutls_transport_ptr_t ptr, void* data, size_t size) {
    auto* self = static_cast<Impl*>(ptr);
    IoResult r = self->transport->Read(std::span(static_cast<std::byte*>(data), size));
    if (r.ok()) return static_cast<ssize_t>(r.count);
    if (r.error->IsEndOfData()) return 0;
    self->transport_error = *r.error;
    gnutls_transport_set_errno(self->session, EIO);
    return -1;
  }

  // A partial write that ends in an error still reports the bytes written, so GnuTLS retries the
  // rest; -1 comes only when nothing was written.
  static ssize_t Push(gnutls_transport_ptr_t ptr, const void* data, size_t size) {
    auto* self = static_cast<Impl*>(ptr);
    IoResult r = self->transport->Write(std::span(static_cast<const std::byte*>(data), size));
    if (r.count > 0 || r.ok()) return static_cast<ssize_t>(r.count);
    self->transport_error = *r.error;
    gnutls_transport_set_errno(self->session, EIO);
    return -1;
  }
};

namespace {

// True for numeric IPv4 or IPv6 text; such hosts are not sent as SNI, which carries DNS names
// only.
bool IsIpLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

TlsClient::TlsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsClient::~TlsClient() = default;

Result<std::unique_ptr<TlsClient>> TlsClient::Handshake(Conn& transport, const Options& options) {
  auto impl = std::make_unique<Impl>();
  impl->transport = &transport;
  impl->server_name = options.server_name;
  // Every error path goes through Failure, which reads impl, so the lambda captures impl by
  // reference and must run while it still holds the Impl.
  auto fail = [&](int rc) { return std::unexpected(impl->Failure(rc)); };

  int rc = gnutls_certificate_allocate_credentials(&impl->creds);
  if (rc < 0) return fail(rc);
  // An empty CA PEM selects the system roots; a non-empty one is the only trust loaded into these
  // fresh credentials.
  if (options.ca_pem.empty()) {
    rc = gnutls_certificate_set_x509_system_trust(impl->creds);
  } else {
    const gnutls_datum_t pem{
        reinterpret_cast<unsigned char*>(const_cast<char*>(options.ca_pem.data())),
        static_cast<unsigned>(options.ca_pem.size())};
    rc = gnutls_certificate_set_x509_trust_mem(impl->creds, &pem, GNUTLS_X509_FMT_PEM);
  }
  if (rc < 0) return fail(rc);

  if ((rc = gnutls_init(&impl->session, GNUTLS_CLIENT)) < 0) return fail(rc);
  if ((rc = gnutls_set_default_priority(impl->session)) < 0) return fail(rc);
  rc = gnutls_credentials_set(impl->session, GNUTLS_CRD_CERTIFICATE, impl->creds);
  if (rc < 0) return fail(rc);
  // An empty name or an IP literal skips SNI but still goes through the verification set up below.
  if (!IsIpLiteral(options.server_name) && !options.server_name.empty()) {
    rc = gnutls_server_name_set(impl->session, GNUTLS_NAME_DNS, options.server_name.data(),
                                options.server_name.size());
    if (rc < 0) return fail(rc);
  }
  // An empty name still verifies the chain; it simply matches no certificate name.
  gnutls_session_set_verify_cert(impl->session, options.server_name.c_str(), 0);
  if (!options.alpn.empty()) {
    std::vector<gnutls_datum_t> protocols;
    for (const auto& p : options.alpn) {
      // The datums point into the strings of options.alpn, which outlive this call.
      protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                           static_cast<unsigned>(p.size())});
    }
    rc = gnutls_alpn_set_protocols(impl->session, protocols.data(),
                                   static_cast<unsigned>(protocols.size()), 0);
    if (rc < 0) return fail(rc);
  }
  // The Impl pointer is what Pull and Push receive; it stays valid because the same heap object
  // later moves into the TlsClient.
  gnutls_transport_set_ptr(impl->session, impl.get());
  gnutls_transport_set_pull_function(impl->session, &Impl::Pull);
  gnutls_transport_set_push_function(impl->session, &Impl::Push);

  // The transport's deadlines bound every read and write of the handshake.
  transport.SetReadDeadline(options.deadline);
  transport.SetWriteDeadline(options.deadline);
  // Non-fatal codes are retried; the loop ends on success or on the first fatal error.
  do {
    rc = gnutls_handshake(impl->session);
  } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
  // The deadlines are lifted after the handshake, even a failed one, so later Write and Read calls
  // wait without limit unless the caller sets new ones.
  transport.SetReadDeadline(Clock::time_point::max());
  transport.SetWriteDeadline(Clock::time_point::max());
  if (rc < 0) return fail(rc);
  return std::unique_ptr<TlsClient>(new TlsClient(std::move(impl)));
}

Status TlsClient::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = gnutls_record_send(impl_->session, data.data(), data.size());
    // Again and interrupted results are retried; a positive count trims what was sent, so a
    // partial send continues with the rest.
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n < 0) return std::unexpected(impl_->Failure(static_cast<int>(n)));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Result<std::string> TlsClient::Read() {
  // Each call allocates 16 KiB and shrinks the string to the bytes received.
  std::string buffer(16 * 1024, '\0');
  for (;;) {
    const ssize_t n = gnutls_record_recv(impl_->session, buffer.data(), buffer.size());
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    // Both a clean end (0) and a termination without a TLS close count as end of data.
    if (n == 0 || n == GNUTLS_E_PREMATURE_TERMINATION) return std::unexpected(EndOfData());
    if (n < 0) return std::unexpected(impl_->Failure(static_cast<int>(n)));
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }
}

}  // namespace tunnelcore::units
