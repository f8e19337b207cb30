// Every export returns with the calling thread's OpenSSL error queue as the
// host left it: empty stays empty, and the host's own entry stays alone.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <openssl/err.h>

#include "TokenExportsFixture.h"
#include "token/ProcessorStatus.h"

namespace {

const unsigned long hostErrorCode = ERR_PACK(ERR_LIB_USER, 0, 77);

// Empties the queue, returning its entries oldest first.
std::vector<unsigned long> drainErrorQueue()
{
    std::vector<unsigned long> entries;
    for (unsigned long code; (code = ERR_get_error()) != 0;) {
        entries.push_back(code);
    }
    return entries;
}

class ExportErrorQueueTest : public TokenExportsTest {
protected:
    ExportErrorQueueTest() { drainErrorQueue(); }
    ~ExportErrorQueueTest() override { drainErrorQueue(); }

    // Runs the call once on an empty queue and once behind a host entry.
    void expectQueueUntouched(const std::function<void()>& call)
    {
        for (const bool hostEntry : {false, true}) {
            SCOPED_TRACE(hostEntry ? "behind the host's entry" : "on an empty queue");
            drainErrorQueue();
            int hostLine = 0;
            if (hostEntry) {
                hostLine = __LINE__ + 1;
                ERR_raise_data(ERR_LIB_USER, 77, "the host's own error");
            }
            call();
            if (hostEntry) {
                const char* file = nullptr;
                int line = 0;
                const char* data = nullptr;
                int flags = 0;
                ERR_peek_error_all(&file, &line, nullptr, &data, &flags);
                EXPECT_STREQ(data, "the host's own error");
                EXPECT_STREQ(file, __FILE__);
                EXPECT_EQ(line, hostLine);
            }
            const std::vector<unsigned long> expected =
                hostEntry ? std::vector<unsigned long>{hostErrorCode} : std::vector<unsigned long>{};
            EXPECT_EQ(drainErrorQueue(), expected);
        }
    }

    ThrowawayCa ca;
};

TEST_F(ExportErrorQueueTest, EveryOutcomeLeavesTheQueueAsFound)
{
    const std::string softwareKey = generateRsaKeyPem(false);
    const std::string tokenRequest = host.generateCSR(request.refresh());
    ASSERT_EQ(request.status(), STATUS_OK);
    const std::string certificate = ca.issue(tokenRequest);

    struct Case {
        const char* name;
        std::function<void()> call;
    };
    const std::vector<Case> cases = {
        {"genCSR with a good key",
         [&] {
             EXPECT_NE(host.genCSR(request.refresh(), softwareKey.c_str())[0], '\0');
         }},
        {"genCSR with no key",
         [&] {
             EXPECT_EQ(host.genCSR(request.refresh(), "no key")[0], '\0');
         }},
        {"generateCSR",
         [&] {
             host.generateCSR(request.refresh());
             EXPECT_EQ(request.status(), STATUS_OK);
         }},
        {"generateCSR with a wrong PIN",
         [&] {
             RequestTexts texts = request.texts;
             texts.tokenPin = "0000";
             RequestRecord wrongPin(texts);
             host.generateCSR(wrongPin.refresh());
             EXPECT_NE(wrongPin.status(), STATUS_OK);
         }},
        {"importCert of the issued certificate",
         [&] {
             request.texts.certificateData = certificate;
             host.importCert(request.refresh());
         }},
        {"importCert of a text that is no certificate",
         [&] {
             request.texts.certificateData = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
             EXPECT_NE(host.importCert(request.refresh()), STATUS_OK);
         }},
        {"importCert of bytes that are no DER",
         [&] {
             request.texts.certificateData = std::string("\x30\x82\x01", 3);
             EXPECT_NE(host.importCert(request.refresh()), STATUS_OK);
         }},
        {"getTokenSerialDetails",
         [&] {
             host.getTokenSerialDetails(request.refresh());
         }},
        {"importPFX",
         [&] {
             EXPECT_EQ(host.importPFX("a.pfx", "b.pfx", request.texts.modulePath.c_str()), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectQueueUntouched(c.call);
    }
}

} // namespace
