// The response heap of the service test library: malloc and realloc, except
// for the calls a test asks to fail. Exported so the tests can reach it.
#include <cstdlib>

#include "api/WebServicePost.h"

namespace {

long heapCallsMade = 0;
long firstFailingCall = 0; // 0: none fails
long lastFailingCall = 0;

bool nextCallFails()
{
    ++heapCallsMade;
    return firstFailingCall != 0 && heapCallsMade >= firstFailingCall && heapCallsMade <= lastFailingCall;
}

} // namespace

void* responseBlockAllocate(std::size_t bytes)
{
    return nextCallFails() ? nullptr : std::malloc(bytes);
}

void* responseBlockReallocate(void* block, std::size_t bytes)
{
    return nextCallFails() ? nullptr : std::realloc(block, bytes);
}

// Counting restarts at every call: heap calls first..last (1-based) of the
// following posts fail; first 0 lets all succeed.
extern "C" __attribute__((visibility("default"))) void webTestFailHeapCalls(long first, long last)
{
    heapCallsMade = 0;
    firstFailingCall = first;
    lastFailingCall = last;
}

extern "C" __attribute__((visibility("default"))) long webTestHeapCallsMade()
{
    return heapCallsMade;
}
