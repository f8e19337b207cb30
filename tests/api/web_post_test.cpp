// pdr against a local HTTPS server: endpoints, request, answers, redirects,
// stalls, the answer cap, failed transfers, trust, and a response heap that runs dry. The library
// under test is the service test build, loaded by path as a host loads it;
// its fixed URLs are sent to this process's own server through its seam.
#ifdef PEXLOR_SERVICETEST_LIBRARY

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "OpenSslTool.h"
#include "TempDir.h"
#include "WebTestServer.h"

namespace {

using webtest::EchoedRequest;
using webtest::HttpsServer;
using webtest::parseEcho;
using webtest::PdrResult;

constexpr char DEFAULT_PATH[] = "/pexlorkyc1.3/PexlorkycProcessor";
constexpr char ALTERNATE_PATH[] = "/pexlorkyc1.0/PexlorkycProcessor";
// The Host header of each endpoint: its fixed URL's host and port.
constexpr char DEFAULT_HOST[] = PEXLOR_SERVICETEST_DEFAULT_HOST;
constexpr char ALTERNATE_HOST[] = PEXLOR_SERVICETEST_ALTERNATE_HOST;

bool somethingListensOn(int port)
{
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(probe);
    return connected;
}

// The fixtures' ports are real ones and behave as the fixtures' names say.
TEST(WebFixturePorts, RefusingPortRefusesAndCatcherTakesConnections)
{
    const webtest::RefusingPort refusing;
    const webtest::PlainCatcher catcher;
    EXPECT_NE(refusing.port(), catcher.port());
    EXPECT_FALSE(somethingListensOn(refusing.port()));
    EXPECT_TRUE(somethingListensOn(catcher.port()));
    EXPECT_EQ(catcher.connectionsTaken(), 1);
}

TEST(WebFixturePorts, PortOutsideTheTcpRangeIsAFixtureFault)
{
    for (const int port : {0, -1, 65536}) {
        SCOPED_TRACE(port);
        EXPECT_THROW(webtest::checkedPort(port), std::logic_error);
    }
    for (const int port : {1, 65535}) {
        SCOPED_TRACE(port);
        EXPECT_EQ(webtest::checkedPort(port), port);
    }
}

// Per test process: the certificates and the library, told to trust this
// process's CA.
class WebPostEnvironment {
public:
    WebPostEnvironment() : certificates_(workDir_.path()) { writeFile(caFile(), readFile(certificates_.cert("ca"))); }

    std::string certificate(const std::string& name) const { return certificates_.cert(name); }

    // The library's posts go to the server from now on.
    std::unique_ptr<HttpsServer> startServer(const std::string& certName) const
    {
        const std::string stateDir = workDir_.file("state-" + certName);
        std::filesystem::create_directories(stateDir);
        auto server =
            std::make_unique<HttpsServer>(stateDir, certificates_.cert(certName), certificates_.key(certName));
        useServer(server->port());
        return server;
    }
    void useServer(int port) const { library.useServer(port, caFile()); }
    std::string caFile() const { return caDir_.file("ca.pem"); }

    webtest::ServiceTestLibrary library{PEXLOR_SERVICETEST_LIBRARY};

private:
    TempDir workDir_{"pexlor-web"};
    TempDir caDir_{"pexlor-web-ca"};
    webtest::TestCertificates certificates_;
};

class WebPostTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { environment_ = new WebPostEnvironment(); }
    static void TearDownTestSuite()
    {
        delete environment_;
        environment_ = nullptr;
    }

    void SetUp() override { library().failHeapCalls(0, 0); }

    static webtest::ServiceTestLibrary& library() { return environment_->library; }

    PdrResult post(const char* xml, int32_t selector) const { return PdrResult(library().pdr(xml, selector)); }

    static WebPostEnvironment* environment_;
};

WebPostEnvironment* WebPostTest::environment_ = nullptr;

// Tests that need the trusted server running.
class WebPostServedTest : public WebPostTest {
protected:
    void SetUp() override
    {
        WebPostTest::SetUp();
        if (server_ == nullptr) {
            server_ = environment_->startServer("server");
        }
        environment_->useServer(server_->port());
        server_->setScenario("echo");
        server_->forgetRequests();
    }
    static void TearDownTestSuite()
    {
        server_.reset();
        WebPostTest::TearDownTestSuite();
    }

    // A post of <q/> to the default endpoint, answered as the scenario says,
    // with the server's records of earlier posts forgotten.
    PdrResult postInScenario(const std::string& scenario) const
    {
        server_->setScenario(scenario);
        server_->forgetRequests();
        return post("<q/>", 0);
    }

    static std::unique_ptr<HttpsServer> server_;
};

std::unique_ptr<HttpsServer> WebPostServedTest::server_;

TEST_F(WebPostServedTest, SelectorChoosesEndpoint)
{
    struct Case {
        int32_t selector;
        const char* host;
        const char* path;
    };
    const Case cases[] = {
        {0, DEFAULT_HOST, DEFAULT_PATH},
        {1, ALTERNATE_HOST, ALTERNATE_PATH},
        {-1, ALTERNATE_HOST, ALTERNATE_PATH},
        {7, ALTERNATE_HOST, ALTERNATE_PATH},
        {INT32_MIN, ALTERNATE_HOST, ALTERNATE_PATH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("selector " + std::to_string(c.selector));
        PdrResult answer = post("<ping/>", c.selector);
        ASSERT_NE(answer, nullptr);
        const EchoedRequest seen = parseEcho(answer.get());
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.host, c.host);
        EXPECT_EQ(seen.path, c.path);
        EXPECT_EQ(seen.body, "<ping/>");
    }
}

TEST_F(WebPostServedTest, PostsBodyExactlyAsXml)
{
    std::string large = "<doc>";
    while (large.size() < 200000) {
        large += "<item>\xc3\xa9t\xc3\xa9 &amp; \"quoted\" 'x'</item>\n";
    }
    large += "</doc>";
    struct Case {
        const char* name;
        const char* xml;
        std::string expectedBody;
    };
    const Case cases[] = {
        {"plain", "<a>x</a>", "<a>x</a>"},
        {"empty", "", ""},
        {"null taken as empty", nullptr, ""},
        {"large, non-ASCII", large.c_str(), large},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PdrResult answer = post(c.xml, 0);
        ASSERT_NE(answer, nullptr);
        const EchoedRequest seen = parseEcho(answer.get());
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.contentType, "text/xml");
        EXPECT_EQ(seen.contentLength, std::to_string(c.expectedBody.size()));
        EXPECT_EQ(seen.body, c.expectedBody);
    }
}

TEST_F(WebPostServedTest, ReturnsWholeAnswerBody)
{
    std::string large;
    for (int block = 0; block < 256; ++block) {
        for (int repeat = 0; repeat < 16; ++repeat) {
            for (int byte = 1; byte < 256; ++byte) {
                large += static_cast<char>(byte);
            }
        }
    }
    struct Case {
        const char* scenario;
        std::string expected; // the bytes before the final zero byte
    };
    const Case cases[] = {
        {"empty", ""},
        {"pieces", "chunk-1|chunk-2|chunk-3|chunk-4|chunk-5|chunk-6|"},
        {"zeros", std::string("ab\0cd\0ef", 8)},
        {"large", large},
        {"headers-65536", "many headers"},
        {"trailers-65536", "many trailers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        server_->setScenario(c.scenario);
        PdrResult answer = post("<q/>", 0);
        ASSERT_NE(answer, nullptr);
        // Up to the first zero byte first: a failed post's empty text is not read past its end.
        ASSERT_EQ(std::strlen(answer.get()), std::strlen(c.expected.c_str()));
        EXPECT_EQ(std::string(answer.get(), c.expected.size()), c.expected);
        EXPECT_EQ(answer.get()[c.expected.size()], '\0');
    }
}

TEST_F(WebPostServedTest, AnswerGrowsItsBlockByDoubling)
{
    // About 1 MiB, which libcurl hands over in pieces of at most 16 KiB.
    server_->setScenario("large");
    PdrResult answer = post("<q/>", 0);
    ASSERT_NE(answer, nullptr);
    const size_t size = std::strlen(answer.get());
    ASSERT_EQ(size, 255u * 16 * 256);
    // The first block, growths that each at least double it, the result block.
    long mostCalls = 2;
    for (size_t capacity = 1; capacity < size + 1; capacity *= 2) {
        ++mostCalls;
    }
    EXPECT_LE(library().heapCallsMade(), mostCalls);
}

TEST_F(WebPostServedTest, HttpErrorStatusStillReturnsBody)
{
    server_->setScenario("status-500");
    PdrResult answer = post("<bad/>", 0);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(parseEcho(answer.get()).body, "<bad/>");
}

TEST_F(WebPostServedTest, FollowsRedirectsToHttpsOnly)
{
    const webtest::PlainCatcher catcher;
    const std::string catcherAddress = "127.0.0.1:" + std::to_string(catcher.port());
    const std::string httpsTarget = std::string("https://") + ALTERNATE_HOST + "/moved";
    struct Target {
        const char* name;
        std::string location; // empty: the relative path /moved
        bool followed;
    };
    const Target targets[] = {
        {"relative", "", true},
        {"https", httpsTarget, true},
        {"http", "http://" + catcherAddress + "/moved", false},
        {"ftp", "ftp://" + catcherAddress + "/moved", false},
    };
    struct Status {
        int status;
        const char* method;
        const char* body;
        const char* contentLength;
    };
    // libcurl's defaults: 307 and 308 repeat the POST, the others turn it into a GET.
    const Status statuses[] = {
        {301, "GET", "", "-"},
        {302, "GET", "", "-"},
        {303, "GET", "", "-"},
        {307, "POST", "<move/>", "7"},
        {308, "POST", "<move/>", "7"},
    };
    for (const Target& target : targets) {
        for (const Status& c : statuses) {
            SCOPED_TRACE(std::string(target.name) + " " + std::to_string(c.status));
            std::string scenario = "redirect-" + std::to_string(c.status);
            if (!target.location.empty()) {
                scenario += " " + target.location;
            }
            server_->setScenario(scenario);
            server_->forgetRequests();
            PdrResult answer = post("<move/>", 1);
            ASSERT_NE(answer, nullptr);
            EXPECT_EQ(catcher.connectionsTaken(), 0) << "the redirect left TLS";
            if (!target.followed) {
                EXPECT_STREQ(answer.get(), "");
                EXPECT_EQ(server_->requestsSeen().size(), 1u);
                continue;
            }
            const EchoedRequest seen = parseEcho(answer.get());
            EXPECT_EQ(seen.path, "/moved");
            EXPECT_EQ(seen.host, ALTERNATE_HOST);
            EXPECT_EQ(seen.method, c.method);
            EXPECT_EQ(seen.contentLength, c.contentLength);
            EXPECT_EQ(seen.body, c.body);
            EXPECT_EQ(server_->requestsSeen().size(), 2u);
        }
    }
}

TEST_F(WebPostServedTest, RedirectLoopEndsAfterThirtyRedirects)
{
    server_->setScenario("redirect-loop");
    PdrResult answer = post("<loop/>", 0);
    ASSERT_NE(answer, nullptr);
    EXPECT_STREQ(answer.get(), "");
    // The first request and the thirty redirects followed; the server's loop
    // would end in an answer ten hops later.
    EXPECT_EQ(server_->requestsSeen().size(), 31u);
}

TEST_F(WebPostServedTest, StalledPeerEndsPostButSlowAnswerArrives)
{
    // The stalling scenarios hold the client far beyond the test library's
    // stall limit, then go on as a whole answer that must not be taken.
    // The slow answer takes eight seconds, longer than the limit.
    ASSERT_LT(PEXLOR_SERVICETEST_STALL_SECONDS, 8);
    struct Case {
        const char* scenario;
        const char* expected;
        size_t requestsSeen;
    };
    const Case cases[] = {
        {"tls-stall", "", 0},            // the handshake never finishes in time
        {"silent", "", 1},               // the request is read and never answered
        {"trickle", "", 1},              // one byte every three seconds
        {"slow", "slow-but-moving!", 1}, // two bytes a second, longer than the limit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        server_->setScenario(c.scenario);
        server_->forgetRequests();
        PdrResult answer = post("<wait/>", 0);
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(std::string(answer.get()), c.expected);
        EXPECT_EQ(server_->requestsSeen().size(), c.requestsSeen);
    }
}

TEST_F(WebPostServedTest, AnswerAboveTheCapGivesEmptyText)
{
    const long cap = PEXLOR_SERVICETEST_MAX_ANSWER_BYTES;
    struct Case {
        std::string scenario;
        long expectedSize; // -1: refused
        bool refusedAtHeaders;
    };
    const Case cases[] = {
        {"bytes-" + std::to_string(cap), cap, false},
        {"bytes-" + std::to_string(cap + 1), -1, true},
        {"chunked-bytes-" + std::to_string(cap), cap, false},
        {"chunked-bytes-" + std::to_string(cap + 1), -1, false},
        {"endless", -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        server_->setScenario(c.scenario);
        library().failHeapCalls(0, 0);
        PdrResult answer = post("<q/>", 0);
        ASSERT_NE(answer, nullptr);
        if (c.refusedAtHeaders) {
            // The first block and the empty text: no body byte was stored.
            EXPECT_EQ(library().heapCallsMade(), 2) << "the announced length was not refused";
        }
        if (c.expectedSize < 0) {
            EXPECT_EQ(answer.get()[0], '\0') << "an answer above the cap was taken";
            continue;
        }
        const size_t size = static_cast<size_t>(c.expectedSize);
        EXPECT_EQ(answer.get()[size], '\0');
        for (size_t at = 0; at < size; at += 4099) {
            ASSERT_EQ(static_cast<unsigned char>(answer.get()[at]), at % 255 + 1) << "at byte " << at;
        }
    }
}

TEST_F(WebPostServedTest, PeerThatKeepsSendingIsCutOff)
{
    // Each sends far more than the caps allow, in bytes libcurl reads but
    // does not store as the answer; the server tells whether pdr took it all.
    const char* const scenarios[] = {
        "flood-redirect-chunked", // a redirect's body, which libcurl reads and drops
        "flood-redirect-length",  // the same with its length announced
        "flood-trailers",         // trailer lines after a short chunked body
        "flood-headers",          // header lines before the body
    };
    for (const char* scenario : scenarios) {
        SCOPED_TRACE(scenario);
        PdrResult answer = postInScenario(scenario);
        ASSERT_NE(answer, nullptr);
        EXPECT_STREQ(answer.get(), "");
        const webtest::FloodRecord flood = server_->floodEnded();
        EXPECT_FALSE(flood.complete) << "pdr read all " << flood.sent << " bytes";
        EXPECT_EQ(server_->requestsSeen().size(), 1u);
    }
}

TEST_F(WebPostServedTest, CapsCountTheBytesOfEveryAnswerFollowed)
{
    const long answerCap = PEXLOR_SERVICETEST_MAX_ANSWER_BYTES;
    const long headerCap = 1024 * 1024; // pdr's fixed cap on header and trailer bytes
    struct Case {
        const char* kind; // what each redirect carries
        long bytesPerHop;
        int hops;
        long cap; // 0: the hops stay below the caps and are followed
    };
    // libcurl itself refuses more than some hundreds of KiB of headers over
    // all the answers, but not of trailers.
    const Case cases[] = {
        {"body", 65536, 1, 0},
        {"headers", 65536, 3, 0},
        {"trailers", 65536, 3, 0},
        {"body", 1024 * 1024, 20, answerCap},
        {"trailers", 200 * 1024, 20, headerCap},
    };
    for (const Case& c : cases) {
        const std::string scenario =
            "hops-" + std::to_string(c.hops) + "-" + c.kind + "-" + std::to_string(c.bytesPerHop);
        SCOPED_TRACE(scenario);
        PdrResult answer = postInScenario(scenario);
        ASSERT_NE(answer, nullptr);
        const size_t requests = server_->requestsSeen().size();
        if (c.cap == 0) {
            EXPECT_EQ(parseEcho(answer.get()).path, std::string(DEFAULT_PATH) + "?hop=" + std::to_string(c.hops));
            EXPECT_EQ(requests, static_cast<size_t>(c.hops) + 1);
            continue;
        }
        EXPECT_STREQ(answer.get(), "");
        // The answer that took the count past the cap is the last one read.
        EXPECT_LE(requests, static_cast<size_t>(c.cap / c.bytesPerHop) + 1) << "answers were followed past the cap";
    }
}

TEST_F(WebPostServedTest, TransferCutOffMidBodyGivesEmptyText)
{
    for (const char* scenario : {"cut-length", "cut-chunked"}) {
        SCOPED_TRACE(scenario);
        server_->setScenario(scenario);
        server_->forgetRequests();
        PdrResult answer = post("<q/>", 0);
        ASSERT_NE(answer, nullptr);
        EXPECT_STREQ(answer.get(), "");
        // The request did arrive; the answer started and broke off.
        EXPECT_EQ(server_->requestsSeen().size(), 1u);
        EXPECT_GT(library().heapCallsMade(), 2) << "no part of the body was received";
    }
}

TEST_F(WebPostServedTest, HeapRunningDryGivesEmptyTextOrNull)
{
    // A plain echo makes three heap calls: the first block, one growth, the result.
    PdrResult plain = post("<q/>", 0);
    ASSERT_NE(plain, nullptr);
    ASSERT_EQ(parseEcho(plain.get()).body, "<q/>");
    ASSERT_EQ(library().heapCallsMade(), 3);

    struct Case {
        const char* name;
        long firstFailing;
        long lastFailing;
        bool expectBlock; // else null
        bool expectRequest;
    };
    const Case cases[] = {
        {"first block", 1, 1, true, false},
        {"first block, and nothing after", 1, LONG_MAX, false, false},
        {"growth", 2, 2, true, true},
        {"growth, and nothing after", 2, LONG_MAX, false, true},
        {"result block", 3, 3, true, true},
        {"result block, and nothing after", 3, LONG_MAX, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->forgetRequests();
        library().failHeapCalls(c.firstFailing, c.lastFailing);
        PdrResult answer = post("<q/>", 0);
        library().failHeapCalls(0, 0);
        if (c.expectBlock) {
            ASSERT_NE(answer, nullptr);
            EXPECT_STREQ(answer.get(), "");
        } else {
            EXPECT_EQ(answer, nullptr);
        }
        EXPECT_EQ(server_->requestsSeen().size(), c.expectRequest ? 1u : 0u);
    }
}

TEST_F(WebPostServedTest, EveryCallReturnsFreshBlock)
{
    PdrResult first = post("<one/>", 0);
    PdrResult second = post("<two/>", 0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(parseEcho(first.get()).body, "<one/>");
    EXPECT_EQ(parseEcho(second.get()).body, "<two/>");
}

TEST_F(WebPostTest, UnreachableHostGivesEmptyText)
{
    const webtest::RefusingPort refusing;
    ASSERT_FALSE(somethingListensOn(refusing.port()));
    environment_->useServer(refusing.port());
    for (int32_t selector : {0, 1}) {
        SCOPED_TRACE(selector);
        PdrResult answer = post("<q/>", selector);
        ASSERT_NE(answer, nullptr);
        EXPECT_STREQ(answer.get(), "");
    }
}

TEST_F(WebPostTest, UntrustedCertificateGivesEmptyText)
{
    for (const char* certName : {"rogue-server", "wrong-name"}) {
        SCOPED_TRACE(certName);
        std::unique_ptr<HttpsServer> server = environment_->startServer(certName);
        server->forgetRequests();
        for (int32_t selector : {0, 1}) {
            SCOPED_TRACE(selector);
            // The refused handshake leaves nothing on the thread's OpenSSL error queue.
            ERR_clear_error();
            PdrResult answer = post("<q/>", selector);
            EXPECT_EQ(ERR_peek_error(), 0ul);
            ASSERT_NE(answer, nullptr);
            EXPECT_STREQ(answer.get(), "");
        }
        EXPECT_TRUE(server->requestsSeen().empty()) << "a request went through the refused connection";
    }
}

TEST_F(WebPostTest, OnlyTheConfiguredCaFileIsTrusted)
{
    // A CA directory holding the rogue CA under its subject hash, as OpenSSL
    // looks it up, handed to the post's handle before pdr sets its options:
    // only pdr's own reset keeps it out.
    const TempDir caDirectory("pexlor-web-capath");
    const std::string rogueCa = environment_->certificate("rogue-ca");
    std::string hash = checkedOpenssl({"x509", "-in", rogueCa, "-noout", "-subject_hash"});
    hash.erase(hash.find_last_not_of("\r\n") + 1);
    ASSERT_EQ(hash.size(), 8u);
    writeFile(caDirectory.file(hash + ".0"), readFile(rogueCa));
    // The folder alone makes the rogue server's certificate trusted.
    checkedOpenssl({"verify",
                    "-no-CAfile",
                    "-no-CAstore",
                    "-CApath",
                    caDirectory.path(),
                    environment_->certificate("rogue-server")});

    std::unique_ptr<HttpsServer> server = environment_->startServer("rogue-server");
    server->forgetRequests();
    library().presetCaDirectory(caDirectory.path());
    PdrResult answer = post("<q/>", 0);
    library().presetCaDirectory("");
    ASSERT_NE(answer, nullptr);
    EXPECT_STREQ(answer.get(), "");
    EXPECT_TRUE(server->requestsSeen().empty()) << "a CA from a CA directory was trusted";
}

} // namespace

#endif // PEXLOR_SERVICETEST_LIBRARY
