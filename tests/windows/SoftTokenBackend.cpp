// The soft token as the real module behind the fault module, in the Windows
// build: its PKCS#11 functions, found by name as the Linux build finds
// SoftHSM's, and the controls a test host uses to set the token up.
// Built with tests/windows/dlfcn-standin on the include path.
#include <dlfcn.h>

#include <cstring>
#include <iterator>

#include "SoftToken.h"

namespace {

using softtoken::SoftToken;

SoftToken& token()
{
    return SoftToken::instance();
}

// The soft token's entry points, named as the functions they stand for.
namespace entry {

CK_RV PEXLOR_CK_CALL C_Initialize(CK_VOID_PTR initArgs)
{
    return token().initialize(initArgs);
}
CK_RV PEXLOR_CK_CALL C_Finalize(CK_VOID_PTR reserved)
{
    return token().finalize(reserved);
}
CK_RV PEXLOR_CK_CALL C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID* slotList, CK_ULONG* count)
{
    return token().getSlotList(tokenPresent, slotList, count);
}
CK_RV PEXLOR_CK_CALL C_GetTokenInfo(CK_SLOT_ID slotId, CK_TOKEN_INFO* info)
{
    return token().getTokenInfo(slotId, info);
}
// Notification callbacks are never made, so the application data is unused.
CK_RV PEXLOR_CK_CALL C_OpenSession(CK_SLOT_ID slotId, CK_FLAGS flags, CK_VOID_PTR /*application*/, CK_NOTIFY /*notify*/,
                                   CK_SESSION_HANDLE* session)
{
    return token().openSession(slotId, flags, session);
}
CK_RV PEXLOR_CK_CALL C_CloseSession(CK_SESSION_HANDLE session)
{
    return token().closeSession(session);
}
CK_RV PEXLOR_CK_CALL C_Login(CK_SESSION_HANDLE session, CK_USER_TYPE userType, CK_UTF8CHAR* pin, CK_ULONG pinLength)
{
    return token().login(session, userType, pin, pinLength);
}
CK_RV PEXLOR_CK_CALL C_Logout(CK_SESSION_HANDLE session)
{
    return token().logout(session);
}
CK_RV PEXLOR_CK_CALL C_GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_ATTRIBUTE* publicTemplate,
                                       CK_ULONG publicCount, CK_ATTRIBUTE* privateTemplate, CK_ULONG privateCount,
                                       CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey)
{
    return token().generateKeyPair(
        session, mechanism, publicTemplate, publicCount, privateTemplate, privateCount, publicKey, privateKey);
}
CK_RV PEXLOR_CK_CALL C_GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attributes,
                                         CK_ULONG count)
{
    return token().getAttributeValue(session, object, attributes, count);
}
CK_RV PEXLOR_CK_CALL C_CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE* attributes, CK_ULONG count,
                                    CK_OBJECT_HANDLE* object)
{
    return token().createObject(session, attributes, count, object);
}
CK_RV PEXLOR_CK_CALL C_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE* attributes, CK_ULONG count)
{
    return token().findObjectsInit(session, attributes, count);
}
CK_RV PEXLOR_CK_CALL C_FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* objects, CK_ULONG maxCount,
                                   CK_ULONG* count)
{
    return token().findObjects(session, objects, maxCount, count);
}
CK_RV PEXLOR_CK_CALL C_FindObjectsFinal(CK_SESSION_HANDLE session)
{
    return token().findObjectsFinal(session);
}
CK_RV PEXLOR_CK_CALL C_SignInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key)
{
    return token().signInit(session, mechanism, key);
}
CK_RV PEXLOR_CK_CALL C_Sign(CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG dataLength, CK_BYTE* signature,
                            CK_ULONG* signatureLength)
{
    return token().sign(session, data, dataLength, signature, signatureLength);
}

} // namespace entry

struct NamedFunction {
    const char* name;
    void* function;
};

template <typename Function>
void* address(Function function)
{
    return reinterpret_cast<void*>(function);
}

// Each listed function; one without its entry point, or with other parameters, does not compile.
const NamedFunction functions[] = {
#define PEXLOR_CK_FUNCTION(name, parameters, arguments) {#name, address<CK_##name>(entry::name)},
#include "token/CryptokiFunctions.h"
#undef PEXLOR_CK_FUNCTION
};

} // namespace

void* softTokenOpen(const char* /*file*/, int /*mode*/)
{
    return &token();
}

void* softTokenFunction(void* /*handle*/, const char* name)
{
    for (const NamedFunction& entry : functions) {
        if (std::strcmp(entry.name, name) == 0) {
            return entry.function;
        }
    }
    return nullptr;
}

extern "C" {

// The PIN that C_Login accepts from now on.
void pexlorSoftToken_setUserPin(const char* pin)
{
    token().setUserPin(pin != nullptr ? pin : "");
}

// Drops every object and puts the default PIN back.
void pexlorSoftToken_clear()
{
    token().clear();
}
}
