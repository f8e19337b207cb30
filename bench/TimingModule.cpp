// A PKCS#11 module for the benchmark: forwards every call it offers to the
// SoftHSM2 module and adds up the time spent inside, so the time a token run
// spends outside the module can be told apart from the key generation's
// widely varying cost.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "token/Cryptoki.h"

#define TIMING_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::atomic<long long> nanosecondsInside{0};

void* softHsm()
{
    static void* const handle = dlopen(PEXLOR_BENCH_SOFTHSM_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::abort();
    }
    return handle;
}

template <typename Function, typename... Args>
CK_RV forward(const char* name, Args... args)
{
    auto real = reinterpret_cast<Function>(dlsym(softHsm(), name));
    if (real == nullptr) {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    const auto start = std::chrono::steady_clock::now();
    const CK_RV rv = real(args...);
    nanosecondsInside += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                             .count();
    return rv;
}

using CK_C_DestroyObject = CK_RV (*)(CK_SESSION_HANDLE, CK_OBJECT_HANDLE);

} // namespace

// Milliseconds spent inside the real module since the last call of this function.
TIMING_EXPORT double benchTakeModuleMilliseconds()
{
    return static_cast<double>(nanosecondsInside.exchange(0)) / 1e6;
}

TIMING_EXPORT CK_RV C_Initialize(CK_VOID_PTR args) { return forward<CK_C_Initialize>("C_Initialize", args); }
TIMING_EXPORT CK_RV C_Finalize(CK_VOID_PTR reserved) { return forward<CK_C_Finalize>("C_Finalize", reserved); }
TIMING_EXPORT CK_RV C_GetSlotList(CK_BBOOL present, CK_SLOT_ID* slots, CK_ULONG* count)
{
    return forward<CK_C_GetSlotList>("C_GetSlotList", present, slots, count);
}
TIMING_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info)
{
    return forward<CK_C_GetTokenInfo>("C_GetTokenInfo", slot, info);
}
TIMING_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                                  CK_SESSION_HANDLE* session)
{
    return forward<CK_C_OpenSession>("C_OpenSession", slot, flags, application, notify, session);
}
TIMING_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE session)
{
    return forward<CK_C_CloseSession>("C_CloseSession", session);
}
TIMING_EXPORT CK_RV C_Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR* pin, CK_ULONG pinLength)
{
    return forward<CK_C_Login>("C_Login", session, user, pin, pinLength);
}
TIMING_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE session) { return forward<CK_C_Logout>("C_Logout", session); }
TIMING_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_ATTRIBUTE* publicTemplate,
                                      CK_ULONG publicCount, CK_ATTRIBUTE* privateTemplate, CK_ULONG privateCount,
                                      CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey)
{
    return forward<CK_C_GenerateKeyPair>("C_GenerateKeyPair", session, mechanism, publicTemplate, publicCount,
                                         privateTemplate, privateCount, publicKey, privateKey);
}
TIMING_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attributes,
                                        CK_ULONG count)
{
    return forward<CK_C_GetAttributeValue>("C_GetAttributeValue", session, object, attributes, count);
}
TIMING_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE* attributes, CK_ULONG count,
                                   CK_OBJECT_HANDLE* object)
{
    return forward<CK_C_CreateObject>("C_CreateObject", session, attributes, count, object);
}
TIMING_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
{
    return forward<CK_C_DestroyObject>("C_DestroyObject", session, object);
}
TIMING_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE* attributes, CK_ULONG count)
{
    return forward<CK_C_FindObjectsInit>("C_FindObjectsInit", session, attributes, count);
}
TIMING_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* objects, CK_ULONG maxCount,
                                  CK_ULONG* count)
{
    return forward<CK_C_FindObjects>("C_FindObjects", session, objects, maxCount, count);
}
TIMING_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE session)
{
    return forward<CK_C_FindObjectsFinal>("C_FindObjectsFinal", session);
}
TIMING_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key)
{
    return forward<CK_C_SignInit>("C_SignInit", session, mechanism, key);
}
TIMING_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG dataLength, CK_BYTE* signature,
                           CK_ULONG* signatureLength)
{
    return forward<CK_C_Sign>("C_Sign", session, data, dataLength, signature, signatureLength);
}
