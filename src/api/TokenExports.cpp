// The token exports (generateCSR, getTokenSerialDetails, importCert,
// importPFX) and the two small ones (gtp, testFun). Nothing thrown inside
// reaches the host.
#include <cstdlib>
#include <string>

#include "PexlorToken.h"
#include "api/CallState.h"
#include "api/DeviceIdentifier.h"
#include "api/GtpTable.h"
#include "api/OpenSSLErrorScope.h"
#include "api/PexlorTokenFacade.h"
#include "api/TokenInterfaceImpl.h"
#include "common/Trace.h"
#include "token/ProcessorStatus.h"

namespace {

// What importCert answers when no flow could run or the flow broke off.
constexpr int32_t IMPORT_NOT_RUN_STATUS = STATUS_RESET;

// After a failure part-way through a flow, leave no module initialised.
void shutDownAfterFailure() noexcept
{
    try {
        PexlorToken::getInstance()->PEXLOR_DeInit();
    } catch (...) {
    }
}

// A flow that broke off leaves no earlier status in the record.
void markBrokenOff(TokenRequest* statusRecord) noexcept
{
    if (statusRecord != nullptr) {
        statusRecord->resultStatus = STATUS_RESET;
    }
}

// Runs the whole token flow inside PEXLOR_Init, writes its status into the
// record when one is given, and leaves no module initialised.
void runTokenFlow(PexlorToken* facade, const std::string& modulePath, TokenRequest* statusRecord)
{
    facade->PEXLOR_Init(&tokenInterface, 0, modulePath);
    if (statusRecord != nullptr) {
        statusRecord->resultStatus = tokenInterface.status;
    }
    facade->PEXLOR_DeInit();
}

} // namespace

extern "C" {

PEXLOR_EXPORT char* PEXLOR_CALL generateCSR(TokenRequest* tokenDetails)
{
    const OpenSSLErrorScope errorScope;
    try {
        operationCode = OP_GENERATE_CSR;
        makeRequestCurrent(tokenDetails, RecordPin::Kept);
        if (tokenDetails == nullptr) {
            return csrBuffer;
        }
        runTokenFlow(PexlorToken::getInstance(), requestText(tokenDetails->modulePath), tokenDetails);
    } catch (...) {
        markBrokenOff(tokenDetails);
        shutDownAfterFailure();
    }
    return csrBuffer;
}

PEXLOR_EXPORT char* PEXLOR_CALL getTokenSerialDetails(TokenRequest* tokenDetails)
{
    const OpenSSLErrorScope errorScope;
    try {
        makeRequestCurrent(tokenDetails, RecordPin::NotRead);
        operationCode = OP_GET_TOKEN_SERIAL_DETAILS;
        if (tokenDetails == nullptr) {
            return serialDetailsBuffer;
        }
        PexlorToken* facade = PexlorToken::getInstance();
        const std::string modulePath = requestText(tokenDetails->modulePath);
        if (modulePath.empty()) {
            writeTokenlessSerialDetails();
            return serialDetailsBuffer;
        }
        runTokenFlow(facade, modulePath, tokenDetails);
    } catch (...) {
        markBrokenOff(tokenDetails);
        shutDownAfterFailure();
    }
    return serialDetailsBuffer;
}

PEXLOR_EXPORT int32_t PEXLOR_CALL importCert(TokenRequest* tokenDetails)
{
    const OpenSSLErrorScope errorScope;
    try {
        operationCode = OP_IMPORT_CERT;
        makeRequestCurrent(tokenDetails, RecordPin::Kept);
        if (tokenDetails == nullptr) {
            return IMPORT_NOT_RUN_STATUS;
        }
        runTokenFlow(PexlorToken::getInstance(), requestText(tokenDetails->modulePath), nullptr);
        return tokenInterface.status;
    } catch (...) {
        shutDownAfterFailure();
        return IMPORT_NOT_RUN_STATUS;
    }
}

PEXLOR_EXPORT int32_t PEXLOR_CALL importPFX(const char* filePath, const char* filePath2, const char* modulePath)
{
    const OpenSSLErrorScope errorScope;
    try {
        operationCode = OP_IMPORT_PFX;
        PEXLOR_TRACE("importPFX", " filePath ", requestText(filePath));
        PEXLOR_TRACE("importPFX", " filePath2 ", requestText(filePath2));
        runTokenFlow(PexlorToken::getInstance(), requestText(modulePath), nullptr);
    } catch (...) {
        shutDownAfterFailure();
    }
    return 0;
}

// gtp and testFun throw nothing, so they need no firewall.
PEXLOR_EXPORT char* PEXLOR_CALL gtp(void)
{
    // The nine bytes and a zero, so that a host reading the block as text stops inside it.
    auto* block = static_cast<unsigned char*>(std::calloc(GTP_TABLE_SIZE + 1, 1));
    if (block == nullptr) {
        return nullptr;
    }
    for (std::size_t position = 0; position < GTP_TABLE_SIZE; ++position) {
        block[position] = gtpMaskedTable[position] ^ gtpMask(position);
    }
    return reinterpret_cast<char*>(block);
}

PEXLOR_EXPORT int32_t PEXLOR_CALL testFun(void)
{
    return 1;
}

} // extern "C"
