// Process-wide call state and result buffers.
#include "api/CallState.h"

#include <cstdlib>
#include <cstring>

#include "common/HeapPtr.h"
#include "crypto/CSRSubjectDetails.h"

// Holds what one export call leaves for its later steps: the current record, a PIN copy and two
// result buffers. It also turns the caller's record into the token layer's job records.
// makeRequestCurrent has to run before makeAuthDetails, which takes the PIN from the kept copy,
// and currentSlotId has to be set before makeCSRDetails, which reads it. Nothing here takes a
// lock.
int32_t operationCode = OP_GENERATE_CSR;
TokenRequest* currentRequest = nullptr;
int64_t currentSlotId = 0;

namespace {

// calloc zeroes the block, so a buffer reads as the empty text before its first write.
HeapPtr<char> allocateResultBuffer()
{
    return HeapPtr<char>(static_cast<char*>(std::calloc(RESULT_BUFFER_SIZE, 1)));
}

// The PIN of the record made current last; wiped when replaced and at unload.
class KeptPin {
public:
    KeptPin() = default;
    // Not copyable, so that no second PIN copy escapes the wipe.
    KeptPin(const KeptPin&) = delete;
    KeptPin& operator=(const KeptPin&) = delete;
    ~KeptPin() { wipeText(pin); }

    void keep(const TokenRequest* request)
    {
        // The old PIN goes first: assigning a shorter one over it could leave its tail in memory.
        forget();
        if (request == nullptr) {
            return;
        }
        // A null tokenPin still ends as a known, empty PIN, unlike a null record.
        if (request->tokenPin != nullptr) {
            pin.assign(request->tokenPin);
        }
        // Only once the copy is made: a copy that throws leaves no PIN known.
        known = true;
    }
    void forget()
    {
        // Wiped before clear, which drops the length but need not erase the characters.
        wipeText(pin);
        pin.clear();
        known = false;
    }
    bool isKnown() const { return known; }
    const std::string& text() const { return pin; }

private:
    std::string pin;
    bool known = false;
};

KeptPin keptPin;

// Allocated at load, csrBuffer first; released when the library is unloaded.
HeapPtr<char> csrBlock = allocateResultBuffer();
HeapPtr<char> serialDetailsBlock = allocateResultBuffer();

} // namespace

// Must stay below the blocks: initialisers run in order of definition within a file.
char* csrBuffer = csrBlock.get();
char* serialDetailsBuffer = serialDetailsBlock.get();

bool writeResultBuffer(char* buffer, const std::string& text)
{
    if (buffer == nullptr) {
        return false;
    }
    std::memset(buffer, 0, RESULT_BUFFER_SIZE);
    // 2047 bytes still fit, with the last zero as terminator; 2048 are refused.
    if (text.size() >= RESULT_BUFFER_SIZE) {
        return false;
    }
    std::memcpy(buffer, text.data(), text.size());
    return true;
}

std::string requestText(const char* text)
{
    return text == nullptr ? std::string() : std::string(text);
}

bool requestFlagSet(const char* flag)
{
    // "1" and "10" count as set; "01", the empty text and null do not.
    return flag != nullptr && flag[0] == '1';
}

CSRDetails makeCSRDetails(const TokenRequest& request)
{
    CSRSubjectDetails subject;
    subject.setCommonName(requestText(request.commonName));
    subject.setSubjectSerialNumber(requestText(request.subjectSerialNumber));
    subject.setState(requestText(request.state));
    subject.setPostalCode(requestText(request.postalCode));
    subject.setTelephoneNumber(requestText(request.telephoneNumber));
    subject.setPseudonym(requestText(request.pseudonym));
    subject.setOrg(requestText(request.org));
    subject.setOrgUnit(requestText(request.orgUnit));
    subject.setCountry(requestText(request.country));
    subject.setEmailAddress(requestText(request.emailAddress));

    CSRDetails details;
    details.setRequestMode(static_cast<uint32_t>(REQUEST_MODE_RSA));
    details.setSlotId(static_cast<uint32_t>(currentSlotId));
    details.setKeySizeBits(REQUEST_KEY_SIZE_BITS);
    details.setKeyId(requestText(request.aliasName));
    details.setLabel(requestText(request.aliasName));
    details.setSubject(subject);
    details.setReservedFlag(true);
    details.setIsEncryptionKey(requestFlagSet(request.encryptionKeyFlag) ? 1 : 0);
    return details;
}

CertImportDetails makeCertImportDetails(const TokenRequest& request)
{
    CertImportDetails details;
    details.setKeyId(requestText(request.aliasName));
    details.setCertificateData(requestText(request.certificateData));
    details.setIsRootCertificate(requestFlagSet(request.rootCertificateFlag));
    return details;
}

void makeRequestCurrent(TokenRequest* request, RecordPin recordPin)
{
    // Only the pointer is stored, so the record must outlive the steps that use it.
    currentRequest = request;
    if (recordPin == RecordPin::Kept) {
        keptPin.keep(request);
    } else {
        keptPin.forget();
    }
}

bool requestPinKnown()
{
    return keptPin.isKnown();
}

// An empty PIN here may be a known one; requestPinKnown tells the two cases apart.
AuthDetails makeAuthDetails(CK_SLOT_ID slotId)
{
    AuthDetails details;
    details.setSlotId(slotId);
    details.setTokenPin(keptPin.text());
    details.setOpenMode(OPEN_MODE_READ_WRITE);
    return details;
}
