// A PKCS#11 module for the benchmark: forwards every call it offers (the
// listed functions and C_DestroyObject) to the SoftHSM2 module and adds up
// the time spent inside, so the time a token run spends outside the module
// can be told apart from the key generation's widely varying cost.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "token/ModuleExports.h"

#define TIMING_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::atomic<long long> nanosecondsInside{0};

void* softHsm()
{
    static void* const handle = dlopen(PEXLOR_BENCH_SOFTHSM_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::abort();
    }
    return handle;
}

// Function is a tag of Fn; C_DestroyObject, which only the benchmark calls, has one here.
template <typename Function, typename... Args>
CK_RV forward(Args... args)
{
    auto real = reinterpret_cast<typename Function::Pointer>(dlsym(softHsm(), Function::name));
    if (real == nullptr) {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    const auto start = std::chrono::steady_clock::now();
    const CK_RV rv = real(args...);
    nanosecondsInside +=
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    return rv;
}

struct DestroyObject {
    using Pointer = CK_RV (*)(CK_SESSION_HANDLE, CK_OBJECT_HANDLE);
    static constexpr const char* name = "C_DestroyObject";
};

} // namespace

// Milliseconds spent inside the real module since the last call of this function.
TIMING_EXPORT double benchTakeModuleMilliseconds()
{
    return static_cast<double>(nanosecondsInside.exchange(0)) / 1e6;
}

#define PEXLOR_CK_FUNCTION(function, parameters, arguments)                                                            \
    TIMING_EXPORT CK_RV function parameters                                                                            \
    {                                                                                                                  \
        return forward<Fn::function> arguments;                                                                        \
    }
#include "token/CryptokiFunctions.h"
#undef PEXLOR_CK_FUNCTION

TIMING_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
{
    return forward<DestroyObject>(session, object);
}
