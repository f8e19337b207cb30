// Pieces of the Windows flow host: reporting of checks, the caller's record,
// the test module (its fault controls, call log and PKCS#11 functions), and
// a session of the host's own on the soft token to look at what a flow left.
#pragma once

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "PexlorToken.h"
#include "TokenRequestTexts.h"
#include "faultmodule/FaultRecord.h"
#include "token/Cryptoki.h"

namespace flowhost {

using Bytes = std::vector<unsigned char>;

class Checks {
public:
    void check(bool sound, const std::string& what)
    {
        std::printf("%s %s\n", sound ? "ok:  " : "FAIL:", what.c_str());
        if (!sound) {
            ++failures_;
        }
    }
    template <typename Value>
    void equal(const Value& got, const Value& want, const std::string& what)
    {
        if (got == want) {
            check(true, what);
            return;
        }
        std::ostringstream detail;
        detail << what << ": got " << got << ", expected " << want;
        check(false, detail.str());
    }
    int failures() const { return failures_; }

private:
    int failures_ = 0;
};

inline void startCase(const char* name)
{
    std::printf("case: %s\n", name);
}

inline bool writeFile(const std::string& path, const void* bytes, size_t length)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(length));
    return static_cast<bool>(out);
}

// Written beside the path and renamed onto it, so a reader waiting for the
// file never sees part of it.
inline bool writeFileWhole(const std::string& path, const void* bytes, size_t length)
{
    const std::string partial = path + ".tmp";
    return writeFile(partial, bytes, length) &&
           MoveFileExA(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

inline bool readFile(const std::string& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream contents;
    contents << in.rdbuf();
    text = contents.str();
    return true;
}

inline std::string upperHex(const Bytes& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (const unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

// The texts behind a TokenRequest; the record points into them.
struct Record : TokenRequestTexts {
    static constexpr int32_t UNTOUCHED_STATUS = 4242;

    Record()
    {
        tokenPin = "1234";
        commonName = "Wine Host Example";
        org = "Example Org";
        country = "DE";
        emailAddress = "wine@example.org";
        aliasName = "wine-key";
        encryptionKeyFlag = "0";
        rootCertificateFlag = "0";
    }

    TokenRequest request{};

    // The record pointing at the current texts, its status set to UNTOUCHED_STATUS.
    TokenRequest* refresh()
    {
        request = TokenRequest{};
        pointAtTexts(request, *this);
        request.resultStatus = UNTOUCHED_STATUS;
        return &request;
    }
};

// The test module, loaded by the host too: the library's LoadLibraryW of the
// same file then gives the same instance, whose objects stay while the host
// holds it.
class TestModule {
public:
    explicit TestModule(const std::wstring& path) : handle_(LoadLibraryW(path.c_str())) {}
    ~TestModule()
    {
        if (handle_ != nullptr) {
            FreeLibrary(handle_);
        }
    }
    TestModule(const TestModule&) = delete;
    TestModule& operator=(const TestModule&) = delete;

    bool loaded() const { return handle_ != nullptr; }

    template <typename Function>
    Function get(const char* name) const
    {
        return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(handle_, name)));
    }
    // A listed PKCS#11 function, by its tag of Fn.
    template <typename Function>
    typename Function::Pointer get() const
    {
        return get<typename Function::Pointer>(Function::name);
    }

    void reset() const { get<void (*)()>("pexlorFault_reset")(); }
    void failCall(const char* function, CK_RV rv) const
    {
        get<void (*)(const char*, unsigned long, CK_RV, bool)>("pexlorFault_failCall")(function, 0, rv, false);
    }
    unsigned long callCount(const char* function) const
    {
        return get<unsigned long (*)(const char*)>("pexlorFault_callCount")(function);
    }
    // The answers the module gave to the calls of one function, in order.
    std::vector<CK_RV> answersOf(const char* function) const
    {
        std::vector<CK_RV> answers;
        for (const RecordedCall& call : *get<const std::vector<RecordedCall>* (*)()>("pexlorFault_log")()) {
            if (call.function == function) {
                answers.push_back(call.rv);
            }
        }
        return answers;
    }
    void setUserPin(const char* pin) const { get<void (*)(const char*)>("pexlorSoftToken_setUserPin")(pin); }

private:
    HMODULE handle_;
};

// A logged-in session of the host's own on the first slot; ended, and the
// module finalised, when it goes.
class TokenView {
public:
    TokenView(const TestModule& module, const char* pin) : module_(module)
    {
        CK_SLOT_ID slot = 0;
        CK_ULONG count = 1;
        std::string pinText(pin);
        initialized_ = module_.get<Fn::C_Initialize>()(nullptr) == CKR_OK;
        ready_ = initialized_ && module_.get<Fn::C_GetSlotList>()(CK_TRUE, &slot, &count) == CKR_OK && count == 1 &&
                 module_.get<Fn::C_OpenSession>()(
                     slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_) == CKR_OK &&
                 module_.get<Fn::C_Login>()(
                     session_, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(&pinText[0]), pinText.size()) == CKR_OK;
    }
    ~TokenView()
    {
        if (session_ != 0) {
            module_.get<Fn::C_CloseSession>()(session_);
        }
        if (initialized_) {
            module_.get<Fn::C_Finalize>()(nullptr);
        }
    }
    TokenView(const TokenView&) = delete;
    TokenView& operator=(const TokenView&) = delete;

    bool ready() const { return ready_; }

    // The objects of a class, those with the key identifier when one is given.
    std::vector<CK_OBJECT_HANDLE> find(CK_OBJECT_CLASS objectClass, const std::string& id = std::string()) const
    {
        std::string idBytes = id;
        CK_ATTRIBUTE search[] = {
            {CKA_CLASS, &objectClass, sizeof objectClass},
            {CKA_ID, &idBytes[0], idBytes.size()},
        };
        std::vector<CK_OBJECT_HANDLE> found;
        if (!ready_ || module_.get<Fn::C_FindObjectsInit>()(session_, search, id.empty() ? 1 : 2) != CKR_OK) {
            return found;
        }
        CK_OBJECT_HANDLE object = 0;
        CK_ULONG count = 0;
        while (module_.get<Fn::C_FindObjects>()(session_, &object, 1, &count) == CKR_OK && count == 1) {
            found.push_back(object);
        }
        module_.get<Fn::C_FindObjectsFinal>()(session_);
        return found;
    }

    Bytes attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const
    {
        const auto getAttribute = module_.get<Fn::C_GetAttributeValue>();
        CK_ATTRIBUTE query = {type, nullptr, 0};
        if (getAttribute(session_, object, &query, 1) != CKR_OK) {
            return Bytes();
        }
        Bytes value(query.ulValueLen);
        query.pValue = value.data();
        return getAttribute(session_, object, &query, 1) == CKR_OK ? value : Bytes();
    }

private:
    const TestModule& module_;
    CK_SESSION_HANDLE session_ = 0;
    bool initialized_ = false;
    bool ready_ = false;
};

} // namespace flowhost
