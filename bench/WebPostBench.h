// The web post: pdr of the service test library against a direct libcurl
// POST of the same body to the same local HTTPS server.
#pragma once

#include <string>

namespace bench {

struct WebPostResult {
    bool measured = false;
    std::string note;
    double libraryMs = 0.0;
    double floorMs = 0.0;
};

WebPostResult measureWebPost(int repetitions);

} // namespace bench
