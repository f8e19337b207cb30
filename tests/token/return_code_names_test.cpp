// Names of PKCS#11 return values.
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "token/PKCS11Processor.h"

namespace {

// The named values with the standard's numbers, written out here rather than
// taken from our declarations so that a wrong constant shows up too.
const std::pair<CK_RV, const char*> namedReturnValues[] = {
    {0x00000001UL, "CKR_CANCEL"},
    {0x00000002UL, "CKR_HOST_MEMORY"},
    {0x00000003UL, "CKR_SLOT_ID_INVALID"},
    {0x00000005UL, "CKR_GENERAL_ERROR"},
    {0x00000010UL, "CKR_ATTRIBUTE_READ_ONLY"},
    {0x00000011UL, "CKR_ATTRIBUTE_SENSITIVE"},
    {0x00000012UL, "CKR_ATTRIBUTE_TYPE_INVALID"},
    {0x00000013UL, "CKR_ATTRIBUTE_VALUE_INVALID"},
    {0x00000020UL, "CKR_DATA_INVALID"},
    {0x00000021UL, "CKR_DATA_LEN_RANGE"},
    {0x00000030UL, "CKR_DEVICE_ERROR"},
    {0x00000031UL, "CKR_DEVICE_MEMORY"},
    {0x00000032UL, "CKR_DEVICE_REMOVED"},
    {0x00000040UL, "CKR_ENCRYPTED_DATA_INVALID"},
    {0x00000041UL, "CKR_ENCRYPTED_DATA_LEN_RANGE"},
    {0x00000050UL, "CKR_FUNCTION_CANCELED"},
    {0x00000051UL, "CKR_FUNCTION_NOT_PARALLEL"},
    {0x00000060UL, "CKR_KEY_HANDLE_INVALID"},
    {0x00000062UL, "CKR_KEY_SIZE_RANGE"},
    {0x00000063UL, "CKR_KEY_TYPE_INCONSISTENT"},
    {0x00000070UL, "CKR_MECHANISM_INVALID"},
    {0x00000071UL, "CKR_MECHANISM_PARAM_INVALID"},
    {0x00000082UL, "CKR_OBJECT_HANDLE_INVALID"},
    {0x00000090UL, "CKR_OPERATION_ACTIVE"},
    {0x00000091UL, "CKR_OPERATION_NOT_INITIALIZED"},
    {0x000000A0UL, "CKR_PIN_INCORRECT"},
    {0x000000A1UL, "CKR_PIN_INVALID"},
    {0x000000A2UL, "CKR_PIN_LEN_RANGE"},
    {0x000000B0UL, "CKR_SESSION_CLOSED"},
    {0x000000B1UL, "CKR_SESSION_COUNT"},
    {0x000000B3UL, "CKR_SESSION_HANDLE_INVALID"},
    {0x000000B4UL, "CKR_SESSION_PARALLEL_NOT_SUPPORTED"},
    {0x000000B5UL, "CKR_SESSION_READ_ONLY"},
    {0x000000B6UL, "CKR_SESSION_EXISTS"},
    {0x000000C0UL, "CKR_SIGNATURE_INVALID"},
    {0x000000C1UL, "CKR_SIGNATURE_LEN_RANGE"},
    {0x000000D0UL, "CKR_TEMPLATE_INCOMPLETE"},
    {0x000000D1UL, "CKR_TEMPLATE_INCONSISTENT"},
    {0x000000E0UL, "CKR_TOKEN_NOT_PRESENT"},
    {0x000000E1UL, "CKR_TOKEN_NOT_RECOGNIZED"},
    {0x000000E2UL, "CKR_TOKEN_WRITE_PROTECTED"},
    {0x000000F0UL, "CKR_UNWRAPPING_KEY_HANDLE_INVALID"},
    {0x000000F1UL, "CKR_UNWRAPPING_KEY_SIZE_RANGE"},
    {0x000000F2UL, "CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT"},
    {0x00000100UL, "CKR_USER_ALREADY_LOGGED_IN"},
    {0x00000101UL, "CKR_USER_NOT_LOGGED_IN"},
    {0x00000102UL, "CKR_USER_PIN_NOT_INITIALIZED"},
    {0x00000103UL, "CKR_USER_TYPE_INVALID"},
    {0x00000104UL, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN"},
    {0x00000110UL, "CKR_WRAPPED_KEY_INVALID"},
    {0x00000112UL, "CKR_WRAPPED_KEY_LEN_RANGE"},
    {0x00000113UL, "CKR_WRAPPING_KEY_HANDLE_INVALID"},
    {0x00000114UL, "CKR_WRAPPING_KEY_SIZE_RANGE"},
    {0x00000115UL, "CKR_WRAPPING_KEY_TYPE_INCONSISTENT"},
    {0x00000120UL, "CKR_RANDOM_SEED_NOT_SUPPORTED"},
    {0x00000150UL, "CKR_BUFFER_TOO_SMALL"},
    {0x00000160UL, "CKR_SAVED_STATE_INVALID"},
    {0x00000170UL, "CKR_INFORMATION_SENSITIVE"},
    {0x00000180UL, "CKR_STATE_UNSAVEABLE"},
    {0x00000190UL, "CKR_CRYPTOKI_NOT_INITIALIZED"},
    {0x00000191UL, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
    {0x000001A0UL, "CKR_MUTEX_BAD"},
    {0x000001A1UL, "CKR_MUTEX_NOT_LOCKED"},
    {0x80000000UL, "CKR_VENDOR_DEFINED"},
};

TEST(ReturnCodeNames, SuccessHasItsOwnName)
{
    // Zero is CKR_OK in the standard, but the text expected for it is a plain word without the
    // CKR_ prefix. The import flow expects the same word in its final report.
    EXPECT_EQ("Success", PKCS11Processor::ckrToString(0));
}

TEST(ReturnCodeNames, EveryNamedValueGivesItsStandardName)
{
    // The loop can't notice a row that is gone from the table, but the count can. Giving one more
    // value a name means a new row, a new count here and, if it is listed there, its removal from
    // the unnamed values below.
    ASSERT_EQ(64u, std::size(namedReturnValues));
    for (const auto& [value, name] : namedReturnValues) {
        // std::hex makes the failure message show the value as the table writes it, apart from
        // leading zeros.
        EXPECT_EQ(name, PKCS11Processor::ckrToString(value)) << "value 0x" << std::hex << value;
    }
}

TEST(ReturnCodeNames, StandardValuesWithoutANameAreUnknown)
{
    // These are real PKCS#11 codes that are expected to give the fallback text. Several sit right
    // beside named ones, such as 0x0A3 and 0x0A4 after CKR_PIN_LEN_RANGE at 0x0A2, so a lookup by
    // range instead of by exact value would fail here.
    const CK_RV unnamedStandardValues[] = {
        0x006 /* FUNCTION_FAILED */,
        0x007 /* ARGUMENTS_BAD */,
        0x008 /* NO_EVENT */,
        0x009 /* NEED_TO_CREATE_THREADS */,
        0x00A /* CANT_LOCK */,
        0x054 /* FUNCTION_NOT_SUPPORTED */,
        0x064 /* KEY_NOT_NEEDED */,
        0x065 /* KEY_CHANGED */,
        0x066 /* KEY_NEEDED */,
        0x067 /* KEY_INDIGESTIBLE */,
        0x068 /* KEY_FUNCTION_NOT_PERMITTED */,
        0x069 /* KEY_NOT_WRAPPABLE */,
        0x06A /* KEY_UNEXTRACTABLE */,
        0x0A3 /* PIN_EXPIRED */,
        0x0A4 /* PIN_LOCKED */,
        0x0B7 /* SESSION_READ_ONLY_EXISTS */,
        0x0B8 /* SESSION_READ_WRITE_SO_EXISTS */,
        0x105 /* USER_TOO_MANY_TYPES */,
        0x121 /* RANDOM_NO_RNG */,
        0x130 /* DOMAIN_PARAMS_INVALID */,
        0x200 /* FUNCTION_REJECTED */,
    };
    for (CK_RV value : unnamedStandardValues) {
        EXPECT_EQ("Unknown error", PKCS11Processor::ckrToString(value)) << "value 0x" << std::hex << value;
    }
}

TEST(ReturnCodeNames, VendorValuesAboveTheBaseAreUnknown)
{
    // Of the vendor range the base 0x80000000 alone has a name. 0x800000A0 carries the low bits of
    // CKR_PIN_INCORRECT, so a lookup that dropped the vendor bit would wrongly name it, and
    // 0xFFFFFFFF is the top of the 32-bit range.
    for (CK_RV value : {0x80000001UL, 0x800000A0UL, 0xFFFFFFFFUL}) {
        EXPECT_EQ("Unknown error", PKCS11Processor::ckrToString(value)) << "value 0x" << std::hex << value;
    }
}

TEST(ReturnCodeNames, WideValuesDoNotAliasNamedOnes)
{
    // CK_RV is an unsigned long, which has 64 bits on 64-bit Linux and 32 on Windows. The skip
    // also leaves the test before the shift, which is undefined when it equals the width of the
    // type.
    if (sizeof(CK_RV) <= 4) {
        GTEST_SKIP() << "CK_RV is 32 bits here";
    }
    const CK_RV shift = 32;
    // The value is 0x1000000A0. Cut down to 32 bits it would be 0xA0 and come out as
    // CKR_PIN_INCORRECT.
    EXPECT_EQ("Unknown error", PKCS11Processor::ckrToString((CK_RV{1} << shift) | 0xA0UL));
    // Cut down to 32 bits this value is 0, so a narrowing lookup would report a failure as
    // "Success".
    EXPECT_EQ("Unknown error", PKCS11Processor::ckrToString(CK_RV{1} << shift));
}

// Every value in the standard range that the table does not name falls back.
TEST(ReturnCodeNames, NoValueOutsideTheTableIsNamed)
{
    // Built from the same table as the positive test, so a row added there leaves this sweep
    // without a further change.
    std::set<CK_RV> named;
    for (const auto& entry : namedReturnValues) {
        named.insert(entry.first);
    }
    // Starts at 1 because 0 has its own name. Of the 1024 values swept, 63 are in the table and
    // skipped, which leaves 961 to check; the 64th row, the vendor base, lies far above the range.
    for (CK_RV value = 1; value <= 0x400; ++value) {
        if (named.count(value) == 0) {
            EXPECT_EQ("Unknown error", PKCS11Processor::ckrToString(value)) << "value 0x" << std::hex << value;
        }
    }
}

} // namespace
