// Pieces of the robustness tests through the exports: what a call did to the
// tokens, whether it left a module loaded or initialised, and the running of
// one export through a test module that the test holds.
#pragma once

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "FaultModuleControl.h"
#include "Pkcs11Tool.h"
#include "SoftHsmToken.h"

// Each object of a token as pkcs11-tool lists it (its kind and its attribute
// lines), sorted, so two listings compare as multisets.
inline std::vector<std::string> objectBlocks(const Pkcs11Tool& tool)
{
    std::vector<std::string> blocks;
    std::istringstream listing(tool.listObjectsText());
    for (std::string line; std::getline(listing, line);) {
        if (line.empty()) {
            continue;
        }
        if (line[0] != ' ' || blocks.empty()) {
            // Data objects carry their place in the listing, which moves as objects come and go.
            blocks.push_back(line.rfind("Data object", 0) == 0 ? "Data object" : line);
        } else {
            blocks.back() += "\n" + line;
        }
    }
    std::sort(blocks.begin(), blocks.end());
    return blocks;
}

// The blocks of from that are not in what, counted with their repeats.
inline std::vector<std::string> blocksMissing(const std::vector<std::string>& from,
                                              const std::vector<std::string>& what)
{
    std::vector<std::string> missing;
    std::set_difference(from.begin(), from.end(), what.begin(), what.end(), std::back_inserter(missing));
    return missing;
}

// Whether the process holds the library at path loaded; looks without loading it.
inline bool libraryLoaded(const std::string& path)
{
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    dlclose(handle);
    return true;
}

// The test modules keep SoftHSM loaded for the life of the process. A case
// whose module never passed C_Finalize on leaves it initialised, and the next
// case's C_Initialize would be refused: finalise it behind the modules' back.
inline void finaliseSoftHsm()
{
    void* softhsm = dlopen(SoftHsmToken::modulePath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (softhsm == nullptr) {
        return;
    }
    if (auto finalize = reinterpret_cast<Fn::C_Finalize::Pointer>(dlsym(softhsm, Fn::C_Finalize::name))) {
        finalize(nullptr);
    }
    dlclose(softhsm);
}

// What one export call did with the module it was given.
struct ModuleUse {
    unsigned long initialised = 0; // C_Initialize calls answered CKR_OK
    unsigned long finalised = 0;   // C_Finalize calls
    unsigned long loads = 0;
    unsigned long unloads = 0;
    bool stillLoaded = false; // after the test let go of its own hold
};

// Holds the test module at path (only tokens that are initialised listed),
// lets setUp arm it, runs call, and measures how the library left the module.
template <typename SetUp, typename Call>
ModuleUse runThroughModule(const std::string& path, SetUp setUp, Call call)
{
    const ModuleCounts before = moduleCounts();
    ModuleCounts afterCall;
    {
        FaultModule module(path);
        module.hideUninitialised(true);
        setUp(module);
        call();
        afterCall = moduleCounts();
        finaliseSoftHsm();
    }
    const ModuleCounts after = moduleCounts();
    ModuleUse use;
    use.initialised = afterCall.initializeSucceeded - before.initializeSucceeded;
    use.finalised = afterCall.finalizeCalls - before.finalizeCalls;
    use.loads = after.loads - before.loads;
    use.unloads = after.unloads - before.unloads;
    use.stillLoaded = libraryLoaded(path);
    return use;
}

// No module left initialised or loaded once the export has returned. A module
// without C_Finalize cannot be finalised; it must still be unloaded.
inline ::testing::AssertionResult leftNothingBehind(const ModuleUse& use, bool moduleHasFinalize = true)
{
    if (moduleHasFinalize && use.initialised != use.finalised) {
        return ::testing::AssertionFailure()
               << use.initialised << " successful C_Initialize against " << use.finalised << " C_Finalize";
    }
    if (use.loads != use.unloads || use.stillLoaded) {
        return ::testing::AssertionFailure() << use.loads << " loads against " << use.unloads << " unloads"
                                             << (use.stillLoaded ? ", module still loaded" : "");
    }
    return ::testing::AssertionSuccess();
}
