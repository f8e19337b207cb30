// A host that defines its own getHardDriveNumber and shows it to the loaded
// library (linked with -rdynamic): the library must go on calling its own
// device identifier, never the host's function.
#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "PexlorToken.h"

namespace {

int hostFunctionCalls = 0;
char hostText[] = "the host's own identifier";

} // namespace

extern "C" __attribute__((visibility("default"))) char* getHardDriveNumber(void)
{
    ++hostFunctionCalls;
    return hostText; // not a heap block: freeing it would abort the host
}

namespace {

struct FreeBlock {
    void operator()(char* block) const { std::free(block); }
};

class LoadedLibrary {
public:
    LoadedLibrary() : handle_(dlopen(PEXLOR_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL))
    {
        if (handle_ == nullptr) {
            throw std::runtime_error(std::string("dlopen: ") + dlerror());
        }
    }
    ~LoadedLibrary() { dlclose(handle_); }
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    template <typename Function>
    Function resolve(const char* name) const
    {
        void* symbol = dlsym(handle_, name);
        if (symbol == nullptr) {
            throw std::runtime_error(std::string("missing export ") + name);
        }
        return reinterpret_cast<Function>(symbol);
    }

private:
    void* handle_;
};

TEST(SymbolClash, TokenlessSerialDetailsUseTheLibrarysOwnIdentifier)
{
    ASSERT_NE(dlsym(RTLD_DEFAULT, "getHardDriveNumber"), nullptr) << "the host does not show its function";
    const LoadedLibrary library;
    auto libraryIdentifier = library.resolve<char* (*)()>("getHardDriveNumber");
    auto getTokenSerialDetails = library.resolve<char* (*)(TokenRequest*)>("getTokenSerialDetails");
    ASSERT_NE(reinterpret_cast<void*>(libraryIdentifier), reinterpret_cast<void*>(&getHardDriveNumber));

    const std::unique_ptr<char, FreeBlock> identifier(libraryIdentifier());
    ASSERT_NE(identifier, nullptr);

    const char empty[] = "";
    TokenRequest request{};
    request.tokenPin = empty;
    request.modulePath = empty; // no module: the device identifier and "$@Windows"
    const char* text = getTokenSerialDetails(&request);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), std::string(identifier.get()) + "$@Windows");
    EXPECT_EQ(hostFunctionCalls, 0);
}

} // namespace
