// The web service post behind the export pdr: one synchronous HTTPS POST of
// an XML text with libcurl's easy interface, the answer's body returned as a
// fresh zero-terminated block from the runtime heap.
#pragma once

#include <cstddef>
#include <cstdint>

// The growing response block of one post. It owns memory, a block of
// capacity bytes from the runtime heap holding size bytes and, once a byte
// has arrived, a zero byte.
struct MemoryChunk {
    char* memory = nullptr;
    uint32_t size = 0;
    uint32_t capacity = 0;

    MemoryChunk();
    ~MemoryChunk();
    MemoryChunk(const MemoryChunk&) = delete;
    MemoryChunk& operator=(const MemoryChunk&) = delete;
};

// libcurl's write callback; userp is the call's MemoryChunk. Returns the
// number of bytes taken: anything but size * nmemb makes the transfer fail.
size_t WriteMemoryCallback(void* contents, size_t size, size_t nmemb, void* userp);

// The runtime-heap calls behind the response and result blocks. The library
// defines them as malloc and realloc unless PEXLOR_SERVICE_TEST_HEAP is set,
// in which case a test build supplies its own.
void* responseBlockAllocate(std::size_t bytes);
void* responseBlockReallocate(void* block, std::size_t bytes);

#ifdef PEXLOR_SERVICE_TEST_SEAM
// Test builds only: called with each post's libcurl handle before pdr sets
// its options, so a test can give the handle settings pdr must override.
void serviceTestSeamBeforeOptions(void* curlHandle);
// Test builds only: called with each post's libcurl handle and URL just
// before the transfer, so a test can send the fixed URLs to its own server.
void serviceTestSeam(void* curlHandle, const char* url);
#endif
