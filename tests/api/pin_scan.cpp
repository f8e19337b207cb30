// No copy of the user PIN that the library makes outlives its use unwiped,
// in a freed heap block or on the dead stack. This program replaces operator
// new and delete to search every released block, which memcheck would
// replace as well, so it is a program of its own.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "TokenExportsFixture.h"
#include "crypto/X509Utils.h"
#include "token/ProcessorStatus.h"

namespace {

// While armed, every block handed back through operator delete is searched
// for the pattern before it is released.
std::atomic<bool> scanArmed{false};
char scanPattern[128];
size_t scanPatternLength = 0;
std::atomic<int> freedBlocksHolding{0};

void noteReleased(void* block)
{
    if (block == nullptr || !scanArmed.load()) {
        return;
    }
    if (memmem(block, malloc_usable_size(block), scanPattern, scanPatternLength) != nullptr) {
        ++freedBlocksHolding;
    }
}

} // namespace

// This program's heap goes through malloc and free, so that the blocks the
// library (a private copy, loaded by path) releases can be searched.
void* operator new(std::size_t size)
{
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}
void* operator new[](std::size_t size)
{
    return operator new(size);
}
namespace {

// Out of line, so that the compiler does not pair it with operator new.
__attribute__((noinline)) void releaseBlock(void* block)
{
    std::free(block);
}

} // namespace

void operator delete(void* block) noexcept
{
    noteReleased(block);
    releaseBlock(block);
}
void operator delete[](void* block) noexcept
{
    operator delete(block);
}
void operator delete(void* block, std::size_t) noexcept
{
    operator delete(block);
}
void operator delete[](void* block, std::size_t) noexcept
{
    operator delete(block);
}

namespace {

constexpr size_t DEAD_STACK_BYTES = 64 * 1024;

// Zeroes the stack below the caller, so that what is found there later was
// left by what ran in between.
__attribute__((noinline)) void clearDeadStack()
{
    unsigned char area[DEAD_STACK_BYTES];
    std::memset(area, 0, sizeof(area));
    asm volatile("" : : "r"(area) : "memory");
}

// Whether the stack below the caller still holds the pattern.
__attribute__((noinline, no_sanitize_address)) bool deadStackHolds(const std::string& pattern)
{
    const auto* top = static_cast<const volatile unsigned char*>(__builtin_frame_address(0));
    const volatile unsigned char* bottom = top - DEAD_STACK_BYTES;
    for (const volatile unsigned char* at = bottom; at + pattern.size() <= top; ++at) {
        size_t matched = 0;
        while (matched < pattern.size() && at[matched] == static_cast<unsigned char>(pattern[matched])) {
            ++matched;
        }
        if (matched == pattern.size()) {
            return true;
        }
    }
    return false;
}

class PinScan {
public:
    explicit PinScan(const std::string& pin)
    {
        std::memcpy(scanPattern, pin.data(), pin.size());
        scanPatternLength = pin.size();
        freedBlocksHolding = 0;
        scanArmed = true;
    }
    ~PinScan() { scanArmed = false; }
    PinScan(const PinScan&) = delete;
    PinScan& operator=(const PinScan&) = delete;

    int blocks() const { return freedBlocksHolding.load(); }
};

enum class PinExport { GenerateCsr, ImportCert, ImportPfx, SerialDetails };

struct PinCase {
    const char* name;
    PinExport call;
    size_t pinLength;
    friend void PrintTo(const PinCase& value, std::ostream* out) { *out << value.name; }
};

class PinCopiesTest : public TokenExportsTest, public ::testing::WithParamInterface<PinCase> {
protected:
    // The token's user PIN becomes one of this length that nothing else holds.
    std::string setDistinctPin()
    {
        std::string pin;
        for (size_t index = 0; index < GetParam().pinLength; ++index) {
            pin += static_cast<char>('A' + (index * 7 + 3) % 26);
        }
        const CommandResult changed = toolFor("pexlor-token").run({"--change-pin", "--new-pin", pin});
        EXPECT_EQ(changed.exitStatus, 0) << changed.errors;
        request.texts.tokenPin = pin;
        request.refresh();
        return pin;
    }
};

TEST_P(PinCopiesTest, NoFreedBlockAndNoDeadStackHoldsThePin)
{
    const std::string pin = setDistinctPin();
    FaultModule module;
    routeThrough(module, true);
    if (GetParam().call == PinExport::ImportCert || GetParam().call == PinExport::ImportPfx) {
        // A certificate that does not parse; importCert keeps the PIN that importPFX logs in with.
        request.texts.certificateData = "not a certificate";
        request.refresh();
        EXPECT_EQ(host.importCert(request.get()), PARSE_CERT_FAILED);
    }
    const size_t loginsBefore = module.callsOf("C_Login").size();
    int blocks = 0;
    bool onStack = false;
    {
        clearDeadStack();
        const PinScan scan(pin);
        switch (GetParam().call) {
        case PinExport::GenerateCsr:
            host.generateCSR(request.get());
            EXPECT_EQ(request.status(), STATUS_OK);
            break;
        case PinExport::ImportCert:
            EXPECT_EQ(host.importCert(request.get()), PARSE_CERT_FAILED);
            break;
        case PinExport::ImportPfx:
            host.importPFX("first.pfx", "second.pfx", module.path().c_str());
            break;
        case PinExport::SerialDetails:
            host.getTokenSerialDetails(request.get());
            break;
        }
        blocks = scan.blocks();
        onStack = deadStackHolds(pin);
    }
    if (GetParam().call != PinExport::SerialDetails) {
        EXPECT_EQ(module.callsOf("C_Login").size(), loginsBefore + 1);
    }
    EXPECT_EQ(blocks, 0);
    EXPECT_FALSE(onStack);
}

INSTANTIATE_TEST_SUITE_P(Exports, PinCopiesTest,
                         ::testing::Values(PinCase{"RequestLongPin", PinExport::GenerateCsr, 64},
                                           PinCase{"RequestShortPin", PinExport::GenerateCsr, 8},
                                           PinCase{"ImportLongPin", PinExport::ImportCert, 64},
                                           PinCase{"ImportShortPin", PinExport::ImportCert, 8},
                                           PinCase{"ImportPfxLongPin", PinExport::ImportPfx, 64},
                                           PinCase{"ImportPfxShortPin", PinExport::ImportPfx, 8},
                                           PinCase{"SerialDetailsLongPin", PinExport::SerialDetails, 64}),
                         [](const ::testing::TestParamInfo<PinCase>& info) { return info.param.name; });

// importCert keeps the PIN of its record; with no module to be found it
// reaches no token.
class KeptPinCopyTest : public TokenExportsTest {
protected:
    static RequestTexts textsWithPin(const std::string& pin)
    {
        RequestTexts texts = textsWithModule("");
        texts.tokenPin = pin;
        return texts;
    }

    const std::string pin = std::string(64, 'W');
    // Emptying a string writes its terminator over the first byte: the rest
    // of the PIN is what an unwiped block would still hold.
    const std::string pinTail = pin.substr(1);
    RequestRecord first{textsWithPin(pin)};
};

TEST_F(KeptPinCopyTest, IsWipedWhenReplacedAndAtUnload)
{
    host.importCert(first.refresh());
    // Longer than the first, so the kept copy moves to a new block and the old one is released.
    RequestRecord second(textsWithPin(std::string(100, 'x')));
    {
        const PinScan scan(pinTail);
        host.importCert(second.refresh());
        EXPECT_EQ(scan.blocks(), 0);
    }
    host.importCert(first.refresh());
    {
        const PinScan scan(pinTail);
        host.unload();
        EXPECT_EQ(scan.blocks(), 0);
    }
}

// genCSR and getTokenSerialDetails leave no PIN known: the kept copy is wiped
// then, so that its block holds no PIN when it is released at unload.
TEST_F(KeptPinCopyTest, IsWipedByTheExportsThatDoNotLogIn)
{
    for (const bool serialDetails : {false, true}) {
        SCOPED_TRACE(serialDetails ? "getTokenSerialDetails" : "genCSR");
        ExportsHost another(folder.path());
        another.importCert(first.refresh());
        RequestRecord other;
        if (serialDetails) {
            another.getTokenSerialDetails(other.refresh());
        } else {
            another.genCSR(other.refresh(), nullptr);
        }
        const PinScan scan(pinTail);
        another.unload();
        EXPECT_EQ(scan.blocks(), 0);
    }
}

} // namespace
