// The software-signed request: the processor's genCSRWithPkey against the
// same request built, signed, written as PEM and verified directly with OpenSSL.
#pragma once

namespace bench {

struct SoftwareRequestResult {
    double libraryMs = 0.0;
    double floorMs = 0.0;
};

SoftwareRequestResult measureSoftwareRequest(int repetitions);

} // namespace bench
