// The openssl command-line tool as an outside judge of requests and
// certificates, and a throwaway CA that issues certificates for requests.
#pragma once

#include <string>
#include <vector>

#include "CommandRunner.h"
#include "TempDir.h"

// openssl with these arguments, input on standard input.
CommandResult runOpenssl(const std::vector<std::string>& arguments, const std::string& input = "");
// The same, giving its standard output; throws when openssl fails.
std::string checkedOpenssl(const std::vector<std::string>& arguments, const std::string& input = "");

// `openssl req -verify` accepts the request's self-signature.
bool requestVerifies(const std::string& requestPem, std::string* diagnostics = nullptr);
// The request's public key as DER SubjectPublicKeyInfo.
std::string requestPublicKeyDer(const std::string& requestPem);
// The request's subject in openssl's RFC 2253 form, e.g. "CN=alice,O=Example".
std::string requestSubject(const std::string& requestPem);
// A request for a fresh software key, made by openssl alone.
std::string throwawayRequest(const std::string& commonName);
// The PEM certificate converted to DER.
std::string certificateDer(const std::string& certificatePem);

class ThrowawayCa {
public:
    explicit ThrowawayCa(const std::string& commonName = "Pexlor Test CA");
    ThrowawayCa(const ThrowawayCa&) = delete;
    ThrowawayCa& operator=(const ThrowawayCa&) = delete;

    const std::string& certificatePem() const { return caCertificate; }
    // A certificate for the request, signed by this CA, as PEM text.
    std::string issue(const std::string& requestPem, int days = 2);

private:
    TempDir directory;
    std::string caCertificate;
    unsigned long nextSerial = 1;
};
