// The listed functions declared as a PKCS#11 module exports them, for the
// project's own pass-through modules: a definition whose parameters differ
// from the list does not compile.
#pragma once

#include "token/Cryptoki.h"

extern "C" {
#define PEXLOR_CK_FUNCTION(name, parameters, arguments) CK_RV PEXLOR_CK_CALL name parameters;
#include "token/CryptokiFunctions.h"
#undef PEXLOR_CK_FUNCTION
}
