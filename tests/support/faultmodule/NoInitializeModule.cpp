// A module that loads but exports no C_Initialize.
#include "faultmodule/ModuleCounters.h"
#include "token/ModuleExports.h"

namespace {
__attribute__((constructor)) void moduleLoaded()
{
    pexlorCounters_moduleLoaded();
}
__attribute__((destructor)) void moduleUnloaded()
{
    pexlorCounters_moduleUnloaded();
}
} // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_Finalize(CK_VOID_PTR)
{
    pexlorCounters_finalizeCalled();
    return CKR_OK;
}
