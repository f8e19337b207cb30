// Fixture pieces of the web post tests: the service test library loaded by
// path, certificates made with the openssl CLI, and the local HTTPS server
// (web_test_server.py) on the ports that library posts to.
#pragma once

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Loads the service test library, makes throwaway certificates, and runs a local HTTPS server and
// a bare TCP listener for tests that post through pdr. A test takes PortLock before it starts
// HttpsServer, because the server's ports are shared by the whole machine, and TestCertificates
// supplies the certificate and key paths the server is given. Test and server then talk through
// files in the state directory: the scenario goes one way and the request log comes back, while
// the pipes serve for the ready signal and the end of the run. Setup failures surface as
// std::runtime_error.
extern char** environ;

namespace webtest {

namespace fs = std::filesystem;

// Also names the lock file of PortLock, so processes built with different values would take
// different locks and no longer exclude each other.
constexpr int kAlternatePort = 55837;

// A missing file yields an empty string, not an error, so requestsSeen reports no requests while
// there is no log yet.
inline std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const fs::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // An open that failed, for instance because the folder is missing, shows up here, since
    // writing to an unopened stream leaves it in a failed state.
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

inline fs::path makeTempDir(const char* prefix)
{
    // mkdtemp replaces the six X in place, so the pattern has to be a writable string and holds
    // the real folder name afterwards. The caller owns the folder; nothing here removes it.
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return pattern;
}

// The test build of the library, with pdr and the switch of its response heap.
class ServiceTestLibrary {
public:
    using PdrFunction = char* (*)(const char*, int32_t);
    using FailHeapCallsFunction = void (*)(long, long);
    using HeapCallsMadeFunction = long (*)();

    ServiceTestLibrary()
    {
        // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a test;
        // RTLD_LOCAL keeps the library's symbols out of the global lookup, so they are reached
        // through dlsym.
        handle_ = dlopen(PEXLOR_SERVICETEST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            throw std::runtime_error(std::string("dlopen: ") + dlerror());
        }
        pdr = reinterpret_cast<PdrFunction>(dlsym(handle_, "pdr"));
        failHeapCalls = reinterpret_cast<FailHeapCallsFunction>(dlsym(handle_, "webTestFailHeapCalls"));
        heapCallsMade = reinterpret_cast<HeapCallsMadeFunction>(dlsym(handle_, "webTestHeapCallsMade"));
        // Checked once for all three, so tests can call the pointers without a null check.
        if (pdr == nullptr || failHeapCalls == nullptr || heapCallsMade == nullptr) {
            throw std::runtime_error("service test library lacks pdr or its heap switch");
        }
    }
    // The function pointers must not be called after this, since dlclose may unmap the code they
    // point to.
    ~ServiceTestLibrary() { dlclose(handle_); }
    // A copy would close the same handle a second time.
    ServiceTestLibrary(const ServiceTestLibrary&) = delete;
    ServiceTestLibrary& operator=(const ServiceTestLibrary&) = delete;

    PdrFunction pdr = nullptr;
    FailHeapCallsFunction failHeapCalls = nullptr;
    HeapCallsMadeFunction heapCallsMade = nullptr;

private:
    void* handle_ = nullptr;
};

// pdr's block, released with free as a host would.
struct FreeBlock {
    // The test library's response heap allocates with malloc and realloc, so free is the matching
    // release. unique_ptr does not call this for a null result.
    void operator()(char* block) const { std::free(block); }
};
using PdrResult = std::unique_ptr<char, FreeBlock>;

// The ports are machine-wide, so every test process (of every build folder)
// takes this lock before it listens on them or counts on them being closed.
class PortLock {
public:
    // The lock belongs to this open file description, not to the process: a second PortLock in the
    // same process would wait out the four minutes and throw.
    PortLock()
    {
        const std::string path = "/tmp/pexlor-web-test-" + std::to_string(kAlternatePort) + ".lock";
        // Without O_CLOEXEC a spawned server would inherit the descriptor and keep the lock held
        // after this object is gone.
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            throw std::runtime_error("cannot open " + path);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
        // Polling with LOCK_NB is what makes the deadline possible; a plain LOCK_EX would block
        // without limit.
        while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                close(fd_);
                throw std::runtime_error("another test process held " + path + " for four minutes");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // Closing the descriptor releases the lock, and the kernel does the same when a process dies,
    // so the file left in /tmp never blocks later runs by itself.
    ~PortLock() { close(fd_); }
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;

private:
    int fd_ = -1;
};

// The command goes through the shell, so paths in the arguments must be free of spaces and shell
// characters. The tool's output is discarded; the exception carries the command line to repeat by
// hand.
inline void runOpenssl(const std::string& arguments)
{
    const std::string command = "openssl " + arguments + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

// A CA and server certificates: one the library trusts for 127.0.0.1 and
// localhost, one from a CA it does not know, one for another host name.
struct TestCertificates {
    explicit TestCertificates(const fs::path& dir) : dir(dir)
    {
        // The CAs come first because makeServer signs with their certificate and key files.
        makeCa("ca");
        makeCa("rogue-ca");
        makeServer("server", "ca", "subjectAltName=DNS:localhost,IP:127.0.0.1");
        // Has the same names as "server", so its issuer is the one thing to reject; "wrong-name"
        // is the reverse, with the known issuer and a foreign name.
        makeServer("rogue-server", "rogue-ca", "subjectAltName=DNS:localhost,IP:127.0.0.1");
        makeServer("wrong-name", "ca", "subjectAltName=DNS:elsewhere.example.invalid");
    }

    fs::path cert(const std::string& name) const { return dir / (name + ".pem"); }
    fs::path key(const std::string& name) const { return dir / (name + ".key"); }

    fs::path dir;

private:
    std::string newKey(const std::string& name) const
    {
        // The req command that receives these options writes the key file as a side effect. -nodes
        // leaves the key unencrypted, so no step asks for a passphrase.
        return "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + key(name).string();
    }
    void makeCa(const std::string& name) const
    {
        runOpenssl("req -x509 " + newKey(name) + " -subj /CN=" + name + " -days 2 -out " + cert(name).string());
    }
    void makeServer(const std::string& name, const std::string& ca, const std::string& altNames) const
    {
        const fs::path request = dir / (name + ".csr");
        const fs::path extensions = dir / (name + ".ext");
        // x509 -req takes the certificate's extensions from this file. For "server" the method
        // leaves server.key, server.csr, server.ext and server.pem in the folder.
        writeFile(extensions, altNames + "\n");
        runOpenssl("req -new " + newKey(name) + " -subj /CN=" + name + " -out " + request.string());
        runOpenssl("x509 -req -in " + request.string() + " -CA " + cert(ca).string() + " -CAkey " +
                   key(ca).string() + " -CAcreateserial -days 2 -extfile " + extensions.string() + " -out " +
                   cert(name).string());
    }
};

// One run of web_test_server.py on both service ports. It stops when this
// object closes its standard input, and also when the test process dies.
class HttpsServer {
public:
    // Returns once the server has printed its ready line, so a test can post right after
    // construction.
    HttpsServer(const fs::path& stateDir, const fs::path& cert, const fs::path& key) : stateDir_(stateDir)
    {
        int input[2];
        int output[2];
        // The child keeps just the copies made by dup2, which do not carry the close-on-exec flag.
        // If it also inherited the write end of its own input, closing toServer_ would never reach
        // it as end of file.
        if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        const fs::path errors = stateDir / "server.err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        // Kept in a file so that a failed start can quote it in the exception.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        std::vector<std::string> arguments = {"python3",     PEXLOR_WEB_TEST_SERVER, "--cert",
                                              cert.string(), "--key",                key.string(),
                                              "--state-dir", stateDir.string(),      "--port",
                                              std::to_string(PEXLOR_SERVICETEST_DEFAULT_PORT),
                                              "--port",      std::to_string(kAlternatePort)};
        // These pointers lead into the strings of arguments, which must stay unchanged until the
        // spawn; the null entry ends the list.
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        const int spawned = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops the child's ends. With output[1] still open here, a server that exits
        // early would give no end of file, and waitForReady would run to its deadline.
        close(input[0]);
        close(output[1]);
        toServer_ = input[1];
        fromServer_ = output[0];
        if (spawned != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start python3");
        }
        if (!waitForReady()) {
            // A constructor that throws runs no destructor, so the child is ended and reaped here,
            // before its error file is read.
            stop();
            throw std::runtime_error("test server did not start: " + readFile(errors));
        }
    }
    ~HttpsServer() { stop(); }
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    // How the service paths answer from the next request on.
    void setScenario(const std::string& scenario) const { writeFile(stateDir_ / "scenario", scenario + "\n"); }

    // One JSON line per request the server has read so far.
    std::vector<std::string> requestsSeen() const
    {
        std::vector<std::string> lines;
        std::istringstream log(readFile(stateDir_ / "requests.log"));
        for (std::string line; std::getline(log, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    // Later calls of requestsSeen then start from an empty log.
    void forgetRequests() const { writeFile(stateDir_ / "requests.log", ""); }

private:
    bool waitForReady()
    {
        // Collected across reads because the line may arrive in pieces, such as "rea" and then
        // "dy\n".
        std::string received;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            // Waits in slices of 100 ms so that the loop can check its deadline of 20 seconds.
            pollfd ready = {fromServer_, POLLIN, 0};
            if (poll(&ready, 1, 100) > 0) {
                char text[64];
                const ssize_t count = read(fromServer_, text, sizeof text);
                if (count <= 0) {
                    return false; // exited, for instance because a port is taken
                }
                received.append(text, static_cast<size_t>(count));
                if (received.find("ready\n") != std::string::npos) {
                    return true;
                }
            }
        }
        return false;
    }

    // Closing the server's input asks it to end; it then gets 100 waits of 50 ms, about five
    // seconds, before it is killed. Descriptors and pid are reset to -1, so a repeated call does
    // nothing.
    void stop()
    {
        if (toServer_ >= 0) {
            close(toServer_);
            toServer_ = -1;
        }
        if (fromServer_ >= 0) {
            close(fromServer_);
            fromServer_ = -1;
        }
        if (pid_ <= 0) {
            return;
        }
        int status = 0;
        for (int waited = 0; waited < 100; ++waited) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(pid_, SIGKILL);
        // SIGKILL cannot be ignored, so this wait may block; it reaps the child and leaves no
        // zombie.
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    fs::path stateDir_;
    pid_t pid_ = -1;
    int toServer_ = -1;
    int fromServer_ = -1;
};

// A plain TCP listener on a free loopback port that never answers: after a
// post, it tells whether anything connected to it.
class PlainCatcher {
public:
    PlainCatcher()
    {
        // Non-blocking, so that connectionsTaken can return when nobody has connected.
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port was left at zero, which lets the kernel pick a free one; getsockname then
        // writes the chosen port back into address.
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd_, 8) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            if (fd_ >= 0) {
                close(fd_);
            }
            throw std::runtime_error("cannot listen on a loopback port");
        }
        port_ = ntohs(address.sin_port);
    }
    ~PlainCatcher() { close(fd_); }
    PlainCatcher(const PlainCatcher&) = delete;
    PlainCatcher& operator=(const PlainCatcher&) = delete;

    int port() const { return port_; }

    // Connections taken since the last call; each is closed at once.
    int connectionsTaken() const
    {
        int count = 0;
        // The kernel completes connections into the backlog without an accept, so they wait here
        // to be counted. The loop ends at the first failing accept4, normally because the queue is
        // empty.
        for (int client; (client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++count) {
            close(client);
        }
        return count;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The echo scenario's answer, split into its fields and the body.
struct EchoedRequest {
    std::string method;
    std::string path;
    std::string port;
    std::string contentType;
    std::string contentLength;
    std::string body;
};

// Reads "method=POST\npath=/x\nbody=a=b" as method "POST", path "/x" and body "a=b". An answer
// without the body mark gives a request whose fields are all empty.
inline EchoedRequest parseEcho(const std::string& answer)
{
    EchoedRequest request;
    // The first match ends the head, so the body may itself contain line breaks and further marks.
    const std::string bodyMark = "\nbody=";
    const size_t bodyAt = answer.find(bodyMark);
    if (bodyAt == std::string::npos) {
        return request;
    }
    request.body = answer.substr(bodyAt + bodyMark.size());
    std::istringstream head(answer.substr(0, bodyAt));
    for (std::string line; std::getline(head, line);) {
        // Splits at the first equals sign, so "content-type=text/plain; charset=utf-8" keeps its
        // whole value. A line without one counts as a name with an empty value.
        const size_t equals = line.find('=');
        const std::string name = line.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : line.substr(equals + 1);
        if (name == "method") request.method = value;
        if (name == "path") request.path = value;
        if (name == "port") request.port = value;
        if (name == "content-type") request.contentType = value;
        if (name == "content-length") request.contentLength = value;
    }
    return request;
}

} // namespace webtest
