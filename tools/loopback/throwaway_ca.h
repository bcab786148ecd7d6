// Throw-away certificate authorities for TLS on loopback (the tests, the development service),
// made with OpenSSL when first asked for.
// Nothing here is a real key: every run makes fresh P-256 keys and writes them, as PEM, into a
// private temporary folder that is removed when the process exits.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

namespace loopback {

class ThrowawayCa {
public:
    // The one instance of this process (thread-safe first use).
    static const ThrowawayCa& get();

    // PEM file of the CA that signed the server certificate: hand it to the client.
    const std::string& caFile() const { return mCaFile; }
    // PEM file of a second CA that signed nothing the servers use: the client must reject them.
    const std::string& otherCaFile() const { return mOtherCaFile; }
    // The server's certificate (SAN IP:127.0.0.1 and DNS:localhost) and key, as PEM files.
    const std::string& serverCertFile() const { return mServerCertFile; }
    const std::string& serverKeyFile() const { return mServerKeyFile; }
    // The same, as OpenSSL objects owned by this instance (for SSL servers that take them).
    X509* serverCert() const { return mServerCert; }
    EVP_PKEY* serverKey() const { return mServerKey; }
    // The folder that holds the files above.
    const std::string& dir() const { return mDir; }

    ThrowawayCa(const ThrowawayCa&) = delete;
    ThrowawayCa& operator=(const ThrowawayCa&) = delete;

private:
    ThrowawayCa();
    ~ThrowawayCa();

    std::string mDir;
    std::string mCaFile, mOtherCaFile, mServerCertFile, mServerKeyFile;
    EVP_PKEY* mCaKey = nullptr;
    X509* mCaCert = nullptr;
    EVP_PKEY* mOtherKey = nullptr;
    X509* mOtherCert = nullptr;
    EVP_PKEY* mServerKey = nullptr;
    X509* mServerCert = nullptr;
};

} // namespace loopback
