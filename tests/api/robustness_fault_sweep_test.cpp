// The fault sweep through the token exports. For each token flow a clean run
// through the recording module gives the sequence of module calls; then every
// call of that sequence fails in turn with each of four return values, and
// the module is replaced in turn by one built without each function. Every
// case must end with the status and text that a failure of that step gives,
// keep every object already on the tokens, and leave no module initialised or
// loaded.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <tuple>

#include "OutputCapture.h"
#include "RobustnessFixture.h"
#include "StepStatusTable.h"
#include "TokenExportsFixture.h"
#include "token/ProcessorStatus.h"

namespace {

enum class Flow { GenerateCsr, ImportCert, SerialDetails, ImportPfx };

const char* flowName(Flow flow)
{
    switch (flow) {
    case Flow::GenerateCsr:
        return "generateCSR";
    case Flow::ImportCert:
        return "importCert";
    case Flow::SerialDetails:
        return "getTokenSerialDetails";
    case Flow::ImportPfx:
        return "importPFX";
    }
    return "";
}

struct InjectedFailure {
    CK_RV rv;
    const char* name; // the return code's name as the caller reads it
    const char* testName;
};

const InjectedFailure injectedFailures[] = {
    {CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED", "DeviceRemoved"},
    {CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR", "GeneralError"},
    {CKR_SESSION_HANDLE_INVALID, "CKR_SESSION_HANDLE_INVALID", "SessionHandleInvalid"},
    {CKR_VENDOR_DEFINED + 0x123, "Unknown error", "VendorDefined"},
};

// Every function the processor may call; the test modules come in one variant without each.
const char* const moduleFunctions[] = {
#define PEXLOR_CK_FUNCTION(name, parameters, arguments) #name,
#include "token/CryptokiFunctions.h"
#undef PEXLOR_CK_FUNCTION
};

// A missing function answers as a call that returned CKR_FUNCTION_NOT_SUPPORTED, which has no name.
constexpr const char* MISSING_FUNCTION_NAME = "Unknown error";

// What an export hands back.
struct FlowAnswer {
    int32_t status = 0;
    std::string buffer; // the returned result buffer's 2048 bytes; empty for importCert and importPFX
};

enum class BufferHolds { Unchanged, Request, Text };

struct Expected {
    int32_t status = STATUS_OK;
    BufferHolds buffer = BufferHolds::Unchanged;
    std::string text;
    size_t objectsAdded = 0;
};

// How one step's failure reaches the caller of a flow.
struct StepFailure {
    const char* function;
    int32_t status;
    // generateCSR's buffer: null leaves it as it was, "" holds the failed call's return code name.
    const char* text;
};

// How each step's failure reaches the caller of the flow; only generateCSR's
// request steps write their text into the buffer.
std::vector<StepFailure> failuresOf(const std::vector<steps::StepStatus>& flowSteps, bool requestBuffer)
{
    std::vector<StepFailure> failures;
    for (const steps::StepStatus& step : flowSteps) {
        const char* text = nullptr;
        if (requestBuffer && step.phase == steps::Phase::Request) {
            text = step.fixedText != nullptr ? step.fixedText : "";
        }
        failures.push_back({step.function, step.status, text});
    }
    return failures;
}

const std::vector<StepFailure>& stepFailures(Flow flow)
{
    static const std::vector<StepFailure> request = failuresOf(steps::flowSteps(steps::Phase::Request), true);
    static const std::vector<StepFailure> import = failuresOf(steps::flowSteps(steps::Phase::Import), false);
    // The token details are handled by expectedAnswer: each token's text replaces the one before.
    static const std::vector<StepFailure> serial(import.begin(), import.begin() + 2);
    // importPFX answers 0 whatever happens.
    static const std::vector<StepFailure> none;
    switch (flow) {
    case Flow::GenerateCsr:
        return request;
    case Flow::ImportCert:
        return import;
    case Flow::SerialDetails:
        return serial;
    case Flow::ImportPfx:
        return none;
    }
    return none;
}

// Where a run's first failure strikes: the calls before it are those of the clean run.
struct FailurePoint {
    const std::vector<std::string>& clean;
    size_t position; // clean.size(): no call fails
    std::string returnCodeName;
    bool everyCall; // every call of the function fails, not only this one

    std::string function() const { return position < clean.size() ? clean[position] : std::string(); }
    size_t occurrence() const
    {
        if (position >= clean.size()) {
            return 0;
        }
        return static_cast<size_t>(std::count(clean.begin(), clean.begin() + position + 1, function()));
    }
    // The close of the shutdown and C_Finalize come after everything the caller is told.
    bool afterTheOutcome() const
    {
        const std::string failing = function();
        return failing.empty() || failing == "C_Finalize" ||
               (failing == "C_CloseSession" && position + 1 < clean.size() && clean[position + 1] == "C_Finalize");
    }
};

// Objects the clean run creates before position: a key pair is two.
size_t objectsCreatedBefore(const std::vector<std::string>& clean, size_t position)
{
    size_t created = 0;
    for (size_t index = 0; index < position; ++index) {
        if (clean[index] == "C_GenerateKeyPair") {
            created += 2;
        } else if (clean[index] == "C_CreateObject") {
            created += 1;
        }
    }
    return created;
}

class FaultSweepTest : public TokenExportsTest {
protected:
    FaultSweepTest() : TokenExportsTest({"first-token", "second-token"}) {}

    void SetUp() override
    {
        // What every case must leave alone: a key pair with its key-information
        // object, and a certificate for it on both tokens.
        const std::string requestPem = host.generateCSR(request.refresh());
        ASSERT_EQ(request.status(), STATUS_OK);
        request.texts.certificateData = ca.issue(requestPem);
        FaultModule module;
        routeThrough(module, false);
        ASSERT_EQ(host.importCert(request.refresh()), STATUS_OK);
        for (const std::string label : {"first-token", "second-token"}) {
            known[label] = objectBlocks(toolFor(label));
        }
        // The key pair, its key-information object and a certificate on the first listed token.
        ASSERT_EQ(known["first-token"].size() + known["second-token"].size(), 5u);
    }

    FlowAnswer runFlow(Flow flow, const std::string& modulePath)
    {
        request.texts.modulePath = modulePath;
        request.refresh()->resultStatus = UNTOUCHED_STATUS;
        FlowAnswer answer;
        switch (flow) {
        case Flow::GenerateCsr: {
            OutputCapture console;
            answer.buffer = bufferBytes(host.generateCSR(request.get()));
            answer.status = request.status();
            break;
        }
        case Flow::ImportCert:
            answer.status = host.importCert(request.get());
            break;
        case Flow::SerialDetails:
            answer.buffer = bufferBytes(host.getTokenSerialDetails(request.get()));
            answer.status = request.status();
            break;
        case Flow::ImportPfx:
            answer.status = host.importPFX("first.pfx", "second.pfx", modulePath.c_str());
            break;
        }
        return answer;
    }

    // Known bytes in the buffer the flow returns, so that "left as it was" can
    // be told; for importPFX an importCert that finds no module makes the
    // record, whose PIN it takes, current.
    std::string fillBuffer(Flow flow)
    {
        if (flow == Flow::GenerateCsr) {
            return bufferBytes(host.genCSR(request.refresh(), softwareKey().c_str()));
        }
        if (flow == Flow::ImportCert) {
            return std::string();
        }
        request.texts.modulePath.clear();
        if (flow == Flow::ImportPfx) {
            host.importCert(request.refresh());
            return std::string();
        }
        return bufferBytes(host.getTokenSerialDetails(request.refresh()));
    }

    static const std::string& softwareKey()
    {
        static const std::string key = generateRsaKeyPem(false);
        return key;
    }

    // The serial-details text of one token: serial and manufacturer at full width.
    std::string serialText(CK_SLOT_ID slot) const
    {
        for (const SoftHsmSlot& candidate : tokens.slots()) {
            if (candidate.id == slot) {
                std::string serial = candidate.serialNumber;
                serial.resize(16, ' ');
                std::string manufacturer = "SoftHSM project";
                manufacturer.resize(32, ' ');
                return serial + "$@" + manufacturer;
            }
        }
        throw std::runtime_error("no slot " + std::to_string(slot));
    }

    Expected cleanAnswer(Flow flow) const
    {
        Expected expected;
        expected.objectsAdded = objectsCreatedBefore(clean, clean.size());
        if (flow == Flow::GenerateCsr) {
            expected.buffer = BufferHolds::Request;
        } else if (flow == Flow::SerialDetails) {
            expected.buffer = BufferHolds::Text;
            expected.text = serialText(listed.back());
        } else if (flow == Flow::ImportPfx) {
            expected.status = 0;
        }
        return expected;
    }

    Expected expectedAnswer(Flow flow, const FailurePoint& point) const
    {
        Expected expected = cleanAnswer(flow);
        expected.objectsAdded = objectsCreatedBefore(clean, point.position);
        if (point.afterTheOutcome()) {
            return expected;
        }
        const std::string function = point.function();
        if (flow == Flow::SerialDetails && function == "C_GetTokenInfo") {
            const size_t failing = point.everyCall ? 0 : point.occurrence();
            expected.status = failing == 0 || failing == listed.size() ? STATUS_NO_TOKEN : STATUS_OK;
            expected.buffer = BufferHolds::Unchanged;
            for (size_t token = 1; token <= listed.size(); ++token) {
                if (failing != 0 && token != failing) {
                    expected.buffer = BufferHolds::Text;
                    expected.text = serialText(listed[token - 1]);
                }
            }
            return expected;
        }
        for (const StepFailure& step : stepFailures(flow)) {
            if (function != step.function) {
                continue;
            }
            expected.status = step.status;
            if (step.text == nullptr) {
                expected.buffer = BufferHolds::Unchanged;
            } else {
                expected.buffer = BufferHolds::Text;
                expected.text = step.text[0] == '\0' ? point.returnCodeName : std::string(step.text);
            }
        }
        return expected;
    }

    // The clean run through the recording module: its calls, its token list, and its answer judged.
    void recordCleanRun(Flow flow)
    {
        fillBuffer(flow);
        FaultModule* held = nullptr;
        FlowAnswer answer;
        const ModuleUse use = runThroughModule(
            faultModulePath(),
            [&](FaultModule& module) { held = &module; },
            [&] {
                answer = runFlow(flow, faultModulePath());
                clean = held->sequence();
                listed = listedSlots(*held);
            });
        ASSERT_EQ(listed.size(), 2u);
        ASSERT_FALSE(clean.empty());
        EXPECT_EQ(clean.front(), "C_Initialize");
        EXPECT_EQ(clean.back(), "C_Finalize");
        checkCase(answer, cleanAnswer(flow), std::string(), use, true);
    }

    // One case: the module at modulePath, armed to fail the occurrence-th call
    // of failFunction with rv when one is named.
    void runCase(Flow flow, const std::string& modulePath, const std::string& failFunction, size_t occurrence, CK_RV rv,
                 const Expected& expected, bool moduleHasFinalize)
    {
        const std::string bufferBefore = fillBuffer(flow);
        FlowAnswer answer;
        const ModuleUse use = runThroughModule(
            modulePath,
            [&](FaultModule& module) {
                if (!failFunction.empty()) {
                    module.failCall(failFunction, occurrence, rv);
                }
            },
            [&] { answer = runFlow(flow, modulePath); });
        checkCase(answer, expected, bufferBefore, use, moduleHasFinalize);
    }

    void checkCase(const FlowAnswer& answer, const Expected& expected, const std::string& bufferBefore,
                   const ModuleUse& use, bool moduleHasFinalize)
    {
        ++casesRun;
        EXPECT_TRUE(leftNothingBehind(use, moduleHasFinalize));
        EXPECT_EQ(answer.status, expected.status);
        if (!answer.buffer.empty()) {
            switch (expected.buffer) {
            case BufferHolds::Unchanged:
                EXPECT_EQ(answer.buffer, bufferBefore);
                break;
            case BufferHolds::Text:
                EXPECT_EQ(answer.buffer, bufferHolding(expected.text));
                break;
            case BufferHolds::Request: {
                const std::string pem = answer.buffer.c_str();
                EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u) << pem;
                EXPECT_EQ(answer.buffer, bufferHolding(pem));
                EXPECT_TRUE(requestVerifies(pem));
                break;
            }
            }
        }
        expectTokensKept(expected.objectsAdded);
    }

    // Nothing that was on a token is gone, and only the flow's own objects are new.
    void expectTokensKept(size_t objectsAdded)
    {
        size_t added = 0;
        for (auto& [label, blocks] : known) {
            const std::vector<std::string> now = objectBlocks(toolFor(label));
            const std::vector<std::string> lost = blocksMissing(blocks, now);
            EXPECT_TRUE(lost.empty()) << label << " lost " << lost.size() << " objects, the first:\n" << lost.front();
            added += blocksMissing(now, blocks).size();
            blocks = now;
        }
        EXPECT_EQ(added, objectsAdded);
    }

    ThrowawayCa ca;
    std::map<std::string, std::vector<std::string>> known;
    std::vector<std::string> clean;
    std::vector<CK_SLOT_ID> listed;
    size_t casesRun = 0;
};

// A flow, and the index of the return value its calls fail with, or -1 for
// the module variants that lack one function each.
using SweepSlice = std::tuple<Flow, int>;
constexpr int WITHOUT_FUNCTION = -1;

class FaultSweep : public FaultSweepTest, public ::testing::WithParamInterface<SweepSlice> {};

TEST_P(FaultSweep, EveryFailureEndsWithItsStepsStatusAndLosesNothing)
{
    const Flow flow = std::get<0>(GetParam());
    const int failure = std::get<1>(GetParam());
    recordCleanRun(flow);
    ASSERT_FALSE(HasFatalFailure());

    if (failure == WITHOUT_FUNCTION) {
        for (const std::string function : moduleFunctions) {
            SCOPED_TRACE(std::string(flowName(flow)) + " with a module without " + function);
            const size_t first = static_cast<size_t>(std::find(clean.begin(), clean.end(), function) - clean.begin());
            const Expected expected = expectedAnswer(flow, FailurePoint{clean, first, MISSING_FUNCTION_NAME, true});
            runCase(
                flow, faultModuleWithoutPath(function), std::string(), 0, CKR_OK, expected, function != "C_Finalize");
        }
    } else {
        const InjectedFailure& injected = injectedFailures[failure];
        for (size_t position = 0; position < clean.size(); ++position) {
            const FailurePoint point{clean, position, injected.name, false};
            SCOPED_TRACE(std::string(flowName(flow)) + ": call " + std::to_string(position + 1) + ", " +
                         point.function() + " #" + std::to_string(point.occurrence()) + ", fails with " +
                         injected.name);
            runCase(flow,
                    faultModulePath(),
                    point.function(),
                    point.occurrence(),
                    injected.rv,
                    expectedAnswer(flow, point),
                    true);
        }
    }
    std::cout << "fault sweep, " << flowName(flow) << ", "
              << (failure == WITHOUT_FUNCTION ? "module without each function" : injectedFailures[failure].name) << ": "
              << casesRun << " cases (clean run included), " << clean.size() << " module calls in the clean run"
              << std::endl;
}

std::string sweepSliceName(const ::testing::TestParamInfo<SweepSlice>& info)
{
    static const char* const flows[] = {"GenerateCsr", "ImportCert", "SerialDetails", "ImportPfx"};
    const int failure = std::get<1>(info.param);
    return std::string(flows[static_cast<int>(std::get<0>(info.param))]) + "_" +
           (failure == WITHOUT_FUNCTION ? "WithoutFunction" : injectedFailures[failure].testName);
}

INSTANTIATE_TEST_SUITE_P(Flows, FaultSweep,
                         ::testing::Combine(::testing::Values(Flow::GenerateCsr, Flow::ImportCert, Flow::SerialDetails,
                                                              Flow::ImportPfx),
                                            ::testing::Values(0, 1, 2, 3, WITHOUT_FUNCTION)),
                         sweepSliceName);

} // namespace
