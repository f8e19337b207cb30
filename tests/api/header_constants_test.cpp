// The status words and parsing codes that the public header names for the
// host are the library's own.
#include <gtest/gtest.h>

#include <cstdint>

#include "PexlorToken.h"
#include "crypto/X509Utils.h"
#include "token/ProcessorStatus.h"

namespace {

// One row of the comparison. The name goes into the failure message, and both values are held as
// int32_t, so numbers of one type are compared however each side declares its constant.
struct NamedCode {
    const char* name;
    int32_t inHeader;
    int32_t inLibrary;
};

// Both codes arrive as int32_t parameters, so each is converted by the ordinary implicit rules
// before it is stored in the row.
NamedCode namedCode(const char* name, int32_t inHeader, int32_t inLibrary)
{
    return NamedCode{name, inHeader, inLibrary};
}

// The header's name is the library's with the prefix PEXLOR_.
#define PEXLOR_SAME_CODE(name) namedCode(#name, PEXLOR_##name, name)

// PEXLOR_SAME_CODE(STATUS_OK) becomes namedCode("STATUS_OK", PEXLOR_STATUS_OK, STATUS_OK). A name
// missing on either side therefore stops the build, and a differing value fails the run. Only
// codes listed here are compared, so a new code needs its own row.
TEST(HeaderCodes, AreTheLibrarysOwn)
{
    const NamedCode codes[] = {
        PEXLOR_SAME_CODE(STATUS_OK),
        PEXLOR_SAME_CODE(STATUS_RESET),
        PEXLOR_SAME_CODE(STATUS_LOAD_LIBRARY_FAILED),
        PEXLOR_SAME_CODE(STATUS_INITIALIZE_FAILED),
        PEXLOR_SAME_CODE(STATUS_OPEN_SESSION_FAILED),
        PEXLOR_SAME_CODE(STATUS_NO_TOKEN),
        PEXLOR_SAME_CODE(STATUS_LOGIN_FAILED),
        PEXLOR_SAME_CODE(STATUS_CLOSE_SESSION_FAILED),
        PEXLOR_SAME_CODE(STATUS_KEY_DATA_FAILED),
        PEXLOR_SAME_CODE(STATUS_PUBLIC_KEY_DIGEST_FAILED),
        PEXLOR_SAME_CODE(STATUS_PUBLIC_KEY_BUILD_FAILED),
        PEXLOR_SAME_CODE(STATUS_CSR_BUILD_FAILED),
        PEXLOR_SAME_CODE(STATUS_CREATE_CERT_FAILED),
        PEXLOR_SAME_CODE(STATUS_NO_PRIVATE_KEY),
        PEXLOR_SAME_CODE(STATUS_KEY_PAIR_FAILED),
        PEXLOR_SAME_CODE(STATUS_SIGN_INIT_FAILED),
        PEXLOR_SAME_CODE(STATUS_SIGN_FAILED),
        PEXLOR_SAME_CODE(PARSE_CERT_FAILED),
        PEXLOR_SAME_CODE(PARSE_SUBJECT_FAILED),
        PEXLOR_SAME_CODE(PARSE_ISSUER_FAILED),
        PEXLOR_SAME_CODE(PARSE_SERIAL_FAILED),
        PEXLOR_SAME_CODE(PARSE_NOT_BEFORE_FAILED),
        PEXLOR_SAME_CODE(PARSE_NOT_AFTER_FAILED),
        PEXLOR_SAME_CODE(PARSE_SIG_ALG_FAILED),
        PEXLOR_SAME_CODE(PARSE_SIGNATURE_DUMP_FAILED),
        PEXLOR_SAME_CODE(PARSE_PUBLIC_KEY_FAILED),
        PEXLOR_SAME_CODE(PARSE_MODULUS_DIGEST_FAILED),
        PEXLOR_SAME_CODE(PARSE_NO_SERIAL),
    };
    // EXPECT_EQ does not end the loop, so one run reports every code that differs, each by name.
    for (const NamedCode& code : codes) {
        EXPECT_EQ(code.inHeader, code.inLibrary) << code.name;
    }
}

} // namespace
