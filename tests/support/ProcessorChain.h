// Drives PKCS11Processor through one token flow from inside its reports, the
// way the library's callback chain does: initialise, list, token details,
// authorise, then a request or an import. Every report is recorded.
#pragma once

#include <string>
#include <vector>

#include "RecordingCallback.h"
#include "token/AuthDetails.h"
#include "token/CSRDetails.h"
#include "token/CertImportDetails.h"

// The processor's fields as they stood when a report was made.
struct ProcessorSnapshot {
    int32_t statusCode = 0;
    std::string message;
    bool hasError = false;
    bool isLibraryInitialized = false;
    CK_SESSION_HANDLE sessionHandle = 0;
};

ProcessorSnapshot snapshotProcessor();
// De-initialises the processor and puts every field back to its start value,
// so that one test's leftovers cannot reach the next.
void resetProcessor();

enum class FlowGoal { TokenDetails, Authorize, GenerateCsr, ImportCertificate };

struct FlowJob {
    FlowGoal goal = FlowGoal::GenerateCsr;
    std::string modulePath;
    std::string pin;
    int32_t openMode = OPEN_MODE_READ_WRITE;
    // Only these listed slots are taken further; empty: every listed slot.
    std::vector<CK_SLOT_ID> slots;
    CSRDetails csrDetails;
    CertImportDetails importDetails;
    // De-initialise once the flow has unwound (the request flow always
    // de-initialises inside its report, as the library's chain does).
    bool deInitAtEnd = true;
};

// A request job as the library's chain builds it: RSA mode, 2048 bits, the
// alias as key id and label.
CSRDetails requestJob(const std::string& alias, const std::string& commonName);
CertImportDetails importJob(const std::string& alias, const std::string& certificate);

class ProcessorChain {
public:
    explicit ProcessorChain(FlowJob flowJob) : job(std::move(flowJob)) {}
    ProcessorChain(const ProcessorChain&) = delete;
    ProcessorChain& operator=(const ProcessorChain&) = delete;

    // Runs the whole flow; returns when the nested chain has unwound.
    void run();

    // The processor as it stood at each report, in the order of callback.events.
    const ProcessorSnapshot& stateAt(const std::string& operation) const;

    FlowJob job;
    RecordingCallback callback;
    std::vector<ProcessorSnapshot> snapshots;

private:
    void onEvent(const CallbackEvent& event);
};
