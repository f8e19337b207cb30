// Keeps an export's OpenSSL errors off the host's view: the calling thread's
// error queue is left as the export found it.
#pragma once

#include <string>
#include <vector>

// Takes the host's entries off the queue at construction, so the library and
// the modules it loads run on an empty queue, and at destruction drops
// whatever they left and puts the host's entries back in their order, with
// their codes, places and texts. (A mark the host set is not carried over.)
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
        std::string data;
        bool hasData = false;
    };
    std::vector<Entry> hostEntries_;
};
