/*
 * Supplies what the web tests connect with and to: a loaded service library with its test hooks,
 * throwaway certificates, a Python HTTPS server in a child process, and loopback ports that refuse
 * or merely collect connections. Fixture and server talk through files in a shared state folder:
 * the fixture writes the scenario and empties the logs, while the server reports its port, the
 * requests it saw and its flood answers. Set-up failures throw, so a test does not run against a
 * half-built fixture.
 */
#include "WebTestServer.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "OpenSslTool.h"
#include "TempDir.h"

namespace webtest {

namespace {

// A TCP socket bound to a free loopback port; listening when asked.
int boundLoopbackSocket(bool listening, int& port)
{
    // Non-blocking mode lets connectionsTaken drain the waiting connections and return instead of
    // hanging in accept4.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The conditions run left to right and stop at the first failure, so bind sees only a valid
    // descriptor, and getsockname reads the port after bind has replaced the requested 0 with a
    // real one.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (listening && listen(fd, 8) != 0) || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        throw std::runtime_error("cannot bind a loopback port");
    }
    port = ntohs(address.sin_port);
    return fd;
}

} // namespace

// Accepts 1 to 65535. Zero is refused because it means "any port" when binding and cannot be a
// server's address.
int checkedPort(int port)
{
    if (port <= 0 || port > 65535) {
        throw std::logic_error("web test fixture handed out port " + std::to_string(port));
    }
    return port;
}

ServiceTestLibrary::ServiceTestLibrary(const std::string& path)
{
    // RTLD_NOW resolves the library's undefined functions here, so a missing one fails the load
    // instead of a later call; RTLD_LOCAL keeps its symbols from serving other libraries.
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        throw std::runtime_error(std::string("dlopen: ") + dlerror());
    }
    pdr = reinterpret_cast<PdrFunction>(dlsym(handle, "pdr"));
    failHeapCalls = reinterpret_cast<FailHeapCallsFunction>(dlsym(handle, "webTestFailHeapCalls"));
    heapCallsMade = reinterpret_cast<HeapCallsMadeFunction>(dlsym(handle, "webTestHeapCallsMade"));
    useServerFunction = reinterpret_cast<UseServerFunction>(dlsym(handle, "webTestUseServer"));
    presetCaDirectoryFunction = reinterpret_cast<PresetCaDirectoryFunction>(dlsym(handle, "webTestPresetCaDirectory"));
    if (pdr == nullptr || failHeapCalls == nullptr || heapCallsMade == nullptr || useServerFunction == nullptr ||
        presetCaDirectoryFunction == nullptr) {
        // The destructor does not run for an object whose constructor throws, so the handle is
        // closed here.
        dlclose(handle);
        throw std::runtime_error("service test library lacks pdr, its heap switch or its server seam");
    }
}

ServiceTestLibrary::~ServiceTestLibrary()
{
    // The function pointers taken from the library are invalid from here on.
    dlclose(handle);
}

void ServiceTestLibrary::useServer(int port, const std::string& caFile) const
{
    useServerFunction(checkedPort(port), caFile.c_str());
}

TestCertificates::TestCertificates(const std::string& dir) : folder(dir)
{
    // The authorities come first because makeServer signs with their certificates and keys. The
    // servers then differ in one respect each: rogue-server has the right names but another
    // issuer, wrong-name the right issuer but a name that does not match localhost.
    makeCa("ca");
    makeCa("rogue-ca");
    makeServer("server", "ca", "subjectAltName=DNS:localhost,IP:127.0.0.1");
    makeServer("rogue-server", "rogue-ca", "subjectAltName=DNS:localhost,IP:127.0.0.1");
    makeServer("wrong-name", "ca", "subjectAltName=DNS:elsewhere.example.invalid");
}

void TestCertificates::makeCa(const std::string& name) const
{
    // The -x509 option makes the certificate self-signed, and -nodes leaves the key unencrypted so
    // that no tool stops to ask for a passphrase.
    checkedOpenssl({"req",
                    "-x509",
                    "-newkey",
                    "ec",
                    "-pkeyopt",
                    "ec_paramgen_curve:prime256v1",
                    "-nodes",
                    "-keyout",
                    key(name),
                    "-subj",
                    "/CN=" + name,
                    "-days",
                    "2",
                    "-out",
                    cert(name)});
}

void TestCertificates::makeServer(const std::string& name, const std::string& ca, const std::string& altNames) const
{
    const std::string request = folder + "/" + name + ".csr";
    const std::string extensions = folder + "/" + name + ".ext";
    // The alternative names are given at signing time, because openssl x509 -req does not by
    // default carry over extensions from the request.
    writeFile(extensions, altNames + "\n");
    checkedOpenssl({"req",
                    "-new",
                    "-newkey",
                    "ec",
                    "-pkeyopt",
                    "ec_paramgen_curve:prime256v1",
                    "-nodes",
                    "-keyout",
                    key(name),
                    "-subj",
                    "/CN=" + name,
                    "-out",
                    request});
    // Second step: the authority signs the request made above. -CAcreateserial creates the serial
    // number file when there is none, so the first signing needs no preparation.
    checkedOpenssl({"x509",
                    "-req",
                    "-in",
                    request,
                    "-CA",
                    cert(ca),
                    "-CAkey",
                    key(ca),
                    "-CAcreateserial",
                    "-days",
                    "2",
                    "-extfile",
                    extensions,
                    "-out",
                    cert(name)});
}

HttpsServer::HttpsServer(const std::string& stateDir, const std::string& cert, const std::string& key)
    : stateFolder(stateDir)
{
    const std::string portFile = stateDir + "/port";
    const std::string errors = stateDir + "/server.err";
    // The port file's existence is the sign that the server is up, so one left from an earlier run
    // would end the wait too early with an old port.
    std::filesystem::remove(portFile);
    // Also creates both logs, so that requestsSeen returns an empty list before the first request
    // instead of throwing on a missing file.
    forgetRequests();
    process = std::make_unique<ChildProcess>(std::vector<std::string>{"python3",
                                                                      PEXLOR_WEB_TEST_SERVER,
                                                                      "--cert",
                                                                      cert,
                                                                      "--key",
                                                                      key,
                                                                      "--state-dir",
                                                                      stateDir,
                                                                      "--port",
                                                                      "0",
                                                                      "--port-file",
                                                                      portFile},
                                             errors);
    // The server is started with port 0 and reports its real port through the file. The wait ends
    // early if the process exits, and after 20 seconds at the latest.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(portFile)) {
        if (!process->running() || std::chrono::steady_clock::now() > deadline) {
            process.reset();
            throw std::runtime_error("test server did not start: " + readFile(errors));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    listening = checkedPort(std::stoi(readFile(portFile)));
}

void HttpsServer::setScenario(const std::string& scenario) const
{
    writeFile(stateFolder + "/scenario", scenario + "\n");
}

std::vector<std::string> HttpsServer::requestsSeen() const
{
    // Returns one element per logged line, oldest first if the server appends; an empty log gives
    // an empty list.
    std::vector<std::string> lines;
    std::istringstream log(readFile(stateFolder + "/requests.log"));
    for (std::string line; std::getline(log, line);) {
        lines.push_back(line);
    }
    return lines;
}

void HttpsServer::forgetRequests() const
{
    writeFile(stateFolder + "/requests.log", "");
    writeFile(stateFolder + "/floods.log", "");
}

FloodRecord HttpsServer::floodEnded() const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::string log = readFile(stateFolder + "/floods.log");
    // Waits for a newline rather than for any text, so a line still being written is not parsed.
    for (; log.find('\n') == std::string::npos; log = readFile(stateFolder + "/floods.log")) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("no flood answer of the test server ended");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Only the first line counts; call forgetRequests before the next flood, or this returns the
    // old record at once.
    const std::string line = log.substr(0, log.find('\n'));
    FloodRecord record;
    // Both fields must be read and complete must not be negative. "sent=4096 complete=0" gives
    // 4096 bytes and false; a line without the second field is rejected.
    int complete = -1;
    if (std::sscanf(line.c_str(), "sent=%lld complete=%d", &record.sent, &complete) != 2 || complete < 0) {
        throw std::runtime_error("test server wrote a flood line it should not: " + line);
    }
    record.complete = complete != 0;
    return record;
}

// Bound but never listening: connections are refused, while holding the socket keeps other
// programs off the port. The call also fills number while fd is being initialised, so a default
// initialiser on number requires it to be declared before fd.
RefusingPort::RefusingPort() : fd(boundLoopbackSocket(false, number)) {}

RefusingPort::~RefusingPort()
{
    close(fd);
}

// The system completes connections into the listen queue by itself, so a client can connect
// although nothing has accepted it yet.
PlainCatcher::PlainCatcher() : fd(boundLoopbackSocket(true, number)) {}

PlainCatcher::~PlainCatcher()
{
    close(fd);
}

// Accepts and closes everything queued until accept4 fails, which on this non-blocking socket is
// the normal end. Taken connections leave the queue, so a second call counts only newer ones.
int PlainCatcher::connectionsTaken() const
{
    int count = 0;
    for (int client; (client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++count) {
        close(client);
    }
    return count;
}

EchoedRequest parseEcho(const std::string& answer)
{
    EchoedRequest request;
    // The leading newline ties the mark to the start of a line, so "body=" inside an earlier value
    // does not match. Everything after the first mark is the body, including further newlines and
    // equals signs; without a mark the result stays at its defaults.
    const std::string bodyMark = "\nbody=";
    const size_t bodyAt = answer.find(bodyMark);
    if (bodyAt == std::string::npos) {
        return request;
    }
    request.body = answer.substr(bodyAt + bodyMark.size());
    std::istringstream head(answer.substr(0, bodyAt));
    for (std::string line; std::getline(head, line);) {
        // The first equals sign splits the line, so "path=/a?x=1" gives the value "/a?x=1". A line
        // without one becomes a name with an empty value, and unknown names are ignored.
        const size_t equals = line.find('=');
        const std::string name = line.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : line.substr(equals + 1);
        if (name == "method") {
            request.method = value;
        }
        if (name == "path") {
            request.path = value;
        }
        if (name == "host") {
            request.host = value;
        }
        if (name == "content-type") {
            request.contentType = value;
        }
        if (name == "content-length") {
            request.contentLength = value;
        }
    }
    return request;
}

} // namespace webtest
