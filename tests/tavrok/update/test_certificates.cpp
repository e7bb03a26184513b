#include "test_certificates.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace tavrok::cli::testing {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "test certificates: %s failed\n", what);
        std::abort();
    }
}

Key make_key() {
    Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    require(key != nullptr, "generating a P-256 key");
    return key;
}

void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    require(extension != nullptr, value);
    require(X509_add_ext(certificate, extension, -1) == 1, "adding an extension");
    X509_EXTENSION_free(extension);
}

// Signed by `issuer_key`; a null `issuer` makes the certificate self-signed.
Certificate make_certificate(EVP_PKEY* key, const char* common_name, long serial, X509* issuer,
                             EVP_PKEY* issuer_key, bool authority) {
    Certificate certificate(X509_new(), X509_free);
    X509* x = certificate.get();
    require(x != nullptr, "allocating a certificate");
    require(X509_set_version(x, 2) == 1, "setting the version");
    require(ASN1_INTEGER_set(X509_get_serialNumber(x), serial) == 1, "setting the serial");
    require(X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr, "setting notBefore");
    require(X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600) != nullptr, "setting notAfter");
    require(X509_set_pubkey(x, key) == 1, "setting the public key");
    X509_NAME* name = X509_get_subject_name(x);
    require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0) == 1,
            "setting the subject");
    require(X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name) == 1,
            "setting the issuer");
    X509* signer = issuer != nullptr ? issuer : x;
    add_extension(x, signer, NID_subject_key_identifier, "hash");
    if (authority) {
        add_extension(x, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(x, signer, NID_authority_key_identifier, "keyid:always");
        add_extension(x, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(x, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_extension(x, signer, NID_ext_key_usage, "serverAuth");
        add_extension(x, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    require(X509_sign(x, issuer_key, EVP_sha256()) > 0, "signing");
    return certificate;
}

template <typename Write>
std::string to_pem(Write write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    require(bio != nullptr, "allocating a memory BIO");
    require(write(bio.get()) == 1, "writing PEM");
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

TestCertificates make_test_certificates(const std::string& ca_name) {
    Key ca_key = make_key();
    Certificate ca = make_certificate(ca_key.get(), ca_name.c_str(), 1, nullptr, ca_key.get(), true);
    Key server_key = make_key();
    Certificate server = make_certificate(server_key.get(), "127.0.0.1", 2, ca.get(), ca_key.get(), false);
    TestCertificates out;
    out.ca_pem = to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, ca.get()); });
    out.server_cert_pem = to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, server.get()); });
    out.server_key_pem = to_pem([&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return out;
}

}  // namespace tavrok::cli::testing
