// The call state that a token export records before its chain runs, the two
// result buffers the library owns, and the conversions from the caller's
// record into the token layer's job records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "PexlorToken.h"
#include "token/AuthDetails.h"
#include "token/CSRDetails.h"
#include "token/CertImportDetails.h"

constexpr int32_t OP_GENERATE_CSR = 0;
constexpr int32_t OP_IMPORT_CERT = 1;
constexpr int32_t OP_GET_TOKEN_SERIAL_DETAILS = 2;
constexpr int32_t OP_IMPORT_PFX = 3;

constexpr std::size_t RESULT_BUFFER_SIZE = 2048;
constexpr uint32_t REQUEST_KEY_SIZE_BITS = 2048;

extern int32_t operationCode;
extern TokenRequest* currentRequest;
extern int64_t currentSlotId;
// 2048-byte blocks allocated at load; null only if that allocation failed.
extern char* csrBuffer;
extern char* serialDetailsBuffer;

// Zero-fills the whole buffer, then copies the text without a terminator.
// A text that would not leave room for the terminating zero is not copied
// (a cut request is corrupt data): the buffer is left all zero and the
// result is false.
[[nodiscard]] bool writeResultBuffer(char* buffer, const std::string& text);

// A record's text slot as a string; a null slot reads as the empty text.
std::string requestText(const char* text);
// True when the flag text begins with '1'.
bool requestFlagSet(const char* flag);

CSRDetails makeCSRDetails(const TokenRequest& request);
CertImportDetails makeCertImportDetails(const TokenRequest& request);
// Whether an export reads the record's PIN: only those that log in with it
// keep a copy; the others never read the field.
enum class RecordPin { Kept, NotRead };
// Makes the record current. With RecordPin::Kept the library keeps its own
// copy of the PIN, so that no later step reads the record again for it;
// otherwise, or for a null record, no PIN is known. The earlier copy is wiped.
void makeRequestCurrent(TokenRequest* request, RecordPin recordPin);
// Whether the last record made current left a PIN known.
bool requestPinKnown();
// The login for one listed slot with the kept PIN; the empty text when none is known.
AuthDetails makeAuthDetails(CK_SLOT_ID slotId);
