/*
 * Steps the shared PKCS11Processor through a flow by making the next call from inside the previous
 * report. RecordingCallback stores the event and then calls onEvent(), which takes a snapshot and
 * chooses the next step by operation name. Events and snapshots therefore grow in step, and one
 * index serves both. The job decides which slots are followed and where the flow stops.
 */
#include "ProcessorChain.h"

#include <algorithm>
#include <stdexcept>

#include "token/AuthDetails.h"
#include "token/PKCS11Processor.h"

CSRDetails requestJob(const std::string& alias, const std::string& commonName)
{
    CSRDetails details;
    details.setRequestMode(REQUEST_MODE_RSA);
    details.setKeySizeBits(2048);
    details.setKeyId(alias);
    details.setLabel(alias);
    CSRSubjectDetails subject;
    subject.setCommonName(commonName);
    subject.setCountry("IN");
    subject.setOrg("Pexlor Test");
    details.setSubject(subject);
    return details;
}

CertImportDetails importJob(const std::string& alias, const std::string& certificate)
{
    CertImportDetails details;
    details.setKeyId(alias);
    details.setCertificateData(certificate);
    return details;
}

ProcessorSnapshot snapshotProcessor()
{
    const PKCS11Processor* processor = PKCS11Processor::getInstance();
    ProcessorSnapshot snapshot;
    snapshot.statusCode = processor->statusCode;
    snapshot.message = processor->currentStatusMsg;
    snapshot.hasError = processor->hasError;
    snapshot.isLibraryInitialized = processor->isLibraryInitialized;
    snapshot.sessionHandle = processor->sessionHandle;
    return snapshot;
}

void resetProcessor()
{
    PKCS11Processor* processor = PKCS11Processor::getInstance();
    // Runs before the fields are cleared, so it still finds the old session handle and flags;
    // whatever it leaves in them is overwritten below.
    processor->deInitToken();
    processor->callback = nullptr;
    processor->sessionHandle = 0;
    processor->hasError = false;
    processor->isLibraryInitialized = false;
    processor->isUserLoggedIn = false;
    processor->statusCode = STATUS_RESET;
    processor->currentStatusMsg.clear();
}

const ProcessorSnapshot& ProcessorChain::stateAt(const std::string& operation) const
{
    // Searches from the end, so the latest report of a repeated operation wins. The test comes
    // before the decrement, so index 0 is still visited and an empty list goes straight to the
    // throw.
    for (size_t index = callback.events.size(); index-- > 0;) {
        if (callback.events[index].operation == operation) {
            return snapshots.at(index);
        }
    }
    throw std::runtime_error("no " + operation + " was reported");
}

void ProcessorChain::run()
{
    callback.onEvent = [this](const CallbackEvent& event) {
        onEvent(event);
    };
    PKCS11Processor* processor = PKCS11Processor::getInstance();
    processor->initializeLibrary(&callback, job.modulePath);
    if (job.deInitAtEnd) {
        processor->deInitToken();
    }
}

void ProcessorChain::onEvent(const CallbackEvent& event)
{
    // Must come before any further processor call: nested reports would push their snapshots first
    // and break the match with callback.events.
    snapshots.push_back(snapshotProcessor());
    PKCS11Processor* processor = PKCS11Processor::getInstance();
    if (event.operation == "OnPexlorInit") {
        if (event.status == STATUS_OK) {
            processor->listTokens();
        }
    } else if (event.operation == "OnTokensListFound") {
        // The event is record()'s own copy, so this loop survives nested reports that make the
        // events vector reallocate. With job.slots {2} and slots 1, 2 and 3 listed, only 2 is
        // taken further.
        for (const CK_SLOT_ID slot : event.slotIds) {
            if (job.slots.empty() || std::find(job.slots.begin(), job.slots.end(), slot) != job.slots.end()) {
                processor->getTokenDetails(slot);
            }
        }
    } else if (event.operation == "OnTokenDetailsFound") {
        // Ends the flow for this slot only; the loop over the listed slots goes on with the next.
        if (event.status != STATUS_OK || job.goal == FlowGoal::TokenDetails) {
            return;
        }
        AuthDetails auth;
        auth.setSlotId(event.tokenInfo.getSlotId());
        auth.setTokenPin(job.pin);
        auth.setOpenMode(job.openMode);
        processor->setCallback(&callback);
        processor->autorizeToken(auth);
    } else if (event.operation == "OnAuthResult") {
        if (event.status != STATUS_OK) {
            return;
        }
        if (job.goal == FlowGoal::GenerateCsr) {
            processor->generateCSR(job.csrDetails);
        } else if (job.goal == FlowGoal::ImportCertificate) {
            processor->importCertificate(job.importDetails);
        }
    } else if (event.operation == "OnCSRGenerationCompleted") {
        // Done whatever the status, so a failed request is de-initialised as well.
        processor->deInitToken();
    }
}
