// Heap blocks that cannot be had: the library's own malloc/calloc calls are
// made to fail, and each step must end with its failure code without writing
// through the missing block. The failing allocator replaces glibc's entry
// points in this program, so it is left out of sanitizer builds, whose
// runtime owns malloc.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <openssl/err.h>

#include "CryptoTestSupport.h"
#include "FaultModuleControl.h"
#include "OutputCapture.h"
#include "PexlorToken.h"
#include "SoftHsmToken.h"
#include "crypto/CSRBuilder.h"
#include "crypto/CertInfo.h"
#include "crypto/X509Utils.h"
#include "token/ProcessorStatus.h"

#if defined(__SANITIZE_ADDRESS__)
#define PEXLOR_FAILING_ALLOCATOR 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PEXLOR_FAILING_ALLOCATOR 0
#endif
#endif
#ifndef PEXLOR_FAILING_ALLOCATOR
#define PEXLOR_FAILING_ALLOCATOR 1
#endif

namespace {

// Negative: nothing fails. Otherwise the number of the program's own allocations
// still let through before every later one fails.
thread_local int ownAllocationsToPass = -1;
thread_local int failedAllocations = 0;

} // namespace

#if PEXLOR_FAILING_ALLOCATOR

extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" char __executable_start;
extern "C" char etext;

namespace {

// Only calls made from this program's own code (the library is linked in);
// OpenSSL, libstdc++ and glibc allocate from their own images and are left alone.
bool failThisAllocation(const void* returnAddress)
{
    const auto caller = reinterpret_cast<uintptr_t>(returnAddress);
    const bool fromProgram =
        caller >= reinterpret_cast<uintptr_t>(&__executable_start) && caller < reinterpret_cast<uintptr_t>(&etext);
    if (ownAllocationsToPass < 0 || !fromProgram) {
        return false;
    }
    if (ownAllocationsToPass > 0) {
        --ownAllocationsToPass;
        return false;
    }
    ++failedAllocations;
    return true;
}

} // namespace

extern "C" void* malloc(size_t size) noexcept
{
    return failThisAllocation(__builtin_return_address(0)) ? nullptr : __libc_malloc(size);
}

extern "C" void* calloc(size_t count, size_t size) noexcept
{
    return failThisAllocation(__builtin_return_address(0)) ? nullptr : __libc_calloc(count, size);
}

// operator new from anywhere in the process: while counting, the allocation
// after the ones let through throws std::bad_alloc, once.
thread_local int newCallsToPass = -1;

void* operator new(size_t size)
{
    if (newCallsToPass == 0) {
        newCallsToPass = -1;
        throw std::bad_alloc();
    }
    if (newCallsToPass > 0) {
        --newCallsToPass;
    }
    void* block = __libc_malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}
void* operator new[](size_t size)
{
    return operator new(size);
}
// Out of line, so that the compiler does not pair it with operator new.
__attribute__((noinline)) void releaseNewBlock(void* block)
{
    std::free(block);
}
void operator delete(void* block) noexcept
{
    releaseNewBlock(block);
}
void operator delete[](void* block) noexcept
{
    releaseNewBlock(block);
}
void operator delete(void* block, size_t) noexcept
{
    releaseNewBlock(block);
}
void operator delete[](void* block, size_t) noexcept
{
    releaseNewBlock(block);
}

#else
thread_local int newCallsToPass = -1;
#endif

namespace {

using cryptotest::KeyKind;

class OwnAllocationsFail {
public:
    explicit OwnAllocationsFail(int toPass)
    {
        failedAllocations = 0;
        ownAllocationsToPass = toPass;
    }
    ~OwnAllocationsFail() { ownAllocationsToPass = -1; }
    OwnAllocationsFail(const OwnAllocationsFail&) = delete;
    OwnAllocationsFail& operator=(const OwnAllocationsFail&) = delete;
};

class AllocationFailure : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!PEXLOR_FAILING_ALLOCATOR) {
            GTEST_SKIP() << "allocation failures are injected only in builds without a sanitizer";
        }
    }

    static EVP_PKEY* keyReference()
    {
        EVP_PKEY* key = cryptotest::sharedKey(KeyKind::Rsa2048);
        EVP_PKEY_up_ref(key);
        return key;
    }

    static CSRSubjectDetails subject()
    {
        CSRSubjectDetails details;
        details.setCommonName("Allocation Test");
        details.setEmailAddress("holder@example.org");
        return details;
    }
};

TEST_F(AllocationFailure, ToBeSignedCopyEndsWithEncodeFailure)
{
    unsigned char* toBeSigned = reinterpret_cast<unsigned char*>(0x1);
    int32_t toBeSignedLength = 77;
    X509_REQ* request = reinterpret_cast<X509_REQ*>(0x1);
    CSRBuilder builder;
    int32_t result = 0;
    {
        const OwnAllocationsFail failing(0);
        result = builder.buildCSRReqInfo(subject(), keyReference(), &toBeSigned, &toBeSignedLength, &request);
    }
    EXPECT_GE(failedAllocations, 1);
    EXPECT_EQ(result, CSR_ENCODE_FAILED);
    EXPECT_EQ(request, nullptr);
    EXPECT_EQ(toBeSigned, reinterpret_cast<unsigned char*>(0x1));
    EXPECT_EQ(toBeSignedLength, 77);
}

TEST_F(AllocationFailure, TokenPathTextBlockEndsWithPemFailure)
{
    unsigned char* toBeSigned = nullptr;
    int32_t toBeSignedLength = 0;
    X509_REQ* request = nullptr;
    CSRBuilder builder;
    ASSERT_EQ(builder.buildCSRReqInfo(subject(), keyReference(), &toBeSigned, &toBeSignedLength, &request), CSR_OK);
    const X509ReqPtr requestOwner(request);
    std::free(toBeSigned);

    auto* signature = static_cast<unsigned char*>(std::malloc(4));
    std::memset(signature, 0x5A, 4);
    char* pem = reinterpret_cast<char*>(0x1);
    int32_t pemLength = 77;
    int32_t result = 0;
    {
        const OwnAllocationsFail failing(0);
        result = builder.insertSignatureInPlainCSR(signature, 4, request, &pem, &pemLength);
    }
    EXPECT_GE(failedAllocations, 1);
    EXPECT_EQ(result, CSR_PEM_FAILED);
    EXPECT_EQ(pem, reinterpret_cast<char*>(0x1));
}

TEST_F(AllocationFailure, SoftwarePathTextBlockHandsOutNoText)
{
    char* pem = reinterpret_cast<char*>(0x1);
    int32_t pemLength = 77;
    CSRBuilder builder;
    int32_t result = 0;
    {
        const OwnAllocationsFail failing(0);
        result = builder.buildCSRReqInfoDigest1(subject(), keyReference(), &pem, &pemLength);
    }
    EXPECT_GE(failedAllocations, 1);
    EXPECT_EQ(result, CSR_PEM_FAILED);
    EXPECT_EQ(pem, nullptr);
    EXPECT_EQ(pemLength, 0);
}

TEST_F(AllocationFailure, ParserBlocksEndWithTheirStepsCodes)
{
    const std::string pem = cryptotest::pemOf(cryptotest::makeCertificate(cryptotest::CertificateRecipe()).get());
    struct Case {
        const char* name;
        int toPass;
        int32_t expectedCode;
        bool serialWritten;
    };
    const Case cases[] = {
        {"serial-number block", 0, PARSE_SERIAL_FAILED, false},
        {"modulus digest text block", 1, PARSE_MODULUS_DIGEST_FAILED, true},
    };
    for (const Case& parseCase : cases) {
        SCOPED_TRACE(parseCase.name);
        CertInfo certInfo;
        X509* certificate = nullptr;
        const char* nameEntry = nullptr;
        X509Utils parser;
        int32_t result = 0;
        {
            const OwnAllocationsFail failing(parseCase.toPass);
            result = parser.parse_certificate(
                &certInfo, pem.c_str(), static_cast<int32_t>(pem.size()), &certificate, &nameEntry, false);
        }
        const X509Ptr certificateOwner(certificate);
        EXPECT_EQ(failedAllocations, 1);
        EXPECT_EQ(result, parseCase.expectedCode);
        EXPECT_EQ(certInfo.serialDer != nullptr, parseCase.serialWritten);
        EXPECT_EQ(certInfo.modulusDigestHex, nullptr);
        EXPECT_EQ(certInfo.modulusDigestHexLen, 0u);
        releaseCertInfo(certInfo);
    }
}

// A token export whose flow throws (an allocation that fails) on a record that
// still holds the previous call's success: the record gets the failure status.
TEST_F(AllocationFailure, AnExceptionInsideATokenExportGivesTheRecordTheFailureStatus)
{
    SoftHsmToken token;
    const std::string modulePath = SoftHsmToken::modulePath();
    struct Case {
        const char* name;
        char* (*call)(TokenRequest*);
    };
    const Case cases[] = {{"generateCSR", generateCSR}, {"getTokenSerialDetails", getTokenSerialDetails}};
    for (const Case& exportCase : cases) {
        SCOPED_TRACE(exportCase.name);
        TokenRequest record{};
        record.tokenPin = SoftHsmToken::USER_PIN;
        record.modulePath = modulePath.c_str();
        record.commonName = "Allocation Test";
        record.aliasName = "allocation-alias";
        OutputCapture console;
        exportCase.call(&record);
        console.finish();
        ASSERT_EQ(record.resultStatus, STATUS_OK);
        // The module path's text is the export's first heap block.
        newCallsToPass = 0;
        exportCase.call(&record);
        const bool thrown = newCallsToPass == -1;
        newCallsToPass = -1;
        EXPECT_TRUE(thrown);
        EXPECT_EQ(record.resultStatus, STATUS_RESET);
    }
}

// The PIN is known only once its copy is made: a copy that throws leaves none,
// and importPFX then makes no login, not even with an empty PIN.
TEST_F(AllocationFailure, APinCopyThatThrowsLeavesNoPinKnown)
{
    SoftHsmToken token;
    FaultModule module;
    module.hideUninitialised(true);
    TokenRequest record{};
    record.tokenPin = SoftHsmToken::USER_PIN;
    record.modulePath = "/nonexistent/module.so";
    ASSERT_EQ(importCert(&record), STATUS_LOAD_LIBRARY_FAILED);
    // Longer than any PIN kept before, so that its copy needs a new block:
    // the export's first heap block.
    const std::string pin(1000, '7');
    record.tokenPin = pin.c_str();
    // Nothing queued that the export's error scope would copy first.
    ERR_clear_error();
    newCallsToPass = 0;
    const int32_t status = importCert(&record);
    const bool thrown = newCallsToPass == -1;
    newCallsToPass = -1;
    EXPECT_TRUE(thrown);
    EXPECT_EQ(status, STATUS_RESET);

    EXPECT_EQ(importPFX(nullptr, nullptr, module.path().c_str()), 0);
    EXPECT_EQ(module.callCount("C_GetTokenInfo"), 1u);
    EXPECT_EQ(module.callCount("C_OpenSession"), 0u);
    EXPECT_EQ(module.callCount("C_Login"), 0u);
}

} // namespace
