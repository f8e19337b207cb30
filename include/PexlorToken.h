/* PexlorToken: the C interface a host application includes. */
#ifndef PEXLOR_TOKEN_H
#define PEXLOR_TOKEN_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define PEXLOR_CALL __cdecl
#else
#define PEXLOR_CALL
#endif

#if defined(PEXLOR_BUILDING_LIBRARY)
#if defined(_WIN32)
#define PEXLOR_EXPORT __declspec(dllexport)
#else
#define PEXLOR_EXPORT __attribute__((visibility("default")))
#endif
#else
#if defined(_WIN32)
#define PEXLOR_EXPORT __declspec(dllimport)
#else
#define PEXLOR_EXPORT
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The caller's record: 21 pointer-sized slots, then the status written back.
   Every text is a NUL-terminated narrow string; an empty text is allowed. */
typedef struct TokenRequest {
    const char* tokenPin;
    const char* modulePath;
    const void* reserved1;
    const void* reserved2;
    const void* reserved3;
    const void* reserved4;
    const char* commonName;
    const char* subjectSerialNumber;
    const char* state;
    const char* postalCode;
    const char* telephoneNumber;
    const char* pseudonym;
    const char* org;
    const char* orgUnit;
    const char* country;
    const char* aliasName;
    const char* certificateData;
    const void* reserved5;
    const char* emailAddress;
    const char* encryptionKeyFlag;
    const char* rootCertificateFlag;
    int32_t resultStatus;
} TokenRequest;

/* Results in library-owned buffers (do not free): genCSR, generateCSR,
   getTokenSerialDetails. Results the caller frees with free():
   getHardDriveNumber, gtp, pdr. On Windows that is the free() of msvcrt.dll,
   whose heap the DLL and the host share; a host built against another C
   runtime calls msvcrt.dll's free, never its own.
   gtp returns a block of ten bytes: its nine bytes, then a zero byte.
   getHardDriveNumber, gtp and pdr return a null pointer when memory runs out.
   getHardDriveNumber returns the empty text when the volume serial cannot be
   read.
   importPFX logs in with the library's copy of the PIN of the last record
   given to generateCSR or importCert; a later genCSR or
   getTokenSerialDetails call, which reads no PIN, leaves none known, and with
   no PIN known importPFX makes no login. */
PEXLOR_EXPORT char* PEXLOR_CALL genCSR(TokenRequest* tokenDetails, const char* privateKeyPem);
PEXLOR_EXPORT char* PEXLOR_CALL generateCSR(TokenRequest* tokenDetails);
PEXLOR_EXPORT char* PEXLOR_CALL getHardDriveNumber(void);
PEXLOR_EXPORT char* PEXLOR_CALL getTokenSerialDetails(TokenRequest* tokenDetails);
PEXLOR_EXPORT char* PEXLOR_CALL gtp(void);
PEXLOR_EXPORT int32_t PEXLOR_CALL importCert(TokenRequest* tokenDetails);
PEXLOR_EXPORT int32_t PEXLOR_CALL importPFX(const char* filePath, const char* filePath2, const char* modulePath);
PEXLOR_EXPORT char* PEXLOR_CALL pdr(const char* xml, int32_t selector);
PEXLOR_EXPORT int32_t PEXLOR_CALL testFun(void);

#ifdef __cplusplus
}
#endif

#endif /* PEXLOR_TOKEN_H */
