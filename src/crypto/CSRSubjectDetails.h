// Subject of one certificate request: ten texts, read by the request builders.
#pragma once

#include <string>

// Plain value holder: each text starts empty, the setters check nothing, and each getter returns a
// copy. What an empty text means is decided by addSubjectAndExtension: organizational unit,
// telephone number and serial number are left out when empty, while country, organization, postal
// code, state and common name are passed to OpenSSL regardless. The e-mail address goes into the
// subjectAltName request, not into the subject name.
class CSRSubjectDetails {
public:
    CSRSubjectDetails() = default;
    CSRSubjectDetails(const CSRSubjectDetails& other) = default;
    // Lists the fields by hand, unlike the defaulted copy constructor. A field added to the class
    // must be added here too, or assignment would keep the target's old value while copy
    // construction carried the new one.
    CSRSubjectDetails& operator=(const CSRSubjectDetails& other)
    {
        // Self-assignment changes nothing, so the copying is skipped.
        if (this != &other) {
            commonName = other.commonName;
            subjectSerialNumber = other.subjectSerialNumber;
            state = other.state;
            postalCode = other.postalCode;
            telephoneNumber = other.telephoneNumber;
            pseudonym = other.pseudonym;
            org = other.org;
            orgUnit = other.orgUnit;
            country = other.country;
            emailAddress = other.emailAddress;
        }
        return *this;
    }
    // With the copy operations and destructor declared, the class gets no implicit moves:
    // std::move on a subject still copies the ten strings.
    ~CSRSubjectDetails() = default;

    void setCommonName(const std::string& value) { commonName = value; }
    std::string getCommonName() const { return commonName; }
    void setSubjectSerialNumber(const std::string& value) { subjectSerialNumber = value; }
    std::string getSubjectSerialNumber() const { return subjectSerialNumber; }
    void setState(const std::string& value) { state = value; }
    std::string getState() const { return state; }
    void setPostalCode(const std::string& value) { postalCode = value; }
    std::string getPostalCode() const { return postalCode; }
    void setTelephoneNumber(const std::string& value) { telephoneNumber = value; }
    std::string getTelephoneNumber() const { return telephoneNumber; }
    // The pseudonym is carried and never read, so it has no getter.
    void setPseudonym(const std::string& value) { pseudonym = value; }
    void setOrg(const std::string& value) { org = value; }
    std::string getOrg() const { return org; }
    void setOrgUnit(const std::string& value) { orgUnit = value; }
    std::string getOrgUnit() const { return orgUnit; }
    void setCountry(const std::string& value) { country = value; }
    std::string getCountry() const { return country; }
    void setEmailAddress(const std::string& value) { emailAddress = value; }
    std::string getEmailAddress() const { return emailAddress; }

private:
    std::string commonName;
    std::string subjectSerialNumber;
    std::string state;
    std::string postalCode;
    std::string telephoneNumber;
    std::string pseudonym;
    std::string org;
    std::string orgUnit;
    std::string country;
    std::string emailAddress;
};
