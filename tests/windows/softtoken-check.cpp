// Checks the soft token behind the Windows test module against the answers
// PKCS#11 v2.20 gives, so that the flows run on a module that behaves as a
// token does: initialisation, slot list, sessions and login, key generation
// templates, attribute reads, object search and visibility, signing (judged
// by OpenSSL with the token's public key) and object lifetime.
//   softtoken-check.exe <pexlor-softtoken.dll>
#include <windows.h>

#include <openssl/evp.h>

#include "FlowHostSupport.h"
#include "SoftToken.h"
#include "crypto/OpenSSLPtr.h"

namespace {

using namespace flowhost;
using softtoken::CKA_PRIVATE_EXPONENT;

// The length C_GetAttributeValue leaves in ulValueLen for an attribute it cannot give: all bits of
// the unsigned type set, hence the cast from -1.
constexpr CK_ULONG UNAVAILABLE = static_cast<CK_ULONG>(-1);
constexpr CK_MECHANISM_TYPE CKM_RSA_PKCS = 0x00000001UL;

// The cases are steps of one scenario, not independent tests. They share the library's state, one
// session and one key pair, so a failed early step tends to fail later ones too.
class TokenCheck {
public:
    TokenCheck(Checks& checks, const TestModule& module) : checks(checks), module(module) {}

    // The order is part of the test. initialisation leaves the library initialised, keyGeneration
    // opens the shared session, logs in and makes the key pair that attributeReads and signing
    // use, searchAndVisibility logs out, and objectLifetime finalizes the library and so must come
    // last.
    void run()
    {
        initialisation();
        sessionsAndLogin();
        keyGeneration();
        attributeReads();
        signing();
        searchAndVisibility();
        objectLifetime();
    }

private:
    template <typename Function>
    typename Function::Pointer call() const
    {
        return module.get<Function>();
    }

    // Read/write by default, as making a key pair on the token needs it. A failure is recorded in
    // checks, and the caller gets 0 if the call wrote no handle.
    CK_SESSION_HANDLE open(CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION)
    {
        CK_SESSION_HANDLE session = 0;
        checks.equal(
            call<Fn::C_OpenSession>()(softtoken::SLOT_ID, flags, nullptr, nullptr, &session), CKR_OK, "session opened");
        return session;
    }

    // The PIN is taken by value because C_Login wants a pointer to characters that are not const.
    // Its length goes without the terminator, so "0000" is passed as 4.
    CK_RV login(CK_SESSION_HANDLE session, std::string pin)
    {
        return call<Fn::C_Login>()(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(&pin[0]), pin.size());
    }

    // The caller varies the public template and the mechanism; the private template is fixed. The
    // handles go to the publicKey and privateKey fields, which later cases read, so the successful
    // call has to be the last one.
    CK_RV generate(CK_SESSION_HANDLE session, CK_ATTRIBUTE* publicTemplate, CK_ULONG publicCount,
                   CK_MECHANISM_TYPE mechanismType = CKM_RSA_PKCS_KEY_PAIR_GEN)
    {
        CK_BBOOL trueValue = CK_TRUE;
        CK_ATTRIBUTE privateTemplate[] = {
            {CKA_ID, keyId, sizeof keyId - 1},
            {CKA_TOKEN, &trueValue, sizeof trueValue},
            {CKA_PRIVATE, &trueValue, sizeof trueValue},
            {CKA_SIGN, &trueValue, sizeof trueValue},
        };
        CK_MECHANISM mechanism = {mechanismType, nullptr, 0};
        return call<Fn::C_GenerateKeyPair>()(
            session, &mechanism, publicTemplate, publicCount, privateTemplate, 4, &publicKey, &privateKey);
    }

    // An empty list means either no match or a search that could not start, so a check for zero
    // objects needs another search beside it that does find something.
    std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass)
    {
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &objectClass, sizeof objectClass}};
        std::vector<CK_OBJECT_HANDLE> found;
        if (call<Fn::C_FindObjectsInit>()(session, search, 1) != CKR_OK) {
            return found;
        }
        CK_OBJECT_HANDLE handles[8];
        CK_ULONG count = 0;
        // Each call goes on where the last one stopped, and a count of 0 ends the loop. Ten
        // matches would come as 8, 2 and 0.
        while (call<Fn::C_FindObjects>()(session, handles, 8, &count) == CKR_OK && count > 0) {
            found.insert(found.end(), handles, handles + count);
        }
        // Ends the search; while one is open the session answers a new C_FindObjectsInit with
        // CKR_OPERATION_ACTIVE, as searchAndVisibility checks.
        call<Fn::C_FindObjectsFinal>()(session);
        return found;
    }

    void initialisation()
    {
        startCase("soft token: initialisation and the slot");
        CK_ULONG count = 0;
        checks.equal(call<Fn::C_GetSlotList>()(CK_TRUE, nullptr, &count),
                     CKR_CRYPTOKI_NOT_INITIALIZED,
                     "slot list before C_Initialize");
        checks.equal(call<Fn::C_Initialize>()(nullptr), CKR_OK, "C_Initialize");
        checks.equal(call<Fn::C_Initialize>()(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED, "a second C_Initialize");
        checks.equal(call<Fn::C_GetSlotList>()(CK_TRUE, nullptr, &count), CKR_OK, "slot count query");
        checks.equal(count, 1ul, "one slot");
        CK_SLOT_ID slot = 0;
        count = 0;
        // A slot pointer with count 0 offers room for no entry, unlike the null pointer above,
        // which only asks for the number. Either way count comes back as 1.
        checks.equal(call<Fn::C_GetSlotList>()(CK_TRUE, &slot, &count), CKR_BUFFER_TOO_SMALL, "slot list without room");
        checks.equal(count, 1ul, "the room needed");
        CK_TOKEN_INFO info{};
        checks.equal(call<Fn::C_GetTokenInfo>()(softtoken::SLOT_ID + 1, &info),
                     CKR_SLOT_ID_INVALID,
                     "token information of another slot");
        checks.equal(call<Fn::C_GetTokenInfo>()(softtoken::SLOT_ID, &info), CKR_OK, "token information");
        std::string label(softtoken::TOKEN_LABEL);
        // PKCS#11 labels fill a fixed field with blanks and have no terminator, so the expected
        // text is padded to the field's size and all of it is compared.
        label.resize(sizeof info.label, ' ');
        checks.equal(std::string(reinterpret_cast<char*>(info.label), sizeof info.label), label, "label blank-padded");
    }

    void sessionsAndLogin()
    {
        startCase("soft token: sessions and login");
        CK_SESSION_HANDLE session = 0;
        checks.equal(call<Fn::C_OpenSession>()(softtoken::SLOT_ID, CKF_RW_SESSION, nullptr, nullptr, &session),
                     CKR_SESSION_PARALLEL_NOT_SUPPORTED,
                     "a session without the serial flag");
        const CK_SESSION_HANDLE readOnly = open(CKF_SERIAL_SESSION);
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        CK_BBOOL trueValue = CK_TRUE;
        CK_ATTRIBUTE tokenData[] = {{CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_TOKEN, &trueValue, 1}};
        CK_OBJECT_HANDLE object = 0;
        checks.equal(call<Fn::C_CreateObject>()(readOnly, tokenData, 2, &object),
                     CKR_SESSION_READ_ONLY,
                     "a token object in a read-only session");
        checks.equal(login(readOnly, "0000"), CKR_PIN_INCORRECT, "a wrong PIN");
        checks.equal(login(readOnly, softtoken::DEFAULT_USER_PIN), CKR_OK, "the user PIN");
        checks.equal(login(readOnly, softtoken::DEFAULT_USER_PIN), CKR_USER_ALREADY_LOGGED_IN, "a second login");
        // In PKCS#11 a login holds for all of an application's sessions, not for one. Logged out
        // here, the next case can start with a key generation that must be refused for lack of a
        // login.
        checks.equal(call<Fn::C_Logout>()(readOnly), CKR_OK, "logout");
        checks.equal(call<Fn::C_Logout>()(readOnly), CKR_USER_NOT_LOGGED_IN, "a second logout");
        checks.equal(call<Fn::C_CloseSession>()(readOnly), CKR_OK, "close");
        checks.equal(call<Fn::C_CloseSession>()(readOnly), CKR_SESSION_HANDLE_INVALID, "close again");
    }

    void keyGeneration()
    {
        startCase("soft token: key generation templates");
        session = open();
        CK_ULONG bits = 2048;
        CK_ULONG smallBits = 512;
        CK_BYTE modulus[4] = {};
        CK_BBOOL trueValue = CK_TRUE;
        CK_ATTRIBUTE withBits[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_TOKEN, &trueValue, 1}};
        CK_ATTRIBUTE withSmallBits[] = {{CKA_MODULUS_BITS, &smallBits, sizeof smallBits}};
        CK_ATTRIBUTE withModulus[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_MODULUS, modulus, sizeof modulus}};
        // Must come before the login: the private template asks for a private object, which needs
        // a logged-in user.
        checks.equal(generate(session, withBits, 2), CKR_USER_NOT_LOGGED_IN, "a private key before login");
        checks.equal(login(session, softtoken::DEFAULT_USER_PIN), CKR_OK, "login");
        checks.equal(generate(session, nullptr, 0), CKR_TEMPLATE_INCOMPLETE, "no modulus length");
        checks.equal(generate(session, withSmallBits, 1), CKR_KEY_SIZE_RANGE, "512 bits");
        checks.equal(generate(session, withModulus, 2), CKR_TEMPLATE_INCONSISTENT, "a modulus given");
        checks.equal(generate(session, withBits, 2, CKM_RSA_PKCS), CKR_MECHANISM_INVALID, "another mechanism");
        // The one generation here that succeeds; from now on publicKey and privateKey hold its
        // handles. withBits also sets CKA_TOKEN, so the public key outlasts C_Finalize, which
        // objectLifetime relies on.
        checks.equal(generate(session, withBits, 2), CKR_OK, "a 2048-bit token key pair");
    }

    void attributeReads()
    {
        startCase("soft token: attribute reads");
        CK_ATTRIBUTE query = {CKA_MODULUS, nullptr, 0};
        const auto getAttribute = call<Fn::C_GetAttributeValue>();
        // A null value pointer asks for the length alone: 2048 bits / 8 = 256 bytes.
        checks.equal(getAttribute(session, publicKey, &query, 1), CKR_OK, "length query");
        checks.equal(query.ulValueLen, 256ul, "modulus length");
        CK_BYTE shortBuffer[16];
        query = {CKA_MODULUS, shortBuffer, sizeof shortBuffer};
        checks.equal(getAttribute(session, publicKey, &query, 1), CKR_BUFFER_TOO_SMALL, "a short buffer");
        checks.equal(query.ulValueLen, UNAVAILABLE, "its length marked unavailable");
        // 512 bytes are more than the private exponent of a 2048-bit key takes (256 at most), so
        // the refusal cannot come from a lack of room.
        CK_BYTE secret[512];
        query = {CKA_PRIVATE_EXPONENT, secret, sizeof secret};
        checks.equal(getAttribute(session, privateKey, &query, 1), CKR_ATTRIBUTE_SENSITIVE, "the private exponent");
        // Set afresh because a failed read can overwrite ulValueLen, as the short buffer just
        // showed.
        query = {CKA_PRIVATE_EXPONENT, secret, sizeof secret};
        checks.equal(
            getAttribute(session, publicKey, &query, 1), CKR_ATTRIBUTE_TYPE_INVALID, "an attribute the object lacks");
        CK_ULONG bits = 0;
        query = {CKA_MODULUS_BITS, &bits, sizeof bits};
        checks.equal(getAttribute(session, publicKey, &query, 1), CKR_OK, "modulus bits");
        checks.equal(bits, 2048ul, "of the generated key");
    }

    void signing()
    {
        startCase("soft token: signing");
        CK_MECHANISM wrongMechanism = {CKM_RSA_PKCS, nullptr, 0};
        CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        const auto signInit = call<Fn::C_SignInit>();
        const auto sign = call<Fn::C_Sign>();
        // sizeof data counts the terminator, so 13 bytes are signed, and verifies must get the
        // same 13.
        CK_BYTE data[] = "to be signed";
        CK_ULONG length = 0;
        checks.equal(
            sign(session, data, sizeof data, nullptr, &length), CKR_OPERATION_NOT_INITIALIZED, "sign before init");
        // A refused init must leave no operation behind, else the good init below would answer
        // CKR_OPERATION_ACTIVE.
        checks.equal(signInit(session, &wrongMechanism, privateKey), CKR_MECHANISM_INVALID, "raw PKCS #1");
        checks.equal(signInit(session, &mechanism, publicKey), CKR_KEY_TYPE_INCONSISTENT, "with the public key");
        checks.equal(signInit(session, &mechanism, privateKey), CKR_OK, "init");
        checks.equal(signInit(session, &mechanism, privateKey), CKR_OPERATION_ACTIVE, "init again");
        checks.equal(sign(session, data, sizeof data, nullptr, &length), CKR_OK, "length query");
        checks.equal(length, 256ul, "signature length");
        Bytes signature(length);
        // Kept apart from length, which must still say 256 when the real signature is asked for.
        // Neither the length query nor the short buffer ends the operation, so one init serves all
        // three calls.
        CK_ULONG shortLength = 8;
        checks.equal(sign(session, data, sizeof data, signature.data(), &shortLength),
                     CKR_BUFFER_TOO_SMALL,
                     "a short buffer keeps the operation");
        checks.equal(sign(session, data, sizeof data, signature.data(), &length), CKR_OK, "sign");
        checks.equal(sign(session, data, sizeof data, signature.data(), &length),
                     CKR_OPERATION_NOT_INITIALIZED,
                     "the operation ended");
        checks.check(verifies(signature, data, sizeof data),
                     "OpenSSL verifies the signature with the token's public key");
    }

    // The token's public key, rebuilt from its modulus and exponent.
    bool verifies(const Bytes& signature, const CK_BYTE* data, size_t length)
    {
        const auto getAttribute = call<Fn::C_GetAttributeValue>();
        CK_BYTE modulus[256];
        CK_BYTE exponent[8];
        CK_ATTRIBUTE query[] = {{CKA_MODULUS, modulus, sizeof modulus},
                                {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
        if (getAttribute(session, publicKey, query, 2) != CKR_OK) {
            return false;
        }
        RsaPtr rsa(RSA_new());
        // ulValueLen now holds the length the token wrote, not the buffer's size. PKCS#11 big
        // integers are big-endian, which is what BN_bin2bn reads, so the bytes need no turning.
        BignumPtr n(BN_bin2bn(modulus, static_cast<int>(query[0].ulValueLen), nullptr));
        BignumPtr e(BN_bin2bn(exponent, static_cast<int>(query[1].ulValueLen), nullptr));
        if (rsa == nullptr || n == nullptr || e == nullptr || RSA_set0_key(rsa.get(), n.get(), e.get(), nullptr) != 1) {
            return false;
        }
        // RSA_set0_key took over both numbers when it succeeded; without the release they would be
        // freed twice. After a failure the smart pointers still own them. The RSA object is handed
        // to key in the same way below.
        n.release();
        e.release();
        EvpPkeyPtr key(EVP_PKEY_new());
        if (key == nullptr || EVP_PKEY_assign_RSA(key.get(), rsa.get()) != 1) {
            return false;
        }
        rsa.release();
        EvpMdCtxPtr context(EVP_MD_CTX_new());
        // A result of exactly 1 means a valid signature. SHA-256 with OpenSSL's default RSA
        // padding, PKCS #1 v1.5, matches CKM_SHA256_RSA_PKCS.
        return context != nullptr &&
               EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
               EVP_DigestVerify(context.get(), signature.data(), signature.size(), data, length) == 1;
    }

    void searchAndVisibility()
    {
        startCase("soft token: search and the private objects");
        checks.equal(find(session, CKO_PRIVATE_KEY).size(), size_t{1}, "the private key, logged in");
        CK_ULONG count = 0;
        CK_OBJECT_HANDLE found = 0;
        checks.equal(
            call<Fn::C_FindObjects>()(session, &found, 1, &count), CKR_OPERATION_NOT_INITIALIZED, "find without init");
        checks.equal(call<Fn::C_FindObjectsInit>()(session, nullptr, 0), CKR_OK, "find all");
        checks.equal(call<Fn::C_FindObjectsInit>()(session, nullptr, 0), CKR_OPERATION_ACTIVE, "a second find");
        // Without this the searches below could not start, and find would report no private key
        // for the wrong reason.
        call<Fn::C_FindObjectsFinal>()(session);
        checks.equal(call<Fn::C_Logout>()(session), CKR_OK, "logout");
        checks.equal(find(session, CKO_PRIVATE_KEY).size(), size_t{0}, "no private key found, logged out");
        // Shows that searching still works, so the empty result above means hidden and not failed.
        checks.equal(find(session, CKO_PUBLIC_KEY).size(), size_t{1}, "the public key still found");
        CK_ATTRIBUTE query = {CKA_MODULUS, nullptr, 0};
        checks.equal(call<Fn::C_GetAttributeValue>()(session, privateKey, &query, 1),
                     CKR_OBJECT_HANDLE_INVALID,
                     "the private key's handle, logged out");
    }

    void objectLifetime()
    {
        startCase("soft token: object lifetime");
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        CK_ATTRIBUTE sessionData[] = {{CKA_CLASS, &dataClass, sizeof dataClass}};
        CK_ATTRIBUTE certificateWithoutValue[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass}};
        CK_OBJECT_HANDLE object = 0;
        const auto create = call<Fn::C_CreateObject>();
        checks.equal(create(session, certificateWithoutValue, 1, &object),
                     CKR_TEMPLATE_INCOMPLETE,
                     "a certificate without type, subject and value");
        checks.equal(create(session, nullptr, 0, &object), CKR_TEMPLATE_INCOMPLETE, "an object without class");
        checks.equal(create(session, sessionData, 1, &object), CKR_OK, "a session data object");
        checks.equal(find(session, CKO_DATA).size(), size_t{1}, "found in its session");
        // The shared session handle dies here, so a new one is opened below. The data object was
        // made without CKA_TOKEN and goes with its session; the public key was made with it and
        // stays.
        checks.equal(call<Fn::C_Finalize>()(nullptr), CKR_OK, "C_Finalize closes the session");
        checks.equal(call<Fn::C_Initialize>()(nullptr), CKR_OK, "C_Initialize again");
        session = open();
        checks.equal(find(session, CKO_DATA).size(), size_t{0}, "the session object is gone");
        // Nobody has logged in again, so the public key is the one to look for; the private key
        // would stay hidden.
        checks.equal(find(session, CKO_PUBLIC_KEY).size(), size_t{1}, "the token objects stay");
        checks.equal(call<Fn::C_Finalize>()(nullptr), CKR_OK, "C_Finalize");
    }

    Checks& checks;
    const TestModule& module;
    CK_BYTE keyId[9] = "check-id";
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
};

} // namespace

// Exit status: 0 when no check failed, 1 when one failed or the module did not load, 2 for a wrong
// command line.
int wmain(int argc, wchar_t** argv)
{
    // Unbuffered, so that the lines printed so far are not lost if the module brings the process
    // down.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc != 2) {
        std::fprintf(stderr, "usage: softtoken-check.exe <pexlor-softtoken.dll>\n");
        return 2;
    }
    Checks checks;
    const TestModule module(argv[1]);
    checks.check(module.loaded(), "test module loaded");
    if (!module.loaded()) {
        return 1;
    }
    // Runs before the cases, because token objects outlive C_Finalize and the searches expect
    // exactly one key of either kind.
    module.get<void (*)()>("pexlorSoftToken_clear")();
    TokenCheck(checks, module).run();
    std::printf("failures=%d\n", checks.failures());
    return checks.failures() == 0 ? 0 : 1;
}
