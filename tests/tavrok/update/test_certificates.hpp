#pragma once

// A certificate authority and a loopback server certificate made at test time with OpenSSL, so
// that the self-update's HTTPS client can be tested against a local server with real checks.

#include <string>

namespace tavrok::cli::testing {

struct TestCertificates {
    std::string ca_pem;           // the authority's certificate, the client's trust bundle
    std::string server_cert_pem;  // issued by the authority for 127.0.0.1 and localhost
    std::string server_key_pem;
};

// A fresh authority under `ca_name` and a server certificate that it signed. Aborts the test
// process on an OpenSSL failure (a broken test host, not an input).
TestCertificates make_test_certificates(const std::string& ca_name);

}  // namespace tavrok::cli::testing
