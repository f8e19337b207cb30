/* Adds a DER certificate to the ROOT store of the current user, as an
   administrator installs a trusted root: the Windows stage uses it to make
   the Wine prefix trust the test server's CA.
     add-root-ca.exe <certificate.der>
   Exits 0 once the certificate is in the store. */
/* windows.h goes first: wincrypt.h builds on it. */
#include <windows.h>

#include <wincrypt.h>

#include <stdio.h>
#include <stdlib.h>

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: add-root-ca.exe <certificate.der>\n");
        return 2;
    }
    FILE* file = _wfopen(argv[1], L"rb");
    if (!file) {
        fprintf(stderr, "add-root-ca: cannot open the certificate\n");
        return 1;
    }
    unsigned char certificate[16384];
    const size_t length = fread(certificate, 1, sizeof certificate, file);
    fclose(file);
    if (length == 0 || length == sizeof certificate) {
        fprintf(stderr, "add-root-ca: no certificate of a usable size\n");
        return 1;
    }
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (!store) {
        fprintf(stderr, "add-root-ca: CertOpenSystemStoreW failed (%lu)\n", GetLastError());
        return 1;
    }
    const BOOL added = CertAddEncodedCertificateToStore(store,
                                                        X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                        certificate,
                                                        (DWORD)length,
                                                        CERT_STORE_ADD_REPLACE_EXISTING,
                                                        NULL);
    const DWORD error = GetLastError();
    CertCloseStore(store, 0);
    if (!added) {
        fprintf(stderr, "add-root-ca: CertAddEncodedCertificateToStore failed (%lu)\n", error);
        return 1;
    }
    printf("added\n");
    return 0;
}
