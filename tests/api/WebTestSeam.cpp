// The seam of the service test library: the post keeps its fixed URL (and
// so its Host header and the name checked against the certificate) but
// connects to a loopback port the test chose, trusting the test's CA file;
// a test may also hand the handle a CA directory that pdr must not use.
#include <cstdlib>
#include <string>

#include <curl/curl.h>

#include "api/CurlPtr.h"
#include "api/WebServicePost.h"

namespace {

int serverPort = 0; // 0: connect where the URL says
std::string serverCaFile;
std::string presetCaDirectory; // empty: none
// Lives until the next post: the handle of the last post is gone by then.
CurlSlistPtr connectTo;

// "host:port" of an https URL, the port 443 when the URL names none.
std::string hostAndPort(const std::string& url)
{
    const std::string scheme = "https://";
    const size_t start = url.compare(0, scheme.size(), scheme) == 0 ? scheme.size() : 0;
    const std::string authority = url.substr(start, url.find('/', start) - start);
    return authority.find(':') == std::string::npos ? authority + ":443" : authority;
}

} // namespace

#ifndef _WIN32
// From now on every post connects to 127.0.0.1:port and, when caFile is not
// empty, trusts that file instead of the built-in one; port 0 undoes it.
extern "C" __attribute__((visibility("default"))) void webTestUseServer(int port, const char* caFile)
{
    serverPort = port;
    serverCaFile = caFile != nullptr ? caFile : "";
}

// From now on every post's handle gets this CA directory before pdr sets its
// own options; null or empty gives none.
extern "C" __attribute__((visibility("default"))) void webTestPresetCaDirectory(const char* directory)
{
    presetCaDirectory = directory != nullptr ? directory : "";
}
#endif

void serviceTestSeamBeforeOptions(void* curlHandle)
{
    if (!presetCaDirectory.empty()) {
        curl_easy_setopt(curlHandle, CURLOPT_CAPATH, presetCaDirectory.c_str());
    }
}

void serviceTestSeam(void* curlHandle, const char* url)
{
#ifdef _WIN32
    // The Windows twin is driven by pexlor-host.exe, which knows nothing of
    // the seam: its test script names the port in the environment.
    if (const char* port = std::getenv("PEXLOR_TEST_SERVICE_PORT")) {
        serverPort = std::atoi(port);
    }
#endif
    connectTo.reset();
    if (serverPort <= 0) {
        return;
    }
    const std::string entry = hostAndPort(url) + ":127.0.0.1:" + std::to_string(serverPort);
    connectTo.reset(curl_slist_append(nullptr, entry.c_str()));
    curl_easy_setopt(curlHandle, CURLOPT_CONNECT_TO, connectTo.get());
    if (!serverCaFile.empty()) {
        curl_easy_setopt(curlHandle, CURLOPT_CAINFO, serverCaFile.c_str());
    }
}
