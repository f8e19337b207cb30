// Keeps an export's OpenSSL errors off the host's view: the calling thread's
// error queue is left as the export found it.
#pragma once

#include <string>
#include <vector>

// Takes the host's entries off the queue at construction, so the library and
// the modules it loads run on an empty queue, and at destruction drops
// whatever they left and puts the host's entries back in their order, with
// their codes, places, texts and text flags, and the marks the host set on
// them.
class OpenSSLErrorScope {
public:
    OpenSSLErrorScope() noexcept;
    ~OpenSSLErrorScope();
    OpenSSLErrorScope(const OpenSSLErrorScope&) = delete;
    OpenSSLErrorScope& operator=(const OpenSSLErrorScope&) = delete;

private:
    struct Entry {
        unsigned long code = 0;
        std::string file;
        int line = 0;
        std::string function;
        int dataFlags = 0;
        // A copy of a text the queue owned (ERR_TXT_MALLOCED), whole.
        std::string ownedText;
        // A text the host owns: the queue only points at it, and so does the copy.
        const char* hostText = nullptr;
        int marks = 0;
    };
    std::vector<Entry> hostEntries_;
};
