// The soft token's state: initialisation, the slot and its token, sessions,
// the user's login and the find and sign operations of each session.
#include "SoftToken.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace softtoken {

namespace {

using Lock = std::lock_guard<std::mutex>;

// Fills a fixed-width field with blanks and no terminating zero, as PKCS#11 wants. Five characters
// in a field of 16 are followed by 11 blanks; longer text is cut at the width, and an empty text
// leaves only blanks.
void padded(CK_UTF8CHAR* field, size_t width, const char* text)
{
    std::memset(field, ' ', width);
    std::memcpy(field, text, std::min(width, std::strlen(text)));
}

// Drops a session's search and signature but leaves the session open. Used where the handles they
// hold may stop being usable: at logout and when the objects are cleared.
void endOperations(Session& session)
{
    session.finding = false;
    session.found.clear();
    session.nextFound = 0;
    session.signing = false;
    session.signingKey = 0;
}

// Either a pointer or a length counts as a parameter; the two mechanisms accepted here take none.
bool hasParameter(const CK_MECHANISM& mechanism)
{
    return mechanism.pParameter != nullptr || mechanism.ulParameterLen != 0;
}

} // namespace

// Runs an operation on an open session, under the token's lock.
template <typename Operation>
CK_RV SoftToken::inSession(CK_SESSION_HANDLE session, Operation operation)
{
    // Held until the operation returns. The mutex is not recursive, so an operation must not call
    // a public method that locks; it uses findSession, visibleObject, mayCreate, store and
    // closeSessionNow, which rely on the caller's lock.
    Lock lock(mutex);
    if (!initialized) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    Session* opened = findSession(session);
    return opened == nullptr ? CKR_SESSION_HANDLE_INVALID : operation(*opened);
}

// Created on first use, which C++ makes thread-safe, and shared by all callers, so state lasts
// from one initialise to the next.
SoftToken& SoftToken::instance()
{
    static SoftToken token;
    return token;
}

// Locking callbacks in the arguments are not needed: the token locks itself.
CK_RV SoftToken::initialize(CK_VOID_PTR /*initArgs*/)
{
    Lock lock(mutex);
    if (initialized) {
        return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    }
    initialized = true;
    return CKR_OK;
}

CK_RV SoftToken::finalize(CK_VOID_PTR reserved)
{
    Lock lock(mutex);
    if (reserved != nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    if (!initialized) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    // The handle is passed by value, so it outlives the map entry it was read from. Closing one by
    // one also removes the session objects and ends the login; token objects and the PIN stay
    // until clear().
    while (!sessions.empty()) {
        closeSessionNow(sessions.begin()->first);
    }
    initialized = false;
    return CKR_OK;
}

CK_RV SoftToken::getSlotList(CK_BBOOL /*tokenPresent*/, CK_SLOT_ID* slotList, CK_ULONG* count)
{
    Lock lock(mutex);
    if (!initialized) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (count == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // Read before the count is overwritten with the number of slots. A list with room for 0 thus
    // gets CKR_BUFFER_TOO_SMALL and a count of 1, and a null list is a plain query for the count.
    const CK_ULONG room = *count;
    *count = 1;
    if (slotList == nullptr) {
        return CKR_OK;
    }
    if (room < 1) {
        return CKR_BUFFER_TOO_SMALL;
    }
    slotList[0] = SLOT_ID;
    return CKR_OK;
}

CK_RV SoftToken::getTokenInfo(CK_SLOT_ID slotId, CK_TOKEN_INFO* info)
{
    Lock lock(mutex);
    if (!initialized) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (slotId != SLOT_ID) {
        return CKR_SLOT_ID_INVALID;
    }
    if (info == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    padded(info->label, sizeof info->label, TOKEN_LABEL);
    padded(info->manufacturerID, sizeof info->manufacturerID, TOKEN_MANUFACTURER);
    padded(info->model, sizeof info->model, TOKEN_MODEL);
    padded(info->serialNumber, sizeof info->serialNumber, TOKEN_SERIAL);
    info->flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
    info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulSessionCount = sessions.size();
    info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    // Read-write sessions are part of the total above: one read-only and two read-write sessions
    // give 3 and 2.
    info->ulRwSessionCount = static_cast<CK_ULONG>(
        std::count_if(sessions.begin(), sessions.end(), [](const auto& entry) { return entry.second.readWrite; }));
    info->ulMaxPinLen = MAX_PIN_LENGTH;
    info->ulMinPinLen = MIN_PIN_LENGTH;
    info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->hardwareVersion = CK_VERSION{1, 0};
    info->firmwareVersion = CK_VERSION{1, 0};
    // No clock on the token: the time field is not meaningful.
    padded(info->utcTime, sizeof info->utcTime, "");
    return CKR_OK;
}

CK_RV SoftToken::openSession(CK_SLOT_ID slotId, CK_FLAGS flags, CK_SESSION_HANDLE* session)
{
    Lock lock(mutex);
    if (!initialized) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (slotId != SLOT_ID) {
        return CKR_SLOT_ID_INVALID;
    }
    if (session == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // PKCS#11 requires this flag on each call; it does not select anything.
    if ((flags & CKF_SERIAL_SESSION) == 0) {
        return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    }
    // The caller's handle is written only after all the checks. Handles count up and finalize does
    // not reset them, so the handle of a closed session is not given out again.
    Session opened;
    opened.readWrite = (flags & CKF_RW_SESSION) != 0;
    *session = nextSession++;
    sessions.emplace(*session, std::move(opened));
    return CKR_OK;
}

CK_RV SoftToken::closeSession(CK_SESSION_HANDLE session)
{
    // The session reference is left unnamed because closeSessionNow erases the object it refers
    // to.
    return inSession(session, [&](Session&) -> CK_RV {
        closeSessionNow(session);
        return CKR_OK;
    });
}

// No security officer and no retry counter: a wrong PIN never locks.
CK_RV SoftToken::login(CK_SESSION_HANDLE session, CK_USER_TYPE userType, const CK_UTF8CHAR* pin, CK_ULONG pinLength)
{
    // The login belongs to the token, not to the session it came through: one flag serves all
    // sessions, so a second login from another session is refused as well.
    return inSession(session, [&](Session&) -> CK_RV {
        if (pin == nullptr && pinLength != 0) {
            return CKR_ARGUMENTS_BAD;
        }
        if (userType != CKU_USER) {
            return CKR_USER_TYPE_INVALID;
        }
        // Comes before the PIN comparison, so a repeated login gets this answer whether its PIN is
        // right or wrong.
        if (userLoggedIn) {
            return CKR_USER_ALREADY_LOGGED_IN;
        }
        // Lengths are compared first, so the comparison never reads beyond either PIN. A length of
        // 0 skips it, since pin may then be null, and matches only an empty user PIN.
        // CRYPTO_memcmp takes the same time wherever the bytes differ.
        if (pinLength != userPin.size() || (pinLength != 0 && CRYPTO_memcmp(pin, userPin.data(), pinLength) != 0)) {
            return CKR_PIN_INCORRECT;
        }
        userLoggedIn = true;
        return CKR_OK;
    });
}

CK_RV SoftToken::logout(CK_SESSION_HANDLE session)
{
    return inSession(session, [&](Session&) -> CK_RV {
        if (!userLoggedIn) {
            return CKR_USER_NOT_LOGGED_IN;
        }
        userLoggedIn = false;
        // Operations on private objects end with the login.
        for (auto& entry : sessions) {
            // Searches end too, because their results may include handles of private objects.
            endOperations(entry.second);
        }
        return CKR_OK;
    });
}

CK_RV SoftToken::generateKeyPair(CK_SESSION_HANDLE session, const CK_MECHANISM* mechanism,
                                 const CK_ATTRIBUTE* publicTemplate, CK_ULONG publicCount,
                                 const CK_ATTRIBUTE* privateTemplate, CK_ULONG privateCount,
                                 CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey)
{
    return inSession(session, [&](Session& opened) -> CK_RV {
        if (mechanism == nullptr || publicKey == nullptr || privateKey == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        if (mechanism->mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN) {
            return CKR_MECHANISM_INVALID;
        }
        if (hasParameter(*mechanism)) {
            return CKR_MECHANISM_PARAM_INVALID;
        }
        // Both halves stay local until they are stored, so an early return leaves nothing on the
        // token.
        Object publicObject;
        Object privateObject;
        CK_RV rv = keyPairFromTemplates(
            publicTemplate, publicCount, privateTemplate, privateCount, publicObject, privateObject);
        if (rv != CKR_OK) {
            return rv;
        }
        // Both halves are checked before either is stored. If the public half is a session object
        // and the private half a token object, a read-only session is refused without keeping a
        // lone public key.
        for (const Object* half : {&publicObject, &privateObject}) {
            rv = mayCreate(opened, half->flag(CKA_TOKEN), half->flag(CKA_PRIVATE));
            if (rv != CKR_OK) {
                return rv;
            }
        }
        *publicKey = store(std::move(publicObject), session);
        *privateKey = store(std::move(privateObject), session);
        return CKR_OK;
    });
}

CK_RV SoftToken::getAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attributes,
                                   CK_ULONG count)
{
    return inSession(session, [&](Session&) -> CK_RV {
        // A private object looks the same as an unknown handle while nobody is logged in.
        const Object* found = visibleObject(object);
        if (found == nullptr) {
            return CKR_OBJECT_HANDLE_INVALID;
        }
        return readAttributes(*found, attributes, count);
    });
}

CK_RV SoftToken::createObject(CK_SESSION_HANDLE session, const CK_ATTRIBUTE* attributes, CK_ULONG count,
                              CK_OBJECT_HANDLE* object)
{
    return inSession(session, [&](Session& opened) -> CK_RV {
        if (object == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        Object made;
        CK_RV rv = objectFromTemplate(attributes, count, made);
        if (rv == CKR_OK) {
            // The same permission rules as for generated keys; the caller's handle is written only
            // if they pass.
            rv = mayCreate(opened, made.flag(CKA_TOKEN), made.flag(CKA_PRIVATE));
        }
        if (rv == CKR_OK) {
            *object = store(std::move(made), session);
        }
        return rv;
    });
}

CK_RV SoftToken::findObjectsInit(CK_SESSION_HANDLE session, const CK_ATTRIBUTE* attributes, CK_ULONG count)
{
    return inSession(session, [&](Session& opened) -> CK_RV {
        if (opened.finding) {
            return CKR_OPERATION_ACTIVE;
        }
        if (attributes == nullptr && count > 0) {
            return CKR_ARGUMENTS_BAD;
        }
        opened.found.clear();
        // The result is fixed here: objects created later do not join a running search, and
        // findObjects does not check again that a listed object still exists.
        for (const auto& entry : objects) {
            if (visibleObject(entry.first) != nullptr && matches(entry.second, attributes, count)) {
                opened.found.push_back(entry.first);
            }
        }
        opened.nextFound = 0;
        opened.finding = true;
        return CKR_OK;
    });
}

CK_RV SoftToken::findObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* found, CK_ULONG maxCount, CK_ULONG* count)
{
    return inSession(session, [&](Session& opened) -> CK_RV {
        if (!opened.finding) {
            return CKR_OPERATION_NOT_INITIALIZED;
        }
        if (found == nullptr || count == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        *count = 0;
        // Hands out the list in portions. Five objects with maxCount 2 come as 2, 2, 1 and then 0;
        // a count of 0 with CKR_OK marks the end, and the search stays active until
        // findObjectsFinal.
        while (*count < maxCount && opened.nextFound < opened.found.size()) {
            found[(*count)++] = opened.found[opened.nextFound++];
        }
        return CKR_OK;
    });
}

CK_RV SoftToken::findObjectsFinal(CK_SESSION_HANDLE session)
{
    return inSession(session, [&](Session& opened) -> CK_RV {
        if (!opened.finding) {
            return CKR_OPERATION_NOT_INITIALIZED;
        }
        // nextFound can stay as it is, because findObjectsInit sets it to 0 before the next
        // search.
        opened.finding = false;
        opened.found.clear();
        return CKR_OK;
    });
}

CK_RV SoftToken::signInit(CK_SESSION_HANDLE session, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key)
{
    return inSession(session, [&](Session& opened) -> CK_RV {
        if (opened.signing) {
            return CKR_OPERATION_ACTIVE;
        }
        if (mechanism == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        if (mechanism->mechanism != CKM_SHA256_RSA_PKCS) {
            return CKR_MECHANISM_INVALID;
        }
        if (hasParameter(*mechanism)) {
            return CKR_MECHANISM_PARAM_INVALID;
        }
        const Object* signingKey = visibleObject(key);
        if (signingKey == nullptr) {
            return CKR_KEY_HANDLE_INVALID;
        }
        // Objects without a key can be stored too; sign relies on this check when it uses the key.
        if (signingKey->key == nullptr) {
            return CKR_KEY_TYPE_INCONSISTENT;
        }
        if (!signingKey->flag(CKA_SIGN)) {
            return CKR_KEY_FUNCTION_NOT_PERMITTED;
        }
        opened.signing = true;
        // Keeps the handle and not a pointer, since the object can be removed before sign is
        // called.
        opened.signingKey = key;
        return CKR_OK;
    });
}

CK_RV SoftToken::sign(CK_SESSION_HANDLE session, const CK_BYTE* data, CK_ULONG dataLength, CK_BYTE* signature,
                      CK_ULONG* signatureLengthOut)
{
    return inSession(session, [&](Session& opened) -> CK_RV {
        if (!opened.signing) {
            return CKR_OPERATION_NOT_INITIALIZED;
        }
        // Looked up again because the key may be another session's object and have gone with that
        // session since signInit.
        const Object* signingKey = visibleObject(opened.signingKey);
        // Every answer but a length query or a too small buffer ends the operation.
        opened.signing = false;
        if (signatureLengthOut == nullptr || (data == nullptr && dataLength != 0)) {
            return CKR_ARGUMENTS_BAD;
        }
        if (signingKey == nullptr) {
            return CKR_KEY_HANDLE_INVALID;
        }
        // For RSA this is the size of the modulus: 256 bytes for a 2048-bit key.
        const CK_ULONG needed = signatureLength(signingKey->key.get());
        if (signature == nullptr || *signatureLengthOut < needed) {
            const bool lengthQuery = signature == nullptr;
            *signatureLengthOut = needed;
            // Takes back the ending above so that the caller can repeat the call with a larger
            // buffer. With room for 100 of 256 bytes the first call reports 256 and the second one
            // signs.
            opened.signing = true;
            return lengthQuery ? CKR_OK : CKR_BUFFER_TOO_SMALL;
        }
        // Signed into a buffer of its own, so a failure leaves the caller's buffer untouched. The
        // copy relies on the signature being no longer than the length checked above.
        Bytes made;
        const CK_RV rv = signSha256(signingKey->key.get(), data, dataLength, made);
        if (rv != CKR_OK) {
            return rv;
        }
        std::memcpy(signature, made.data(), made.size());
        *signatureLengthOut = made.size();
        return CKR_OK;
    });
}

void SoftToken::setUserPin(const std::string& pin)
{
    Lock lock(mutex);
    // Wiped first because assigning a new string need not overwrite the old characters. An
    // existing login stays in force; the new PIN counts from the next one.
    OPENSSL_cleanse(userPin.data(), userPin.size());
    userPin = pin;
}

// Removes the objects of all sessions and restores the default PIN, but keeps the sessions, the
// login and the initialised state. Operations must end with the objects, as the handles they hold
// no longer lead anywhere.
void SoftToken::clear()
{
    Lock lock(mutex);
    objects.clear();
    for (auto& entry : sessions) {
        endOperations(entry.second);
    }
    OPENSSL_cleanse(userPin.data(), userPin.size());
    userPin = DEFAULT_USER_PIN;
}

// The pointer leads into the map and is valid only until that session is erased; callers hold the
// lock.
Session* SoftToken::findSession(CK_SESSION_HANDLE session)
{
    const auto found = sessions.find(session);
    return found == sessions.end() ? nullptr : &found->second;
}

// The one place that hides private objects: reading, searching and signing all go through it, so
// each treats a private object as absent without a login.
Object* SoftToken::visibleObject(CK_OBJECT_HANDLE object)
{
    const auto found = objects.find(object);
    if (found == objects.end() || (found->second.flag(CKA_PRIVATE) && !userLoggedIn)) {
        return nullptr;
    }
    return &found->second;
}

// Private objects need a login and token objects a read-write session; a public session object
// needs neither. The login is checked first, so a private token object in a read-only session
// without a login gets CKR_USER_NOT_LOGGED_IN.
CK_RV SoftToken::mayCreate(const Session& session, bool tokenObject, bool privateObject) const
{
    if (privateObject && !userLoggedIn) {
        return CKR_USER_NOT_LOGGED_IN;
    }
    if (tokenObject && !session.readWrite) {
        return CKR_SESSION_READ_ONLY;
    }
    return CKR_OK;
}

CK_OBJECT_HANDLE SoftToken::store(Object object, CK_SESSION_HANDLE session)
{
    // Records the owner: 0 for a token object, which belongs to no session, otherwise the session
    // that closeSessionNow will remove it with.
    object.session = object.flag(CKA_TOKEN) ? 0 : session;
    const CK_OBJECT_HANDLE handle = nextObject++;
    objects.emplace(handle, std::move(object));
    return handle;
}

// Session objects go with their session; the login goes with the last session.
void SoftToken::closeSessionNow(CK_SESSION_HANDLE session)
{
    // Erasing gives back the next entry, which keeps the loop valid. Closing session 5 removes the
    // objects owned by 5 and keeps those owned by 6 or by 0.
    for (auto entry = objects.begin(); entry != objects.end();) {
        entry = entry->second.session == session ? objects.erase(entry) : std::next(entry);
    }
    sessions.erase(session);
    if (sessions.empty()) {
        userLoggedIn = false;
    }
}

} // namespace softtoken
