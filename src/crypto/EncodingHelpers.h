// Digests, the local-time text and the key-information blob layout.
#pragma once

#include <cstdint>

constexpr int32_t DIGEST_SHA1 = 0;
constexpr int32_t DIGEST_SHA256 = 1;
constexpr int32_t DIGEST_OK = 150;
constexpr int32_t DIGEST_INIT_FAILED = 151;
constexpr int32_t DIGEST_UPDATE_FAILED = 152;
constexpr int32_t DIGEST_FINAL_FAILED = 153;

// Borrows three byte runs; the blob stores them as digest, key id, time.
struct KeyInfoFields {
    int32_t digestHexLen = 0;
    int32_t timeTextLen = 0;
    int32_t keyIdLen = 0;
    const unsigned char* digestHex = nullptr;
    const unsigned char* timeText = nullptr;
    const unsigned char* keyId = nullptr;
};

// Writes the digest at the start of *output (20 or 32 bytes); the pointer itself is not changed.
int32_t computeDigest(int32_t algorithm, const unsigned char* bytes, int32_t count, unsigned char** output);

// The local time in asctime form (25 characters with the line feed), or the
// empty text when the clock cannot be read or converted; prints "Current
// local time and date: %s" on standard output once per call. The text lives
// in a buffer of the library that the next call overwrites.
const char* getCurrentTimeText();
