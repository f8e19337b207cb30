/* The public header as a C host includes it; built as C90 and as C99. */
#include "PexlorToken.h"

static const int32_t reportedCodes[] = {PEXLOR_STATUS_OK, PEXLOR_STATUS_LOGIN_FAILED, PEXLOR_PARSE_NO_SERIAL};

int32_t pexlorHeaderInC(TokenRequest* record)
{
    char* (*requestExport)(TokenRequest*) = generateCSR;
    record->resultStatus = reportedCodes[0];
    return requestExport != 0 ? (int32_t)(sizeof reportedCodes / sizeof reportedCodes[0]) : 0;
}
