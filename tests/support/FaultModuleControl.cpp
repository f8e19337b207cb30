/*
 * Loads a fault module and steers it through its exported pexlorFault_ functions, looked up by
 * name on each call. The setters change state inside the module, which outlives a single
 * FaultModule if something else keeps the file loaded, so the constructor begins with a reset. The
 * reading methods draw on the module's call log: sequence() and callsOf() both filter what calls()
 * returns.
 */
#include "FaultModuleControl.h"

#include <dlfcn.h>

#include <stdexcept>

std::string faultModulePath()
{
    return PEXLOR_FAULT_MODULE_PATH;
}

std::string faultModuleWithoutPath(const std::string& function)
{
    // For C_Sign the file name becomes libpexlor_fault_module_no_C_Sign.so; the variant must exist
    // in that folder for the constructor to load it.
    return std::string(PEXLOR_FAULT_MODULE_DIR) + "/libpexlor_fault_module_no_" + function + ".so";
}

std::string noInitializeModulePath()
{
    return PEXLOR_NO_INITIALIZE_MODULE_PATH;
}

FaultModule::FaultModule(const std::string& path) : modulePath(path)
{
    handle = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        throw std::runtime_error("cannot load " + modulePath + ": " + dlerror());
    }
    // dlopen returns the instance already in the process if there is one, along with any faults
    // set on it earlier.
    reset();
}

FaultModule::~FaultModule()
{
    // Gives up this object's reference only; the module stays loaded while another dlopen of it is
    // still open.
    dlclose(handle);
}

void* FaultModule::symbol(const std::string& name) const
{
    void* found = dlsym(handle, name.c_str());
    if (found == nullptr) {
        throw std::runtime_error(name + " missing from " + modulePath);
    }
    return found;
}

// The cast is unchecked: Function must match the exported function's real signature, since a
// mismatch shows up neither at compile time nor in the lookup.
template <typename Function>
Function FaultModule::control(const char* name) const
{
    return reinterpret_cast<Function>(symbol(name));
}

void FaultModule::reset()
{
    control<void (*)()>("pexlorFault_reset")();
}

void FaultModule::failCall(const std::string& function, unsigned long nth, CK_RV rv, bool forward)
{
    control<void (*)(const char*, unsigned long, CK_RV, bool)>("pexlorFault_failCall")(
        function.c_str(), nth, rv, forward);
}

void FaultModule::hideUninitialised(bool hide)
{
    control<void (*)(bool)>("pexlorFault_hideUninitialised")(hide);
}

void FaultModule::reportSlots(unsigned long count)
{
    control<void (*)(unsigned long)>("pexlorFault_reportSlots")(count);
}

void FaultModule::reportSignatureLength(CK_ULONG length)
{
    // The leading true switches the fault on. This class offers no matching call to switch it off,
    // unlike hideUninitialised, which takes the flag from the caller.
    control<void (*)(bool, CK_ULONG)>("pexlorFault_reportSignatureLength")(true, length);
}

void FaultModule::garbleSignature()
{
    control<void (*)(bool)>("pexlorFault_garbleSignature")(true);
}

void FaultModule::reportModulusLength(CK_ULONG length)
{
    control<void (*)(CK_ULONG)>("pexlorFault_reportModulusLength")(length);
}

void FaultModule::padModulus(CK_ULONG length)
{
    control<void (*)(CK_ULONG)>("pexlorFault_padModulus")(length);
}

void FaultModule::leaveTokenInfoUnfilled()
{
    control<void (*)(bool)>("pexlorFault_leaveTokenInfoUnfilled")(true);
}

void FaultModule::wideSlotIds()
{
    control<void (*)(bool)>("pexlorFault_wideSlotIds")(true);
}

unsigned long FaultModule::callCount(const std::string& function) const
{
    return control<unsigned long (*)(const char*)>("pexlorFault_callCount")(function.c_str());
}

std::vector<RecordedCall> FaultModule::calls() const
{
    // The module returns a pointer to its own log, and the copy made here keeps the result
    // unchanged when further calls are recorded.
    return *control<const std::vector<RecordedCall>* (*)()>("pexlorFault_log")();
}

std::vector<std::string> FaultModule::sequence() const
{
    std::vector<std::string> names;
    for (const RecordedCall& call : calls()) {
        names.push_back(call.function);
    }
    return names;
}

std::vector<RecordedCall> FaultModule::callsOf(const std::string& function) const
{
    std::vector<RecordedCall> matching;
    for (const RecordedCall& call : calls()) {
        if (call.function == function) {
            matching.push_back(call);
        }
    }
    return matching;
}

ModuleCounts moduleCounts()
{
    // Called directly and not through a loaded handle, so it needs no FaultModule object.
    return pexlorCounters_get();
}
