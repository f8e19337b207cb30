// The error-queue scope of the exports.
#include "api/OpenSSLErrorScope.h"

#include <openssl/err.h>

OpenSSLErrorScope::OpenSSLErrorScope() noexcept
{
    try {
        const char* file = nullptr;
        int line = 0;
        const char* function = nullptr;
        const char* data = nullptr;
        int flags = 0;
        for (unsigned long code; (code = ERR_get_error_all(&file, &line, &function, &data, &flags)) != 0;) {
            Entry entry;
            entry.code = code;
            entry.file = file != nullptr ? file : "";
            entry.line = line;
            entry.function = function != nullptr ? function : "";
            entry.hasData = data != nullptr && (flags & ERR_TXT_STRING) != 0;
            entry.data = entry.hasData ? data : "";
            hostEntries_.push_back(std::move(entry));
        }
    } catch (...) {
        // Out of memory: what could not be kept is lost, nothing else changes.
    }
}

OpenSSLErrorScope::~OpenSSLErrorScope()
{
    ERR_clear_error();
    for (const Entry& entry : hostEntries_) {
        ERR_new();
        ERR_set_debug(entry.file.c_str(), entry.line, entry.function.c_str());
        if (entry.hasData) {
            ERR_set_error(ERR_GET_LIB(entry.code), ERR_GET_REASON(entry.code), "%s", entry.data.c_str());
        } else {
            ERR_set_error(ERR_GET_LIB(entry.code), ERR_GET_REASON(entry.code), nullptr);
        }
    }
}
