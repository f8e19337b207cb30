// pdr with large input against the local HTTPS server: a body of 1 MB goes
// out whole, and an answer of several MB comes back whole.
#ifdef PEXLOR_SERVICETEST_LIBRARY

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "WebTestServer.h"

namespace {

// Sends large XML through the library's pdr call to a local HTTPS server and compares bytes in
// both directions. The fixture starts the server and points the library at its port and CA
// certificate; a test then picks a scenario by name before it posts. One test reads its own body
// back from the echo, the other rebuilds the expected answer locally.
constexpr size_t ONE_MEGABYTE = 1000 * 1000;

class LargeWebInputTest : public ::testing::Test {
protected:
    LargeWebInputTest() : certificates(workDir.path())
    {
        std::filesystem::create_directories(workDir.file("state"));
        server = std::make_unique<webtest::HttpsServer>(
            workDir.file("state"), certificates.cert("server"), certificates.key("server"));
        // The port is read from the running server, so this has to follow its construction.
        library.useServer(server->port(), certificates.cert("ca"));
    }
    ~LargeWebInputTest() override { server.reset(); }

    webtest::PdrResult post(const std::string& xml, int32_t selector)
    {
        return webtest::PdrResult(library.pdr(xml.c_str(), selector));
    }

    // Declared first because the certificates are built from its path, and so destroyed last.
    TempDir workDir{"pexlor-web-large"};
    webtest::TestCertificates certificates;
    webtest::ServiceTestLibrary library{PEXLOR_SERVICETEST_LIBRARY};
    std::unique_ptr<webtest::HttpsServer> server;
};

TEST_F(LargeWebInputTest, ABodyOfOneMegabyteIsPostedWhole)
{
    std::string xml = "<doc>";
    for (size_t item = 0; xml.size() < ONE_MEGABYTE; ++item) {
        // The UTF-8 letters, the entity and the lone 0xFF, which is never valid UTF-8, would
        // expose any re-encoding or unescaping on the way.
        xml += "<item n=\"" + std::to_string(item) + "\">\xC3\xA9t\xC3\xA9 &amp; \xFF</item>\n";
    }
    xml += "</doc>";
    server->setScenario("echo");
    for (const int32_t selector : {0, 1}) {
        SCOPED_TRACE(selector);
        webtest::PdrResult answer = post(xml, selector);
        ASSERT_NE(answer, nullptr);
        const webtest::EchoedRequest seen = webtest::parseEcho(answer.get());
        EXPECT_EQ(seen.contentLength, std::to_string(xml.size()));
        EXPECT_EQ(seen.body.size(), xml.size());
        // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of a megabyte
        // each.
        EXPECT_TRUE(seen.body == xml) << "the posted body differs from the caller's text";
    }
}

TEST_F(LargeWebInputTest, AnAnswerOfSeveralMegabytesComesBackWhole)
{
    const std::string block = [] {
        std::string bytes;
        for (int byte = 1; byte < 256; ++byte) {
            bytes += static_cast<char>(byte);
        }
        std::string repeated;
        for (int repeat = 0; repeat < 16; ++repeat) {
            repeated += bytes;
        }
        return repeated;
    }();
    constexpr int MEGABYTES = 8;
    std::string expected;
    // A block is 255 * 16 = 4080 bytes, so 2048 of them make 8,355,840 bytes, above the 8,000,000
    // checked below.
    for (int count = 0; count < 256 * MEGABYTES; ++count) {
        expected += block;
    }
    ASSERT_GT(expected.size(), MEGABYTES * ONE_MEGABYTE);

    server->setScenario("large-" + std::to_string(MEGABYTES));
    webtest::PdrResult answer = post("<q/>", 0);
    ASSERT_NE(answer, nullptr);
    // The answer holds no zero byte, so its text length is its length.
    ASSERT_EQ(std::strlen(answer.get()), expected.size());
    EXPECT_TRUE(std::string(answer.get(), expected.size()) == expected) << "the answer differs from what was sent";
    EXPECT_EQ(answer.get()[expected.size()], '\0');
}

} // namespace

#endif // PEXLOR_SERVICETEST_LIBRARY
