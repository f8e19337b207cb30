/*
 * Sets up a private SoftHSM configuration and drives it by running softhsm2-util and parsing what
 * it prints. The constructor writes the configuration file and exports SOFTHSM2_CONF before the
 * first tool run, because the tool finds the token folder through that variable. Slot queries keep
 * no cache: they list the slots afresh, so tokens added later show up.
 */
#include "SoftHsmToken.h"

#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "CommandRunner.h"
#include "TextHelpers.h"

namespace {

// The text after "name:" on a line of softhsm2-util's slot listing, or false.
bool field(const std::string& line, const std::string& name, std::string& value)
{
    // The key must be the first text on the line after its indentation. For "    Label: abc" both
    // searches give 4 and the value is "abc"; a key found further along is rejected.
    const std::string key = name + ":";
    const size_t at = line.find(key);
    if (at == std::string::npos || line.find_first_not_of(' ') != at) {
        return false;
    }
    value = trimmed(line.substr(at + key.size()));
    return true;
}

CommandResult softhsmUtil(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv{"softhsm2-util"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    CommandResult result = runCommand(argv);
    if (result.exitStatus != 0) {
        throw std::runtime_error(describeCommand(argv) + " failed: " + result.output + result.errors);
    }
    return result;
}

} // namespace

SoftHsmToken::SoftHsmToken(const std::vector<std::string>& labels) : directory("pexlor-softhsm")
{
    const std::string tokenFolder = directory.file("tokens");
    std::filesystem::create_directory(tokenFolder);
    configFile = directory.file("softhsm2.conf");
    writeFile(configFile,
              "directories.tokendir = " + tokenFolder +
                  "\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n");
    environment.set("SOFTHSM2_CONF", configFile);
    for (const std::string& label : labels) {
        addToken(label);
    }
}

SoftHsmToken::~SoftHsmToken() = default;

std::string SoftHsmToken::modulePath()
{
    return PEXLOR_SOFTHSM_MODULE_PATH;
}

void SoftHsmToken::addToken(const std::string& label)
{
    // With --free the tool picks the uninitialised slot itself. SoftHSM may give the new token
    // another slot number, so look it up with slotOf afterwards.
    softhsmUtil({"--init-token", "--free", "--label", label, "--pin", USER_PIN, "--so-pin", SO_PIN});
}

std::vector<SoftHsmSlot> SoftHsmToken::slots() const
{
    std::vector<SoftHsmSlot> found;
    std::istringstream listing(softhsmUtil({"--show-slots"}).output);
    std::string line;
    while (std::getline(listing, line)) {
        std::string value;
        // Only an unindented "Slot 5" opens a new record; indented lines such as "Slot info:" do
        // not match.
        if (line.rfind("Slot ", 0) == 0) {
            SoftHsmSlot slot;
            slot.id = std::stoul(line.substr(5));
            found.push_back(slot);
        } else if (found.empty()) {
            // Text before the first slot belongs to no record, and back() on an empty vector is
            // undefined.
            continue;
        } else if (field(line, "Label", value)) {
            found.back().label = value;
        } else if (field(line, "Serial number", value)) {
            found.back().serialNumber = value;
        } else if (field(line, "Initialized", value)) {
            found.back().initialized = value == "yes";
        }
    }
    return found;
}

std::vector<CK_SLOT_ID> SoftHsmToken::tokenSlotIds() const
{
    std::vector<CK_SLOT_ID> ids;
    for (const SoftHsmSlot& slot : slots()) {
        if (slot.initialized) {
            ids.push_back(slot.id);
        }
    }
    return ids;
}

CK_SLOT_ID SoftHsmToken::slotOf(const std::string& label) const
{
    for (const SoftHsmSlot& slot : slots()) {
        // The free slot is skipped even when its label equals the one asked for; among equal
        // labels the first listed wins.
        if (slot.initialized && slot.label == label) {
            return slot.id;
        }
    }
    throw std::runtime_error("no token labelled " + label);
}

CK_SLOT_ID SoftHsmToken::freeSlotId() const
{
    for (const SoftHsmSlot& slot : slots()) {
        if (!slot.initialized) {
            return slot.id;
        }
    }
    throw std::runtime_error("no free slot");
}
