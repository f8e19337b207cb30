// Fixture pieces of the web post tests: the service test library loaded by
// path and pointed at a local server, certificates made with the openssl
// CLI, and the local HTTPS server (tests/api/web_test_server.py) on a free
// port.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace webtest {

// The port itself; throws for one outside 1..65535, which no fixture may
// hand out.
int checkedPort(int port);

// The test build of the library, with pdr, the switch of its response heap,
// and its seam that sends both endpoints to a local port.
class ServiceTestLibrary {
public:
    using PdrFunction = char* (*)(const char*, int32_t);
    using FailHeapCallsFunction = void (*)(long, long);
    using HeapCallsMadeFunction = long (*)();
    using UseServerFunction = void (*)(int, const char*);
    using PresetCaDirectoryFunction = void (*)(const char*);

    explicit ServiceTestLibrary(const std::string& path);
    ~ServiceTestLibrary();
    ServiceTestLibrary(const ServiceTestLibrary&) = delete;
    ServiceTestLibrary& operator=(const ServiceTestLibrary&) = delete;

    // From now on the posts connect to 127.0.0.1:port, whatever the URL
    // names, and trust only caFile. Port 0 would turn the seam off and is
    // refused.
    void useServer(int port, const std::string& caFile) const;
    // From now on each post's handle is given this CA directory before pdr
    // sets its options; empty gives none.
    void presetCaDirectory(const std::string& directory) const { presetCaDirectoryFunction(directory.c_str()); }

    PdrFunction pdr = nullptr;
    FailHeapCallsFunction failHeapCalls = nullptr;
    HeapCallsMadeFunction heapCallsMade = nullptr;

private:
    void* handle = nullptr;
    UseServerFunction useServerFunction = nullptr;
    PresetCaDirectoryFunction presetCaDirectoryFunction = nullptr;
};

// pdr's block, released with free as a host would.
struct FreeBlock {
    void operator()(char* block) const { std::free(block); }
};
using PdrResult = std::unique_ptr<char, FreeBlock>;

// A CA and server certificates: one the library is told to trust for
// 127.0.0.1 and localhost, one from a CA it does not know, one for another
// host name.
class TestCertificates {
public:
    explicit TestCertificates(const std::string& dir);

    std::string cert(const std::string& name) const { return folder + "/" + name + ".pem"; }
    std::string key(const std::string& name) const { return folder + "/" + name + ".key"; }

private:
    void makeCa(const std::string& name) const;
    void makeServer(const std::string& name, const std::string& ca, const std::string& altNames) const;

    std::string folder;
};

// How one flood answer of the server ended: the bytes it got out, and
// whether that was all of them.
struct FloodRecord {
    long long sent = 0;
    bool complete = false;
};

// One run of web_test_server.py on a free loopback port, stopped when this
// object goes, and also when the test process dies.
class HttpsServer {
public:
    HttpsServer(const std::string& stateDir, const std::string& cert, const std::string& key);

    int port() const { return checkedPort(listening); }

    // How the service paths answer from the next request on.
    void setScenario(const std::string& scenario) const;
    // One JSON line per request the server has read so far.
    std::vector<std::string> requestsSeen() const;
    // Forgets the requests and the flood answers seen so far.
    void forgetRequests() const;
    // The first flood answer that ended since forgetRequests, waited for;
    // throws when none ends within a minute.
    FloodRecord floodEnded() const;

private:
    std::string stateFolder;
    std::unique_ptr<ChildProcess> process;
    int listening = 0;
};

// A loopback port that is bound but not listening: a connection to it is
// refused at once, and no other program can take it meanwhile.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    int port() const { return checkedPort(number); }

private:
    // Declared before fd: fd's initialiser writes it.
    int number = 0;
    int fd = -1;
};

// A plain TCP listener on a free loopback port that never answers: after a
// post, it tells whether anything connected to it.
class PlainCatcher {
public:
    PlainCatcher();
    ~PlainCatcher();
    PlainCatcher(const PlainCatcher&) = delete;
    PlainCatcher& operator=(const PlainCatcher&) = delete;

    int port() const { return checkedPort(number); }
    // Connections taken since the last call; each is closed at once.
    int connectionsTaken() const;

private:
    // Declared before fd: fd's initialiser writes it.
    int number = 0;
    int fd = -1;
};

// The echo scenario's answer, split into its fields and the body; host is
// the Host header the server received.
struct EchoedRequest {
    std::string method;
    std::string path;
    std::string host;
    std::string contentType;
    std::string contentLength;
    std::string body;
};

EchoedRequest parseEcho(const std::string& answer);

} // namespace webtest
