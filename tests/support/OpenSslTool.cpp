/*
 * Uses the openssl command line as a second opinion on requests and certificates. Everything
 * passes through runOpenssl, which puts the program name in front of the arguments; checkedOpenssl
 * adds an exception for a nonzero exit, so its callers can use the output directly. PEM texts
 * travel over standard input, and only ThrowawayCa keeps files.
 */
#include "OpenSslTool.h"

#include <stdexcept>

std::string checkedOpenssl(const std::vector<std::string>& arguments, const std::string& input)
{
    const CommandResult result = runOpenssl(arguments, input);
    if (result.exitStatus != 0) {
        std::vector<std::string> argv{"openssl"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        throw std::runtime_error(describeCommand(argv) + " failed: " + result.errors);
    }
    return result.output;
}

CommandResult runOpenssl(const std::vector<std::string>& arguments, const std::string& input)
{
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runCommand(argv, input);
}

bool requestVerifies(const std::string& requestPem, std::string* diagnostics)
{
    const CommandResult result = runOpenssl({"req", "-verify", "-noout"}, requestPem);
    if (diagnostics != nullptr) {
        *diagnostics = result.output + result.errors;
    }
    // Both conditions are needed because the exit status alone does not reliably report a bad
    // signature. The message is searched for in both streams, as it may appear on either.
    return result.exitStatus == 0 && (result.output + result.errors).find("verify OK") != std::string::npos;
}

std::string requestPublicKeyDer(const std::string& requestPem)
{
    // The key comes out of the request as PEM and is then converted to DER, which can be compared
    // byte for byte without regard to line breaks or header lines.
    const std::string publicKeyPem = checkedOpenssl({"req", "-noout", "-pubkey"}, requestPem);
    return checkedOpenssl({"pkey", "-pubin", "-outform", "DER"}, publicKeyPem);
}

std::string requestSubject(const std::string& requestPem)
{
    std::string subject = checkedOpenssl({"req", "-noout", "-subject", "-nameopt", "RFC2253"}, requestPem);
    const std::string prefix = "subject=";
    // Only a prefix at the very start is removed: "subject=CN=a,C=TR" and a newline becomes
    // "CN=a,C=TR".
    if (subject.rfind(prefix, 0) == 0) {
        subject.erase(0, prefix.size());
    }
    while (!subject.empty() && (subject.back() == '\n' || subject.back() == ' ')) {
        subject.pop_back();
    }
    return subject;
}

std::string throwawayRequest(const std::string& commonName)
{
    // The private key is written to /dev/null, so nothing further can be signed with it.
    // commonName goes into -subj as it stands, where a slash would begin another field.
    return checkedOpenssl(
        {"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "/dev/null", "-subj", "/CN=" + commonName});
}

std::string certificateDer(const std::string& certificatePem)
{
    return checkedOpenssl({"x509", "-outform", "DER"}, certificatePem);
}

ThrowawayCa::ThrowawayCa(const std::string& commonName) : directory("pexlor-ca")
{
    // Creates a self-signed certificate valid for two days. The unencrypted key stays in directory
    // beside it, because issue() needs both files for as long as this object lives.
    checkedOpenssl({"req",
                    "-x509",
                    "-newkey",
                    "rsa:2048",
                    "-nodes",
                    "-keyout",
                    directory.file("ca.key"),
                    "-out",
                    directory.file("ca.pem"),
                    "-subj",
                    "/CN=" + commonName,
                    "-days",
                    "2"});
    caCertificate = readFile(directory.file("ca.pem"));
}

std::string ThrowawayCa::issue(const std::string& requestPem, int days)
{
    // Each call takes the next serial number, so certificates from one ThrowawayCa differ in
    // serial even for the same request, and openssl needs no serial file.
    return checkedOpenssl({"x509",
                           "-req",
                           "-CA",
                           directory.file("ca.pem"),
                           "-CAkey",
                           directory.file("ca.key"),
                           "-set_serial",
                           std::to_string(nextSerial++),
                           "-days",
                           std::to_string(days)},
                          requestPem);
}
