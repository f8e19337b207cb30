/*
 * Turns the interface's callbacks into CallbackEvent records, appended in order of arrival and
 * then passed to onEvent. Since onEvent may start work that reports again, record() can be
 * re-entered: an outer event stands before its nested ones, and events can grow before the outer
 * report returns. The lookups at the end search the records by operation name.
 */
#include "RecordingCallback.h"

#include <algorithm>
#include <stdexcept>

// Taken by value, so the reference handed to onEvent stays valid when nested reports reallocate
// events.
void RecordingCallback::record(CallbackEvent event)
{
    events.push_back(event);
    if (onEvent) {
        onEvent(event);
    }
}

CallbackEvent RecordingCallback::makeEvent(const char* operation, int32_t status, const std::string& text)
{
    CallbackEvent event;
    event.operation = operation;
    event.status = status;
    event.text = text;
    return event;
}

void RecordingCallback::OnPexlorInit(int32_t statusCode)
{
    record(makeEvent("OnPexlorInit", statusCode, ""));
}

void RecordingCallback::OnAuthResult(int32_t statusCode, std::string msgIfAny)
{
    record(makeEvent("OnAuthResult", statusCode, msgIfAny));
}

void RecordingCallback::OnTokensListFound(CK_ULONG tokenCount, CK_SLOT_ID* slotIds)
{
    CallbackEvent event = makeEvent("OnTokensListFound", 0, "");
    event.tokenCount = tokenCount;
    if (slotIds != nullptr) {
        // Caps the read at the list's room: a count of 12 copies ten ids, while tokenCount keeps
        // the 12. A null list leaves slotIds empty.
        event.slotIds.assign(slotIds, slotIds + std::min(tokenCount, SLOT_LIST_ROOM));
    }
    // Noted before recording, because nested reports may append behind this event. With one event
    // present the index is 1, even if there are five afterwards.
    const size_t index = events.size();
    record(event);
    // Compares the caller's array with the ids copied before the flow ran. A null list counts as
    // kept, and onEvent itself still sees false.
    events[index].slotListKept = slotIds == nullptr || std::equal(event.slotIds.begin(), event.slotIds.end(), slotIds);
}

void RecordingCallback::OnTokenDetailsFound(int32_t statusCode, TokenInfoDetails tokenInfoDetails)
{
    CallbackEvent event = makeEvent("OnTokenDetailsFound", statusCode, "");
    event.tokenInfo = tokenInfoDetails;
    record(event);
}

void RecordingCallback::OnPexlorDeInit(int32_t statusCode, std::string msg)
{
    record(makeEvent("OnPexlorDeInit", statusCode, msg));
}

void RecordingCallback::OnCSRGenerationCompleted(int32_t statusCode, std::string data)
{
    record(makeEvent("OnCSRGenerationCompleted", statusCode, data));
}

void RecordingCallback::OnCertificateImported(int32_t statusCode, std::string data)
{
    record(makeEvent("OnCertificateImported", statusCode, data));
}

void RecordingCallback::OnSigningCompleted(int32_t statusCode, std::string data)
{
    record(makeEvent("OnSigningCompleted", statusCode, data));
}

void RecordingCallback::OnResetCompleted(int32_t statusCode, std::string errorMsgIfAny)
{
    record(makeEvent("OnResetCompleted", statusCode, errorMsgIfAny));
}

void RecordingCallback::OnTokenCertificatesFetched(int32_t statusCode, std::list<CertEntry> certsList,
                                                   std::string errorMsgIfAny)
{
    CallbackEvent event = makeEvent("OnTokenCertificatesFetched", statusCode, errorMsgIfAny);
    // Holds the number of certificates here; the entries themselves are not kept.
    event.tokenCount = certsList.size();
    record(event);
}

std::vector<std::string> RecordingCallback::operations() const
{
    std::vector<std::string> names;
    for (const CallbackEvent& event : events) {
        names.push_back(event.operation);
    }
    return names;
}

// The reference points into events, so recording another event may invalidate it.
const CallbackEvent& RecordingCallback::last(const std::string& operation) const
{
    for (auto event = events.rbegin(); event != events.rend(); ++event) {
        if (event->operation == operation) {
            return *event;
        }
    }
    throw std::runtime_error("no " + operation + " was reported");
}

size_t RecordingCallback::count(const std::string& operation) const
{
    return static_cast<size_t>(std::count_if(
        events.begin(), events.end(), [&](const CallbackEvent& event) { return event.operation == operation; }));
}
