/* PexlorToken: the C interface a host application includes.

   Calls are made one at a time: the library keeps its state process-wide and
   takes no lock, so no two calls may run at once, from any threads. */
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

/* Status words: the resultStatus that generateCSR and getTokenSerialDetails
   write, and the result of importCert. No other value is reported. */
#define PEXLOR_STATUS_OK 1                      /* success */
#define PEXLOR_STATUS_RESET 9000                /* no flow ran: importCert without a record, or memory ran out */
#define PEXLOR_STATUS_LOAD_LIBRARY_FAILED 9001  /* the PKCS#11 module cannot be loaded */
#define PEXLOR_STATUS_INITIALIZE_FAILED 9002    /* C_Initialize failed, or the module has none */
#define PEXLOR_STATUS_OPEN_SESSION_FAILED 9003  /* C_OpenSession failed */
#define PEXLOR_STATUS_NO_TOKEN 9004             /* no token listed, its information unreadable, or none initialised */
#define PEXLOR_STATUS_LOGIN_FAILED 9006         /* C_Login failed: a wrong or locked PIN */
#define PEXLOR_STATUS_CLOSE_SESSION_FAILED 9008 /* closing the previous token's session failed */
#define PEXLOR_STATUS_KEY_DATA_FAILED 9009      /* reading the new public key, or storing its key information, failed */
#define PEXLOR_STATUS_PUBLIC_KEY_DIGEST_FAILED 9010 /* the digest of the new public key failed */
#define PEXLOR_STATUS_PUBLIC_KEY_BUILD_FAILED 9011  /* the request's public key could not be built */
#define PEXLOR_STATUS_CSR_BUILD_FAILED 64           /* the request could not be built, or is too long for its buffer */
#define PEXLOR_STATUS_CREATE_CERT_FAILED 88         /* C_CreateObject of the certificate failed */
#define PEXLOR_STATUS_NO_PRIVATE_KEY 90             /* the new private key was not found on the token */
#define PEXLOR_STATUS_KEY_PAIR_FAILED 91            /* C_GenerateKeyPair failed */
#define PEXLOR_STATUS_SIGN_INIT_FAILED 92           /* C_SignInit failed */
#define PEXLOR_STATUS_SIGN_FAILED 93                /* C_Sign failed, or its signature was unusable or did not verify */
/* importCert only: the certificate could not be read. */
#define PEXLOR_PARSE_CERT_FAILED 74           /* not a certificate (PEM expected), or not encodable again */
#define PEXLOR_PARSE_SUBJECT_FAILED 75        /* its subject cannot be encoded */
#define PEXLOR_PARSE_ISSUER_FAILED 76         /* its issuer cannot be encoded */
#define PEXLOR_PARSE_SERIAL_FAILED 77         /* its serial number cannot be encoded */
#define PEXLOR_PARSE_NOT_BEFORE_FAILED 78     /* it has no notBefore time */
#define PEXLOR_PARSE_NOT_AFTER_FAILED 79      /* it has no notAfter time */
#define PEXLOR_PARSE_SIG_ALG_FAILED 80        /* its signature algorithm is unknown */
#define PEXLOR_PARSE_SIGNATURE_DUMP_FAILED 81 /* its signature cannot be read */
#define PEXLOR_PARSE_PUBLIC_KEY_FAILED 84     /* not a root certificate, and its key is not RSA */
#define PEXLOR_PARSE_MODULUS_DIGEST_FAILED 85 /* the digest of its RSA modulus failed */
#define PEXLOR_PARSE_NO_SERIAL (-1)           /* it has no serial number */

#ifdef __cplusplus
extern "C" {
#endif

/* The caller's record: 21 pointer-sized slots, then the status written back.
   Every text is a NUL-terminated narrow string; an empty text is allowed and
   a null pointer reads as one. An export reads only the fields named at it
   below, only during the call; the others may hold anything. The library
   writes nothing into the record but resultStatus. */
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

/* Results in library-owned buffers (do not free): genCSR and generateCSR
   return one and the same buffer, getTokenSerialDetails another. Each holds
   at most 2047 bytes of text and keeps it until the next call that writes it:
   copy the text before then. After a failure a buffer may still hold an
   earlier call's text: check the status before reading the text.
   Results the caller frees with free(): getHardDriveNumber, gtp, pdr. On
   Windows that is the free() of msvcrt.dll, whose heap the DLL and the host
   share; a host built against another C runtime calls msvcrt.dll's free,
   never its own. getHardDriveNumber, gtp and pdr return a null pointer when
   memory runs out.
   An empty module path (the record's modulePath, importPFX's modulePath)
   loads the default module "eTPKCS11.dll"; getTokenSerialDetails instead
   answers without a token.
   A null record: generateCSR and getTokenSerialDetails return their buffer
   unchanged, importCert returns PEXLOR_STATUS_RESET, genCSR the empty text. */

/* A request signed in software with privateKeyPem, a PEM RSA private key
   without a pass phrase; no module is loaded. Reads commonName to country,
   emailAddress, aliasName and encryptionKeyFlag; never writes resultStatus.
   The buffer holds the PEM request, or the empty text on any failure. */
PEXLOR_EXPORT char* PEXLOR_CALL genCSR(TokenRequest* tokenDetails, const char* privateKeyPem);

/* An RSA 2048-bit key pair under aliasName on the first initialised token,
   and a request that the token signs. Reads tokenPin (a copy is kept for
   importPFX) and modulePath, and after a successful login commonName to
   country, emailAddress, aliasName and encryptionKeyFlag. Writes
   resultStatus. The buffer holds the PEM request only on PEXLOR_STATUS_OK;
   a flow that stops before the request step (no module, no token, a wrong
   PIN: 9006) leaves the earlier text, one that fails in it leaves a short
   failure text or none. Once logged in it prints one line to standard
   output: "Current local time and date: " and the local time as asctime
   gives it. */
PEXLOR_EXPORT char* PEXLOR_CALL generateCSR(TokenRequest* tokenDetails);

/* The serial number of the volume of the common documents folder (on Linux
   the volume of /home, or /) as unsigned decimal text in a new block of 1024
   bytes; the empty text when it cannot be read. */
PEXLOR_EXPORT char* PEXLOR_CALL getHardDriveNumber(void);

/* Reads modulePath only. With a module: the last listed token's serial number
   (16 characters), "$@", then its manufacturer id (32 characters), blanks
   kept; no session is opened. Writes resultStatus; a failure leaves the
   earlier text. Without a module: getHardDriveNumber's text, "$@" and
   "Windows"; resultStatus is left as it was. */
PEXLOR_EXPORT char* PEXLOR_CALL getTokenSerialDetails(TokenRequest* tokenDetails);

/* A new block of ten bytes: the library's nine bytes, then a zero byte. */
PEXLOR_EXPORT char* PEXLOR_CALL gtp(void);

/* Imports certificateData under aliasName onto every initialised token
   listed. The certificate is PEM text: the field is read up to its first
   zero byte, which cuts DER short (PEXLOR_PARSE_CERT_FAILED). A
   rootCertificateFlag beginning with '1' marks a root certificate, whose key
   need not be RSA. Reads tokenPin (a copy is kept for importPFX) and
   modulePath, and after a successful login aliasName, certificateData and
   rootCertificateFlag. Returns the status word, a PEXLOR_PARSE_ code
   included; leaves resultStatus as it was. */
PEXLOR_EXPORT int32_t PEXLOR_CALL importCert(TokenRequest* tokenDetails);

/* Logs in on each initialised token of the module with the library's copy of
   the PIN of the last record given to generateCSR or importCert, and goes no
   further. A later genCSR or getTokenSerialDetails call, which reads no PIN,
   leaves none known, and with no PIN known there is no login. Reads no file:
   filePath and filePath2 (texts or null) are not used. Returns 0 whatever
   happens. */
PEXLOR_EXPORT int32_t PEXLOR_CALL importPFX(const char* filePath, const char* filePath2, const char* modulePath);

/* Posts xml (null: an empty body) with "Content-Type: text/xml" over HTTPS:
   selector 0 to the default service host, path
   /pexlorkyc1.3/PexlorkycProcessor; any other selector to the alternate
   service host, port 55837, path /pexlorkyc1.0/PexlorkycProcessor (both
   hosts are build settings). Redirects to HTTPS are followed. Returns the
   answer's body in a new block, also under an HTTP error status; the empty
   text on every failure of the transfer (no connection, an untrusted
   certificate, a stalled, cut off or oversized answer). */
PEXLOR_EXPORT char* PEXLOR_CALL pdr(const char* xml, int32_t selector);

/* Returns 1. */
PEXLOR_EXPORT int32_t PEXLOR_CALL testFun(void);

#ifdef __cplusplus
}
#endif

#endif /* PEXLOR_TOKEN_H */
