// Our own declarations of the PKCS#11 v2.20 types, constants and function
// types that the processor uses; the functions come from their one list,
// token/CryptokiFunctions.h. The binding follows the platform ABI: CK_ULONG
// is unsigned long, structures are packed to one byte on Windows and
// naturally aligned elsewhere.
#pragma once

#include <cstddef>

#if defined(_WIN32)
// Fixes the binary contract for calling a PKCS#11 module through function pointers: calling
// convention, type sizes, structure layout and constant values. token/CryptokiFunctions.h is
// included twice under different meanings of PEXLOR_CK_FUNCTION, first to make a pointer type for
// each function and then to make the Fn tag that joins this type to the function's name. The types
// used in its parameter lists must therefore stand before the first inclusion. On Windows the
// assertions stop the build when a size or offset drifts from the module's.
#define PEXLOR_CK_CALL __cdecl
#pragma pack(push, 1)
#else
#define PEXLOR_CK_CALL
#endif

extern "C" {

typedef unsigned char CK_BYTE;
typedef CK_BYTE CK_CHAR;
typedef CK_BYTE CK_UTF8CHAR;
// One byte, not the C++ bool, whose size the language leaves open; the module reads it by address
// and length.
typedef CK_BYTE CK_BBOOL;
// 4 bytes on Windows and 8 on 64-bit Linux. Handles, flags, attribute types and return values all
// take their width from it.
typedef unsigned long CK_ULONG;
typedef long CK_LONG;
typedef CK_ULONG CK_FLAGS;
typedef CK_ULONG CK_RV;
typedef CK_ULONG CK_SLOT_ID;
typedef CK_ULONG CK_SESSION_HANDLE;
typedef CK_ULONG CK_OBJECT_HANDLE;
typedef CK_ULONG CK_OBJECT_CLASS;
typedef CK_ULONG CK_KEY_TYPE;
typedef CK_ULONG CK_CERTIFICATE_TYPE;
typedef CK_ULONG CK_ATTRIBUTE_TYPE;
typedef CK_ULONG CK_MECHANISM_TYPE;
typedef CK_ULONG CK_USER_TYPE;
typedef CK_ULONG CK_NOTIFICATION;
typedef void* CK_VOID_PTR;

typedef struct CK_VERSION {
    CK_BYTE major;
    CK_BYTE minor;
} CK_VERSION;

// The module fills this through a pointer, so the order and width of the fields must not change.
// Its texts are padded with blanks and have no terminating zero; read them by array size, not as C
// strings.
typedef struct CK_TOKEN_INFO {
    CK_UTF8CHAR label[32];
    CK_UTF8CHAR manufacturerID[32];
    CK_UTF8CHAR model[16];
    CK_CHAR serialNumber[16];
    // Starts at byte 96 in the packed Windows layout: 32 + 32 + 16 + 16.
    CK_FLAGS flags;
    CK_ULONG ulMaxSessionCount;
    CK_ULONG ulSessionCount;
    CK_ULONG ulMaxRwSessionCount;
    CK_ULONG ulRwSessionCount;
    CK_ULONG ulMaxPinLen;
    CK_ULONG ulMinPinLen;
    CK_ULONG ulTotalPublicMemory;
    CK_ULONG ulFreePublicMemory;
    CK_ULONG ulTotalPrivateMemory;
    CK_ULONG ulFreePrivateMemory;
    // Eleven CK_ULONG fields come before it from flags on, so on Windows it starts at 96 + 11 * 4
    // = 140.
    CK_VERSION hardwareVersion;
    CK_VERSION firmwareVersion;
    CK_CHAR utcTime[16];
} CK_TOKEN_INFO;

// One entry of an object template. It does not own its value: the memory behind pValue must
// outlive the call that gets the template.
typedef struct CK_ATTRIBUTE {
    CK_ATTRIBUTE_TYPE type;
    CK_VOID_PTR pValue;
    // Counted in bytes, so a text goes in without a terminating zero and a CK_ULONG value as
    // sizeof(CK_ULONG).
    CK_ULONG ulValueLen;
} CK_ATTRIBUTE;

// A mechanism without a parameter takes a null pParameter and length 0.
typedef struct CK_MECHANISM {
    CK_MECHANISM_TYPE mechanism;
    CK_VOID_PTR pParameter;
    CK_ULONG ulParameterLen;
} CK_MECHANISM;

// The module calls this one, so a callback must be declared with the same PEXLOR_CK_CALL
// convention.
typedef CK_RV(PEXLOR_CK_CALL* CK_NOTIFY)(CK_SESSION_HANDLE, CK_NOTIFICATION, CK_VOID_PTR);

// One function pointer type per listed function: CK_C_Login for C_Login.
#define PEXLOR_CK_FUNCTION(name, parameters, arguments) typedef CK_RV(PEXLOR_CK_CALL* CK_##name) parameters;
#include "token/CryptokiFunctions.h"
#undef PEXLOR_CK_FUNCTION

} // extern "C"

#if defined(_WIN32)
#pragma pack(pop)

// The 32-bit Windows binding the vendor's module is built for.
static_assert(sizeof(void*) == 4, "32-bit target");
// Windows keeps unsigned long at 32 bits; the byte offsets checked below rest on that.
static_assert(sizeof(CK_ULONG) == 4, "CK_ULONG is 32 bits");
static_assert(sizeof(CK_SLOT_ID) == 4 && sizeof(CK_SESSION_HANDLE) == 4 && sizeof(CK_OBJECT_HANDLE) == 4,
              "slot ids and handles are 32 bits");
static_assert(sizeof(CK_RV) == 4, "CK_RV is 32 bits");
static_assert(sizeof(CK_BBOOL) == 1, "CK_BBOOL is one byte");
static_assert(sizeof(CK_VERSION) == 2, "CK_VERSION");
// Three fields of 4 bytes, packed without gaps.
static_assert(sizeof(CK_ATTRIBUTE) == 12, "CK_ATTRIBUTE");
static_assert(offsetof(CK_ATTRIBUTE, pValue) == 4 && offsetof(CK_ATTRIBUTE, ulValueLen) == 8, "CK_ATTRIBUTE");
static_assert(sizeof(CK_MECHANISM) == 12, "CK_MECHANISM");
static_assert(offsetof(CK_MECHANISM, pParameter) == 4 && offsetof(CK_MECHANISM, ulParameterLen) == 8, "CK_MECHANISM");
// The last field starts at 144 and is 16 bytes long, which makes 160. A smaller structure would
// let the module write past its end.
static_assert(sizeof(CK_TOKEN_INFO) == 160, "CK_TOKEN_INFO");
static_assert(offsetof(CK_TOKEN_INFO, flags) == 96, "CK_TOKEN_INFO flags");
static_assert(offsetof(CK_TOKEN_INFO, ulFreePrivateMemory) == 136, "CK_TOKEN_INFO memory counts");
static_assert(offsetof(CK_TOKEN_INFO, hardwareVersion) == 140, "CK_TOKEN_INFO versions");
static_assert(offsetof(CK_TOKEN_INFO, firmwareVersion) == 142, "CK_TOKEN_INFO versions");
static_assert(offsetof(CK_TOKEN_INFO, utcTime) == 144, "CK_TOKEN_INFO utcTime");
#endif

// One tag per listed function, so that a call names its function once and
// takes its name and its type from the same token: Fn::C_Login::name is
// "C_Login" and Fn::C_Login::Pointer is CK_C_Login.
namespace Fn {
// Takes the same three operands as the first definition, because the list is written once for
// both, but uses only the function name. ## joins it to the pointer type and # turns it into text,
// so the two cannot drift apart.
#define PEXLOR_CK_FUNCTION(function, parameters, arguments)                                                            \
    struct function {                                                                                                  \
        using Pointer = CK_##function;                                                                                 \
        static constexpr const char* name = #function;                                                                 \
    };
#include "token/CryptokiFunctions.h"
#undef PEXLOR_CK_FUNCTION
} // namespace Fn

// Copy it into a CK_BBOOL variable to put it in a template, since an attribute needs a writable
// address.
constexpr CK_BBOOL CK_TRUE = 1;
constexpr CK_BBOOL CK_FALSE = 0;

// Session flags and user types.
constexpr CK_FLAGS CKF_RW_SESSION = 0x00000002UL;
// PKCS#11 wants this flag in every C_OpenSession call. A read-write session passes both flags: 0x2
// | 0x4 = 0x6.
constexpr CK_FLAGS CKF_SERIAL_SESSION = 0x00000004UL;
// Token information flags.
constexpr CK_FLAGS CKF_TOKEN_INITIALIZED = 0x00000400UL;
// The normal user, who logs in with the user PIN, as opposed to the security officer.
constexpr CK_USER_TYPE CKU_USER = 1UL;

// Object classes, key and certificate types.
constexpr CK_OBJECT_CLASS CKO_DATA = 0x00000000UL;
constexpr CK_OBJECT_CLASS CKO_CERTIFICATE = 0x00000001UL;
constexpr CK_OBJECT_CLASS CKO_PUBLIC_KEY = 0x00000002UL;
constexpr CK_OBJECT_CLASS CKO_PRIVATE_KEY = 0x00000003UL;
// A number has meaning only within its own kind: CKC_X_509, CKK_RSA and CKO_DATA are all 0. Their
// types are all unsigned long underneath, so the compiler does not notice a mix-up.
constexpr CK_CERTIFICATE_TYPE CKC_X_509 = 0x00000000UL;
constexpr CK_KEY_TYPE CKK_RSA = 0x00000000UL;

// Attribute types.
constexpr CK_ATTRIBUTE_TYPE CKA_CLASS = 0x00000000UL;
constexpr CK_ATTRIBUTE_TYPE CKA_TOKEN = 0x00000001UL;
constexpr CK_ATTRIBUTE_TYPE CKA_PRIVATE = 0x00000002UL;
constexpr CK_ATTRIBUTE_TYPE CKA_LABEL = 0x00000003UL;
// For an X.509 certificate object this is the whole DER encoding; createCertObject passes certDer
// here.
constexpr CK_ATTRIBUTE_TYPE CKA_VALUE = 0x00000011UL;
constexpr CK_ATTRIBUTE_TYPE CKA_CERTIFICATE_TYPE = 0x00000080UL;
constexpr CK_ATTRIBUTE_TYPE CKA_KEY_TYPE = 0x00000100UL;
// The DER encoding of the name, not readable text.
constexpr CK_ATTRIBUTE_TYPE CKA_SUBJECT = 0x00000101UL;
// Free bytes chosen by the application; a key pair and its certificate are matched by equal
// values.
constexpr CK_ATTRIBUTE_TYPE CKA_ID = 0x00000102UL;
constexpr CK_ATTRIBUTE_TYPE CKA_SENSITIVE = 0x00000103UL;
constexpr CK_ATTRIBUTE_TYPE CKA_ENCRYPT = 0x00000104UL;
constexpr CK_ATTRIBUTE_TYPE CKA_DECRYPT = 0x00000105UL;
constexpr CK_ATTRIBUTE_TYPE CKA_WRAP = 0x00000106UL;
constexpr CK_ATTRIBUTE_TYPE CKA_UNWRAP = 0x00000107UL;
constexpr CK_ATTRIBUTE_TYPE CKA_SIGN = 0x00000108UL;
constexpr CK_ATTRIBUTE_TYPE CKA_VERIFY = 0x0000010AUL;
// Big-endian bytes, most significant first, the order in which BN_bn2bin writes a modulus.
constexpr CK_ATTRIBUTE_TYPE CKA_MODULUS = 0x00000120UL;
// The key length in bits as a CK_ULONG, asked for when a key pair is generated.
constexpr CK_ATTRIBUTE_TYPE CKA_MODULUS_BITS = 0x00000121UL;
constexpr CK_ATTRIBUTE_TYPE CKA_PUBLIC_EXPONENT = 0x00000122UL;

// Mechanisms.
constexpr CK_MECHANISM_TYPE CKM_RSA_PKCS_KEY_PAIR_GEN = 0x00000000UL;
// The token digests the data itself before it signs, so the caller passes the message and not its
// SHA-256 digest.
constexpr CK_MECHANISM_TYPE CKM_SHA256_RSA_PKCS = 0x00000040UL;

// Return values.
constexpr CK_RV CKR_OK = 0x00000000UL;
// Each value from here on is a failure or a special state. The numbers are fixed by PKCS#11 and
// have gaps, so they cannot serve as a table index.
constexpr CK_RV CKR_CANCEL = 0x00000001UL;
constexpr CK_RV CKR_HOST_MEMORY = 0x00000002UL;
constexpr CK_RV CKR_SLOT_ID_INVALID = 0x00000003UL;
constexpr CK_RV CKR_GENERAL_ERROR = 0x00000005UL;
constexpr CK_RV CKR_FUNCTION_FAILED = 0x00000006UL;
constexpr CK_RV CKR_ARGUMENTS_BAD = 0x00000007UL;
constexpr CK_RV CKR_NO_EVENT = 0x00000008UL;
constexpr CK_RV CKR_NEED_TO_CREATE_THREADS = 0x00000009UL;
constexpr CK_RV CKR_CANT_LOCK = 0x0000000AUL;
constexpr CK_RV CKR_ATTRIBUTE_READ_ONLY = 0x00000010UL;
constexpr CK_RV CKR_ATTRIBUTE_SENSITIVE = 0x00000011UL;
constexpr CK_RV CKR_ATTRIBUTE_TYPE_INVALID = 0x00000012UL;
constexpr CK_RV CKR_ATTRIBUTE_VALUE_INVALID = 0x00000013UL;
constexpr CK_RV CKR_DATA_INVALID = 0x00000020UL;
constexpr CK_RV CKR_DATA_LEN_RANGE = 0x00000021UL;
constexpr CK_RV CKR_DEVICE_ERROR = 0x00000030UL;
constexpr CK_RV CKR_DEVICE_MEMORY = 0x00000031UL;
constexpr CK_RV CKR_DEVICE_REMOVED = 0x00000032UL;
constexpr CK_RV CKR_ENCRYPTED_DATA_INVALID = 0x00000040UL;
constexpr CK_RV CKR_ENCRYPTED_DATA_LEN_RANGE = 0x00000041UL;
constexpr CK_RV CKR_FUNCTION_CANCELED = 0x00000050UL;
constexpr CK_RV CKR_FUNCTION_NOT_PARALLEL = 0x00000051UL;
constexpr CK_RV CKR_FUNCTION_NOT_SUPPORTED = 0x00000054UL;
constexpr CK_RV CKR_KEY_HANDLE_INVALID = 0x00000060UL;
constexpr CK_RV CKR_KEY_SIZE_RANGE = 0x00000062UL;
constexpr CK_RV CKR_KEY_TYPE_INCONSISTENT = 0x00000063UL;
constexpr CK_RV CKR_KEY_NOT_NEEDED = 0x00000064UL;
constexpr CK_RV CKR_KEY_CHANGED = 0x00000065UL;
constexpr CK_RV CKR_KEY_NEEDED = 0x00000066UL;
constexpr CK_RV CKR_KEY_INDIGESTIBLE = 0x00000067UL;
constexpr CK_RV CKR_KEY_FUNCTION_NOT_PERMITTED = 0x00000068UL;
constexpr CK_RV CKR_KEY_NOT_WRAPPABLE = 0x00000069UL;
constexpr CK_RV CKR_KEY_UNEXTRACTABLE = 0x0000006AUL;
constexpr CK_RV CKR_MECHANISM_INVALID = 0x00000070UL;
constexpr CK_RV CKR_MECHANISM_PARAM_INVALID = 0x00000071UL;
constexpr CK_RV CKR_OBJECT_HANDLE_INVALID = 0x00000082UL;
constexpr CK_RV CKR_OPERATION_ACTIVE = 0x00000090UL;
// Comes back when a later step, such as C_Sign, is called without the matching Init call before
// it.
constexpr CK_RV CKR_OPERATION_NOT_INITIALIZED = 0x00000091UL;
constexpr CK_RV CKR_PIN_INCORRECT = 0x000000A0UL;
constexpr CK_RV CKR_PIN_INVALID = 0x000000A1UL;
constexpr CK_RV CKR_PIN_LEN_RANGE = 0x000000A2UL;
constexpr CK_RV CKR_PIN_EXPIRED = 0x000000A3UL;
// Differs from CKR_PIN_INCORRECT in that another try cannot succeed until the PIN is unlocked.
constexpr CK_RV CKR_PIN_LOCKED = 0x000000A4UL;
constexpr CK_RV CKR_SESSION_CLOSED = 0x000000B0UL;
constexpr CK_RV CKR_SESSION_COUNT = 0x000000B1UL;
constexpr CK_RV CKR_SESSION_HANDLE_INVALID = 0x000000B3UL;
constexpr CK_RV CKR_SESSION_PARALLEL_NOT_SUPPORTED = 0x000000B4UL;
// Creating or changing token objects needs a session opened with CKF_RW_SESSION.
constexpr CK_RV CKR_SESSION_READ_ONLY = 0x000000B5UL;
constexpr CK_RV CKR_SESSION_EXISTS = 0x000000B6UL;
constexpr CK_RV CKR_SESSION_READ_ONLY_EXISTS = 0x000000B7UL;
constexpr CK_RV CKR_SESSION_READ_WRITE_SO_EXISTS = 0x000000B8UL;
constexpr CK_RV CKR_SIGNATURE_INVALID = 0x000000C0UL;
constexpr CK_RV CKR_SIGNATURE_LEN_RANGE = 0x000000C1UL;
constexpr CK_RV CKR_TEMPLATE_INCOMPLETE = 0x000000D0UL;
constexpr CK_RV CKR_TEMPLATE_INCONSISTENT = 0x000000D1UL;
constexpr CK_RV CKR_TOKEN_NOT_PRESENT = 0x000000E0UL;
constexpr CK_RV CKR_TOKEN_NOT_RECOGNIZED = 0x000000E1UL;
constexpr CK_RV CKR_TOKEN_WRITE_PROTECTED = 0x000000E2UL;
constexpr CK_RV CKR_UNWRAPPING_KEY_HANDLE_INVALID = 0x000000F0UL;
constexpr CK_RV CKR_UNWRAPPING_KEY_SIZE_RANGE = 0x000000F1UL;
constexpr CK_RV CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT = 0x000000F2UL;
// Login counts for all sessions an application has with the token, so a second session can meet
// this without having logged in itself.
constexpr CK_RV CKR_USER_ALREADY_LOGGED_IN = 0x00000100UL;
constexpr CK_RV CKR_USER_NOT_LOGGED_IN = 0x00000101UL;
constexpr CK_RV CKR_USER_PIN_NOT_INITIALIZED = 0x00000102UL;
constexpr CK_RV CKR_USER_TYPE_INVALID = 0x00000103UL;
constexpr CK_RV CKR_USER_ANOTHER_ALREADY_LOGGED_IN = 0x00000104UL;
constexpr CK_RV CKR_USER_TOO_MANY_TYPES = 0x00000105UL;
constexpr CK_RV CKR_WRAPPED_KEY_INVALID = 0x00000110UL;
constexpr CK_RV CKR_WRAPPED_KEY_LEN_RANGE = 0x00000112UL;
constexpr CK_RV CKR_WRAPPING_KEY_HANDLE_INVALID = 0x00000113UL;
constexpr CK_RV CKR_WRAPPING_KEY_SIZE_RANGE = 0x00000114UL;
constexpr CK_RV CKR_WRAPPING_KEY_TYPE_INCONSISTENT = 0x00000115UL;
constexpr CK_RV CKR_RANDOM_SEED_NOT_SUPPORTED = 0x00000120UL;
constexpr CK_RV CKR_RANDOM_NO_RNG = 0x00000121UL;
constexpr CK_RV CKR_DOMAIN_PARAMS_INVALID = 0x00000130UL;
// The module reports the needed size through the length argument, so the call can be repeated with
// a larger buffer.
constexpr CK_RV CKR_BUFFER_TOO_SMALL = 0x00000150UL;
constexpr CK_RV CKR_SAVED_STATE_INVALID = 0x00000160UL;
constexpr CK_RV CKR_INFORMATION_SENSITIVE = 0x00000170UL;
constexpr CK_RV CKR_STATE_UNSAVEABLE = 0x00000180UL;
constexpr CK_RV CKR_CRYPTOKI_NOT_INITIALIZED = 0x00000190UL;
// The module was initialised earlier in the same process, possibly by other code there.
constexpr CK_RV CKR_CRYPTOKI_ALREADY_INITIALIZED = 0x00000191UL;
constexpr CK_RV CKR_MUTEX_BAD = 0x000001A0UL;
constexpr CK_RV CKR_MUTEX_NOT_LOCKED = 0x000001A1UL;
constexpr CK_RV CKR_FUNCTION_REJECTED = 0x00000200UL;
// The top bit of 32 and the start of the vendors' own range: a code at or above it has a meaning
// only the module's maker defines.
constexpr CK_RV CKR_VENDOR_DEFINED = 0x80000000UL;
