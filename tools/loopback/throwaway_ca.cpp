/*
 * Builds a small certificate set in the constructor: two self-signed roots and one server
 * certificate signed by the first of them. Each key is made before the certificate that carries
 * it, and the first root before the server certificate, which copies its name and key identifier
 * from that root. The certificates and the server key are then written as PEM into a new temporary
 * folder, while the OpenSSL objects stay in memory for the life of the instance. The first call to
 * get() runs all of this, and the destructor removes the folder and frees the objects.
 */
#include "tools/loopback/throwaway_ca.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace loopback {
namespace {

// Takes the oldest entry off OpenSSL's error queue and puts its text in the exception.
[[noreturn]] void fail(const char* what) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    throw std::runtime_error(std::string("test CA: ") + what + ": " + buf);
}

EVP_PKEY* makeKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) fail("EVP_EC_gen");
    return key;
}

// The context tells OpenSSL which certificates computed values come from: "hash" uses the
// subject's public key, "keyid" the issuer's key identifier. X509_add_ext stores a copy, so the
// local extension is freed here.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) fail(value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by issuerKey (self-signed when issuer is null).
X509* makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, bool isCa) {
    X509* cert = X509_new();
    // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Keeps the serial below 2^127, so its DER integer needs no leading zero byte and fits in 16
    // bytes.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    // Starting an hour back lets a peer whose clock runs slightly behind still accept the
    // certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Throw-away test PKI"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // A self-signed certificate is its own issuer, so its subject name must be complete before it
    // is copied as the issuer name.
    X509* signer = issuer ? issuer : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    addExt(cert, signer, NID_subject_key_identifier, "hash");
    if (isCa) {
        addExt(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        addExt(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExt(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        addExt(cert, signer, NID_key_usage, "critical,digitalSignature");
        addExt(cert, signer, NID_ext_key_usage, "serverAuth");
        addExt(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        addExt(cert, signer, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last because the signature covers the names, dates, key and extensions set
    // above.
    if (!X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256())) fail("X509_sign");
    return cert;
}

void writeCert(const std::string& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("test CA: cannot write " + path);
    PEM_write_X509(f, cert);
    std::fclose(f);
}

void writeKey(const std::string& path, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("test CA: cannot write " + path);
    // With no cipher given, the key is written unencrypted and loads without a passphrase.
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}

} // namespace

const ThrowawayCa& ThrowawayCa::get() {
    static ThrowawayCa instance;
    return instance;
}

ThrowawayCa::ThrowawayCa() {
    // mkdtemp replaces the X characters in place, so it needs a writable string, which afterwards
    // holds the real folder name.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-test-ca-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("test CA: mkdtemp failed for " + tmpl);
    mDir = tmpl;

    mCaKey = makeKey();
    mCaCert = makeCert(mCaKey, "Vorn test root CA", nullptr, nullptr, true);
    mOtherKey = makeKey();
    mOtherCert = makeCert(mOtherKey, "Unrelated test root CA", nullptr, nullptr, true);
    mServerKey = makeKey();
    mServerCert = makeCert(mServerKey, "localhost", mCaCert, mCaKey, false);

    mCaFile = mDir + "/ca.pem";
    mOtherCaFile = mDir + "/other-ca.pem";
    mServerCertFile = mDir + "/server.pem";
    mServerKeyFile = mDir + "/server-key.pem";
    writeCert(mCaFile, mCaCert);
    writeCert(mOtherCaFile, mOtherCert);
    writeCert(mServerCertFile, mServerCert);
    writeKey(mServerKeyFile, mServerKey);
}

ThrowawayCa::~ThrowawayCa() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(mDir, ec);
    X509_free(mServerCert);
    EVP_PKEY_free(mServerKey);
    X509_free(mOtherCert);
    EVP_PKEY_free(mOtherKey);
    X509_free(mCaCert);
    EVP_PKEY_free(mCaKey);
}

} // namespace loopback
