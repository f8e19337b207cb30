// Fixture of the export tests that work on SoftHSM tokens: fresh tokens in
// a temporary folder, a private copy of the library, and a request record
// that names the module.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "ExportRecord.h"
#include "ExportsHost.h"
#include "FaultModuleControl.h"
#include "OpenSslTool.h"
#include "Pkcs11Tool.h"
#include "SoftHsmToken.h"
#include "TempDir.h"
#include "TextHelpers.h"

// A new RSA key as PEM: PKCS#1 ("RSA PRIVATE KEY") or PKCS#8 ("PRIVATE KEY").
inline std::string generateRsaKeyPem(bool pkcs1)
{
    std::vector<std::string> arguments{"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"};
    const CommandResult key = runOpenssl(arguments);
    if (key.exitStatus != 0) {
        throw std::runtime_error("openssl genpkey failed: " + key.errors);
    }
    if (!pkcs1) {
        return key.output;
    }
    const CommandResult traditional = runOpenssl({"rsa", "-traditional"}, key.output);
    if (traditional.exitStatus != 0) {
        throw std::runtime_error("openssl rsa -traditional failed: " + traditional.errors);
    }
    return traditional.output;
}

// Lower-case hex SHA-256 of the RSA modulus in a DER public key.
inline std::string modulusDigestHex(const std::string& publicKeyDer)
{
    const CommandResult modulus = runOpenssl({"rsa", "-pubin", "-inform", "DER", "-noout", "-modulus"}, publicKeyDer);
    const std::string prefix = "Modulus=";
    if (modulus.exitStatus != 0 || modulus.output.rfind(prefix, 0) != 0) {
        throw std::runtime_error("openssl rsa -modulus failed: " + modulus.errors);
    }
    std::string hex = trimmed(modulus.output.substr(prefix.size()));
    hex.erase(std::remove(hex.begin(), hex.end(), '\n'), hex.end());
    std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::tolower(c); });
    const CommandResult digest = runOpenssl({"dgst", "-sha256", "-binary"}, fromHex(hex));
    return toHex(digest.output);
}

inline int countKind(const std::vector<Pkcs11ToolObject>& objects, const std::string& kind)
{
    return static_cast<int>(
        std::count_if(objects.begin(), objects.end(), [&](const Pkcs11ToolObject& o) { return o.kind == kind; }));
}

// The slot ids of the module's one slot listing; empty unless there was exactly one.
inline std::vector<CK_SLOT_ID> listedSlots(const FaultModule& module)
{
    const std::vector<RecordedCall> listings = module.callsOf("C_GetSlotList");
    return listings.size() == 1 ? listings[0].slots : std::vector<CK_SLOT_ID>();
}

class TokenExportsTest : public ::testing::Test {
protected:
    explicit TokenExportsTest(const std::vector<std::string>& labels = {"pexlor-token"}) : tokens(labels)
    {
        request.texts.modulePath = SoftHsmToken::modulePath();
        request.refresh();
    }

    Pkcs11Tool toolFor(const std::string& label) const
    {
        return Pkcs11Tool(SoftHsmToken::modulePath(), tokens.slotOf(label), SoftHsmToken::USER_PIN);
    }

    std::vector<Pkcs11ToolObject> objectsOn(const std::string& label) const { return toolFor(label).listObjects(); }

    // Sends the flow through the recording module, with or without SoftHSM's
    // free slot in the token list; only the record's module path changes.
    void routeThrough(FaultModule& module, bool listFreeSlot)
    {
        module.hideUninitialised(!listFreeSlot);
        request.texts.modulePath = module.path();
        request.get()->modulePath = request.texts.modulePath.c_str();
    }

    SoftHsmToken tokens;
    TempDir folder{"pexlor-exports"};
    ExportsHost host{folder.path()};
    RequestRecord request;
};
