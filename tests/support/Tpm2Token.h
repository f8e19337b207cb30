// A tpm2-pkcs11 token over a software TPM, all of it private to one run:
// swtpm on two free loopback ports chosen now, a dbus-daemon of its own,
// tpm2-abrmd under a dbus name made for this run, and the module's store in a
// fresh temporary folder. Sets TPM2TOOLS_TCTI, TPM2_PKCS11_TCTI and
// TPM2_PKCS11_STORE (and the bus address) for this process and the programs
// it starts, makes the token with tpm2_ptool, and at the end stops each
// process it started by its pid and restores the environment.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ScopedEnvironment.h"
#include "TempDir.h"
#include "token/Cryptoki.h"

class Tpm2Token {
public:
    static constexpr const char* USER_PIN = "1234";
    static constexpr const char* SO_PIN = "12345678";

    explicit Tpm2Token(const std::string& label = "pexlor-token");
    ~Tpm2Token();
    Tpm2Token(const Tpm2Token&) = delete;
    Tpm2Token& operator=(const Tpm2Token&) = delete;

    static std::string modulePath();
    const std::string& folder() const { return directory.path(); }
    unsigned short tpmPort() const { return port; }
    const std::string& tcti() const { return tctiConfig; }
    // The processes started, in order: swtpm, dbus-daemon, tpm2-abrmd.
    std::vector<pid_t> processIds() const;

    CK_SLOT_ID slotOf(const std::string& label) const;
    // The TPM's count of failed authorisations (TPM2_PT_LOCKOUT_COUNTER).
    unsigned long lockoutCounter() const;
    // tpm2_dictionarylockout --clear-lockout: the counter back to 0.
    void clearLockout() const;
    // TPM2_PT_MANUFACTURER as text, e.g. "IBM".
    std::string manufacturer() const;

private:
    void startTpm();
    void startBus();
    void startResourceManager();
    std::string log(const std::string& name) const;

    TempDir directory;
    ScopedEnvironment environment;
    unsigned short port = 0;
    std::string busName;
    std::string tctiConfig;
    // Declared last, so they stop before the folder goes.
    std::unique_ptr<ChildProcess> tpm;
    std::unique_ptr<ChildProcess> bus;
    std::unique_ptr<ChildProcess> resourceManager;
};
