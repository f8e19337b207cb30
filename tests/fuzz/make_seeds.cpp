// Writes the seed corpora of the fuzz targets, one folder per target under
// the folder given as the only argument: certificates, keys and subjects made
// here with OpenSSL and with the library's own request builder.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "FuzzSupport.h"
#include "SubjectFields.h"
#include "common/HeapPtr.h"
#include "crypto/CSRBuilder.h"
#include "crypto/OpenSSLPtr.h"

namespace {

namespace fs = std::filesystem;

// The exception ends the whole generation: main prints its text and returns 1.
void require(bool condition, const std::string& what)
{
    if (!condition) {
        throw std::runtime_error("cannot make " + what);
    }
}

// One target's corpus folder, emptied when the object is made. A second object for the same target
// would therefore delete what the first has written, so each target gets one object that takes all
// its seeds.
class SeedFolder {
public:
    SeedFolder(const fs::path& root, const std::string& target) : folder(root / target)
    {
        // Whatever the folder held goes, including inputs put there by other means, so seeds that
        // were renamed or dropped do not linger.
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void add(const std::string& name, const std::string& bytes) const
    {
        // Binary mode keeps line feeds and zero bytes as they are. Adding a name twice replaces
        // the earlier file.
        std::ofstream stream(folder / name, std::ios::binary | std::ios::trunc);
        stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // A failed open leaves the stream in a failed state as well, so this one test covers both
        // opening and writing.
        require(static_cast<bool>(stream), (folder / name).string());
    }

private:
    fs::path folder;
};

// The pointer from BIO_get_mem_data leads into the BIO's own memory, so the bytes are copied out
// before the caller's BioPtr frees it. The explicit length makes a closing zero byte unnecessary.
std::string bioText(BIO* bio)
{
    char* bytes = nullptr;
    const long length = BIO_get_mem_data(bio, &bytes);
    return std::string(bytes, static_cast<size_t>(length));
}

// Keys are generated anew on each run of the generator, so the seed files that hold or use them
// differ from one run to the next.
EvpPkeyPtr rsaKey(unsigned bits)
{
    EvpPkeyPtr key(EVP_RSA_gen(bits));
    require(key != nullptr, "an RSA key");
    return key;
}

EvpPkeyPtr ecKey()
{
    EvpPkeyPtr key(EVP_EC_gen("P-256"));
    require(key != nullptr, "an EC key");
    return key;
}

// What varies between the seed certificates. The defaults describe an ordinary one, so a caller
// sets only the field its seed is about; the subject list replaces the default as a whole.
struct CertificateShape {
    std::vector<std::pair<std::string, std::string>> subject{{"C", "DE"}, {"O", "Example Org"}, {"CN", "Alice"}};
    long serial = 4711;
    bool generalizedTime = false;
    const EVP_MD* digest = EVP_sha256();
    bool withAltName = false;
};

// Without issuer and issuerKey the certificate is self-signed. The two belong together: giving
// only one would name an issuer whose key did not make the signature.
X509Ptr makeCertificate(EVP_PKEY* subjectKey, const CertificateShape& shape, X509* issuer = nullptr,
                        EVP_PKEY* issuerKey = nullptr)
{
    X509Ptr certificate(X509_new());
    require(certificate != nullptr, "a certificate");
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), shape.serial);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    for (const auto& entry : shape.subject) {
        // The value is read as UTF-8, the first -1 takes its length from the closing zero, the
        // second appends the entry, and the final 0 starts a new name component. Two CN entries
        // thus stay two components in list order.
        X509_NAME_add_entry_by_txt(name,
                                   entry.first.c_str(),
                                   MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(entry.second.c_str()),
                                   -1,
                                   -1,
                                   0);
    }
    // The name is copied here, so this has to follow the loop above; earlier, a self-signed
    // certificate would get an empty issuer.
    X509_set_issuer_name(certificate.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    if (shape.generalizedTime) {
        // Four-digit years make these GeneralizedTime values. 2050 is the first year for which
        // certificates have to use that form, as the two-digit years of UTCTime end with 2049.
        ASN1_TIME_set_string(X509_getm_notBefore(certificate.get()), "20500101000000Z");
        ASN1_TIME_set_string(X509_getm_notAfter(certificate.get()), "20510101000000Z");
    } else {
        X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
        // Valid from now for 172800 seconds, which is two days, so these seeds expire soon after
        // they are made.
        X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 2L * 24 * 60 * 60);
    }
    X509_set_pubkey(certificate.get(), subjectKey);
    if (shape.withAltName) {
        X509V3_CTX context;
        X509V3_set_ctx(&context, issuer, certificate.get(), nullptr, nullptr, 0);
        X509ExtensionPtr extension(
            X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "email:alice@example.org"));
        // X509_add_ext stores a copy, so the extension made here is still freed by its own
        // pointer.
        require(extension != nullptr && X509_add_ext(certificate.get(), extension.get(), -1) == 1, "an extension");
    }
    // Signing comes last because the signature covers everything set above; a later change would
    // make it invalid. X509_sign returns the signature's size, and zero on failure.
    require(X509_sign(certificate.get(), issuerKey != nullptr ? issuerKey : subjectKey, shape.digest) > 0,
            "a certificate signature");
    return certificate;
}

std::string pemOf(X509* certificate)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    require(PEM_write_bio_X509(bio.get(), certificate) == 1, "a PEM certificate");
    return bioText(bio.get());
}

std::string derOf(X509* certificate)
{
    // Starting from null makes i2d_X509 allocate the buffer itself; a non-null pointer would be
    // written through and moved forward.
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    // The buffer gets its owner before the check, so it is released even when require throws.
    const OpenSSLBlockPtr block(der);
    require(length > 0, "a DER certificate");
    return std::string(reinterpret_cast<const char*>(block.get()), static_cast<size_t>(length));
}

// A certificate block with encryption headers, as the PEM writer makes it.
std::string encryptedPemOf(X509* certificate)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    unsigned char passPhrase[] = "seed";
    require(PEM_ASN1_write_bio(reinterpret_cast<i2d_of_void*>(i2d_X509),
                               PEM_STRING_X509,
                               bio.get(),
                               certificate,
                               EVP_aes_128_cbc(),
                               passPhrase,
                               4,
                               nullptr,
                               nullptr) == 1,
            "an encrypted PEM certificate");
    return bioText(bio.get());
}

std::string pkcs1PemOf(EVP_PKEY* key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    // The null cipher leaves the key unencrypted, so no pass phrase is needed. The RSA key is only
    // borrowed from the key object and must not be freed here.
    require(PEM_write_bio_RSAPrivateKey(bio.get(), EVP_PKEY_get0_RSA(key), nullptr, nullptr, 0, nullptr, nullptr) == 1,
            "a PKCS#1 key");
    return bioText(bio.get());
}

// Without a cipher the key is written in clear. With one, the four characters of "seed" are handed
// over directly, because OpenSSL would otherwise ask for a pass phrase on the terminal.
std::string pkcs8PemOf(EVP_PKEY* key, const EVP_CIPHER* cipher = nullptr)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    char passPhrase[] = "seed";
    require(PEM_write_bio_PKCS8PrivateKey(bio.get(),
                                          key,
                                          cipher,
                                          cipher != nullptr ? passPhrase : nullptr,
                                          cipher != nullptr ? 4 : 0,
                                          nullptr,
                                          nullptr) == 1,
            "a PKCS#8 key");
    return bioText(bio.get());
}

// Only the public half is written, so this seed offers a well-formed key text that cannot sign.
std::string publicPemOf(EVP_PKEY* key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    require(PEM_write_bio_PUBKEY(bio.get(), key) == 1, "a public key");
    return bioText(bio.get());
}

// A request from the library's own software path, to offer as a certificate.
std::string libraryRequestPem(EVP_PKEY* key, const CSRSubjectDetails& subject)
{
    // The builder takes over one reference to the key. This extra one lets the caller's EvpPkeyPtr
    // keep and later release its own.
    EVP_PKEY_up_ref(key);
    char* text = nullptr;
    int32_t length = 0;
    CSRBuilder builder;
    builder.buildCSRReqInfoDigest1(subject, key, &text, &length);
    // The text is owned before it is checked. Success is judged by the text and its length, not by
    // the builder's return value.
    const HeapPtr<char> owned(text);
    require(owned != nullptr && length > 0, "a library request");
    return std::string(owned.get(), static_cast<size_t>(length));
}

// One subject and the file name its seeds are built from. The texts follow the order that
// subjectFromTexts reads, which throws when there are fewer than ten.
struct SubjectSeed {
    const char* name;
    std::vector<std::string> texts; // SUBJECT_TEXT_COUNT texts
};

// The "full" subject has to stay first, since both seed writers fetch it with front().
// "no-optional" leaves out serial number, telephone number and organisational unit, so
// expectedSubjectEntries gives five entries for it: country, organisation, postal code, state and
// common name. "long" goes far beyond the 64 characters that X.520 allows for a common name.
const std::vector<SubjectSeed>& subjectSeeds()
{
    static const std::vector<SubjectSeed> seeds{
        {"full",
         {"Alice Example",
          "SN-4711",
          "Bavaria",
          "80331",
          "+49 89 123456",
          "alice",
          "Example Org",
          "Test Unit",
          "DE",
          "alice@example.org"}},
        {"empty", std::vector<std::string>(SUBJECT_TEXT_COUNT)},
        {"no-optional", {"Bob", "", "Berlin", "10115", "", "", "Org", "", "DE", ""}},
        {"odd-characters", {"M\xc3\xbcller, \"Ann\" <x>", "=+;", "a\\b", "#1", "()", "", "O/U=x", "*", "XX", "a b@c"}},
        {"address-list", {"Carol", "", "", "", "", "", "", "", "", "carol@example.org,bob@example.org"}},
        {"long",
         {std::string(300, 'c'),
          std::string(64, '1'),
          "S",
          "P",
          "T",
          "",
          std::string(200, 'o'),
          std::string(200, 'u'),
          "DE",
          std::string(100, 'e') + "@example.org"}},
    };
    return seeds;
}

void writeCertificateSeeds(const fs::path& root)
{
    const SeedFolder parser(root, "cert_parser");
    const SeedFolder import(root, "import_cert");
    // The import target takes its root flag from the lowest bit of the first byte: '1' is 0x31 and
    // sets it, '0' is 0x30 and does not. The parser target tries both flags on every input, so its
    // seed is the bare certificate.
    const auto addBoth = [&](const std::string& name, const std::string& bytes, bool root) {
        parser.add(name, bytes);
        import.add(name, std::string(1, root ? '1' : '0') + bytes);
    };

    const EvpPkeyPtr caKey = rsaKey(2048);
    CertificateShape caShape;
    caShape.subject = {{"C", "DE"}, {"O", "Seed CA"}, {"CN", "Seed Root"}};
    caShape.serial = 1;
    const X509Ptr ca = makeCertificate(caKey.get(), caShape);
    addBoth("ca-root.pem", pemOf(ca.get()), true);

    const EvpPkeyPtr key2048 = rsaKey(2048);
    CertificateShape issued;
    issued.subject = {{"C", "DE"}, {"O", "Example Org"}, {"OU", "Test Unit"}, {"CN", "Alice"}};
    issued.withAltName = true;
    // The one certificate made here whose issuer differs from its subject: it names Seed Root and
    // is signed with that key.
    const X509Ptr leaf = makeCertificate(key2048.get(), issued, ca.get(), caKey.get());
    addBoth("rsa2048.pem", pemOf(leaf.get()), false);
    addBoth("rsa2048.der", derOf(leaf.get()), false);
    // A PEM reader skips text before the BEGIN line, so the certificate is still found behind
    // these two lines.
    addBoth("rsa2048-after-text.pem", "Subject: Alice\nIssuer: Seed Root\n" + pemOf(leaf.get()), false);
    // The leaf comes first, and reading one PEM certificate stops at the end of the first block.
    addBoth("chain.pem", pemOf(leaf.get()) + pemOf(ca.get()), false);
    // Decrypting this block takes a pass phrase. Code that asks for one on standard input takes
    // bytes from the pipe that watchStandardInput filled, and the target notices.
    addBoth("rsa2048-encrypted.pem", encryptedPemOf(leaf.get()), false);

    const EvpPkeyPtr key1024 = rsaKey(1024);
    addBoth("rsa1024.pem", pemOf(makeCertificate(key1024.get(), CertificateShape{}).get()), false);

    const EvpPkeyPtr key3072 = rsaKey(3072);
    CertificateShape sha384;
    sha384.digest = EVP_sha384();
    addBoth("rsa3072-sha384.pem", pemOf(makeCertificate(key3072.get(), sha384).get()), false);

    const EvpPkeyPtr keyEc = ecKey();
    const X509Ptr ecCertificate = makeCertificate(keyEc.get(), CertificateShape{});
    // An EC key has no modulus. As a root it goes where no modulus digest is expected; the DER
    // seed below goes where one is.
    addBoth("ec-root.pem", pemOf(ecCertificate.get()), true);
    addBoth("ec.der", derOf(ecCertificate.get()), false);

    CertificateShape noCommonName;
    noCommonName.subject = {{"C", "DE"}, {"O", "Nameless"}};
    addBoth("no-common-name.pem", pemOf(makeCertificate(key1024.get(), noCommonName).get()), false);
    CertificateShape twoCommonNames;
    // Two names of the same kind make the parser's choice between them matter.
    twoCommonNames.subject = {{"CN", "First"}, {"CN", "Second"}};
    addBoth("two-common-names.pem", pemOf(makeCertificate(key1024.get(), twoCommonNames).get()), false);
    CertificateShape generalized;
    generalized.generalizedTime = true;
    addBoth("generalized-time.pem", pemOf(makeCertificate(key1024.get(), generalized).get()), false);

    CSRSubjectDetails subject = subjectFromTexts(subjectSeeds().front().texts);
    // A certificate request in the place of a certificate: well-formed, but of the wrong kind.
    addBoth("library-request.pem", libraryRequestPem(key1024.get(), subject), false);
    // The parser's file is empty, while the import seed still holds its one flag byte.
    addBoth("empty", "", false);
}

void writeRequestSeeds(const fs::path& root)
{
    const SeedFolder builder(root, "request_builder");
    const SeedFolder software(root, "software_request");

    const EvpPkeyPtr key1024 = rsaKey(1024);
    const EvpPkeyPtr key2048 = rsaKey(2048);
    const EvpPkeyPtr keyEc = ecKey();
    // The first entry is the 1024-bit key that the last loop combines with every subject under a
    // fixed "pkcs1-1024-" name, so it has to stay in front. The last three entries contain no
    // private key at all.
    const std::vector<std::pair<std::string, std::string>> keyTexts{
        {"pkcs1-1024", pkcs1PemOf(key1024.get())},
        {"pkcs1-2048", pkcs1PemOf(key2048.get())},
        {"pkcs8-2048", pkcs8PemOf(key2048.get())},
        {"pkcs8-encrypted", pkcs8PemOf(key1024.get(), EVP_aes_128_cbc())},
        {"ec", pkcs8PemOf(keyEc.get())},
        {"public", publicPemOf(key1024.get())},
        {"certificate", pemOf(makeCertificate(key1024.get(), CertificateShape{}).get())},
        {"empty", ""},
    };

    for (const SubjectSeed& subject : subjectSeeds()) {
        // Ten texts are joined by nine zero bytes, which splitTexts cuts apart again; the "empty"
        // subject becomes just those nine bytes.
        builder.add(subject.name, joinTexts(subject.texts));
    }
    // Every key text with the full subject; the 1024-bit key with every subject.
    const auto softwareSeed = [](const std::string& keyText, const std::vector<std::string>& subjectTexts) {
        // Thirteen texts in a fixed order: the key, the ten subject texts and two closing ones,
        // with twelve zero bytes between them.
        std::vector<std::string> texts{keyText};
        texts.insert(texts.end(), subjectTexts.begin(), subjectTexts.end());
        texts.push_back("seed-key");
        texts.push_back("1");
        return joinTexts(texts);
    };
    for (const auto& keyText : keyTexts) {
        software.add(keyText.first + "-full", softwareSeed(keyText.second, subjectSeeds().front().texts));
    }
    // "pkcs1-1024-full" comes out of both loops with the same content, so the second write changes
    // nothing: eight and six seeds make thirteen files.
    for (const SubjectSeed& subject : subjectSeeds()) {
        software.add(std::string("pkcs1-1024-") + subject.name, softwareSeed(keyTexts.front().second, subject.texts));
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    // Errors from the filesystem library derive from std::exception too and end here. Folders
    // written before the failure stay as they are.
    try {
        writeCertificateSeeds(argv[1]);
        writeRequestSeeds(argv[1]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
