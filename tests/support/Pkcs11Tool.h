// pkcs11-tool (OpenSC) run against one slot of a module, logged in as the user.
#pragma once

#include <string>
#include <vector>

#include "CommandRunner.h"
#include "TextHelpers.h"
#include "token/Cryptoki.h"

struct Pkcs11ToolObject {
    std::string kind;  // "Public Key Object", "Private Key Object", "Data object", "Certificate Object"
    std::string label; // without the quotes pkcs11-tool puts around data-object labels
    std::string idHex; // lower case, empty when the object shows no ID
};

// One slot of `pkcs11-tool --list-slots`, as the module describes it.
struct Pkcs11ToolSlot {
    CK_SLOT_ID id = 0;
    bool initialized = false;
    std::string label;
    std::string manufacturer;
    std::string serialNumber;
    std::string flags; // the "token flags" text, e.g. "login required, rng, token initialized"
    bool hasFlag(const std::string& flag) const;
};

// Every slot with a token, in the module's order; no login.
std::vector<Pkcs11ToolSlot> listTokenSlots(const std::string& modulePath);

class Pkcs11Tool {
public:
    Pkcs11Tool(std::string modulePath, CK_SLOT_ID slotId, std::string pin);

    // pkcs11-tool --module M --slot S --login --pin P, then the arguments.
    CommandResult run(const std::vector<std::string>& arguments) const;

    std::string listObjectsText() const;
    std::vector<Pkcs11ToolObject> listObjects() const;

    // The value pkcs11-tool reads (DER for keys and certificates, the bytes of
    // a data object). type: pubkey, privkey, cert or data.
    std::string readObjectById(const std::string& type, const std::string& idHex) const;
    std::string readObjectByLabel(const std::string& type, const std::string& label) const;

private:
    std::string readObject(const std::string& type, const std::string& option, const std::string& value) const;

    std::string module;
    CK_SLOT_ID slot;
    std::string userPin;
};
