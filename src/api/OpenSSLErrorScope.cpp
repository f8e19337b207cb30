// The error-queue scope of the exports.
#include "api/OpenSSLErrorScope.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

namespace {

// No call of OpenSSL 3.0 reports a mark, and probing with ERR_pop_to_mark
// would drop entries that cannot be read in place (only the oldest and the
// newest can). The marks are counted per slot of the thread's ERR_STATE,
// whose layout <openssl/err.h> declares for 3.0 (deprecated there); a slot is
// trusted only while it holds the code the queue gives as oldest.
int marksOfOldestEntry()
{
    const unsigned long oldest = ERR_peek_error();
    const ERR_STATE* state = ERR_get_state();
    if (oldest == 0 || state == nullptr || state->bottom < 0 || state->bottom >= ERR_NUM_ERRORS) {
        return 0;
    }
    const int slot = (state->bottom + 1) % ERR_NUM_ERRORS;
    if (state->err_buffer[slot] != oldest || state->err_marks[slot] < 0) {
        return 0;
    }
    return state->err_marks[slot];
}

void restoreData(const char* ownedText, const char* hostText, int dataFlags)
{
    if ((dataFlags & ERR_TXT_MALLOCED) != 0) {
        // The queue frees what it owns with OPENSSL_free.
        char* copy = OPENSSL_strdup(ownedText);
        if (copy != nullptr) {
            ERR_set_error_data(copy, dataFlags);
        }
    } else if (hostText != nullptr) {
        ERR_set_error_data(const_cast<char*>(hostText), dataFlags);
    }
}

} // namespace

OpenSSLErrorScope::OpenSSLErrorScope() noexcept
{
    try {
        const char* file = nullptr;
        int line = 0;
        const char* function = nullptr;
        const char* data = nullptr;
        int flags = 0;
        for (;;) {
            const int marks = marksOfOldestEntry();
            const unsigned long code = ERR_get_error_all(&file, &line, &function, &data, &flags);
            if (code == 0) {
                break;
            }
            Entry entry;
            entry.code = code;
            entry.file = file != nullptr ? file : "";
            entry.line = line;
            entry.function = function != nullptr ? function : "";
            entry.dataFlags = flags;
            // An entry without data reads as the empty text with no flags.
            if (data != nullptr && (flags & ERR_TXT_MALLOCED) != 0) {
                entry.ownedText = data;
            } else if (data != nullptr && (flags != 0 || data[0] != '\0')) {
                entry.hostText = data;
            }
            entry.marks = marks;
            hostEntries_.push_back(std::move(entry));
        }
    } catch (...) {
        // Out of memory: what could not be kept is lost, nothing else changes.
    }
}

OpenSSLErrorScope::~OpenSSLErrorScope()
{
    static char noText[] = "";
    ERR_clear_error();
    for (const Entry& entry : hostEntries_) {
        ERR_new();
        ERR_set_debug(entry.file.c_str(), entry.line, entry.function.c_str());
        // A slot keeps the text buffer of an earlier entry, which would show
        // as ERR_TXT_MALLOCED; this frees it, and ERR_set_error then leaves no data.
        ERR_set_error_data(noText, 0);
        ERR_set_error(ERR_GET_LIB(entry.code), ERR_GET_REASON(entry.code), nullptr);
        restoreData(entry.ownedText.c_str(), entry.hostText, entry.dataFlags);
        for (int mark = 0; mark < entry.marks; ++mark) {
            ERR_set_mark();
        }
    }
}
