// The status word a failed module call leaves at the step that made it, for
// the token request and the certificate import: the one table the tests that
// fail module calls (the fault table, the missing-function cases, the fault
// sweep through the exports) read their expected statuses from.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "token/ProcessorStatus.h"

namespace steps {

// Session steps come first in every flow; the others belong to one flow.
enum class Phase { Session, Request, Import };

struct StepStatus {
    const char* function;
    Phase phase;
    int32_t status;
    // nullptr: the report's text is the failed call's return code name.
    const char* fixedText;
};

inline const char* const NO_PRIVATE_KEY_TEXT = "No Private Key Found with token";

// In the order the flows make the calls.
inline const std::vector<StepStatus>& stepStatuses()
{
    static const std::vector<StepStatus> table = {
        {"C_Initialize", Phase::Session, STATUS_INITIALIZE_FAILED, nullptr},
        {"C_GetSlotList", Phase::Session, STATUS_NO_TOKEN, nullptr},
        {"C_GetTokenInfo", Phase::Session, STATUS_NO_TOKEN, nullptr},
        {"C_OpenSession", Phase::Session, STATUS_OPEN_SESSION_FAILED, nullptr},
        {"C_Login", Phase::Session, STATUS_LOGIN_FAILED, nullptr},
        {"C_GenerateKeyPair", Phase::Request, STATUS_KEY_PAIR_FAILED, nullptr},
        {"C_GetAttributeValue", Phase::Request, STATUS_KEY_DATA_FAILED, nullptr},
        {"C_CreateObject", Phase::Request, STATUS_KEY_DATA_FAILED, nullptr},
        {"C_FindObjectsInit", Phase::Request, STATUS_NO_PRIVATE_KEY, NO_PRIVATE_KEY_TEXT},
        {"C_FindObjects", Phase::Request, STATUS_NO_PRIVATE_KEY, NO_PRIVATE_KEY_TEXT},
        {"C_FindObjectsFinal", Phase::Request, STATUS_NO_PRIVATE_KEY, NO_PRIVATE_KEY_TEXT},
        {"C_SignInit", Phase::Request, STATUS_SIGN_INIT_FAILED, nullptr},
        {"C_Sign", Phase::Request, STATUS_SIGN_FAILED, nullptr},
        {"C_CreateObject", Phase::Import, STATUS_CREATE_CERT_FAILED, nullptr},
        // The close of the earlier token's session before the next one is authorised.
        {"C_CloseSession", Phase::Import, STATUS_CLOSE_SESSION_FAILED, nullptr},
    };
    return table;
}

// The steps of the request or the import flow: the session steps, then its own.
inline std::vector<StepStatus> flowSteps(Phase flow)
{
    std::vector<StepStatus> steps;
    for (const StepStatus& step : stepStatuses()) {
        if (step.phase == Phase::Session || step.phase == flow) {
            steps.push_back(step);
        }
    }
    return steps;
}

// The entry for function in that flow; the table must hold one.
inline const StepStatus& stepOf(Phase flow, const std::string& function)
{
    for (const StepStatus& step : stepStatuses()) {
        if (function == step.function && (step.phase == Phase::Session || step.phase == flow)) {
            return step;
        }
    }
    throw std::invalid_argument("no step calls " + function);
}

} // namespace steps
