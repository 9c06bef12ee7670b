/*
 * Makes an ECDSA P-256 certificate authority and server certificates with GnuTLS, and hands both
 * out only as PEM text. NewKey and NewCert set up the fields every certificate shares. The
 * constructor then marks its certificate as a CA and self-signs it. IssueServer imports the stored
 * CA PEM again on each call, builds a leaf with server usage and subject alternative names, and
 * signs it with the CA key. Each GnuTLS handle is held by a unique_ptr, so a Check that throws
 * partway still frees it.
 */
#include "testing/test_ca.h"

#include <arpa/inet.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>

namespace testing_fixtures {
namespace {

// GnuTLS reports failure as a negative code. Any negative code becomes a runtime_error that names
// the step and gives the library's message.
void Check(int rc, const char* what) {
  if (rc < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rc));
}

struct CrtDeleter {
  void operator()(gnutls_x509_crt_t c) const { gnutls_x509_crt_deinit(c); }
};
struct KeyDeleter {
  void operator()(gnutls_x509_privkey_t k) const { gnutls_x509_privkey_deinit(k); }
};
using Crt = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CrtDeleter>;
using Key = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, KeyDeleter>;

// The handle is wrapped before generation, so a failed generate still deinits it.
Key NewKey() {
  gnutls_x509_privkey_t k;
  Check(gnutls_x509_privkey_init(&k), "privkey_init");
  Key key(k);
  Check(gnutls_x509_privkey_generate(k, GNUTLS_PK_ECDSA,
                                     GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
        "privkey_generate");
  return key;
}

// export2 allocates the PEM buffer. It is copied into the string and then released with
// gnutls_free.
std::string Export(gnutls_x509_crt_t crt) {
  gnutls_datum_t out{};
  Check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out), "crt_export");
  std::string pem(reinterpret_cast<char*>(out.data), out.size);
  gnutls_free(out.data);
  return pem;
}

std::string Export(gnutls_x509_privkey_t key) {
  gnutls_datum_t out{};
  Check(gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &out), "privkey_export");
  std::string pem(reinterpret_cast<char*>(out.data), out.size);
  gnutls_free(out.data);
  return pem;
}

// Builds the fields shared by the CA and the leaves: version 3, the serial, validity, the common
// name and the public key. The caller adds constraints and usage, then signs.
Crt NewCert(gnutls_x509_privkey_t key, const std::string& common_name, unsigned serial) {
  gnutls_x509_crt_t c;
  Check(gnutls_x509_crt_init(&c), "crt_init");
  Crt crt(c);
  Check(gnutls_x509_crt_set_version(c, 3), "set_version");
  // Big-endian encoding of the serial, e.g. 101 becomes bytes 00 00 00 65.
  unsigned char serial_bytes[4] = {
      static_cast<unsigned char>(serial >> 24), static_cast<unsigned char>(serial >> 16),
      static_cast<unsigned char>(serial >> 8), static_cast<unsigned char>(serial)};
  Check(gnutls_x509_crt_set_serial(c, serial_bytes, sizeof serial_bytes), "set_serial");
  std::time_t now = std::time(nullptr);
  // Validity starts an hour in the past, so a peer whose clock lags by up to an hour still accepts
  // the certificate. It ends a day (86400 s) from now.
  Check(gnutls_x509_crt_set_activation_time(c, now - 3600), "activation");
  Check(gnutls_x509_crt_set_expiration_time(c, now + 86400), "expiration");
  Check(gnutls_x509_crt_set_dn_by_oid(c, GNUTLS_OID_X520_COMMON_NAME, 0, common_name.data(),
                                      common_name.size()),
        "set_dn");
  Check(gnutls_x509_crt_set_key(c, key), "set_key");
  return crt;
}

}  // namespace

TestCa::TestCa() {
  Key key = NewKey();
  Crt crt = NewCert(key.get(), "Ostrand Test CA", 1);
  // The CA flag is set, and -1 leaves the path length unlimited.
  Check(gnutls_x509_crt_set_basic_constraints(crt.get(), 1, -1), "basic_constraints");
  Check(gnutls_x509_crt_set_key_usage(crt.get(), GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN),
        "key_usage");
  // Issuer and subject are the same certificate: a self-signed root.
  Check(gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0), "self-sign");
  ca_ = KeyPair{Export(crt.get()), Export(key.get())};
}

// Works from the PEM alone, so an authority restored by the KeyPair constructor issues the same
// way as a fresh one.
KeyPair TestCa::IssueServer(const std::vector<std::string>& names) const {
  gnutls_datum_t ca_cert_datum{
      reinterpret_cast<unsigned char*>(const_cast<char*>(ca_.cert_pem.data())),
      static_cast<unsigned>(ca_.cert_pem.size())};
  gnutls_datum_t ca_key_datum{
      reinterpret_cast<unsigned char*>(const_cast<char*>(ca_.key_pem.data())),
      static_cast<unsigned>(ca_.key_pem.size())};
  gnutls_x509_crt_t ca_c;
  Check(gnutls_x509_crt_init(&ca_c), "crt_init");
  Crt ca_crt(ca_c);
  Check(gnutls_x509_crt_import(ca_c, &ca_cert_datum, GNUTLS_X509_FMT_PEM), "ca import");
  gnutls_x509_privkey_t ca_k;
  Check(gnutls_x509_privkey_init(&ca_k), "privkey_init");
  Key ca_key(ca_k);
  Check(gnutls_x509_privkey_import(ca_k, &ca_key_datum, GNUTLS_X509_FMT_PEM), "ca key import");

  // Shared by every TestCa in the process and incremented before use. The first leaf gets 101,
  // clear of the CA's serial 1.
  static unsigned serial = 100;
  Key key = NewKey();
  // The first name becomes the common name. With no names the CN is "server" and no alternative
  // name is added.
  Crt crt = NewCert(key.get(), names.empty() ? "server" : names.front(), ++serial);
  // CA flag false: the leaf cannot sign other certificates.
  Check(gnutls_x509_crt_set_basic_constraints(crt.get(), 0, -1), "basic_constraints");
  Check(gnutls_x509_crt_set_key_usage(crt.get(), GNUTLS_KEY_DIGITAL_SIGNATURE), "key_usage");
  Check(gnutls_x509_crt_set_key_purpose_oid(crt.get(), GNUTLS_KP_TLS_WWW_SERVER, 0), "purpose");
  for (const auto& name : names) {
    // Sized for an IPv6 address. IPv4 is tried first and uses only the first 4 bytes.
    unsigned char ip[16];
    if (inet_pton(AF_INET, name.c_str(), ip) == 1) {
      Check(gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_IPADDRESS, ip, 4,
                                                 GNUTLS_FSAN_APPEND),
            "san ip4");
    } else if (inet_pton(AF_INET6, name.c_str(), ip) == 1) {
      Check(gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_IPADDRESS, ip, 16,
                                                 GNUTLS_FSAN_APPEND),
            "san ip6");
    } else {
      Check(gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_DNSNAME, name.data(),
                                                 static_cast<unsigned>(name.size()),
                                                 GNUTLS_FSAN_APPEND),
            "san dns");
    }
  }
  Check(gnutls_x509_crt_sign2(crt.get(), ca_c, ca_k, GNUTLS_DIG_SHA256, 0), "sign");
  return KeyPair{Export(crt.get()), Export(key.get())};
}

// Function-local static: the key and certificate are generated on the first call only, and later
// calls return the same authority.
const TestCa& SharedTestCa() {
  static const TestCa ca;
  return ca;
}

}  // namespace testing_fixtures
