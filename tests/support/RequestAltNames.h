// What a request holds of the e-mail alternative name: its attributes, the
// extensions of its extensionRequest and the rfc822Names in them. Read the
// same way by the request tests and the request builder's fuzz target.
#pragma once

#include <string>
#include <vector>

#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "crypto/OpenSSLPtr.h"

struct RequestAltNames {
    int attributeCount = 0;
    // The only attribute is an extensionRequest.
    bool extensionRequest = false;
    int extensionCount = 0;
    bool onlySubjectAltNames = true;
    bool onlyEmailNames = true;
    // Every name's bytes at their full length.
    std::vector<std::string> addresses;
};

inline RequestAltNames readRequestAltNames(const X509_REQ* request)
{
    RequestAltNames read;
    read.attributeCount = X509_REQ_get_attr_count(request);
    read.extensionRequest = read.attributeCount == 1 &&
                            OBJ_obj2nid(X509_ATTRIBUTE_get0_object(X509_REQ_get_attr(request, 0))) == NID_ext_req;
    const X509ExtensionStackPtr extensions(X509_REQ_get_extensions(const_cast<X509_REQ*>(request)));
    read.extensionCount = extensions != nullptr ? sk_X509_EXTENSION_num(extensions.get()) : 0;
    for (int index = 0; index < read.extensionCount; ++index) {
        X509_EXTENSION* extension = sk_X509_EXTENSION_value(extensions.get(), index);
        if (OBJ_obj2nid(X509_EXTENSION_get_object(extension)) != NID_subject_alt_name) {
            read.onlySubjectAltNames = false;
            continue;
        }
        const GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(extension)));
        if (names == nullptr) {
            read.onlySubjectAltNames = false;
            continue;
        }
        for (int nameIndex = 0; nameIndex < sk_GENERAL_NAME_num(names.get()); ++nameIndex) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), nameIndex);
            if (name->type != GEN_EMAIL) {
                read.onlyEmailNames = false;
                continue;
            }
            read.addresses.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.rfc822Name)),
                                        static_cast<size_t>(ASN1_STRING_length(name->d.rfc822Name)));
        }
    }
    return read;
}
