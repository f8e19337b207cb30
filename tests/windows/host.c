/* A small Windows host for PexlorToken.dll: loads it by wide path, looks the
   exports up by name and by ordinal, calls the ones that need no token nor
   network with cdecl, and frees the caller-owned blocks with msvcrt's free.
   Prints key=value lines for the script that judges them; exits non-zero on
   the first fault it finds itself.
     host.exe <path to PexlorToken.dll> */
#include <windows.h>

#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

typedef int32_t(__cdecl* TestFunFn)(void);
typedef char*(__cdecl* BlockFn)(void);

/* Calls a function of three pointer arguments and measures how far the
   stack pointer moved across the call: cdecl leaves the 12 bytes of
   arguments for the caller (-12), a callee that pops them gives 0. */
static int32_t callThreeArguments(FARPROC function, const void* first, const void* second, const void* third,
                                  int32_t* stackDrift)
{
    int32_t result;
    int32_t drift;
    const void* scratch = second; /* edx is not kept across the call */
    __asm__ volatile("movl %%esp, %%esi\n\t"
                     "pushl %%edi\n\t"
                     "pushl %%edx\n\t"
                     "pushl %%ecx\n\t"
                     "call *%%ebx\n\t"
                     "movl %%esp, %%ecx\n\t"
                     "subl %%esi, %%ecx\n\t"
                     "movl %%esi, %%esp"
                     : "=a"(result), "=c"(drift), "+d"(scratch)
                     : "b"(function), "c"(first), "D"(third)
                     : "esi", "memory", "cc");
    *stackDrift = drift;
    return result;
}

enum { DEVICE_IDENTIFIER_BLOCK = 1024, GTP_BLOCK = 10 };

/* The exports in alphabetical order: their ordinals are 1 to 9. */
static const char* const exportNames[] = {
    "genCSR",
    "generateCSR",
    "getHardDriveNumber",
    "getTokenSerialDetails",
    "gtp",
    "importCert",
    "importPFX",
    "pdr",
    "testFun",
};

static int failures;

static void fail(const char* what)
{
    printf("FAIL: %s\n", what);
    ++failures;
}

static FARPROC byOrdinal(HMODULE module, WORD ordinal)
{
    return GetProcAddress(module, (LPCSTR)(ULONG_PTR)ordinal);
}

static FARPROC byName(HMODULE module, const char* name)
{
    return GetProcAddress(module, name);
}

/* A block from the runtime heap the host shares: msvcrt knows its size. */
static void checkHeapBlock(const char* what, void* block, size_t expectedSize)
{
    if (!block) {
        printf("FAIL: %s returned no block\n", what);
        ++failures;
        return;
    }
    size_t size = _msize(block);
    if (size != expectedSize) {
        printf("FAIL: %s block has %lu bytes in msvcrt's heap, expected %lu\n",
               what,
               (unsigned long)size,
               (unsigned long)expectedSize);
        ++failures;
    }
}

static void printHex(const char* key, const unsigned char* bytes, size_t length)
{
    printf("%s=", key);
    for (size_t i = 0; i < length; ++i) {
        printf("%02x", bytes[i]);
    }
    printf("\n");
}

/* Calls a block export twice: each call must give a block of its own in
   msvcrt's heap, both with the same content. Returns the first block, to be
   freed by the caller, or NULL after a fault. */
static char* callTwice(BlockFn function, const char* what, size_t blockSize)
{
    char* first = function();
    char* second = function();
    checkHeapBlock(what, first, blockSize);
    checkHeapBlock(what, second, blockSize);
    int sound = first && second;
    if (sound && first == second) {
        printf("FAIL: two %s calls returned the same block\n", what);
        ++failures;
        sound = 0;
    }
    if (sound && memcmp(first, second, blockSize) != 0) {
        printf("FAIL: two %s calls returned different contents\n", what);
        ++failures;
        sound = 0;
    }
    free(second);
    if (!sound) {
        free(first);
        return NULL;
    }
    return first;
}

static void checkGtp(BlockFn gtp, const char* how)
{
    char* block = callTwice(gtp, "gtp", GTP_BLOCK);
    if (!block) {
        return;
    }
    char key[32];
    snprintf(key, sizeof key, "gtp.%s", how);
    /* The nine configured bytes, then a zero. */
    printHex(key, (const unsigned char*)block, GTP_BLOCK - 1);
    if (block[GTP_BLOCK - 1] != '\0') {
        printf("FAIL: gtp's tenth byte is not zero\n");
        ++failures;
    }
    free(block);
}

static void checkHardDriveNumber(BlockFn getHardDriveNumber, const char* how)
{
    char* block = callTwice(getHardDriveNumber, "getHardDriveNumber", DEVICE_IDENTIFIER_BLOCK);
    if (!block) {
        return;
    }
    /* The zero fill covers the whole block behind the text. */
    for (size_t i = strlen(block); i < DEVICE_IDENTIFIER_BLOCK; ++i) {
        if (block[i] != 0) {
            fail("getHardDriveNumber block is not zero after the text");
            break;
        }
    }
    printf("getHardDriveNumber.%s=%s\n", how, block);
    free(block);
}

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: host.exe <PexlorToken.dll>\n");
        return 2;
    }
    HMODULE module = LoadLibraryW(argv[1]);
    if (!module) {
        printf("FAIL: LoadLibraryW error %lu\n", (unsigned long)GetLastError());
        return 1;
    }

    for (WORD ordinal = 1; ordinal <= sizeof exportNames / sizeof exportNames[0]; ++ordinal) {
        const char* name = exportNames[ordinal - 1];
        FARPROC named = byName(module, name);
        FARPROC numbered = byOrdinal(module, ordinal);
        if (!named || named != numbered) {
            printf("FAIL: export %s and ordinal %u differ\n", name, (unsigned)ordinal);
            ++failures;
        }
    }
    if (byOrdinal(module, 10) || byName(module, "_testFun") || byName(module, "testFun@0")) {
        fail("an export beyond the nine, or a decorated name, resolves");
    }

    TestFunFn testFunByName = (TestFunFn)(void*)byName(module, "testFun");
    TestFunFn testFunByOrdinal = (TestFunFn)(void*)byOrdinal(module, 9);
    BlockFn gtpByName = (BlockFn)(void*)byName(module, "gtp");
    BlockFn gtpByOrdinal = (BlockFn)(void*)byOrdinal(module, 5);
    BlockFn driveByName = (BlockFn)(void*)byName(module, "getHardDriveNumber");
    BlockFn driveByOrdinal = (BlockFn)(void*)byOrdinal(module, 3);
    if (!testFunByName || !testFunByOrdinal || !gtpByName || !gtpByOrdinal || !driveByName || !driveByOrdinal) {
        fail("an export is missing");
        return 1;
    }

    /* importPFX with a module that cannot be loaded: no token, result 0. */
    FARPROC importPfx = byOrdinal(module, 7);
    if (importPfx) {
        int32_t drift = 0;
        int32_t result = callThreeArguments(importPfx, "a.pfx", "b.pfx", "no-such-module.dll", &drift);
        printf("importPFX.result=%ld\n", (long)result);
        printf("importPFX.stackDrift=%ld\n", (long)drift);
    }

    printf("testFun.name=%ld\n", (long)testFunByName());
    printf("testFun.ordinal=%ld\n", (long)testFunByOrdinal());
    checkGtp(gtpByName, "name");
    checkGtp(gtpByOrdinal, "ordinal");
    checkHardDriveNumber(driveByName, "name");
    checkHardDriveNumber(driveByOrdinal, "ordinal");

    if (!FreeLibrary(module)) {
        fail("FreeLibrary");
    }
    printf("unloaded=1\n");
    return failures ? 1 : 0;
}
