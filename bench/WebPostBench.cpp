// pdr against a direct libcurl POST, both to the local test server.
#include "WebPostBench.h"

#ifdef PEXLOR_SERVICETEST_LIBRARY

#include <curl/curl.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "TempDir.h"
#include "WebTestServer.h"
#include "api/CurlPtr.h"

namespace bench {
namespace {

// Measures what pdr adds to a plain libcurl POST of the same body to a local HTTPS server.
// directPost is the floor and makes the libcurl calls by hand. measureWebPost starts the server
// with its own certificates, runs both ways in each round, and compares their answers before it
// takes the medians. Without PEXLOR_SERVICETEST_LIBRARY a second measureWebPost is built instead,
// which measures nothing and returns a note saying why.
size_t appendToString(void* contents, size_t size, size_t nmemb, void* userp)
{
    // libcurl may deliver an answer in several pieces, so each is appended. Returning any other
    // count than the one received would abort the transfer.
    static_cast<std::string*>(userp)->append(static_cast<const char*>(contents), size * nmemb);
    return size * nmemb;
}

// The same calls pdr makes, per call, written directly; the service test
// library's seam connects its fixed URL to the server's port in the same way.
std::string directPost(const std::string& url, int port, const std::string& body, const std::string& caFile)
{
    std::string answer;
    // Set-up and clean-up run per call and are part of the measured time. The inner block makes
    // sure that the handle and both lists are gone before curl_global_cleanup.
    curl_global_init(CURL_GLOBAL_ALL);
    {
        CurlPtr handle(curl_easy_init());
        CurlSlistPtr headers(curl_slist_append(nullptr, "Content-Type: text/xml"));
        // Redirects the connection alone: the URL, the Host header and the name checked in the
        // certificate stay those of the default host.
        const std::string connectTo =
            std::string(PEXLOR_SERVICETEST_DEFAULT_HOST) + ":127.0.0.1:" + std::to_string(port);
        CurlSlistPtr connectToList(curl_slist_append(nullptr, connectTo.c_str()));
        curl_easy_setopt(handle.get(), CURLOPT_CONNECT_TO, connectToList.get());
        curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle.get(), CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, appendToString);
        curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, static_cast<void*>(&answer));
        // libcurl keeps the pointer and does not copy the body, so body has to live until the
        // transfer is over.
        curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(handle.get(), CURLOPT_CAINFO, caFile.c_str());
        // Switches off the directory of certificate authorities, which leaves caFile as the file
        // to verify against.
        curl_easy_setopt(handle.get(), CURLOPT_CAPATH, nullptr);
        if (curl_easy_perform(handle.get()) != CURLE_OK) {
            // Drops a partly received answer too, so an empty text means failure to the caller.
            answer.clear();
        }
        // The handle was declared before the lists and would be destroyed after them, while it
        // still points at them; it is therefore freed first.
        handle.reset();
    }
    curl_global_cleanup();
    return answer;
}

} // namespace

WebPostResult measureWebPost(int repetitions)
{
    WebPostResult result;
    {
        // Declared first so that it is destroyed last: the server and the certificates use files
        // in this folder.
        TempDir work("pexlor-bench-web");
        webtest::TestCertificates certificates(work.path());
        const std::string caFile = certificates.cert("ca");
        webtest::HttpsServer server(work.path(), certificates.cert("server"), certificates.key("server"));
        server.setScenario("echo");
        webtest::ServiceTestLibrary library(PEXLOR_SERVICETEST_LIBRARY);
        library.useServer(server.port(), caFile);

        std::string body = "<request>";
        // Starts at 9 bytes and grows by 33 per field: 61 fields give 2022, and the closing tag
        // brings the body to 2032 bytes.
        while (body.size() < 2000) {
            body += "<field name=\"entry\">value</field>";
        }
        body += "</request>";
        const std::string url =
            std::string("https://") + PEXLOR_SERVICETEST_DEFAULT_HOST + "/pexlorkyc1.3/PexlorkycProcessor";

        std::vector<double> librarySamples, floorSamples;
        for (int round = 0; round < repetitions; ++round) {
            server.forgetRequests(); // keeps the server's log from growing
            std::string libraryAnswer, directAnswer;
            librarySamples.push_back(millisecondsOf([&] {
                webtest::PdrResult answer(library.pdr(body.c_str(), 0));
                // Copies the text out before answer goes out of scope; a null result becomes an
                // empty text.
                libraryAnswer = answer ? answer.get() : "";
            }));
            floorSamples.push_back(
                millisecondsOf([&] { directAnswer = directPost(url, server.port(), body, caFile); }));
            // Two failed calls would both give an empty text and compare equal, so emptiness is
            // tested as well.
            if (libraryAnswer.empty() || libraryAnswer != directAnswer) {
                throw std::runtime_error("pdr and the direct POST got different answers");
            }
        }
        result = {true, "", median(librarySamples), median(floorSamples)};
    }
    return result;
}

} // namespace bench

#else

namespace bench {

// Leaves measured false, which makes main print the note in place of a table row.
WebPostResult measureWebPost(int /*repetitions*/)
{
    return {false, "the service test library is built only with PEXLOR_BUILD_TESTS=ON", 0.0, 0.0};
}

} // namespace bench

#endif
