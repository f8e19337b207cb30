// The PKCS#11 functions the processor calls, each once: its name, its
// parameters and the names of those parameters as an argument list. The
// includer defines PEXLOR_CK_FUNCTION(name, parameters, arguments) before
// the include; tests/support/CMakeLists.txt and tests/windows/CMakeLists.txt
// read the names from the lines below, one function a line.
PEXLOR_CK_FUNCTION(C_Initialize, (CK_VOID_PTR pInitArgs), (pInitArgs))
PEXLOR_CK_FUNCTION(C_Finalize, (CK_VOID_PTR pReserved), (pReserved))
PEXLOR_CK_FUNCTION(C_GetSlotList, (CK_BBOOL tokenPresent, CK_SLOT_ID* pSlotList, CK_ULONG* pulCount),
                   (tokenPresent, pSlotList, pulCount))
PEXLOR_CK_FUNCTION(C_GetTokenInfo, (CK_SLOT_ID slotID, CK_TOKEN_INFO* pInfo), (slotID, pInfo))
PEXLOR_CK_FUNCTION(C_OpenSession,
                   (CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY notify,
                    CK_SESSION_HANDLE* phSession),
                   (slotID, flags, pApplication, notify, phSession))
PEXLOR_CK_FUNCTION(C_CloseSession, (CK_SESSION_HANDLE hSession), (hSession))
PEXLOR_CK_FUNCTION(C_Login, (CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR* pPin, CK_ULONG ulPinLen),
                   (hSession, userType, pPin, ulPinLen))
PEXLOR_CK_FUNCTION(C_Logout, (CK_SESSION_HANDLE hSession), (hSession))
PEXLOR_CK_FUNCTION(C_GenerateKeyPair,
                   (CK_SESSION_HANDLE hSession, CK_MECHANISM* pMechanism, CK_ATTRIBUTE* pPublicKeyTemplate,
                    CK_ULONG ulPublicKeyAttributeCount, CK_ATTRIBUTE* pPrivateKeyTemplate,
                    CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE* phPublicKey, CK_OBJECT_HANDLE* phPrivateKey),
                   (hSession, pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount, pPrivateKeyTemplate,
                    ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey))
PEXLOR_CK_FUNCTION(C_GetAttributeValue,
                   (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount),
                   (hSession, hObject, pTemplate, ulCount))
PEXLOR_CK_FUNCTION(C_CreateObject,
                   (CK_SESSION_HANDLE hSession, CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE* phObject),
                   (hSession, pTemplate, ulCount, phObject))
PEXLOR_CK_FUNCTION(C_FindObjectsInit, (CK_SESSION_HANDLE hSession, CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount),
                   (hSession, pTemplate, ulCount))
PEXLOR_CK_FUNCTION(C_FindObjects,
                   (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE* phObject, CK_ULONG ulMaxObjectCount,
                    CK_ULONG* pulObjectCount),
                   (hSession, phObject, ulMaxObjectCount, pulObjectCount))
PEXLOR_CK_FUNCTION(C_FindObjectsFinal, (CK_SESSION_HANDLE hSession), (hSession))
PEXLOR_CK_FUNCTION(C_SignInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey),
                   (hSession, pMechanism, hKey))
PEXLOR_CK_FUNCTION(C_Sign,
                   (CK_SESSION_HANDLE hSession, CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE* pSignature,
                    CK_ULONG* pulSignatureLen),
                   (hSession, pData, ulDataLen, pSignature, pulSignatureLen))
