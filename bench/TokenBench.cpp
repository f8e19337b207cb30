// Token request flow: processor, exports and the direct module-call floor.
#include "TokenBench.h"

#include <cstring>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "BenchSupport.h"
#include "PexlorToken.h"
#include "TokenRequestTexts.h"
#include "token/AuthDetails.h"
#include "token/CSRDetails.h"
#include "token/Cryptoki.h"
#include "token/KeyPairTemplates.h"
#include "token/PEXLORCBInterface.h"
#include "token/PKCS11Processor.h"

namespace bench {
namespace {

// Times one token request in three ways. runFloor makes the PKCS#11 calls itself, DirectChain
// drives the processor through its callbacks, and the exported generateCSR is called from a
// library loaded by path. All of them go through one timing module, whose counter splits a run
// into time inside and outside the module. measureTokenRequest creates a temporary token, runs the
// three ways in turn in each round, and empties the token after each run. A way has to leave the
// module finalised, because emptyToken starts with a C_Initialize that must return CKR_OK.
constexpr char ALIAS[] = "bench-key";
// In bytes: 2048 bits / 8 = 256. It has to follow the key size given to KeyPairTemplates in
// runFloor.
constexpr CK_ULONG MODULUS_LENGTH = 256;
constexpr CK_ULONG REQUEST_INFO_LENGTH = 700; // about the size of a request's to-be-signed part
// sizeof(ALIAS) counts the closing zero, so 1 is taken off: 9 characters here, which makes 12 + 64
// + 9 + 25 = 110 bytes.
constexpr CK_ULONG KEY_INFO_LENGTH = 12 + 64 + sizeof(ALIAS) - 1 + 25;
// Room for the slot list. With more slots than this C_GetSlotList reports CKR_BUFFER_TOO_SMALL,
// which expectOk turns into an exception.
constexpr CK_ULONG MAX_SLOTS = 10;

// Only the floor and the clean-up destroy objects, so the type is declared here.
using DestroyObjectFunction = CK_RV (*)(CK_SESSION_HANDLE, CK_OBJECT_HANDLE);

// The module functions, looked up once: the floor pays no lookups.
struct ModuleFunctions {
    // find throws when a name is missing, so after construction each pointer is usable without a
    // check. The pointers lead into the loaded module, so this object must not outlive the
    // LoadedLibrary.
    explicit ModuleFunctions(const LoadedLibrary& module)
        : initialize(module.find<Fn::C_Initialize>()), finalize(module.find<Fn::C_Finalize>()),
          getSlotList(module.find<Fn::C_GetSlotList>()), getTokenInfo(module.find<Fn::C_GetTokenInfo>()),
          openSession(module.find<Fn::C_OpenSession>()), closeSession(module.find<Fn::C_CloseSession>()),
          login(module.find<Fn::C_Login>()), logout(module.find<Fn::C_Logout>()),
          generateKeyPair(module.find<Fn::C_GenerateKeyPair>()),
          getAttributeValue(module.find<Fn::C_GetAttributeValue>()), createObject(module.find<Fn::C_CreateObject>()),
          findObjectsInit(module.find<Fn::C_FindObjectsInit>()), findObjects(module.find<Fn::C_FindObjects>()),
          findObjectsFinal(module.find<Fn::C_FindObjectsFinal>()), signInit(module.find<Fn::C_SignInit>()),
          sign(module.find<Fn::C_Sign>()), destroyObject(module.find<DestroyObjectFunction>("C_DestroyObject"))
    {
    }

    CK_C_Initialize initialize;
    CK_C_Finalize finalize;
    CK_C_GetSlotList getSlotList;
    CK_C_GetTokenInfo getTokenInfo;
    CK_C_OpenSession openSession;
    CK_C_CloseSession closeSession;
    CK_C_Login login;
    CK_C_Logout logout;
    CK_C_GenerateKeyPair generateKeyPair;
    CK_C_GetAttributeValue getAttributeValue;
    CK_C_CreateObject createObject;
    CK_C_FindObjectsInit findObjectsInit;
    CK_C_FindObjects findObjects;
    CK_C_FindObjectsFinal findObjectsFinal;
    CK_C_SignInit signInit;
    CK_C_Sign sign;
    DestroyObjectFunction destroyObject;
};

// Turns each return code other than CKR_OK into an exception that names the step. The code is
// printed in decimal while the PKCS#11 headers list hexadecimal: 160 is 0xA0, CKR_PIN_INCORRECT.
void expectOk(CK_RV rv, const char* step)
{
    if (rv != CKR_OK) {
        throw std::runtime_error(std::string(step) + " failed with " + std::to_string(rv));
    }
}

// The first slot with a token and a logged-in read/write session on it.
CK_SESSION_HANDLE openUserSession(const ModuleFunctions& f)
{
    CK_SLOT_ID slots[MAX_SLOTS];
    // Goes in as the capacity of slots and comes back as the number of slots filled. CK_TRUE
    // limits the list to slots that hold a token.
    CK_ULONG slotCount = MAX_SLOTS;
    expectOk(f.getSlotList(CK_TRUE, slots, &slotCount), "C_GetSlotList");
    if (slotCount == 0) {
        throw std::runtime_error("no token");
    }
    // The answer is not read; the call is made for its cost, as one of the module calls of a
    // request.
    CK_TOKEN_INFO info;
    expectOk(f.getTokenInfo(slots[0], &info), "C_GetTokenInfo");
    CK_SESSION_HANDLE session = 0;
    // PKCS#11 demands CKF_SERIAL_SESSION on each open, and CKF_RW_SESSION is needed to create and
    // destroy token objects.
    expectOk(f.openSession(slots[0], CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &session), "C_OpenSession");
    // C_Login takes a pointer to non-const characters, hence a copy of the constant.
    std::string pin = SoftHsmBenchToken::USER_PIN;
    expectOk(f.login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size()), "C_Login");
    return session;
}

// The floor: the module calls of one token request, with the library's templates.
void runFloor(const ModuleFunctions& f)
{
    expectOk(f.initialize(nullptr), "C_Initialize");
    const CK_SESSION_HANDLE session = openUserSession(f);

    // The attribute arrays below hold bare pointers to local variables such as this one, so the
    // variables have to stay alive and unmoved until the calls that use them return.
    std::string keyId = ALIAS;
    CK_BBOOL trueValue = CK_TRUE;
    KeyPairTemplates keyTemplates(keyId, 2048, false);
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
    expectOk(f.generateKeyPair(session,
                               keyTemplates.mechanism(),
                               keyTemplates.publicTemplate(),
                               keyTemplates.publicCount(),
                               keyTemplates.privateTemplate(),
                               keyTemplates.privateCount(),
                               &publicKey,
                               &privateKey),
             "C_GenerateKeyPair");

    unsigned char modulus[512] = {};
    unsigned char exponent[4] = {};
    CK_ULONG readBits = 0;
    // Each length is the capacity offered to the module. The modulus buffer has 512 bytes, but 256
    // are offered, which a 2048-bit modulus fills exactly; a longer one would make the call fail.
    CK_ATTRIBUTE readTemplate[] = {
        {CKA_MODULUS, modulus, MODULUS_LENGTH},
        {CKA_PUBLIC_EXPONENT, exponent, sizeof(exponent)},
        {CKA_MODULUS_BITS, &readBits, sizeof(readBits)},
    };
    expectOk(f.getAttributeValue(session, publicKey, readTemplate, std::size(readTemplate)), "C_GetAttributeValue");

    CK_OBJECT_CLASS dataClass = CKO_DATA;
    char label[64];
    // The label has no closing zero and needs none, as PKCS#11 takes the length from the
    // attribute.
    std::memset(label, 'a', sizeof label);
    unsigned char keyInfo[KEY_INFO_LENGTH] = {};
    // CKA_TOKEN makes this a persistent object that outlives the session, one reason why
    // emptyToken has to run after each way.
    CK_ATTRIBUTE keyInfoTemplate[] = {
        {CKA_CLASS, &dataClass, sizeof(dataClass)},
        {CKA_TOKEN, &trueValue, sizeof(trueValue)},
        {CKA_LABEL, label, sizeof(label)},
        {CKA_VALUE, keyInfo, sizeof(keyInfo)},
    };
    CK_OBJECT_HANDLE keyInfoObject = 0;
    expectOk(f.createObject(session, keyInfoTemplate, std::size(keyInfoTemplate), &keyInfoObject), "C_CreateObject");

    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    // The signature uses the key found by this search, not the privateKey handle from the
    // generation, so the search is part of the work measured. Id and modulus together pick out the
    // pair just made.
    CK_ATTRIBUTE searchTemplate[] = {
        {CKA_CLASS, &keyClass, sizeof(keyClass)},
        {CKA_ID, keyId.data(), keyId.size()},
        {CKA_MODULUS, modulus, MODULUS_LENGTH},
    };
    CK_OBJECT_HANDLE foundKey = 0;
    CK_ULONG foundCount = 0;
    expectOk(f.findObjectsInit(session, searchTemplate, std::size(searchTemplate)), "C_FindObjectsInit");
    // A search without a match still returns CKR_OK, so the count is tested separately below.
    expectOk(f.findObjects(session, &foundKey, 1, &foundCount), "C_FindObjects");
    expectOk(f.findObjectsFinal(session), "C_FindObjectsFinal");
    if (foundCount == 0) {
        throw std::runtime_error("floor found no private key");
    }

    // This mechanism hashes inside the module, so C_Sign gets the whole 700 bytes and not a
    // digest.
    CK_MECHANISM signMechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    unsigned char requestInfo[REQUEST_INFO_LENGTH] = {};
    unsigned char signature[512];
    // Goes in as the room in signature and comes back as the length written, 256 for this key.
    CK_ULONG signatureLength = sizeof(signature);
    expectOk(f.signInit(session, &signMechanism, foundKey), "C_SignInit");
    expectOk(f.sign(session, requestInfo, sizeof(requestInfo), signature, &signatureLength), "C_Sign");

    expectOk(f.logout(session), "C_Logout");
    expectOk(f.closeSession(session), "C_CloseSession");
    // Without this the next C_Initialize would answer CKR_CRYPTOKI_ALREADY_INITIALIZED, and
    // expectOk would throw.
    expectOk(f.finalize(nullptr), "C_Finalize");
}

// Removes every object from the token, untimed, so each run starts alike.
void emptyToken(const ModuleFunctions& f)
{
    expectOk(f.initialize(nullptr), "C_Initialize");
    const CK_SESSION_HANDLE session = openUserSession(f);
    // One batch is fetched per call. A floor run creates three objects, the two keys and the data
    // object, well below 64.
    std::vector<CK_OBJECT_HANDLE> objects(64);
    CK_ULONG count = 0;
    // An empty template matches each object the session can see; private objects are among them
    // because the user is logged in.
    expectOk(f.findObjectsInit(session, nullptr, 0), "C_FindObjectsInit");
    expectOk(f.findObjects(session, objects.data(), objects.size(), &count), "C_FindObjects");
    expectOk(f.findObjectsFinal(session), "C_FindObjectsFinal");
    // The handles were collected and the search closed first, so destroying objects does not
    // disturb a running search.
    for (CK_ULONG i = 0; i < count; ++i) {
        expectOk(f.destroyObject(session, objects[i]), "C_DestroyObject");
    }
    f.logout(session);
    f.closeSession(session);
    f.finalize(nullptr);
}

// The processor's request flow as the exports' chain drives it, first token only.
class DirectChain : public PEXLORCBInterface {
public:
    explicit DirectChain(std::string modulePath) : modulePath_(std::move(modulePath)) {}

    // Relies on the callbacks having run by the time initializeLibrary returns, since status_ is
    // read straight afterwards.
    int32_t run()
    {
        status_ = 0;
        processor_->initializeLibrary(this, modulePath_);
        processor_->deInitToken(); // a no-op unless the flow stopped early
        return status_;
    }

    // Start of the chain. Each callback stores its result and starts the next step: listTokens,
    // getTokenDetails, autorizeToken, generateCSR and finally deInitToken. A failing status starts
    // nothing further, and run then cleans up and returns it.
    void OnPexlorInit(int32_t statusCode) override
    {
        status_ = statusCode;
        if (statusCode == STATUS_OK) {
            processor_->listTokens();
        }
    }
    void OnTokensListFound(CK_ULONG tokenCount, CK_SLOT_ID* slotIds) override
    {
        if (tokenCount > 0) {
            processor_->getTokenDetails(slotIds[0]);
        }
    }
    void OnTokenDetailsFound(int32_t statusCode, TokenInfoDetails tokenInfoDetails) override
    {
        status_ = statusCode;
        if (statusCode != STATUS_OK) {
            return;
        }
        AuthDetails authDetails;
        authDetails.setSlotId(tokenInfoDetails.getSlotId());
        authDetails.setTokenPin(SoftHsmBenchToken::USER_PIN);
        // The key pair is created in this session, which takes write access.
        authDetails.setOpenMode(OPEN_MODE_READ_WRITE);
        // The processor's pause before it opens a session falls into this step. It counts as time
        // outside the module, and main subtracts it again.
        processor_->autorizeToken(authDetails);
    }
    void OnAuthResult(int32_t statusCode, std::string /*msgIfAny*/) override
    {
        status_ = statusCode;
        if (statusCode != STATUS_OK) {
            return;
        }
        CSRDetails details;
        details.setRequestMode(REQUEST_MODE_RSA);
        // The same size as in runFloor; with another size the module's work would not compare.
        details.setKeySizeBits(2048);
        details.setKeyId(ALIAS);
        details.setLabel(ALIAS);
        details.setSubject(benchSubject());
        details.setReservedFlag(true);
        details.setIsEncryptionKey(0);
        processor_->generateCSR(details);
    }
    void OnCSRGenerationCompleted(int32_t statusCode, std::string data) override
    {
        status_ = statusCode;
        request_ = std::move(data);
        // Shuts down within the timed span, as runFloor does with its logout, close and finalize.
        processor_->deInitToken();
    }
    // Leaves status_ alone, so the shutdown cannot overwrite the result of the request.
    void OnPexlorDeInit(int32_t, std::string) override {}
    void OnCertificateImported(int32_t, std::string) override {}
    void OnSigningCompleted(int32_t, std::string) override {}
    void OnResetCompleted(int32_t, std::string) override {}
    void OnTokenCertificatesFetched(int32_t, std::list<CertEntry>, std::string) override {}

private:
    PKCS11Processor* processor_ = PKCS11Processor::getInstance();
    std::string modulePath_;
    int32_t status_ = 0;
    std::string request_;
};

} // namespace

TokenBenchResult measureTokenRequest(const std::string& timingModulePath, const std::string& libraryPath,
                                     int repetitions)
{
    // Comes first because it sets SOFTHSM2_CONF, which SoftHSM2 reads when it is initialised.
    // Being destroyed last, it removes its folder after both libraries are closed.
    SoftHsmBenchToken token;
    // Kept loaded throughout, so no way pays for loading the module from disk.
    LoadedLibrary module(timingModulePath);
    const ModuleFunctions functions(module);
    // Returns the counter and sets it to zero. Loading the same path again with dlopen yields the
    // object already loaded, so all three ways add to this one counter.
    auto takeModuleMs = module.find<double (*)()>("benchTakeModuleMilliseconds");
    LoadedLibrary library(libraryPath);
    // Takes the type from the header's declaration but the address from the loaded library, so the
    // call goes through the real export.
    auto generateRequest = library.find<decltype(&::generateCSR)>("generateCSR");

    const CSRSubjectDetails subject = benchSubject();
    TokenRequestTexts texts;
    texts.tokenPin = SoftHsmBenchToken::USER_PIN;
    texts.modulePath = timingModulePath;
    texts.commonName = subject.getCommonName();
    texts.state = subject.getState();
    texts.org = subject.getOrg();
    texts.orgUnit = subject.getOrgUnit();
    texts.country = subject.getCountry();
    texts.aliasName = ALIAS;
    texts.emailAddress = subject.getEmailAddress();
    texts.encryptionKeyFlag = "0";
    texts.rootCertificateFlag = "0";
    // One request serves all rounds; resultStatus is read after each call.
    TokenRequest request{};
    pointAtTexts(request, texts);

    DirectChain chain(timingModulePath);
    struct Samples {
        std::vector<double> total, outside;
        void add(double totalMs, double moduleMs)
        {
            total.push_back(totalMs);
            // Subtracted run by run, before any median, so the varying key generation drops out:
            // 180 ms in all with 75 ms inside gives 105 ms outside.
            outside.push_back(totalMs - moduleMs);
        }
        TokenWayTimes medians() const { return {median(total), median(outside)}; }
    } processorSamples, exportSamples, floorSamples;

    // The first takeModuleMs throws away what the set-up or the last emptyToken added to the
    // counter. The second reads this run's share once totalMs is fixed. emptyToken comes after
    // both, so its time enters neither number.
    auto timed = [&](Samples& samples, const std::function<void()>& work) {
        takeModuleMs();
        const double totalMs = millisecondsOf(work);
        samples.add(totalMs, takeModuleMs());
        emptyToken(functions);
    };
    // Taking turns within a round spreads slow drifts of the machine over all three ways.
    for (int round = 0; round < repetitions; ++round) {
        timed(floorSamples, [&] { runFloor(functions); });

        int32_t status = 0;
        timed(processorSamples, [&] { status = chain.run(); });
        // Checked after timed has returned, so the test costs no measured time.
        if (status != STATUS_OK) {
            throw std::runtime_error("processor flow ended with status " + std::to_string(status));
        }

        timed(exportSamples, [&] { generateRequest(&request); });
        if (request.resultStatus != STATUS_OK) {
            throw std::runtime_error("generateCSR ended with status " + std::to_string(request.resultStatus));
        }
    }
    return {processorSamples.medians(), exportSamples.medians(), floorSamples.medians()};
}

} // namespace bench
