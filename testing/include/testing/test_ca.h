#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testing_fixtures {

// A certificate and its private key, PEM-encoded.
struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

// A certificate authority made at test time (ECDSA P-256, valid for a day), and server
// certificates it signs. Names that parse as IPv4/IPv6 literals become IP subject alternative
// names, the rest DNS names.
class TestCa {
 public:
  TestCa();
  // An authority made earlier (its certificate and key as PEM), e.g. kept in a build directory.
  explicit TestCa(KeyPair ca) : ca_(std::move(ca)) {}
  const std::string& CertPem() const { return ca_.cert_pem; }
  const std::string& KeyPem() const { return ca_.key_pem; }
  KeyPair IssueServer(const std::vector<std::string>& names) const;
  // A server certificate for localhost, 127.0.0.1 and ::1.
  KeyPair IssueLocalhost() const { return IssueServer({"localhost", "127.0.0.1", "::1"}); }

 private:
  KeyPair ca_;
};

// A CA made once per test process, shared by the tests that need one.
const TestCa& SharedTestCa();

}  // namespace testing_fixtures
