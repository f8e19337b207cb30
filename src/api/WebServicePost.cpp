// The export pdr: posts the caller's XML to the web service and hands back the
// answer's body.
#include "api/WebServicePost.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include <curl/curl.h>

#include "PexlorToken.h"
#include "api/CurlPtr.h"
#include "api/OpenSSLErrorScope.h"
#include "common/HeapPtr.h"
#include "common/Trace.h"

// Build settings (see the top-level README); the neutral values below only
// keep a bare compile working.
#ifndef PEXLOR_DEFAULT_SERVICE_HOST
#define PEXLOR_DEFAULT_SERVICE_HOST "service.example.invalid"
#endif
#ifndef PEXLOR_ALTERNATE_SERVICE_HOST
#define PEXLOR_ALTERNATE_SERVICE_HOST "alternate.example.invalid"
#endif
#ifndef PEXLOR_SERVICE_CA_FILE
#define PEXLOR_SERVICE_CA_FILE ""
#endif
#ifndef PEXLOR_SERVICE_STALL_SECONDS
#define PEXLOR_SERVICE_STALL_SECONDS 60
#endif
#ifndef PEXLOR_SERVICE_MAX_ANSWER_BYTES
#define PEXLOR_SERVICE_MAX_ANSWER_BYTES (64L * 1024 * 1024)
#endif

namespace {

constexpr char DEFAULT_SERVICE_HOST[] = PEXLOR_DEFAULT_SERVICE_HOST;
constexpr char ALTERNATE_SERVICE_HOST[] = PEXLOR_ALTERNATE_SERVICE_HOST;
constexpr char SERVICE_CA_FILE[] = PEXLOR_SERVICE_CA_FILE;
constexpr long STALL_SECONDS = PEXLOR_SERVICE_STALL_SECONDS;
constexpr uint32_t MAX_ANSWER_BYTES = PEXLOR_SERVICE_MAX_ANSWER_BYTES;
static_assert(STALL_SECONDS > 0, "the stall limit must be positive");
static_assert(PEXLOR_SERVICE_MAX_ANSWER_BYTES > 0 && PEXLOR_SERVICE_MAX_ANSWER_BYTES < 0x7fffffffL,
              "the answer cap must fit the 32-bit size of the response block");

constexpr char DEFAULT_SERVICE_PATH[] = "/pexlorkyc1.3/PexlorkycProcessor";
constexpr char ALTERNATE_SERVICE_PORT[] = ":55837";
constexpr char ALTERNATE_SERVICE_PATH[] = "/pexlorkyc1.0/PexlorkycProcessor";
constexpr char XML_CONTENT_TYPE_HEADER[] = "Content-Type: text/xml";
// Redirects stay on TLS, and a loop ends where libcurl 8.3 ends it by default.
constexpr char REDIRECT_PROTOCOLS[] = "https";
constexpr long MAX_REDIRECTS = 30;
// Header and trailer bytes of all the answers of one post, far above what a
// real answer's headers take.
constexpr std::size_t MAX_HEADER_BYTES = 1024 * 1024;

std::string endpointUrl(int32_t selector)
{
    if (selector == 0) {
        return std::string("https://") + DEFAULT_SERVICE_HOST + DEFAULT_SERVICE_PATH;
    }
    return std::string("https://") + ALTERNATE_SERVICE_HOST + ALTERNATE_SERVICE_PORT + ALTERNATE_SERVICE_PATH;
}

// The caller always gets a block it can free; null only when the heap has
// not even one byte left.
char* newEmptyText()
{
    char* text = static_cast<char*>(responseBlockAllocate(1));
    if (text != nullptr) {
        text[0] = '\0';
    }
    return text;
}

// libcurl's global state lives exactly as long as one post.
class CurlGlobalScope {
public:
    CurlGlobalScope() { curl_global_init(CURL_GLOBAL_ALL); }
    ~CurlGlobalScope() { curl_global_cleanup(); }
    CurlGlobalScope(const CurlGlobalScope&) = delete;
    CurlGlobalScope& operator=(const CurlGlobalScope&) = delete;
};

// What the peer has sent so far in one post, beside the body that
// WriteMemoryCallback stores.
struct TransferBudget {
    curl_off_t bodyBytesOfEarlierAnswers = 0;
    curl_off_t bodyBytesOfThisAnswer = 0;
    std::size_t headerBytes = 0;
};

// libcurl's progress callback: body bytes of every answer count against the
// answer cap, also those of the redirect answers libcurl reads and drops.
int holdAnswerCap(void* clientp, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t)
{
    auto* budget = static_cast<TransferBudget*>(clientp);
    // libcurl counts each answer's body from zero again.
    if (dlnow < budget->bodyBytesOfThisAnswer) {
        budget->bodyBytesOfEarlierAnswers += budget->bodyBytesOfThisAnswer;
    }
    budget->bodyBytesOfThisAnswer = dlnow;
    if (budget->bodyBytesOfEarlierAnswers + dlnow > static_cast<curl_off_t>(MAX_ANSWER_BYTES)) {
        PEXLOR_TRACE("pdr", "answers larger than the answer cap\n");
        return 1;
    }
    return 0;
}

// libcurl's header callback, also given the trailers: they are only counted.
size_t holdHeaderCap(char*, size_t size, size_t nitems, void* userdata)
{
    auto* budget = static_cast<TransferBudget*>(userdata);
    const size_t lineSize = size * nitems;
    if (lineSize > MAX_HEADER_BYTES - budget->headerBytes) {
        PEXLOR_TRACE("pdr", "headers larger than the header cap\n");
        return 0;
    }
    budget->headerBytes += lineSize;
    return lineSize;
}

// Runs the POST; true only when the whole answer arrived and was stored.
bool postToService(CURL* handle, curl_slist* headers, const char* body, int32_t selector, MemoryChunk& chunk)
{
    const std::string url = endpointUrl(selector);
    TransferBudget budget;

#ifdef PEXLOR_SERVICE_TEST_SEAM
    serviceTestSeamBeforeOptions(handle);
#endif
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, WriteMemoryCallback);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, static_cast<void*>(&chunk));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(std::strlen(body)));
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, REDIRECT_PROTOCOLS);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    // A peer that stops moving bytes ends the post; a slow but moving one does not.
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, STALL_SECONDS);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, STALL_SECONDS);
    // Refused early when the length is announced; WriteMemoryCallback holds the
    // cap on the answer it stores, holdAnswerCap on all the answers read.
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MAX_ANSWER_BYTES));
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, holdAnswerCap);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, static_cast<void*>(&budget));
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, holdHeaderCap);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, static_cast<void*>(&budget));
    if (SERVICE_CA_FILE[0] != '\0') {
        // The configured file is the only trust anchor: no CA directory beside it.
        curl_easy_setopt(handle, CURLOPT_CAINFO, SERVICE_CA_FILE);
        curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    } else {
#ifdef _WIN32
        // The static libcurl of the DLL has no CA bundle: trust the Windows root store.
        curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    }

#ifdef PEXLOR_SERVICE_TEST_SEAM
    serviceTestSeam(handle, url.c_str());
#endif
    const CURLcode result = curl_easy_perform(handle);
    if (result != CURLE_OK) {
        PEXLOR_TRACE("pdr", "curl_easy_perform() failed: ", curl_easy_strerror(result), "\n");
        return false;
    }
    return true;
}

char* postXml(const char* xml, int32_t selector)
{
    const char* body = xml != nullptr ? xml : "";
    MemoryChunk chunk;
    if (chunk.memory == nullptr) {
        return newEmptyText();
    }

    CurlGlobalScope curlGlobal;
    bool complete = false;
    CurlPtr handle(curl_easy_init());
    if (handle) {
        CurlSlistPtr headers(curl_slist_append(nullptr, XML_CONTENT_TYPE_HEADER));
        complete = postToService(handle.get(), headers.get(), body, selector, chunk);
        // The handle goes before the header list it points to.
        handle.reset();
    }
    // A body cut off by a failed transfer must not pass for a whole answer.
    if (!complete) {
        return newEmptyText();
    }

    HeapPtr<char> result(static_cast<char*>(responseBlockAllocate(std::size_t{chunk.size} + 1)));
    if (!result) {
        return newEmptyText();
    }
    std::memcpy(result.get(), chunk.memory, chunk.size);
    result.get()[chunk.size] = '\0';
    return result.release();
}

} // namespace

#ifndef PEXLOR_SERVICE_TEST_HEAP
void* responseBlockAllocate(std::size_t bytes)
{
    return std::malloc(bytes);
}
void* responseBlockReallocate(void* block, std::size_t bytes)
{
    return std::realloc(block, bytes);
}
#endif

MemoryChunk::MemoryChunk() : memory(static_cast<char*>(responseBlockAllocate(1)))
{
    if (memory != nullptr) {
        memory[0] = '\0';
        capacity = 1;
    }
}

MemoryChunk::~MemoryChunk()
{
    std::free(memory);
}

size_t WriteMemoryCallback(void* contents, size_t size, size_t nmemb, void* userp)
{
    const size_t pieceSize = size * nmemb;
    auto* chunk = static_cast<MemoryChunk*>(userp);

    // A piece that would take the answer past its cap is refused like one the
    // heap cannot hold; the cap also keeps size within its 32 bits.
    if (chunk->size > MAX_ANSWER_BYTES || pieceSize > MAX_ANSWER_BYTES - chunk->size) {
        PEXLOR_TRACE("WriteMemoryCallback", "response larger than the answer cap\n");
        return 0;
    }
    const std::size_t needed = std::size_t{chunk->size} + pieceSize + 1;
    if (needed > chunk->capacity) {
        // Doubling keeps the reallocations few however small the pieces; the
        // cap bounds the block as it bounds the answer.
        const std::size_t capacity =
            std::max(needed, std::min(2 * std::size_t{chunk->capacity}, std::size_t{MAX_ANSWER_BYTES} + 1));
        auto* grown = static_cast<char*>(responseBlockReallocate(chunk->memory, capacity));
        if (grown == nullptr) {
            PEXLOR_TRACE("WriteMemoryCallback", "not enough memory (realloc returned NULL)\n");
            return 0;
        }
        chunk->memory = grown;
        chunk->capacity = static_cast<uint32_t>(capacity);
    }
    std::memcpy(chunk->memory + chunk->size, contents, pieceSize);
    chunk->size += static_cast<uint32_t>(pieceSize);
    chunk->memory[chunk->size] = '\0';
    return pieceSize;
}

extern "C" PEXLOR_EXPORT char* PEXLOR_CALL pdr(const char* xml, int32_t selector)
{
    const OpenSSLErrorScope errorScope;
    try {
        return postXml(xml, selector);
    } catch (...) {
        return newEmptyText();
    }
}
