// The last check on a certificate request before it is handed out.
#pragma once

#include <cstddef>

#include <openssl/evp.h>

// Whether the PEM request, read back from its text, carries key and its
// signature verifies under that key.
bool pemRequestVerifies(const char* pem, size_t pemLength, EVP_PKEY* key);
