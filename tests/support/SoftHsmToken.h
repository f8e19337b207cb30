// SoftHSM tokens in a fresh temporary folder: writes a softhsm2.conf there,
// points SOFTHSM2_CONF at it (for this process and the programs it starts),
// initialises the tokens with softhsm2-util and removes it all at the end.
#pragma once

#include <string>
#include <vector>

#include "ScopedEnvironment.h"
#include "TempDir.h"
#include "token/Cryptoki.h"

struct SoftHsmSlot {
    CK_SLOT_ID id = 0;
    std::string label; // trailing blanks removed
    std::string serialNumber;
    bool initialized = false;
};

class SoftHsmToken {
public:
    static constexpr const char* USER_PIN = "1234";
    static constexpr const char* SO_PIN = "12345678";

    explicit SoftHsmToken(const std::vector<std::string>& labels = {"pexlor-token"});
    ~SoftHsmToken();
    SoftHsmToken(const SoftHsmToken&) = delete;
    SoftHsmToken& operator=(const SoftHsmToken&) = delete;

    static std::string modulePath();
    const std::string& configPath() const { return configFile; }
    const std::string& folder() const { return directory.path(); }

    void addToken(const std::string& label);
    // Every slot in the module's order, the free (uninitialised) one last.
    std::vector<SoftHsmSlot> slots() const;
    // The slots holding an initialised token, in the module's order.
    std::vector<CK_SLOT_ID> tokenSlotIds() const;
    CK_SLOT_ID slotOf(const std::string& label) const;
    CK_SLOT_ID freeSlotId() const;

private:
    TempDir directory;
    std::string configFile;
    ScopedEnvironment environment;
};
