// Owners for OpenSSL objects: one unique_ptr alias per type.
#pragma once

#include <memory>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/HeapPtr.h"

// Release is a template argument, not a stored pointer, so the deleter has no state to set up and
// an owner can be built from the raw pointer alone. unique_ptr skips the deleter when it holds
// null.
template <typename T, void (*Release)(T*)>
struct OpenSSLDeleter {
    void operator()(T* object) const { Release(object); }
};

// Frees a whole BIO chain, not only its first member.
inline void releaseBio(BIO* bio)
{
    BIO_free_all(bio);
}
// Frees the extensions along with the list. That is why add_ext gives up its own pointer after a
// successful push: keeping it would free the extension twice.
inline void releaseExtensionStack(STACK_OF(X509_EXTENSION) * stack)
{
    sk_X509_EXTENSION_pop_free(stack, X509_EXTENSION_free);
}
// OPENSSL_free is a macro and cannot be a template argument, so this function stands in for it.
inline void releaseOpenSSLBlock(unsigned char* block)
{
    OPENSSL_free(block);
}

using X509Ptr = std::unique_ptr<X509, OpenSSLDeleter<X509, X509_free>>;
using X509ReqPtr = std::unique_ptr<X509_REQ, OpenSSLDeleter<X509_REQ, X509_REQ_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLDeleter<EVP_PKEY, EVP_PKEY_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpenSSLDeleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, OpenSSLDeleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using RsaPtr = std::unique_ptr<RSA, OpenSSLDeleter<RSA, RSA_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSSLDeleter<BIGNUM, BN_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSSLDeleter<BIO, releaseBio>>;
using X509ExtensionPtr = std::unique_ptr<X509_EXTENSION, OpenSSLDeleter<X509_EXTENSION, X509_EXTENSION_free>>;
using X509ExtensionStackPtr =
    std::unique_ptr<STACK_OF(X509_EXTENSION), OpenSSLDeleter<STACK_OF(X509_EXTENSION), releaseExtensionStack>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, OpenSSLDeleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using OpenSSLBlockPtr = std::unique_ptr<unsigned char, OpenSSLDeleter<unsigned char, releaseOpenSSLBlock>>;

// The DER encoding an i2d function makes of the object, in a fresh
// runtime-heap block; null when encoding or the block fails. *length is the
// encoding's length as the function gave it.
template <typename Object, typename Encode>
HeapPtr<unsigned char> encodeToHeap(Object* object, Encode encode, int* length)
{
    // Starting from null makes the i2d function allocate the buffer itself; given a non-null
    // pointer it would write there and advance it.
    unsigned char* encoding = nullptr;
    *length = encode(object, &encoding);
    // Owned before the length is checked, so each return path frees it.
    const OpenSSLBlockPtr encodingBlock(encoding);
    if (*length <= 0) {
        return nullptr;
    }
    // The copy lets the receiver use free, whichever allocator OpenSSL was given.
    return heapCopy(encodingBlock.get(), static_cast<size_t>(*length));
}
