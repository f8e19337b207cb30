// The subject texts of a fuzz input and the subject a request must carry for them.
#pragma once

#include <string>
#include <vector>

#include <openssl/obj_mac.h>

#include "crypto/CSRSubjectDetails.h"

// commonName, subjectSerialNumber, state, postalCode, telephoneNumber,
// pseudonym, org, orgUnit, country, emailAddress.
constexpr size_t SUBJECT_TEXT_COUNT = 10;

inline CSRSubjectDetails subjectFromTexts(const std::vector<std::string>& texts)
{
    CSRSubjectDetails subject;
    subject.setCommonName(texts.at(0));
    subject.setSubjectSerialNumber(texts.at(1));
    subject.setState(texts.at(2));
    subject.setPostalCode(texts.at(3));
    subject.setTelephoneNumber(texts.at(4));
    subject.setPseudonym(texts.at(5));
    subject.setOrg(texts.at(6));
    subject.setOrgUnit(texts.at(7));
    subject.setCountry(texts.at(8));
    subject.setEmailAddress(texts.at(9));
    return subject;
}

struct SubjectEntry {
    int nid;
    std::string value;
};

// Fixed order; organisational unit, telephone number and serial number only when set.
inline std::vector<SubjectEntry> expectedSubjectEntries(const CSRSubjectDetails& subject)
{
    std::vector<SubjectEntry> entries{{NID_countryName, subject.getCountry()},
                                      {NID_organizationName, subject.getOrg()}};
    if (!subject.getOrgUnit().empty()) {
        entries.push_back({NID_organizationalUnitName, subject.getOrgUnit()});
    }
    if (!subject.getTelephoneNumber().empty()) {
        entries.push_back({NID_telephoneNumber, subject.getTelephoneNumber()});
    }
    entries.push_back({NID_postalCode, subject.getPostalCode()});
    entries.push_back({NID_stateOrProvinceName, subject.getState()});
    if (!subject.getSubjectSerialNumber().empty()) {
        entries.push_back({NID_serialNumber, subject.getSubjectSerialNumber()});
    }
    entries.push_back({NID_commonName, subject.getCommonName()});
    return entries;
}
