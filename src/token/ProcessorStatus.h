// Status words of the token processor.
#pragma once

#include <cstdint>

constexpr int32_t STATUS_OK = 1;
constexpr int32_t STATUS_RESET = 9000;
constexpr int32_t STATUS_LOAD_LIBRARY_FAILED = 9001;
constexpr int32_t STATUS_INITIALIZE_FAILED = 9002;
constexpr int32_t STATUS_OPEN_SESSION_FAILED = 9003;
constexpr int32_t STATUS_NO_TOKEN = 9004;
constexpr int32_t STATUS_LOGIN_FAILED = 9006;
constexpr int32_t STATUS_LOGOUT_FAILED = 9007;
constexpr int32_t STATUS_CLOSE_SESSION_FAILED = 9008;
constexpr int32_t STATUS_KEY_DATA_FAILED = 9009;
constexpr int32_t STATUS_PUBLIC_KEY_DIGEST_FAILED = 9010;
constexpr int32_t STATUS_PUBLIC_KEY_BUILD_FAILED = 9011;
constexpr int32_t STATUS_CSR_BUILD_FAILED = 64;
constexpr int32_t STATUS_FIND_INIT_FAILED = 65;
constexpr int32_t STATUS_FIND_FAILED = 66;
constexpr int32_t STATUS_FIND_FINAL_FAILED = 67;
constexpr int32_t STATUS_CREATE_CERT_FAILED = 88;
constexpr int32_t STATUS_NO_PRIVATE_KEY = 90;
constexpr int32_t STATUS_KEY_PAIR_FAILED = 91;
constexpr int32_t STATUS_SIGN_INIT_FAILED = 92;
constexpr int32_t STATUS_SIGN_FAILED = 93;

// Whether a step that ends with this status leaves the processor's sticky
// error set, so that the steps after it do nothing until the module is shut
// down: every failed module call and the checks of what a module handed back.
// Work done in OpenSSL alone (digest, public key, request, certificate
// parsing) leaves the processor usable.
constexpr bool statusLeavesStickyError(int32_t status)
{
    switch (status) {
    case STATUS_OPEN_SESSION_FAILED:
    case STATUS_NO_TOKEN:
    case STATUS_LOGIN_FAILED:
    case STATUS_LOGOUT_FAILED:
    case STATUS_CLOSE_SESSION_FAILED:
    case STATUS_KEY_DATA_FAILED:
    case STATUS_FIND_INIT_FAILED:
    case STATUS_FIND_FAILED:
    case STATUS_FIND_FINAL_FAILED:
    case STATUS_CREATE_CERT_FAILED:
    case STATUS_NO_PRIVATE_KEY:
    case STATUS_KEY_PAIR_FAILED:
    case STATUS_SIGN_INIT_FAILED:
    case STATUS_SIGN_FAILED:
        return true;
    default:
        return false;
    }
}
