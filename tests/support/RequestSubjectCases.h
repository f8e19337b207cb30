// The table of request subjects and what a request made for each must hold:
// its name entries in order, no pseudonym, and the e-mail alternative name
// when there is one. Shared by the request builder's tests and the token
// flows on each module.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "RequestAltNames.h"
#include "crypto/OpenSSLPtr.h"

namespace subjects {

// Never meant to reach a request.
constexpr const char* PSEUDONYM_MARKER = "PSEUDONYM-MARKER";

struct Fields {
    std::string country;
    std::string org;
    std::string orgUnit;
    std::string telephone;
    std::string postalCode;
    std::string state;
    std::string serial;
    std::string commonName;
    std::string email;
};

struct Entry {
    int nid;
    std::string value;
    bool operator==(const Entry& other) const { return nid == other.nid && value == other.value; }
};

inline std::ostream& operator<<(std::ostream& out, const Entry& entry)
{
    return out << OBJ_nid2sn(entry.nid) << "=\"" << entry.value << "\"";
}

struct SubjectCase {
    const char* name;
    Fields fields;
    std::vector<Entry> entries;
    // Null: no attribute at all; otherwise the rfc822Names of the one extensionRequest.
    const std::vector<std::string>* altNames;
};

inline std::ostream& operator<<(std::ostream& out, const SubjectCase& subjectCase)
{
    return out << subjectCase.name;
}

// The case's name as a test name: its words run together, each capitalised.
inline std::string testNameOf(const SubjectCase& subjectCase)
{
    std::string name;
    bool wordStart = true;
    for (const char* letter = subjectCase.name; *letter != '\0'; ++letter) {
        if (std::isalnum(static_cast<unsigned char>(*letter)) == 0) {
            wordStart = true;
            continue;
        }
        name += wordStart ? static_cast<char>(std::toupper(static_cast<unsigned char>(*letter))) : *letter;
        wordStart = false;
    }
    return name;
}

inline const std::vector<std::string> oneAddress = {"holder@example.org"};
inline const std::vector<std::string> noAddress = {};

inline std::vector<SubjectCase> subjectCases()
{
    // The entries of a subject whose only field is the common name "Name".
    const std::vector<Entry> nameOnlyEntries = {{NID_countryName, ""},
                                                {NID_organizationName, ""},
                                                {NID_postalCode, ""},
                                                {NID_stateOrProvinceName, ""},
                                                {NID_commonName, "Name"}};
    const std::string oddBytes = "a@b_c\xC3\xA9\xFF";
    const auto nameWithAddress = [](const std::string& email) {
        return Fields{"", "", "", "", "", "", "", "Name", email};
    };
    return {
        {"all fields empty",
         Fields{},
         {{NID_countryName, ""},
          {NID_organizationName, ""},
          {NID_postalCode, ""},
          {NID_stateOrProvinceName, ""},
          {NID_commonName, ""}},
         nullptr},
        {"all fields filled",
         Fields{"DE",
                "Pexlor",
                "Signing",
                "+49 30 1234",
                "10115",
                "Berlin",
                "SN-0042",
                "Jane Holder",
                "holder@example.org"},
         {{NID_countryName, "DE"},
          {NID_organizationName, "Pexlor"},
          {NID_organizationalUnitName, "Signing"},
          {NID_telephoneNumber, "+49 30 1234"},
          {NID_postalCode, "10115"},
          {NID_stateOrProvinceName, "Berlin"},
          {NID_serialNumber, "SN-0042"},
          {NID_commonName, "Jane Holder"}},
         &oneAddress},
        {"only unit and common name",
         Fields{"", "", "Unit", "", "", "", "", "Name", ""},
         {{NID_countryName, ""},
          {NID_organizationName, ""},
          {NID_organizationalUnitName, "Unit"},
          {NID_postalCode, ""},
          {NID_stateOrProvinceName, ""},
          {NID_commonName, "Name"}},
         nullptr},
        {"bytes outside the PrintableString alphabet",
         Fields{"DEU", "", "", "", "", "", "", oddBytes, ""},
         {{NID_countryName, "DEU"},
          {NID_organizationName, ""},
          {NID_postalCode, ""},
          {NID_stateOrProvinceName, ""},
          {NID_commonName, oddBytes}},
         nullptr},
        // The comma splits the value and the library makes no extension from it.
        {"address the library refuses", nameWithAddress("a,b"), nameOnlyEntries, &noAddress},
        // The extension's text form would add a host name, trim blanks or
        // run its copy command: such an address gets no alternative name.
        {"address that would add a host name",
         nameWithAddress("holder@example.org,DNS:evil.example"),
         nameOnlyEntries,
         &noAddress},
        {"address with a leading blank", nameWithAddress(" holder@example.org"), nameOnlyEntries, &noAddress},
        {"address that reads as the copy command", nameWithAddress("copy"), nameOnlyEntries, &noAddress},
    };
}

inline void expectSubjectAndAttributes(const X509_REQ* request, const SubjectCase& subjectCase)
{
    const X509_NAME* name = X509_REQ_get_subject_name(request);
    std::vector<Entry> entries;
    for (int index = 0; index < X509_NAME_entry_count(name); ++index) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, index);
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
        EXPECT_EQ(ASN1_STRING_type(value), V_ASN1_PRINTABLESTRING) << "entry " << index;
        EXPECT_EQ(X509_NAME_ENTRY_set(entry), index) << "entry " << index << " shares a relative name";
        entries.push_back({OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)),
                           std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                       static_cast<size_t>(ASN1_STRING_length(value)))});
    }
    EXPECT_EQ(entries, subjectCase.entries);

    unsigned char* der = nullptr;
    const int derLength = i2d_X509_REQ(request, &der);
    const std::string derText(reinterpret_cast<const char*>(der), static_cast<size_t>(std::max(derLength, 0)));
    OPENSSL_free(der);
    EXPECT_EQ(derText.find(PSEUDONYM_MARKER), std::string::npos);
    EXPECT_EQ(X509_NAME_get_index_by_NID(name, NID_pseudonym, -1), -1);

    const RequestAltNames altNames = readRequestAltNames(request);
    if (subjectCase.altNames == nullptr) {
        EXPECT_EQ(altNames.attributeCount, 0);
        return;
    }
    ASSERT_EQ(altNames.attributeCount, 1);
    EXPECT_TRUE(altNames.extensionRequest);
    EXPECT_EQ(altNames.extensionCount, subjectCase.altNames->empty() ? 0 : 1);
    EXPECT_TRUE(altNames.onlySubjectAltNames);
    EXPECT_TRUE(altNames.onlyEmailNames);
    EXPECT_EQ(altNames.addresses, *subjectCase.altNames);
}

} // namespace subjects
