/*
 * Runs pkcs11-tool as a child process and turns its text listings into records. Both parsers work
 * the same way: a heading line appends a new entry, and the "name: value" lines after it fill the
 * last entry, while lines before the first heading or without a colon are skipped. Listing slots
 * needs only the module path; the members of Pkcs11Tool go through run(), which adds slot and
 * login. run() hands a failed exit status back to its caller, whereas the listing and reading
 * functions throw.
 */
#include "Pkcs11Tool.h"

#include <sstream>
#include <stdexcept>

#include "TempDir.h"
#include "TextHelpers.h"

// Compares whole comma-separated entries, so "initialized" does not match "token initialized". The
// blank after a comma is left to trimmed().
bool Pkcs11ToolSlot::hasFlag(const std::string& flag) const
{
    std::istringstream names(flags);
    std::string name;
    while (std::getline(names, name, ',')) {
        if (trimmed(name) == flag) {
            return true;
        }
    }
    return false;
}

std::vector<Pkcs11ToolSlot> listTokenSlots(const std::string& modulePath)
{
    const std::vector<std::string> argv{"pkcs11-tool", "--module", modulePath, "--list-token-slots"};
    const CommandResult result = runCommand(argv);
    if (result.exitStatus != 0) {
        throw std::runtime_error(describeCommand(argv) + " failed: " + result.errors);
    }
    std::vector<Pkcs11ToolSlot> slots;
    std::istringstream listing(result.output);
    std::string line;
    while (std::getline(listing, line)) {
        // "Slot 0 (0x1): label"
        if (line.rfind("Slot ", 0) == 0) {
            const size_t open = line.find("(0x");
            if (open == std::string::npos) {
                throw std::runtime_error("unexpected slot line: " + line);
            }
            Pkcs11ToolSlot slot;
            // The id is the hexadecimal number in parentheses, not the position before it: "Slot 0
            // (0x1): label" gives 1. Parsing stops at the closing parenthesis.
            slot.id = std::stoul(line.substr(open + 3), nullptr, 16);
            slots.push_back(slot);
            continue;
        }
        // Splitting at the first colon keeps later colons in the value.
        const size_t colon = line.find(':');
        if (slots.empty() || colon == std::string::npos) {
            continue;
        }
        const std::string name = trimmed(line.substr(0, colon));
        const std::string value = trimmed(line.substr(colon + 1));
        Pkcs11ToolSlot& slot = slots.back();
        if (name == "token label") {
            slot.label = value;
        } else if (name == "token manufacturer") {
            slot.manufacturer = value;
        } else if (name == "serial num") {
            slot.serialNumber = value;
        } else if (name == "token flags") {
            slot.flags = value;
            // Stays false when the listing shows no flags line for the slot.
            slot.initialized = slot.hasFlag("token initialized");
        }
    }
    return slots;
}

Pkcs11Tool::Pkcs11Tool(std::string modulePath, CK_SLOT_ID slotId, std::string pin)
    : module(std::move(modulePath)), slot(slotId), userPin(std::move(pin))
{
}

CommandResult Pkcs11Tool::run(const std::vector<std::string>& arguments) const
{
    std::vector<std::string> argv{
        "pkcs11-tool", "--module", module, "--slot", std::to_string(slot), "--login", "--pin", userPin};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runCommand(argv);
}

std::string Pkcs11Tool::listObjectsText() const
{
    const CommandResult result = run({"--list-objects"});
    if (result.exitStatus != 0) {
        // Built from the option and the tool's error output, not from the argument list, which
        // holds the PIN.
        throw std::runtime_error("pkcs11-tool --list-objects failed: " + result.errors);
    }
    return result.output;
}

std::vector<Pkcs11ToolObject> Pkcs11Tool::listObjects() const
{
    std::vector<Pkcs11ToolObject> objects;
    std::istringstream listing(listObjectsText());
    std::string line;
    while (std::getline(listing, line)) {
        if (line.empty()) {
            continue;
        }
        // Headings start in the first column; the fields of an object are indented.
        if (line[0] != ' ') {
            Pkcs11ToolObject object;
            const size_t end = line.find(';');
            // "Public Key Object; RSA 2048 bits" becomes "Public Key Object". Without a semicolon,
            // end is npos and the whole line is kept.
            object.kind = trimmed(line.substr(0, end));
            // Drops whatever follows these words, so that data objects compare equal by kind.
            if (object.kind.rfind("Data object", 0) == 0) {
                object.kind = "Data object";
            }
            objects.push_back(object);
            continue;
        }
        if (objects.empty()) {
            continue;
        }
        const std::string entry = trimmed(line);
        const size_t colon = entry.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        const std::string name = entry.substr(0, colon);
        std::string value = trimmed(entry.substr(colon + 1));
        if (name == "label") {
            // The length check keeps a lone quote from counting as both ends, which would make
            // size() - 2 wrap around.
            if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
                value = value.substr(1, value.size() - 2);
            }
            objects.back().label = value;
        } else if (name == "ID") {
            objects.back().idHex = value;
        }
    }
    return objects;
}

std::string Pkcs11Tool::readObject(const std::string& type, const std::string& option, const std::string& value) const
{
    TempDir scratch("pexlor-read");
    const std::string outputFile = scratch.file("object.bin");
    // Writing to a file keeps the object's bytes apart from messages on standard output. The file
    // is read back before scratch goes out of scope.
    const CommandResult result = run({"--read-object", "--type", type, option, value, "--output-file", outputFile});
    if (result.exitStatus != 0) {
        throw std::runtime_error("pkcs11-tool --read-object --type " + type + " " + option + " " + value +
                                 " failed: " + result.errors);
    }
    return readFile(outputFile);
}

std::string Pkcs11Tool::readObjectById(const std::string& type, const std::string& idHex) const
{
    return readObject(type, "--id", idHex);
}

std::string Pkcs11Tool::readObjectByLabel(const std::string& type, const std::string& label) const
{
    return readObject(type, "--label", label);
}
