/*
 * Issues a leaf from the shared CA and checks with GnuTLS that it chains to the CA and matches its
 * DNS and IP names but not another host.
 */
#include "testing/test_ca.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

namespace testing_fixtures {
namespace {

gnutls_x509_crt_t Import(const std::string& pem) {
  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                   static_cast<unsigned>(pem.size())};
  // Zero is GnuTLS success. A failed import is reported without stopping the test.
  EXPECT_EQ(gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_PEM), 0);
  return crt;
}

TEST(TestCa, IssuedCertificateVerifiesForItsNamesOnly) {
  const TestCa& ca = SharedTestCa();
  KeyPair server = ca.IssueServer({"node.test", "127.0.0.1"});
  gnutls_x509_crt_t ca_crt = Import(ca.CertPem());
  gnutls_x509_crt_t leaf = Import(server.cert_pem);
  unsigned status = 0;
  // The CA is the only trusted certificate. A zero status means no verification flag was raised.
  ASSERT_EQ(gnutls_x509_crt_list_verify(&leaf, 1, &ca_crt, 1, nullptr, 0, 0, &status), 0);
  EXPECT_EQ(status, 0u);
  EXPECT_NE(gnutls_x509_crt_check_hostname(leaf, "node.test"), 0u);
  EXPECT_NE(
      gnutls_x509_crt_check_ip(leaf, reinterpret_cast<const unsigned char*>("\x7f\0\0\x01"), 4, 0),
      0u);
  // A name absent from the alternative names must not match.
  EXPECT_EQ(gnutls_x509_crt_check_hostname(leaf, "other.test"), 0u);
  gnutls_x509_crt_deinit(leaf);
  gnutls_x509_crt_deinit(ca_crt);
}

}  // namespace
}  // namespace testing_fixtures
