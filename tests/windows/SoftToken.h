// A small PKCS#11 v2.20 software token on OpenSSL: the module that the fault
// module forwards to where SoftHSM cannot be had (the Windows build). One
// slot holding one token with a fixed identity and a user PIN; its objects
// live in memory for as long as the module stays loaded, across C_Finalize.
// It makes RSA key pairs, stores data and certificate objects, reads
// attributes, finds objects by template and signs with CKM_SHA256_RSA_PKCS.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/OpenSSLPtr.h"
#include "token/Cryptoki.h"

namespace softtoken {

constexpr CK_SLOT_ID SLOT_ID = 1;
constexpr char DEFAULT_USER_PIN[] = "1234";
// The token's identity; each text is reported blank-padded to its field.
constexpr char TOKEN_LABEL[] = "Pexlor soft token";
constexpr char TOKEN_MANUFACTURER[] = "Pexlor test software";
constexpr char TOKEN_MODEL[] = "soft token";
constexpr char TOKEN_SERIAL[] = "PXST-0001";
constexpr CK_ULONG MIN_PIN_LENGTH = 4;
constexpr CK_ULONG MAX_PIN_LENGTH = 64;

// Values of PKCS#11 v2.20 that the processor has no use for.
constexpr CK_USER_TYPE CKU_SO = 0UL;
constexpr CK_FLAGS CKF_RNG = 0x00000001UL;
constexpr CK_FLAGS CKF_LOGIN_REQUIRED = 0x00000004UL;
constexpr CK_FLAGS CKF_USER_PIN_INITIALIZED = 0x00000008UL;
constexpr CK_ULONG CK_UNAVAILABLE_INFORMATION = ~0UL;
constexpr CK_ULONG CK_EFFECTIVELY_INFINITE = 0UL;
constexpr CK_ATTRIBUTE_TYPE CKA_APPLICATION = 0x00000010UL;
constexpr CK_ATTRIBUTE_TYPE CKA_OBJECT_ID = 0x00000012UL;
constexpr CK_ATTRIBUTE_TYPE CKA_ISSUER = 0x00000081UL;
constexpr CK_ATTRIBUTE_TYPE CKA_SERIAL_NUMBER = 0x00000082UL;
constexpr CK_ATTRIBUTE_TYPE CKA_PRIVATE_EXPONENT = 0x00000123UL;
constexpr CK_ATTRIBUTE_TYPE CKA_PRIME_1 = 0x00000124UL;
constexpr CK_ATTRIBUTE_TYPE CKA_PRIME_2 = 0x00000125UL;
constexpr CK_ATTRIBUTE_TYPE CKA_EXPONENT_1 = 0x00000126UL;
constexpr CK_ATTRIBUTE_TYPE CKA_EXPONENT_2 = 0x00000127UL;
constexpr CK_ATTRIBUTE_TYPE CKA_COEFFICIENT = 0x00000128UL;
constexpr CK_ATTRIBUTE_TYPE CKA_EXTRACTABLE = 0x00000162UL;
constexpr CK_ATTRIBUTE_TYPE CKA_LOCAL = 0x00000163UL;
constexpr CK_ATTRIBUTE_TYPE CKA_NEVER_EXTRACTABLE = 0x00000164UL;
constexpr CK_ATTRIBUTE_TYPE CKA_ALWAYS_SENSITIVE = 0x00000165UL;
constexpr CK_ATTRIBUTE_TYPE CKA_MODIFIABLE = 0x00000170UL;

using Bytes = std::vector<unsigned char>;

struct Object {
    std::map<CK_ATTRIBUTE_TYPE, Bytes> attributes;
    EvpPkeyPtr key;                // the key pair, on private-key objects only
    CK_SESSION_HANDLE session = 0; // the session that owns a session object; 0 for token objects

    bool flag(CK_ATTRIBUTE_TYPE type) const;
    CK_ULONG number(CK_ATTRIBUTE_TYPE type) const;
};

struct Session {
    bool readWrite = false;
    bool finding = false;
    std::vector<CK_OBJECT_HANDLE> found;
    size_t nextFound = 0;
    bool signing = false;
    CK_OBJECT_HANDLE signingKey = 0;
};

class SoftToken {
public:
    static SoftToken& instance();

    CK_RV initialize(CK_VOID_PTR initArgs);
    CK_RV finalize(CK_VOID_PTR reserved);
    CK_RV getSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID* slotList, CK_ULONG* count);
    CK_RV getTokenInfo(CK_SLOT_ID slotId, CK_TOKEN_INFO* info);
    CK_RV openSession(CK_SLOT_ID slotId, CK_FLAGS flags, CK_SESSION_HANDLE* session);
    CK_RV closeSession(CK_SESSION_HANDLE session);
    CK_RV login(CK_SESSION_HANDLE session, CK_USER_TYPE userType, const CK_UTF8CHAR* pin, CK_ULONG pinLength);
    CK_RV logout(CK_SESSION_HANDLE session);
    CK_RV generateKeyPair(CK_SESSION_HANDLE session, const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* publicTemplate,
                          CK_ULONG publicCount, const CK_ATTRIBUTE* privateTemplate, CK_ULONG privateCount,
                          CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey);
    CK_RV getAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attributes,
                            CK_ULONG count);
    CK_RV createObject(CK_SESSION_HANDLE session, const CK_ATTRIBUTE* attributes, CK_ULONG count,
                       CK_OBJECT_HANDLE* object);
    CK_RV findObjectsInit(CK_SESSION_HANDLE session, const CK_ATTRIBUTE* attributes, CK_ULONG count);
    CK_RV findObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* objects, CK_ULONG maxCount, CK_ULONG* count);
    CK_RV findObjectsFinal(CK_SESSION_HANDLE session);
    CK_RV signInit(CK_SESSION_HANDLE session, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
    CK_RV sign(CK_SESSION_HANDLE session, const CK_BYTE* data, CK_ULONG dataLength, CK_BYTE* signature,
               CK_ULONG* signatureLength);

    // Test controls: the user PIN that C_Login accepts, and a token emptied
    // of its objects with the default PIN back.
    void setUserPin(const std::string& pin);
    void clear();

private:
    SoftToken() = default;

    template <typename Operation>
    CK_RV inSession(CK_SESSION_HANDLE session, Operation operation);
    // The session, or null when the handle names none.
    Session* findSession(CK_SESSION_HANDLE session);
    // The object, or null when there is none the caller may see.
    Object* visibleObject(CK_OBJECT_HANDLE object);
    // Whether a new object of that kind may be made in that session.
    CK_RV mayCreate(const Session& session, bool tokenObject, bool privateObject) const;
    CK_OBJECT_HANDLE store(Object object, CK_SESSION_HANDLE session);
    void closeSessionNow(CK_SESSION_HANDLE session);

    std::mutex mutex;
    bool initialized = false;
    bool userLoggedIn = false;
    std::string userPin = DEFAULT_USER_PIN;
    std::map<CK_SESSION_HANDLE, Session> sessions;
    CK_SESSION_HANDLE nextSession = 1;
    std::map<CK_OBJECT_HANDLE, Object> objects;
    CK_OBJECT_HANDLE nextObject = 1;
};

// Turning templates into objects (SoftTokenObjects.cpp).

// A new data or certificate object from a C_CreateObject template.
CK_RV objectFromTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count, Object& object);
// A new RSA key pair from the two C_GenerateKeyPair templates.
CK_RV keyPairFromTemplates(const CK_ATTRIBUTE* publicTemplate, CK_ULONG publicCount,
                           const CK_ATTRIBUTE* privateTemplate, CK_ULONG privateCount, Object& publicKey,
                           Object& privateKey);
// Writes the attributes asked for into the caller's template, with
// PKCS#11's rules for a missing or too small buffer.
CK_RV readAttributes(const Object& object, CK_ATTRIBUTE* attributes, CK_ULONG count);
// Whether the object carries every attribute of the template with the same value.
bool matches(const Object& object, const CK_ATTRIBUTE* attributes, CK_ULONG count);
// A PKCS#1 v1.5 signature of the SHA-256 digest of the data.
CK_RV signSha256(EVP_PKEY* key, const CK_BYTE* data, CK_ULONG dataLength, Bytes& signature);
// The signature length the key makes.
CK_ULONG signatureLength(EVP_PKEY* key);

} // namespace softtoken
