// Loads a private copy of the built library by path, as a host does, and
// resolves the nine exports by name. Each host has its own copy, so its call
// state starts as at load whatever ran before in the process; the copy is
// unloaded when the host goes.
#pragma once

#include <dlfcn.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "PexlorToken.h"

class ExportsHost {
public:
    using GenCSRFn = char* (*)(TokenRequest*, const char*);
    using RecordTextFn = char* (*)(TokenRequest*);
    using NoArgTextFn = char* (*)();
    using ImportCertFn = int32_t (*)(TokenRequest*);
    using ImportPFXFn = int32_t (*)(const char*, const char*, const char*);
    using PdrFn = char* (*)(const char*, int32_t);
    using TestFunFn = int32_t (*)();

    // libraryPath: the built library, or one of its test twins.
    explicit ExportsHost(const std::string& folder, const std::string& libraryPath = PEXLOR_LIBRARY_PATH)
    {
        copyPath = std::filesystem::path(folder) / ("PexlorToken-" + std::to_string(++copies()) + ".so");
        std::filesystem::copy_file(libraryPath, copyPath, std::filesystem::copy_options::overwrite_existing);
        handle = dlopen(copyPath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            throw std::runtime_error(std::string("dlopen failed: ") + dlerror());
        }
        genCSR = resolve<GenCSRFn>("genCSR");
        generateCSR = resolve<RecordTextFn>("generateCSR");
        getHardDriveNumber = resolve<NoArgTextFn>("getHardDriveNumber");
        getTokenSerialDetails = resolve<RecordTextFn>("getTokenSerialDetails");
        gtp = resolve<NoArgTextFn>("gtp");
        importCert = resolve<ImportCertFn>("importCert");
        importPFX = resolve<ImportPFXFn>("importPFX");
        pdr = resolve<PdrFn>("pdr");
        testFun = resolve<TestFunFn>("testFun");
    }

    ExportsHost(const ExportsHost&) = delete;
    ExportsHost& operator=(const ExportsHost&) = delete;

    ~ExportsHost() { unload(); }

    // Unloads the library now (runs its exit handlers); the exports are gone.
    void unload()
    {
        if (handle != nullptr) {
            dlclose(handle);
        }
        handle = nullptr;
    }

    GenCSRFn genCSR = nullptr;
    RecordTextFn generateCSR = nullptr;
    NoArgTextFn getHardDriveNumber = nullptr;
    RecordTextFn getTokenSerialDetails = nullptr;
    NoArgTextFn gtp = nullptr;
    ImportCertFn importCert = nullptr;
    ImportPFXFn importPFX = nullptr;
    PdrFn pdr = nullptr;
    TestFunFn testFun = nullptr;

private:
    template <typename Function>
    Function resolve(const char* name)
    {
        void* symbol = dlsym(handle, name);
        if (symbol == nullptr) {
            throw std::runtime_error(std::string("missing export ") + name);
        }
        return reinterpret_cast<Function>(symbol);
    }

    static int& copies()
    {
        static int count = 0;
        return count;
    }

    std::filesystem::path copyPath;
    void* handle = nullptr;
};
