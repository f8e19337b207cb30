// The value records: accessors, start values, copies and subject assignment.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "crypto/CSRSubjectDetails.h"
#include "token/AuthDetails.h"
#include "token/CSRDetails.h"
#include "token/CertImportDetails.h"
#include "token/SignDetails.h"
#include "token/TokenInfoDetails.h"

namespace {

// has_<name><T>: whether T has a member of that name.
#define PEXLOR_MEMBER_DETECTOR(member)                                                                                 \
    template <typename T, typename = void>                                                                             \
    struct has_##member : std::false_type {                                                                            \
    };                                                                                                                 \
    template <typename T>                                                                                              \
    struct has_##member<T, std::void_t<decltype(&T::member)>> : std::true_type {                                       \
    };

// Each line defines one has_ template, which must exist before the checks below can name it. The
// test takes the address of the member, so a private or overloaded member reads as missing too.
PEXLOR_MEMBER_DETECTOR(getLabel)
PEXLOR_MEMBER_DETECTOR(getModel)
PEXLOR_MEMBER_DETECTOR(getFlags)
PEXLOR_MEMBER_DETECTOR(getMaxSessionCount)
PEXLOR_MEMBER_DETECTOR(getSessionCount)
PEXLOR_MEMBER_DETECTOR(getMaxRwSessionCount)
PEXLOR_MEMBER_DETECTOR(getRwSessionCount)
PEXLOR_MEMBER_DETECTOR(getMaxPinLen)
PEXLOR_MEMBER_DETECTOR(getMinPinLen)
PEXLOR_MEMBER_DETECTOR(getTotalPublicMemory)
PEXLOR_MEMBER_DETECTOR(getFreePublicMemory)
PEXLOR_MEMBER_DETECTOR(getTotalPrivateMemory)
PEXLOR_MEMBER_DETECTOR(getFreePrivateMemory)
PEXLOR_MEMBER_DETECTOR(getHardwareVersionMinor)
PEXLOR_MEMBER_DETECTOR(getHardwareVersionMajor)
PEXLOR_MEMBER_DETECTOR(getFirmwareVersionMinor)
PEXLOR_MEMBER_DETECTOR(getFirmwareVersionMajor)
PEXLOR_MEMBER_DETECTOR(getPseudonym)
PEXLOR_MEMBER_DETECTOR(getSlotId)
PEXLOR_MEMBER_DETECTOR(getReservedFlag)
PEXLOR_MEMBER_DETECTOR(getReservedWord)
PEXLOR_MEMBER_DETECTOR(setReservedWord)
PEXLOR_MEMBER_DETECTOR(getReservedText)
PEXLOR_MEMBER_DETECTOR(setReservedText)
PEXLOR_MEMBER_DETECTOR(getReservedWord1)
PEXLOR_MEMBER_DETECTOR(setReservedWord1)
PEXLOR_MEMBER_DETECTOR(getReservedWord2)
PEXLOR_MEMBER_DETECTOR(setReservedWord2)
PEXLOR_MEMBER_DETECTOR(getReservedText1)
PEXLOR_MEMBER_DETECTOR(setReservedText1)
PEXLOR_MEMBER_DETECTOR(getReservedText2)
PEXLOR_MEMBER_DETECTOR(setReservedText2)

// Fields that are carried but never read have no getter, reserved fields no accessor at all.
static_assert(!has_getLabel<TokenInfoDetails>::value && !has_getModel<TokenInfoDetails>::value);
// The login flows read the flags to pass over tokens that are not initialised.
static_assert(has_getFlags<TokenInfoDetails>::value);
// Adding one of these getters breaks the build here, so a field that gains a reader has to be
// taken off this list on purpose.
static_assert(!has_getMaxSessionCount<TokenInfoDetails>::value && !has_getSessionCount<TokenInfoDetails>::value &&
              !has_getMaxRwSessionCount<TokenInfoDetails>::value && !has_getRwSessionCount<TokenInfoDetails>::value &&
              !has_getMaxPinLen<TokenInfoDetails>::value && !has_getMinPinLen<TokenInfoDetails>::value);
static_assert(!has_getTotalPublicMemory<TokenInfoDetails>::value && !has_getFreePublicMemory<TokenInfoDetails>::value &&
              !has_getTotalPrivateMemory<TokenInfoDetails>::value &&
              !has_getFreePrivateMemory<TokenInfoDetails>::value);
// With no getters for the version bytes, the last test in this file has to look for them in the
// memory of the record.
static_assert(!has_getHardwareVersionMinor<TokenInfoDetails>::value &&
              !has_getHardwareVersionMajor<TokenInfoDetails>::value &&
              !has_getFirmwareVersionMinor<TokenInfoDetails>::value &&
              !has_getFirmwareVersionMajor<TokenInfoDetails>::value);
// The pseudonym can be set but not read back, so readableTexts returns nine texts although
// filledSubject sets ten.
static_assert(!has_getPseudonym<CSRSubjectDetails>::value);
// setReservedFlag is left out of this list because it does exist; its parameter type is checked
// further down. The slot id is likewise write-only in this record.
static_assert(!has_getSlotId<CSRDetails>::value && !has_getReservedFlag<CSRDetails>::value &&
              !has_getReservedWord<CSRDetails>::value && !has_setReservedWord<CSRDetails>::value);
// Here setters are ruled out as well as getters, so nothing outside the record can touch these
// fields through an accessor.
static_assert(!has_getReservedText<CertImportDetails>::value && !has_setReservedText<CertImportDetails>::value &&
              !has_getReservedWord1<CertImportDetails>::value && !has_setReservedWord1<CertImportDetails>::value &&
              !has_getReservedWord2<CertImportDetails>::value && !has_setReservedWord2<CertImportDetails>::value);
static_assert(!has_getReservedText1<SignDetails>::value && !has_setReservedText1<SignDetails>::value &&
              !has_getReservedText2<SignDetails>::value && !has_setReservedText2<SignDetails>::value);

// Setter parameter types and getter result types.
template <typename Record, typename Parameter>
using Setter = void (Record::*)(Parameter);
// The match is exact. Taking uint32_t by value, returning something other than void or adding
// noexcept would each give another type and stop the build, even though callers would still
// compile.
static_assert(std::is_same_v<decltype(&CSRDetails::setRequestMode), Setter<CSRDetails, const uint32_t&>>);
static_assert(std::is_same_v<decltype(&CSRDetails::setKeySizeBits), Setter<CSRDetails, const uint32_t&>>);
static_assert(std::is_same_v<decltype(&CSRDetails::setSlotId), Setter<CSRDetails, uint32_t>>);
// An int32_t and not a bool, unlike the root certificate flag of the import record, so the value
// is stored and returned as a number.
static_assert(std::is_same_v<decltype(&CSRDetails::setIsEncryptionKey), Setter<CSRDetails, int32_t>>);
static_assert(std::is_same_v<decltype(&CSRDetails::setReservedFlag), Setter<CSRDetails, bool>>);
static_assert(std::is_same_v<decltype(&CSRDetails::setKeyId), Setter<CSRDetails, const std::string&>>);
static_assert(std::is_same_v<decltype(&CSRDetails::setSubject), Setter<CSRDetails, const CSRSubjectDetails&>>);
static_assert(std::is_same_v<decltype(&TokenInfoDetails::setFlags), Setter<TokenInfoDetails, uint32_t>>);
static_assert(std::is_same_v<decltype(&TokenInfoDetails::setHardwareVersionMinor), Setter<TokenInfoDetails, uint8_t>>);
static_assert(
    std::is_same_v<decltype(&TokenInfoDetails::setSerialNumber), Setter<TokenInfoDetails, const std::string&>>);
static_assert(std::is_same_v<decltype(&AuthDetails::setOpenMode), Setter<AuthDetails, int32_t>>);
// Slot ids keep the module's full width from the listing to the session.
static_assert(std::is_same_v<decltype(&AuthDetails::setSlotId), Setter<AuthDetails, CK_SLOT_ID>>);
// Together with the AuthDetails setter and the two getters below, this covers each step a slot id
// takes. One narrower type among them would cut ids on platforms where CK_SLOT_ID has 64 bits.
static_assert(std::is_same_v<decltype(&TokenInfoDetails::setSlotId), Setter<TokenInfoDetails, CK_SLOT_ID>>);
// declval gives a record for the type check without building one, so nothing runs here.
static_assert(std::is_same_v<decltype(std::declval<TokenInfoDetails>().getFlags()), uint32_t>);
static_assert(std::is_same_v<decltype(&CertImportDetails::setIsRootCertificate), Setter<CertImportDetails, bool>>);
// A getter returning a reference would fail this check. Returning by value is what lets
// SubjectHandedOutIsACopy change the result without touching the job.
static_assert(std::is_same_v<decltype(std::declval<CSRDetails>().getSubject()), CSRSubjectDetails>);
static_assert(std::is_same_v<decltype(std::declval<CSRDetails>().getKeyId()), std::string>);
// Signed, although the setter takes an unsigned value. The mode in use, 50, is the same in both
// types.
static_assert(std::is_same_v<decltype(std::declval<CSRDetails>().getRequestMode()), int32_t>);
static_assert(std::is_same_v<decltype(std::declval<CSRDetails>().getKeySizeBits()), uint32_t>);
static_assert(std::is_same_v<decltype(std::declval<AuthDetails>().getOpenMode()), int32_t>);
static_assert(std::is_same_v<decltype(std::declval<TokenInfoDetails>().getSlotId()), CK_SLOT_ID>);
static_assert(std::is_same_v<decltype(std::declval<AuthDetails>().getSlotId()), CK_SLOT_ID>);
static_assert(std::is_same_v<decltype(std::declval<CertImportDetails>().getIsRootCertificate()), bool>);
static_assert(std::is_same_v<decltype(std::declval<SignDetails>().getKeyId()), std::string>);

// Pins the numbers themselves, so changing either constant stops the build rather than passing
// unnoticed through tests that use the names.
static_assert(OPEN_MODE_READ_WRITE == 1 && REQUEST_MODE_RSA == 50);

// Any bytes: blanks kept from fixed-width token fields, a zero byte, bytes above 127.
const std::string unusualText = std::string("  pad ded  \0\xff\x80 end ", 19);

// The nine readable subject texts, in field order.
std::vector<std::string> readableTexts(const CSRSubjectDetails& subject)
{
    // The order must match the literal list in AccessorsKeepEveryByteAndValue. The pseudonym has
    // no getter, so comparisons made through this function say nothing about it.
    return {subject.getCommonName(),
            subject.getSubjectSerialNumber(),
            subject.getState(),
            subject.getPostalCode(),
            subject.getTelephoneNumber(),
            subject.getOrg(),
            subject.getOrgUnit(),
            subject.getCountry(),
            subject.getEmailAddress()};
}

// Gives every field its own ending after the tag, so two swapped fields show up as a difference:
// the tag "job-" yields "job-cn", "job-serial" and so on.
CSRSubjectDetails filledSubject(const std::string& tag)
{
    CSRSubjectDetails subject;
    subject.setCommonName(tag + "cn");
    subject.setSubjectSerialNumber(tag + "serial");
    subject.setState(tag + "state");
    subject.setPostalCode(tag + "postal");
    subject.setTelephoneNumber(tag + "phone");
    subject.setPseudonym(tag + "pseudonym");
    subject.setOrg(tag + "org");
    subject.setOrgUnit(tag + "unit");
    subject.setCountry(tag + "country");
    subject.setEmailAddress(tag + "mail");
    return subject;
}

// Nine empty strings, one for each text readableTexts returns. A new readable field needs this
// count raised too, or the comparisons with it fail on length.
const std::vector<std::string> emptyTexts(9);

TEST(ValueRecords, FreshRecordsHoldTheirStartValues)
{
    // Declared without braces on purpose of the check: a number lacking a start value would be
    // left indeterminate instead of zero. Being const, it also compiles only if the class provides
    // its own default values.
    const TokenInfoDetails tokenInfo;
    EXPECT_EQ(tokenInfo.getManufacturerID(), "");
    EXPECT_EQ(tokenInfo.getSerialNumber(), "");
    EXPECT_EQ(tokenInfo.getSlotId(), 0u);

    const AuthDetails auth;
    EXPECT_EQ(auth.getTokenPin(), "");
    EXPECT_EQ(auth.getSlotId(), 0u);
    // Zero is not OPEN_MODE_READ_WRITE, which is 1, so a fresh record does not ask for a writable
    // session until the mode is set.
    EXPECT_EQ(auth.getOpenMode(), 0);

    EXPECT_EQ(readableTexts(CSRSubjectDetails()), emptyTexts);

    const CSRDetails job;
    EXPECT_EQ(job.getKeyId(), "");
    EXPECT_EQ(job.getLabel(), "");
    EXPECT_EQ(job.getIsEncryptionKey(), 0);
    // A fresh job is not an RSA request either, since REQUEST_MODE_RSA is 50; the caller has to
    // set the mode and the key size.
    EXPECT_EQ(job.getRequestMode(), 0);
    EXPECT_EQ(job.getKeySizeBits(), 0u);
    EXPECT_EQ(readableTexts(job.getSubject()), emptyTexts);

    const CertImportDetails import;
    EXPECT_EQ(import.getKeyId(), "");
    EXPECT_EQ(import.getCertificateData(), "");
    EXPECT_FALSE(import.getIsRootCertificate());

    EXPECT_EQ(SignDetails().getKeyId(), "");
}

TEST(ValueRecords, AccessorsKeepEveryByteAndValue)
{
    TokenInfoDetails tokenInfo;
    // The text was built with an explicit length of 19, so its zero byte is part of it. An
    // accessor that went through a C string would return only the 11 characters before that byte.
    tokenInfo.setManufacturerID(unusualText);
    // The added letter keeps the two texts different, so a setter writing to the wrong field is
    // noticed.
    tokenInfo.setSerialNumber(unusualText + "s");
    // The largest 32-bit value; a detour through a signed 32-bit type would turn it into -1 and,
    // with a 64-bit CK_SLOT_ID, into a different id.
    tokenInfo.setSlotId(0xFFFFFFFFu);
    // Has the top bit set together with low bits, so both a lost sign bit and a cut to 16 bits
    // would change it.
    tokenInfo.setFlags(0x80000401u);
    EXPECT_EQ(tokenInfo.getManufacturerID(), unusualText);
    EXPECT_EQ(tokenInfo.getSerialNumber(), unusualText + "s");
    EXPECT_EQ(tokenInfo.getSlotId(), 0xFFFFFFFFu);
    EXPECT_EQ(tokenInfo.getFlags(), 0x80000401u);

    AuthDetails auth;
    auth.setTokenPin(unusualText);
    auth.setSlotId(7);
    auth.setOpenMode(OPEN_MODE_READ_WRITE);
    EXPECT_EQ(auth.getTokenPin(), unusualText);
    EXPECT_EQ(auth.getSlotId(), 7u);
    EXPECT_EQ(auth.getOpenMode(), OPEN_MODE_READ_WRITE);

    CSRSubjectDetails subject = filledSubject(unusualText);
    // Compared with texts written out here and not with a second filled subject. Two records with
    // the same getter mix-up would agree with each other, but not with this list.
    EXPECT_EQ(readableTexts(subject),
              (std::vector<std::string>{unusualText + "cn",
                                        unusualText + "serial",
                                        unusualText + "state",
                                        unusualText + "postal",
                                        unusualText + "phone",
                                        unusualText + "org",
                                        unusualText + "unit",
                                        unusualText + "country",
                                        unusualText + "mail"}));

    CSRDetails job;
    // The constant is signed and the setter takes a reference to an unsigned value, so a converted
    // temporary is passed; the record must keep the value and not the reference.
    job.setRequestMode(REQUEST_MODE_RSA);
    job.setKeySizeBits(2048);
    job.setKeyId(unusualText);
    job.setLabel(unusualText + "l");
    job.setIsEncryptionKey(1);
    job.setSubject(subject);
    EXPECT_EQ(job.getRequestMode(), REQUEST_MODE_RSA);
    EXPECT_EQ(job.getKeySizeBits(), 2048u);
    EXPECT_EQ(job.getKeyId(), unusualText);
    EXPECT_EQ(job.getLabel(), unusualText + "l");
    EXPECT_EQ(job.getIsEncryptionKey(), 1);
    // The subject has gone through setSubject and getSubject here, so this checks that neither of
    // the two copies drops or shortens a text.
    EXPECT_EQ(readableTexts(job.getSubject()), readableTexts(subject));

    CertImportDetails import;
    import.setKeyId(unusualText);
    import.setCertificateData(unusualText + "c");
    import.setIsRootCertificate(true);
    EXPECT_EQ(import.getKeyId(), unusualText);
    EXPECT_EQ(import.getCertificateData(), unusualText + "c");
    EXPECT_TRUE(import.getIsRootCertificate());

    SignDetails sign;
    sign.setKeyId(unusualText);
    EXPECT_EQ(sign.getKeyId(), unusualText);
}

// Each block fills a record, copies it, changes the copy and then looks at the original. Records
// that shared their text storage would show the change in both.
TEST(ValueRecords, CopiesOwnTheirTexts)
{
    TokenInfoDetails tokenInfo;
    tokenInfo.setSerialNumber("original");
    TokenInfoDetails tokenInfoCopy(tokenInfo);
    tokenInfoCopy.setSerialNumber("changed");
    // The original's manufacturer was not set, so this also shows that an empty field stays empty
    // when the copy's one is filled.
    tokenInfoCopy.setManufacturerID("changed");
    EXPECT_EQ(tokenInfo.getSerialNumber(), "original");
    EXPECT_EQ(tokenInfo.getManufacturerID(), "");

    AuthDetails auth;
    auth.setTokenPin("original");
    AuthDetails authCopy(auth);
    authCopy.setTokenPin("changed");
    EXPECT_EQ(auth.getTokenPin(), "original");
    EXPECT_EQ(authCopy.getTokenPin(), "changed");

    CSRDetails job;
    job.setKeyId("original");
    job.setSubject(filledSubject("original-"));
    CSRDetails jobCopy(job);
    jobCopy.setKeyId("changed");
    // The subject is a record inside the record, so it needs its own check: copying the job has to
    // copy the nested texts as well.
    jobCopy.setSubject(filledSubject("changed-"));
    EXPECT_EQ(job.getKeyId(), "original");
    EXPECT_EQ(readableTexts(job.getSubject()), readableTexts(filledSubject("original-")));
    EXPECT_EQ(readableTexts(jobCopy.getSubject()), readableTexts(filledSubject("changed-")));

    CertImportDetails import;
    import.setCertificateData("original");
    CertImportDetails importCopy(import);
    importCopy.setCertificateData("changed");
    // Covers the plain flag beside the text: it is set on the copy, and the original must still
    // hold false.
    importCopy.setIsRootCertificate(true);
    EXPECT_EQ(import.getCertificateData(), "original");
    EXPECT_FALSE(import.getIsRootCertificate());

    SignDetails sign;
    sign.setKeyId("original");
    SignDetails signCopy(sign);
    signCopy.setKeyId("changed");
    EXPECT_EQ(sign.getKeyId(), "original");
}

TEST(ValueRecords, AuthorisationAssignmentCopiesEveryFieldAndSurvivesSelfAssignment)
{
    // Long enough that common std::string implementations put it on the heap, so assignment has to
    // copy real storage and not just the bytes inside the object.
    const std::string longPin(64, 'p');
    AuthDetails source;
    source.setTokenPin(longPin);
    // All bits set at the full width of CK_SLOT_ID. Where that type has 64 bits, a copy through 32
    // bits would lose the upper half.
    source.setSlotId(static_cast<CK_SLOT_ID>(~CK_SLOT_ID{0}));
    source.setOpenMode(OPEN_MODE_READ_WRITE);
    AuthDetails target;
    // The target already holds a PIN, so the assignment below has to replace a value and not just
    // fill an empty one.
    target.setTokenPin("12");
    target = source;
    EXPECT_EQ(target.getTokenPin(), longPin);
    EXPECT_EQ(target.getSlotId(), static_cast<CK_SLOT_ID>(~CK_SLOT_ID{0}));
    EXPECT_EQ(target.getOpenMode(), OPEN_MODE_READ_WRITE);
    // A shorter PIN replaces a longer one whole.
    source.setTokenPin("1234");
    // Going from 64 characters to 4 would show leftovers of the old PIN if only the new characters
    // were written over it.
    target = source;
    EXPECT_EQ(target.getTokenPin(), "1234");
    // The reference makes the next line a self-assignment without writing target = target, which
    // compilers may warn about. An operator that cleared its own text before copying would lose
    // the PIN here.
    AuthDetails& same = target;
    target = same;
    EXPECT_EQ(target.getTokenPin(), "1234");
}

TEST(ValueRecords, SubjectHandedOutIsACopy)
{
    CSRDetails job;
    job.setSubject(filledSubject("job-"));
    // Holds the subject by value; the two changes below must stay in this object and not reach the
    // one inside the job.
    CSRSubjectDetails handedOut = job.getSubject();
    handedOut.setCommonName("changed");
    handedOut.setEmailAddress("changed");
    EXPECT_EQ(readableTexts(job.getSubject()), readableTexts(filledSubject("job-")));

    // setSubject copies too: changing the source later leaves the job alone.
    CSRSubjectDetails source = filledSubject("source-");
    // Replaces the subject set at the start of the test, so the country checked at the end can
    // only come from this call.
    job.setSubject(source);
    source.setCountry("changed");
    EXPECT_EQ(job.getSubject().getCountry(), "source-country");
}

TEST(ValueRecords, SubjectAssignmentCopiesEveryTextAndSurvivesSelfAssignment)
{
    // Filled with other texts first, so any field the assignment skipped would still begin with
    // "old-" and fail the comparison.
    CSRSubjectDetails target = filledSubject("old-");
    const CSRSubjectDetails source = filledSubject("new-");
    target = source;
    EXPECT_EQ(readableTexts(target), readableTexts(source));

    CSRSubjectDetails& alias = target;
    // Assigns the record to itself through a reference; all nine texts must come through, not just
    // the first.
    target = alias;
    EXPECT_EQ(readableTexts(target), readableTexts(source));

    // Assignment onto a record that held texts also empties the ones the source lacks.
    target = CSRSubjectDetails();
    // An assignment that copied only texts with content would leave the "new-" values in place
    // here.
    EXPECT_EQ(readableTexts(target), emptyTexts);
}

TEST(ValueRecords, TokenVersionsHoldMinorByteBeforeMajorByte)
{
    // Zero-filled first, so only the fields set below carry these byte values.
    TokenInfoDetails tokenInfo{};
    // Four different values, so exchanging any two bytes breaks the sequence 3, 1, 7, 5 searched
    // for below.
    tokenInfo.setHardwareVersionMinor(3);
    tokenInfo.setHardwareVersionMajor(1);
    tokenInfo.setFirmwareVersionMinor(7);
    tokenInfo.setFirmwareVersionMajor(5);
    // The search looks at a copy, so the copy constructor has to carry the version bytes too,
    // although no getter could show them missing.
    const TokenInfoDetails copy(tokenInfo);

    const unsigned char expectedOrder[] = {3, 1, 7, 5};
    // The language allows the bytes of any object to be read through unsigned char, which makes
    // this cast valid where most others would not be.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&copy);
    const unsigned char* end = bytes + sizeof(copy);
    // std::search returns end when the sequence is absent. The four bytes must lie next to each
    // other in this order, but may start anywhere in the record, so fields placed before or after
    // them can change freely.
    EXPECT_NE(std::search(bytes, end, std::begin(expectedOrder), std::end(expectedOrder)), end)
        << "the copy does not hold hardware minor, major, firmware minor, major in this order";
}

} // namespace
