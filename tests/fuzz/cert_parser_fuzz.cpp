// The certificate parser over arbitrary bytes: once as given (DER, or PEM
// text when the marker is in it) and once wrapped as a PEM block, each with
// and without the root flag.
#include <cstring>
#include <string>

#include <openssl/evp.h>

#include "FuzzSupport.h"
#include "ParsedCertificate.h"

namespace {

// Being a multiple of three, a full line needs no '=' padding; only the last line can carry any.
constexpr size_t PEM_LINE_BYTES = 48; // 64 base64 characters

std::string wrapAsPem(const uint8_t* data, size_t size)
{
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    // Four characters for every three bytes make 64 for a full line, and one more holds the zero
    // byte that EVP_EncodeBlock writes after them.
    unsigned char line[4 * PEM_LINE_BYTES / 3 + 1];
    for (size_t offset = 0; offset < size; offset += PEM_LINE_BYTES) {
        // An input of 100 bytes gives chunks of 48, 48 and 4, the last one encoded as 8
        // characters. An empty input gives the two marker lines with nothing between them.
        const size_t chunk = size - offset < PEM_LINE_BYTES ? size - offset : PEM_LINE_BYTES;
        const int written = EVP_EncodeBlock(line, data + offset, static_cast<int>(chunk));
        pem.append(reinterpret_cast<const char*>(line), static_cast<size_t>(written));
        pem.push_back('\n');
    }
    pem += "-----END CERTIFICATE-----\n";
    return pem;
}

bool isParseCode(int32_t code)
{
    // A code added to the parser must be listed here too, or the first input that yields it aborts
    // the run.
    switch (code) {
    case PARSE_OK:
    case PARSE_CERT_FAILED:
    case PARSE_SUBJECT_FAILED:
    case PARSE_ISSUER_FAILED:
    case PARSE_SERIAL_FAILED:
    case PARSE_NOT_BEFORE_FAILED:
    case PARSE_NOT_AFTER_FAILED:
    case PARSE_SIG_ALG_FAILED:
    case PARSE_SIGNATURE_DUMP_FAILED:
    case PARSE_PUBLIC_KEY_FAILED:
    case PARSE_MODULUS_DIGEST_FAILED:
    case PARSE_NO_SERIAL:
        return true;
    default:
        return false;
    }
}

bool isLowerHex(const char* text, size_t count)
{
    for (size_t index = 0; index < count; ++index) {
        // strchr also finds the zero that ends the set, so a zero byte has to be refused by a test
        // of its own.
        if (std::strchr("0123456789abcdef", text[index]) == nullptr || text[index] == '\0') {
            return false;
        }
    }
    return true;
}

void parseAndCheck(const std::string& certData, bool isRootCertificate)
{
    const ParsedCertificate parsed(certData, isRootCertificate);
    const CertInfo& certInfo = parsed.certInfo;
    const int32_t result = parsed.result;

    fuzzExpect(isParseCode(result), "the parser answers with one of its codes");
    // This holds in one direction only: PARSE_CERT_FAILED together with a certificate passes as
    // well.
    fuzzExpect(parsed.certificate != nullptr || result == PARSE_CERT_FAILED,
               "no certificate read means PARSE_CERT_FAILED");
    // The runs are read before the result is looked at, so a length left behind by a failed parse
    // is checked too. A null pointer gets through only with a length of zero.
    touchBytes(certInfo.certDer, certInfo.certDerLen);
    touchBytes(certInfo.subjectDer, certInfo.subjectDerLen);
    touchBytes(certInfo.issuerDer, certInfo.issuerDerLen);
    touchBytes(certInfo.serialDer, certInfo.serialDerLen);
    if (parsed.nameEntry != nullptr) {
        touchBytes(reinterpret_cast<const unsigned char*>(parsed.nameEntry), std::strlen(parsed.nameEntry));
    }
    if (result != PARSE_OK) {
        return;
    }
    fuzzExpect(certInfo.certDer != nullptr && certInfo.certDerLen > 0, "a parsed certificate has its DER");
    fuzzExpect(certInfo.subjectDer != nullptr && certInfo.issuerDer != nullptr, "both names are encoded");
    // Tag 0x02 and a length byte make two bytes the least possible; testing the length first keeps
    // the look at byte 0 inside the run.
    fuzzExpect(certInfo.serialDer != nullptr && certInfo.serialDerLen >= 2 && certInfo.serialDer[0] == 0x02,
               "the serial number is a DER INTEGER");
    fuzzExpect(parsed.nameEntry != nullptr, "a parsed certificate hands out a name");
    // The label text: what UTF-8 names store is kept as it is.
    const std::string label = commonNameLabel(parsed.certificate.get());
    touchBytes(reinterpret_cast<const unsigned char*>(label.data()), label.size());
    fuzzExpect(certInfo.checksum[0] == '\n', "the checksum starts with a line feed");
    if (isRootCertificate) {
        fuzzExpect(certInfo.modulusDigestHex == nullptr && certInfo.modulusDigestHexLen == 0,
                   "a root certificate gets no modulus digest");
    } else {
        // 64 characters are 32 bytes in hex. The length is compared first, so isLowerHex stays
        // within what the parser claims.
        fuzzExpect(certInfo.modulusDigestHex != nullptr && certInfo.modulusDigestHexLen == 64 &&
                       isLowerHex(certInfo.modulusDigestHex, 64),
                   "the modulus digest is 64 lower-case hex characters");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    watchStandardInput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built with an explicit size, so zero bytes inside the input reach the parser.
    const std::string asGiven(reinterpret_cast<const char*>(data), size);
    const std::string asPem = wrapAsPem(data, size);
    for (const bool isRootCertificate : {false, true}) {
        parseAndCheck(asGiven, isRootCertificate);
        parseAndCheck(asPem, isRootCertificate);
    }
    // One look after all four parses is enough: nothing refills the pipe, so bytes taken by any of
    // them are still missing here.
    expectStandardInputUntouched();
    return 0;
}
