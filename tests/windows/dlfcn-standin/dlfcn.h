// Stands in for <dlfcn.h> in the Windows build of the fault module. There
// the module that the fault module forwards to is the soft token linked into
// the same DLL: opening it gives the token, a lookup gives the token's
// function of that name (tests/windows/SoftTokenBackend.cpp).
#pragma once

#define RTLD_NOW 0x0002
#define RTLD_LOCAL 0
#define RTLD_NODELETE 0x1000

#define dlopen softTokenOpen
#define dlsym softTokenFunction

void* softTokenOpen(const char* file, int mode);
void* softTokenFunction(void* handle, const char* name);
