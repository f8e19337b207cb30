/*
 * Brings up a software TPM stack as three child processes, each proved ready before the next step:
 * swtpm, a session bus, then tpm2-abrmd, which talks to the first and registers its name on the
 * second. Only then does tpm2_ptool create the store and the token. The addresses travel through
 * environment variables, which the children and tools inherit, so each variable has to be set
 * before the program that reads it runs. Later queries run the TPM tools again and parse their
 * text.
 */
#include "Tpm2Token.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "CommandRunner.h"
#include "Pkcs11Tool.h"
#include "TextHelpers.h"

namespace {

using Clock = std::chrono::steady_clock;

// Turns a non-zero exit status into an exception that carries both output streams, so callers can
// parse the result without checking it.
CommandResult mustRun(const std::vector<std::string>& argv)
{
    CommandResult result = runCommand(argv);
    if (result.exitStatus != 0) {
        throw std::runtime_error(describeCommand(argv) + " failed: " + result.output + result.errors);
    }
    return result;
}

// A loopback TCP socket bound to port (0: any free one); -1 when it is taken.
int boundSocket(unsigned short port, unsigned short* boundPort = nullptr)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("socket failed");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // A failed bind is an ordinary answer here, returned as -1 so that the caller can try another
    // port; only a failure to create the socket throws.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    socklen_t length = sizeof(address);
    // After binding to port 0 the structure still holds 0; getsockname fills in the port the
    // system chose.
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (boundPort != nullptr) {
        *boundPort = ntohs(address.sin_port);
    }
    return fd;
}

// Two consecutive free loopback ports (the swtpm TCTI takes the second for
// control), free at the time of asking.
unsigned short freePortPair()
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned short first = 0;
        const int firstSocket = boundSocket(0, &first);
        // Port 65535 has no successor: adding 1 would wrap to 0, which asks for any free port and
        // would seem to succeed.
        if (firstSocket < 0 || first == 65535) {
            if (firstSocket >= 0) {
                close(firstSocket);
            }
            continue;
        }
        const int secondSocket = boundSocket(static_cast<unsigned short>(first + 1));
        // Both sockets are closed before the pair is returned, because swtpm has to bind the ports
        // itself. Another process can take one in between, which startTpm answers with a new
        // attempt.
        close(firstSocket);
        if (secondSocket >= 0) {
            close(secondSocket);
            return first;
        }
    }
    throw std::runtime_error("no two consecutive free loopback ports");
}

// A completed connect shows that something listens on the port; the connection is closed at once
// without sending a byte.
bool acceptsConnections(unsigned short port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return connected;
}

bool acceptsConnections(const std::string& socketPath)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed structure and the limit of one byte less than the field keep the path
    // null-terminated.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return connected;
}

// Polls ready() until it holds; false once the process has exited or the time is up.
template <typename Ready>
bool waitUntil(ChildProcess& process, Ready ready, std::chrono::seconds limit = std::chrono::seconds(10))
{
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        // Liveness comes first in each round. If swtpm has exited because its port was taken, the
        // other process answering on that port must not count as readiness.
        if (!process.running()) {
            return false;
        }
        if (ready()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The value of "name: value" in tpm2_getcap's listing.
std::string capabilityLine(const std::string& listing, const std::string& name)
{
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        // The name has to start the line, so a caller looking for an indented entry must pass the
        // indentation as part of the name, as manufacturer does with "  value".
        if (line.rfind(name + ":", 0) == 0) {
            return trimmed(line.substr(name.size() + 1));
        }
    }
    throw std::runtime_error("tpm2_getcap shows no " + name);
}

} // namespace

Tpm2Token::Tpm2Token(const std::string& label) : directory("pexlor-tpm2")
{
    std::filesystem::create_directory(directory.file("state"));
    std::filesystem::create_directory(directory.file("store"));
    // The order matters: the resource manager needs the TPM's port and the bus address, and the
    // tools below need the resource manager.
    startTpm();
    startBus();
    startResourceManager();
    environment.set("TPM2_PKCS11_TCTI", tctiConfig);
    environment.set("TPM2_PKCS11_STORE", directory.file("store"));
    // init creates the primary object in the fresh store, and addtoken refers to it as --pid=1, so
    // the two cannot be swapped.
    mustRun({"tpm2_ptool", "init"});
    mustRun({"tpm2_ptool",
             "addtoken",
             "--pid=1",
             "--label=" + label,
             std::string("--userpin=") + USER_PIN,
             std::string("--sopin=") + SO_PIN});
}

// The members stop the processes in reverse order of start: the resource
// manager, the bus, then the TPM.
Tpm2Token::~Tpm2Token() = default;

std::string Tpm2Token::modulePath()
{
    return PEXLOR_TPM2_MODULE_PATH;
}

std::vector<pid_t> Tpm2Token::processIds() const
{
    return {tpm->pid(), bus->pid(), resourceManager->pid()};
}

std::string Tpm2Token::log(const std::string& name) const
{
    std::error_code ignored;
    // A log that does not exist gives empty text, so the exception being built still reports which
    // process did not start.
    return std::filesystem::exists(directory.file(name), ignored) ? readFile(directory.file(name)) : "";
}

void Tpm2Token::startTpm()
{
    // A port taken between the asking and swtpm's bind makes swtpm exit: ask again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Each attempt asks for a new pair. If 40000 is returned, the TPM serves commands on 40000
        // and control on 40001.
        port = freePortPair();
        const std::string control = std::to_string(port + 1);
        tpm = std::make_unique<ChildProcess>(
            std::vector<std::string>{"swtpm",
                                     "socket",
                                     "--tpm2",
                                     "--tpmstate",
                                     "dir=" + directory.file("state"),
                                     "--server",
                                     "type=tcp,port=" + std::to_string(port) + ",bindaddr=127.0.0.1",
                                     "--ctrl",
                                     "type=tcp,port=" + control + ",bindaddr=127.0.0.1",
                                     "--flags",
                                     "not-need-init,startup-clear"},
            directory.file("swtpm.log"));
        const unsigned short tpmPortNumber = port;
        // Both ports must answer, since the swtpm TCTI uses the control port as well as the
        // command port.
        if (waitUntil(*tpm, [tpmPortNumber] {
                return acceptsConnections(tpmPortNumber) && acceptsConnections(tpmPortNumber + 1);
            })) {
            return;
        }
        // The process may still be running if the wait merely timed out; it has to stop before the
        // next attempt uses the same state folder.
        tpm->stop();
    }
    throw std::runtime_error("swtpm did not start: " + log("swtpm.log"));
}

void Tpm2Token::startBus()
{
    const std::string socketPath = directory.file("bus");
    // With --nofork the child remains the daemon itself, so its pid, its running state and its
    // stopping all refer to the real bus.
    bus = std::make_unique<ChildProcess>(
        std::vector<std::string>{
            "dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + socketPath},
        directory.file("dbus.log"));
    if (!waitUntil(*bus, [&socketPath] { return acceptsConnections(socketPath); })) {
        throw std::runtime_error("dbus-daemon did not start: " + log("dbus.log"));
    }
    // tpm2-abrmd and the session-bus clients find this bus through the variable, so it is set
    // before startResourceManager runs.
    environment.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socketPath);
}

void Tpm2Token::startResourceManager()
{
    static std::atomic<unsigned> runs{0};
    // The pid separates test processes and the counter separates instances within one process: the
    // second instance in process 4321 gets a name ending in "pexlor4321_2".
    busName = "com.intel.tss2.Tabrmd.pexlor" + std::to_string(getpid()) + "_" + std::to_string(++runs);
    resourceManager = std::make_unique<ChildProcess>(
        std::vector<std::string>{"tpm2-abrmd",
                                 "--session",
                                 "--allow-root",
                                 "--dbus-name=" + busName,
                                 "--tcti=swtpm:host=127.0.0.1,port=" + std::to_string(port),
                                 "--flush-all"},
        directory.file("tpm2-abrmd.log"));
    tctiConfig = "tabrmd:bus_name=" + busName + ",bus_type=session";
    // Set before the wait, because the tpm2_getcap probe reads it and so goes through the resource
    // manager rather than straight to swtpm.
    environment.set("TPM2TOOLS_TCTI", tctiConfig);
    // A successful query proves the whole path at once: bus name registered, resource manager
    // answering and TPM reachable behind it.
    if (!waitUntil(*resourceManager, [] { return runCommand({"tpm2_getcap", "properties-fixed"}).exitStatus == 0; })) {
        throw std::runtime_error("tpm2-abrmd did not start: " + log("tpm2-abrmd.log"));
    }
}

CK_SLOT_ID Tpm2Token::slotOf(const std::string& label) const
{
    // Lists the slots through the module itself, so the label is matched against what the module
    // reports. The first initialised match wins.
    for (const Pkcs11ToolSlot& slot : listTokenSlots(modulePath())) {
        if (slot.initialized && slot.label == label) {
            return slot.id;
        }
    }
    throw std::runtime_error("no token labelled " + label);
}

unsigned long Tpm2Token::lockoutCounter() const
{
    const CommandResult listing = mustRun({"tpm2_getcap", "properties-variable"});
    // The value is read as hexadecimal, with or without a 0x prefix: "0x10" gives 16.
    return std::stoul(capabilityLine(listing.output, "TPM2_PT_LOCKOUT_COUNTER"), nullptr, 16);
}

void Tpm2Token::clearLockout() const
{
    mustRun({"tpm2_dictionarylockout", "--clear-lockout"});
}

std::string Tpm2Token::manufacturer() const
{
    const CommandResult listing = mustRun({"tpm2_getcap", "properties-fixed"});
    const size_t entry = listing.output.find("TPM2_PT_MANUFACTURER:");
    if (entry == std::string::npos) {
        throw std::runtime_error("tpm2_getcap shows no manufacturer");
    }
    // Other properties have "  value" lines too, so the search starts on the line after the
    // manufacturer's heading and takes the first one there.
    const std::string value = capabilityLine(listing.output.substr(listing.output.find('\n', entry) + 1), "  value");
    // Strips the surrounding quotes: "IBM" in quotes is five characters, and substr(1, 3) leaves
    // IBM. An unquoted value is returned as it is.
    return value.size() >= 2 && value.front() == '"' ? value.substr(1, value.size() - 2) : value;
}
