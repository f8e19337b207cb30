// Diagnostic trace points. The library has no trace sink, so a trace point
// composes nothing and has no effect; the arguments document the step.
#pragma once

template <typename... Items>
inline void traceLine(const char* /*operation*/, int /*line*/, const Items&... /*items*/)
{
}

#define PEXLOR_TRACE(operation, ...) traceLine(operation, __LINE__, __VA_ARGS__)
