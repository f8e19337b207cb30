// genCSR: a certificate request signed in software with the caller's PEM
// RSA private key; no module is loaded and no callback runs.
#include <string>

#include <openssl/crypto.h>

#include "PexlorToken.h"
#include "api/CallState.h"
#include "api/OpenSSLErrorScope.h"
#include "api/PexlorTokenFacade.h"
#include "token/PKCS11Processor.h"

extern "C" PEXLOR_EXPORT char* PEXLOR_CALL genCSR(TokenRequest* tokenDetails, const char* privateKeyPem)
{
    const OpenSSLErrorScope errorScope;
    try {
        makeRequestCurrent(tokenDetails, RecordPin::NotRead);
        PexlorToken::getInstance();
        std::string request;
        if (tokenDetails != nullptr) {
            const CSRDetails csrDetails = makeCSRDetails(*tokenDetails);
            std::string keyText = requestText(privateKeyPem);
            request = PKCS11Processor::getInstance()->genCSRWithPkey(csrDetails, keyText);
            OPENSSL_cleanse(keyText.data(), keyText.size());
        }
        // A request too long for the buffer leaves it all zero: no request.
        static_cast<void>(writeResultBuffer(csrBuffer, request));
    } catch (...) {
        static_cast<void>(writeResultBuffer(csrBuffer, std::string()));
    }
    return csrBuffer;
}
