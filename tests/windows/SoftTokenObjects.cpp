// The soft token's objects: templates checked and turned into data,
// certificate and RSA key objects, attribute reads, template matching and
// signing with the stored key.
#include <openssl/core_names.h>

#include <cstring>
#include <set>

#include "SoftToken.h"

namespace softtoken {

namespace {

// Decides how strictly parseTemplate checks a value: a Flag must be one byte holding 0 or 1, a
// Number must be exactly sizeof(CK_ULONG) bytes, and Bytes may have any length, including none.
enum class Kind { Flag, Number, Bytes };

// A type not listed here counts as Bytes and is accepted at any length. A new flag or number
// attribute has to be added here as well as to a rule set, because keyPairFromTemplates copies a
// parsed number without checking its size again.
Kind kindOf(CK_ATTRIBUTE_TYPE type)
{
    switch (type) {
    case CKA_CLASS:
    case CKA_KEY_TYPE:
    case CKA_CERTIFICATE_TYPE:
    case CKA_MODULUS_BITS:
        return Kind::Number;
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_MODIFIABLE:
    case CKA_SENSITIVE:
    case CKA_EXTRACTABLE:
    case CKA_LOCAL:
    case CKA_NEVER_EXTRACTABLE:
    case CKA_ALWAYS_SENSITIVE:
    case CKA_ENCRYPT:
    case CKA_DECRYPT:
    case CKA_WRAP:
    case CKA_UNWRAP:
    case CKA_SIGN:
    case CKA_VERIFY:
        return Kind::Flag;
    default:
        return Kind::Bytes;
    }
}

Bytes flagValue(bool value)
{
    return Bytes{value ? CK_TRUE : CK_FALSE};
}

// Keeps the host's own byte order and width, the form in which callers pass a CK_ULONG, so that
// stored numbers can be compared with template values byte by byte.
Bytes numberValue(CK_ULONG value)
{
    Bytes bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

// Big-endian with no leading zero bytes: 65537 becomes 01 00 01, and zero becomes an empty value.
Bytes bignumValue(const BIGNUM* number)
{
    Bytes bytes(static_cast<size_t>(BN_num_bytes(number)));
    BN_bn2bin(number, bytes.data());
    return bytes;
}

// What a kind of object takes from a template: the attributes the caller may
// set, those only the token sets, and those a key generation makes.
struct TemplateRules {
    // A type in none of the three sets is refused with CKR_ATTRIBUTE_TYPE_INVALID.
    std::set<CK_ATTRIBUTE_TYPE> settable;
    // Refused with CKR_ATTRIBUTE_READ_ONLY.
    std::set<CK_ATTRIBUTE_TYPE> readOnly;
    // Refused with CKR_TEMPLATE_INCONSISTENT.
    std::set<CK_ATTRIBUTE_TYPE> generated;
};

// The two empty sets mean that a key attribute such as CKA_LOCAL is an invalid type here, not a
// read-only one.
const TemplateRules& dataRules()
{
    static const TemplateRules rules{
        {CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, CKA_LABEL, CKA_APPLICATION, CKA_OBJECT_ID, CKA_VALUE},
        {},
        {}};
    return rules;
}

const TemplateRules& certificateRules()
{
    static const TemplateRules rules{{CKA_CLASS,
                                      CKA_CERTIFICATE_TYPE,
                                      CKA_TOKEN,
                                      CKA_PRIVATE,
                                      CKA_MODIFIABLE,
                                      CKA_LABEL,
                                      CKA_SUBJECT,
                                      CKA_ID,
                                      CKA_ISSUER,
                                      CKA_SERIAL_NUMBER,
                                      CKA_VALUE},
                                     {},
                                     {}};
    return rules;
}

// CKA_MODULUS_BITS and CKA_PUBLIC_EXPONENT are inputs to the generation and are taken from this
// template only. In the private template the first is an invalid type and the second counts as
// generated.
const TemplateRules& publicKeyRules()
{
    static const TemplateRules rules{{CKA_CLASS,
                                      CKA_KEY_TYPE,
                                      CKA_TOKEN,
                                      CKA_PRIVATE,
                                      CKA_MODIFIABLE,
                                      CKA_LABEL,
                                      CKA_ID,
                                      CKA_SUBJECT,
                                      CKA_ENCRYPT,
                                      CKA_VERIFY,
                                      CKA_WRAP,
                                      CKA_MODULUS_BITS,
                                      CKA_PUBLIC_EXPONENT},
                                     {CKA_LOCAL},
                                     {CKA_MODULUS}};
    return rules;
}

// Shared by privateKeyRules, which refuses these types in a template, and readAttributes, which
// refuses to read them from an object with a key. A type added here changes both.
const std::set<CK_ATTRIBUTE_TYPE>& secretTypes()
{
    static const std::set<CK_ATTRIBUTE_TYPE> types{
        CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT};
    return types;
}

const TemplateRules& privateKeyRules()
{
    // Built in a lambda because the generated set is joined from its own two types and
    // secretTypes(). The static runs it once, on the first call.
    static const TemplateRules rules = [] {
        TemplateRules made{{CKA_CLASS,
                            CKA_KEY_TYPE,
                            CKA_TOKEN,
                            CKA_PRIVATE,
                            CKA_MODIFIABLE,
                            CKA_LABEL,
                            CKA_ID,
                            CKA_SUBJECT,
                            CKA_SENSITIVE,
                            CKA_EXTRACTABLE,
                            CKA_DECRYPT,
                            CKA_SIGN,
                            CKA_UNWRAP},
                           {CKA_LOCAL, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE},
                           {CKA_MODULUS, CKA_PUBLIC_EXPONENT}};
        made.generated.insert(secretTypes().begin(), secretTypes().end());
        return made;
    }();
    return rules;
}

using Values = std::map<CK_ATTRIBUTE_TYPE, Bytes>;

// The values of a template, each checked against the rules and its kind.
CK_RV parseTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count, const TemplateRules& rules, Values& values)
{
    if (attributes == nullptr && count > 0) {
        return CKR_ARGUMENTS_BAD;
    }
    for (CK_ULONG index = 0; index < count; ++index) {
        const CK_ATTRIBUTE& attribute = attributes[index];
        // The three sets are tried in this order so that each kind of refusal gets its own return
        // code. The first bad attribute ends the parse, and values then holds only the entries
        // before it.
        if (rules.generated.count(attribute.type) != 0) {
            return CKR_TEMPLATE_INCONSISTENT;
        }
        if (rules.readOnly.count(attribute.type) != 0) {
            return CKR_ATTRIBUTE_READ_ONLY;
        }
        if (rules.settable.count(attribute.type) == 0) {
            return CKR_ATTRIBUTE_TYPE_INVALID;
        }
        // A null pointer with length zero is a valid empty value; a null pointer with any other
        // length is not.
        if (attribute.pValue == nullptr && attribute.ulValueLen != 0) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        const auto* bytes = static_cast<const unsigned char*>(attribute.pValue);
        // Copied, so the stored object does not depend on the caller's buffer after the call.
        const Bytes value = bytes == nullptr ? Bytes() : Bytes(bytes, bytes + attribute.ulValueLen);
        const Kind kind = kindOf(attribute.type);
        if ((kind == Kind::Flag && (value.size() != 1 || value[0] > CK_TRUE)) ||
            (kind == Kind::Number && value.size() != sizeof(CK_ULONG))) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        // Naming a type twice is allowed when both values agree. CKA_TOKEN given as 1 and then as
        // 1 passes, while 1 and then 0 is inconsistent.
        const auto earlier = values.find(attribute.type);
        if (earlier != values.end() && earlier->second != value) {
            return CKR_TEMPLATE_INCONSISTENT;
        }
        values[attribute.type] = value;
    }
    return CKR_OK;
}

// The defaults first, then what the template gives.
void fill(Object& object, const Values& defaults, const Values& given)
{
    object.attributes = defaults;
    for (const auto& entry : given) {
        object.attributes[entry.first] = entry.second;
    }
}

// A missing type counts as a match, since fill then supplies the default. Callers that need the
// attribute to be present must check that themselves.
bool holdsNumber(const Values& values, CK_ATTRIBUTE_TYPE type, CK_ULONG expected)
{
    const auto found = values.find(type);
    return found == values.end() || found->second == numberValue(expected);
}

constexpr CK_ULONG MIN_MODULUS_BITS = 1024;
constexpr CK_ULONG MAX_MODULUS_BITS = 4096;
constexpr size_t MAX_EXPONENT_BYTES = 8;

// Takes the exponent as big-endian bytes. The caller has already limited both the modulus size and
// the exponent length, so the casts to int lose nothing. The key is set only on success.
CK_RV generateRsaKey(CK_ULONG modulusBits, const Bytes& exponentBytes, EvpPkeyPtr& key)
{
    BignumPtr exponent(BN_bin2bn(exponentBytes.data(), static_cast<int>(exponentBytes.size()), nullptr));
    if (exponent == nullptr) {
        return CKR_HOST_MEMORY;
    }
    // An even exponent, zero included, has no inverse to serve as a private exponent, and an
    // exponent of one would leave the message unchanged. So 0, 1 and 4 are refused here, while 3
    // passes.
    if (!BN_is_odd(exponent.get()) || BN_is_one(exponent.get())) {
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    EVP_PKEY* made = nullptr;
    // The order matters: the context must be set up for key generation before it accepts the size
    // and exponent, and both must be set before the key is made. The chain stops at the first
    // failure.
    if (context == nullptr || EVP_PKEY_keygen_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), static_cast<int>(modulusBits)) <= 0 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), exponent.get()) <= 0 ||
        EVP_PKEY_keygen(context.get(), &made) <= 0) {
        return CKR_FUNCTION_FAILED;
    }
    key.reset(made);
    return CKR_OK;
}

} // namespace

// A missing attribute, or one that is not a single byte, reads as false.
bool Object::flag(CK_ATTRIBUTE_TYPE type) const
{
    const auto found = attributes.find(type);
    return found != attributes.end() && found->second.size() == 1 && found->second[0] != CK_FALSE;
}

// Returns 0 for a missing attribute or one of another size. As 0 is also a real value, CKO_DATA
// for one, the result alone does not show that the attribute exists.
CK_ULONG Object::number(CK_ATTRIBUTE_TYPE type) const
{
    CK_ULONG value = 0;
    const auto found = attributes.find(type);
    if (found != attributes.end() && found->second.size() == sizeof value) {
        std::memcpy(&value, found->second.data(), sizeof value);
    }
    return value;
}

// Works in two passes: the class is looked up first because it selects the rules by which the
// whole template is then parsed. The object is written only at the end, so a failure leaves it as
// it was.
CK_RV objectFromTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count, Object& object)
{
    if (attributes == nullptr && count > 0) {
        return CKR_ARGUMENTS_BAD;
    }
    const CK_ATTRIBUTE* classAttribute = nullptr;
    // Stops at the first CKA_CLASS. A later one with a different value is caught by parseTemplate
    // as inconsistent.
    for (CK_ULONG index = 0; index < count && classAttribute == nullptr; ++index) {
        if (attributes[index].type == CKA_CLASS) {
            classAttribute = &attributes[index];
        }
    }
    if (classAttribute == nullptr) {
        return CKR_TEMPLATE_INCOMPLETE;
    }
    if (classAttribute->pValue == nullptr || classAttribute->ulValueLen != sizeof(CK_OBJECT_CLASS)) {
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    CK_OBJECT_CLASS objectClass = 0;
    // Copied rather than read through a cast, as the caller's pointer need not be aligned for a
    // CK_OBJECT_CLASS.
    std::memcpy(&objectClass, classAttribute->pValue, sizeof objectClass);

    Values given;
    Values defaults{{CKA_CLASS, numberValue(objectClass)},
                    {CKA_TOKEN, flagValue(false)},
                    {CKA_PRIVATE, flagValue(false)},
                    {CKA_MODIFIABLE, flagValue(true)},
                    {CKA_LABEL, {}}};
    if (objectClass == CKO_DATA) {
        const CK_RV rv = parseTemplate(attributes, count, dataRules(), given);
        if (rv != CKR_OK) {
            return rv;
        }
        defaults.insert({{CKA_APPLICATION, {}}, {CKA_OBJECT_ID, {}}, {CKA_VALUE, {}}});
    } else if (objectClass == CKO_CERTIFICATE) {
        const CK_RV rv = parseTemplate(attributes, count, certificateRules(), given);
        if (rv != CKR_OK) {
            return rv;
        }
        // Looked for in what the caller gave, because these three have no default to fall back on.
        for (const CK_ATTRIBUTE_TYPE required : {CKA_CERTIFICATE_TYPE, CKA_SUBJECT, CKA_VALUE}) {
            if (given.count(required) == 0) {
                return CKR_TEMPLATE_INCOMPLETE;
            }
        }
        if (!holdsNumber(given, CKA_CERTIFICATE_TYPE, CKC_X_509)) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        // Optional attributes are stored empty, so reading one that was not given reports length 0
        // instead of CKR_ATTRIBUTE_TYPE_INVALID.
        defaults.insert({{CKA_ID, {}}, {CKA_ISSUER, {}}, {CKA_SERIAL_NUMBER, {}}});
    } else {
        // Keys come only from C_GenerateKeyPair.
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    fill(object, defaults, given);
    return CKR_OK;
}

// Checks both templates in full before the slow key generation, and writes the two objects only
// once nothing more can be refused. When both templates are bad, the public one's error is
// returned.
CK_RV keyPairFromTemplates(const CK_ATTRIBUTE* publicTemplate, CK_ULONG publicCount,
                           const CK_ATTRIBUTE* privateTemplate, CK_ULONG privateCount, Object& publicKey,
                           Object& privateKey)
{
    Values publicValues;
    Values privateValues;
    CK_RV rv = parseTemplate(publicTemplate, publicCount, publicKeyRules(), publicValues);
    if (rv == CKR_OK) {
        rv = parseTemplate(privateTemplate, privateCount, privateKeyRules(), privateValues);
    }
    if (rv != CKR_OK) {
        return rv;
    }
    // Class and key type may be left out, but when given they must fit the half they describe.
    if (!holdsNumber(publicValues, CKA_CLASS, CKO_PUBLIC_KEY) ||
        !holdsNumber(privateValues, CKA_CLASS, CKO_PRIVATE_KEY) || !holdsNumber(publicValues, CKA_KEY_TYPE, CKK_RSA) ||
        !holdsNumber(privateValues, CKA_KEY_TYPE, CKK_RSA)) {
        return CKR_TEMPLATE_INCONSISTENT;
    }
    const auto bits = publicValues.find(CKA_MODULUS_BITS);
    if (bits == publicValues.end()) {
        return CKR_TEMPLATE_INCOMPLETE;
    }
    // parseTemplate has already held this value to the size of a CK_ULONG, so the copy stays
    // within the vector.
    CK_ULONG modulusBits = 0;
    std::memcpy(&modulusBits, bits->second.data(), sizeof modulusBits);
    if (modulusBits < MIN_MODULUS_BITS || modulusBits > MAX_MODULUS_BITS) {
        return CKR_KEY_SIZE_RANGE;
    }
    // The default exponent, 65537, in big-endian bytes.
    Bytes exponent{0x01, 0x00, 0x01};
    const auto givenExponent = publicValues.find(CKA_PUBLIC_EXPONENT);
    if (givenExponent != publicValues.end()) {
        // The limit counts bytes as given, leading zeros included, so 65537 padded to nine bytes
        // is refused.
        if (givenExponent->second.empty() || givenExponent->second.size() > MAX_EXPONENT_BYTES) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        exponent = givenExponent->second;
    }

    EvpPkeyPtr key;
    rv = generateRsaKey(modulusBits, exponent, key);
    if (rv != CKR_OK) {
        return rv;
    }
    // Both start as null because OpenSSL then allocates the numbers itself. The caller has to free
    // them, which the two BignumPtr objects take over before the first return.
    BIGNUM* modulusNumber = nullptr;
    BIGNUM* exponentNumber = nullptr;
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &modulusNumber);
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &exponentNumber);
    const BignumPtr modulus(modulusNumber);
    const BignumPtr publicExponent(exponentNumber);
    if (modulus == nullptr || publicExponent == nullptr) {
        return CKR_FUNCTION_FAILED;
    }

    // CKA_LOCAL is true because the token made the key itself. No template can change it, as both
    // rule sets list it as read-only.
    const Values common{{CKA_KEY_TYPE, numberValue(CKK_RSA)},
                        {CKA_TOKEN, flagValue(false)},
                        {CKA_MODIFIABLE, flagValue(true)},
                        {CKA_LABEL, {}},
                        {CKA_ID, {}},
                        {CKA_SUBJECT, {}},
                        {CKA_LOCAL, flagValue(true)}};
    Values publicDefaults = common;
    publicDefaults.insert({{CKA_CLASS, numberValue(CKO_PUBLIC_KEY)},
                           {CKA_PRIVATE, flagValue(false)},
                           {CKA_ENCRYPT, flagValue(true)},
                           {CKA_VERIFY, flagValue(true)},
                           {CKA_WRAP, flagValue(true)}});
    fill(publicKey, publicDefaults, publicValues);
    // Replaces the size asked for with the size of the modulus actually made.
    publicKey.attributes[CKA_MODULUS_BITS] = numberValue(static_cast<CK_ULONG>(BN_num_bits(modulus.get())));

    Values privateDefaults = common;
    privateDefaults.insert({{CKA_CLASS, numberValue(CKO_PRIVATE_KEY)},
                            {CKA_PRIVATE, flagValue(true)},
                            {CKA_SENSITIVE, flagValue(true)},
                            {CKA_EXTRACTABLE, flagValue(false)},
                            {CKA_DECRYPT, flagValue(true)},
                            {CKA_SIGN, flagValue(true)},
                            {CKA_UNWRAP, flagValue(true)}});
    fill(privateKey, privateDefaults, privateValues);
    // These two follow from the final flags, so they must come after fill. A template with
    // CKA_SENSITIVE 0 and CKA_EXTRACTABLE 1 makes both false; with the defaults both are true.
    privateKey.attributes[CKA_ALWAYS_SENSITIVE] = flagValue(privateKey.flag(CKA_SENSITIVE));
    privateKey.attributes[CKA_NEVER_EXTRACTABLE] = flagValue(!privateKey.flag(CKA_EXTRACTABLE));

    // Both halves carry the same modulus and exponent. The exponent is written back in its
    // shortest form, so one given as 00 01 00 01 is stored as 01 00 01.
    for (Object* half : {&publicKey, &privateKey}) {
        half->attributes[CKA_MODULUS] = bignumValue(modulus.get());
        half->attributes[CKA_PUBLIC_EXPONENT] = bignumValue(publicExponent.get());
    }
    // Only the private half owns the key. readAttributes relies on this to recognise a private-key
    // object.
    privateKey.key = std::move(key);
    return CKR_OK;
}

// A failing attribute does not stop the loop: its length is set to UNAVAILABLE and the rest are
// still answered. The return code is that of the first failure, so the caller has to look at each
// length to see which ones were read.
CK_RV readAttributes(const Object& object, CK_ATTRIBUTE* attributes, CK_ULONG count)
{
    if (attributes == nullptr && count > 0) {
        return CKR_ARGUMENTS_BAD;
    }
    constexpr CK_ULONG UNAVAILABLE = static_cast<CK_ULONG>(-1);
    CK_RV rv = CKR_OK;
    const auto firstFailure = [&rv](CK_RV failure) {
        if (rv == CKR_OK) {
            rv = failure;
        }
    };
    for (CK_ULONG index = 0; index < count; ++index) {
        CK_ATTRIBUTE& attribute = attributes[index];
        // The key's secret parts never leave the token.
        if (object.key != nullptr && secretTypes().count(attribute.type) != 0) {
            attribute.ulValueLen = UNAVAILABLE;
            firstFailure(CKR_ATTRIBUTE_SENSITIVE);
            continue;
        }
        const auto found = object.attributes.find(attribute.type);
        if (found == object.attributes.end()) {
            attribute.ulValueLen = UNAVAILABLE;
            firstFailure(CKR_ATTRIBUTE_TYPE_INVALID);
            continue;
        }
        const Bytes& value = found->second;
        // A null pValue asks only for the length, so a caller can size its buffer and call again.
        if (attribute.pValue != nullptr) {
            // On entry the length is the buffer's capacity. A 256-byte modulus read into 128 bytes
            // copies nothing and reports UNAVAILABLE.
            if (attribute.ulValueLen < value.size()) {
                attribute.ulValueLen = UNAVAILABLE;
                firstFailure(CKR_BUFFER_TOO_SMALL);
                continue;
            }
            // The data pointer of an empty vector may be null, which memcpy must not be given even
            // for zero bytes.
            if (!value.empty()) {
                std::memcpy(attribute.pValue, value.data(), value.size());
            }
        }
        attribute.ulValueLen = value.size();
    }
    return rv;
}

// An empty template matches every object. An attribute the object lacks never matches, not even
// against an empty value.
bool matches(const Object& object, const CK_ATTRIBUTE* attributes, CK_ULONG count)
{
    for (CK_ULONG index = 0; index < count; ++index) {
        const CK_ATTRIBUTE& attribute = attributes[index];
        const auto found = object.attributes.find(attribute.type);
        if (found == object.attributes.end() || found->second.size() != attribute.ulValueLen) {
            return false;
        }
        if (attribute.ulValueLen > 0 &&
            (attribute.pValue == nullptr ||
             std::memcmp(found->second.data(), attribute.pValue, attribute.ulValueLen) != 0)) {
            return false;
        }
    }
    return true;
}

// Hashes the data itself, so callers pass the message and not a digest. No padding is set, which
// leaves OpenSSL's RSA default, PKCS#1 v1.5.
CK_RV signSha256(EVP_PKEY* key, const CK_BYTE* data, CK_ULONG dataLength, Bytes& signature)
{
    // Gives the update call a valid address when data is null. Null data must therefore come with
    // a dataLength of 0.
    static const CK_BYTE noData = 0;
    EvpMdCtxPtr context(EVP_MD_CTX_new());
    size_t length = 0;
    if (context == nullptr || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) <= 0 ||
        EVP_DigestSignUpdate(context.get(), data != nullptr ? data : &noData, dataLength) <= 0 ||
        EVP_DigestSignFinal(context.get(), nullptr, &length) <= 0) {
        return CKR_FUNCTION_FAILED;
    }
    signature.resize(length);
    if (EVP_DigestSignFinal(context.get(), signature.data(), &length) <= 0) {
        return CKR_FUNCTION_FAILED;
    }
    // The second call sets length to the bytes actually written, which may be fewer than first
    // reported.
    signature.resize(length);
    return CKR_OK;
}

// For an RSA key this is the modulus size in whole bytes: 256 for 2048 bits.
CK_ULONG signatureLength(EVP_PKEY* key)
{
    return static_cast<CK_ULONG>(EVP_PKEY_size(key));
}

} // namespace softtoken
