// Every export returns with the calling thread's OpenSSL error queue as the
// host left it: the same entries with the same codes, places, texts and text
// flags, and the host's marks where it set them.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <openssl/err.h>

#include "TokenExportsFixture.h"
#include "token/ProcessorStatus.h"

namespace {

// One entry as the host reads it with ERR_get_error_all.
struct QueueEntry {
    unsigned long code = 0;
    std::string file;
    int line = 0;
    std::string function;
    std::string data;
    int flags = 0;
    // Where a text the queue does not own lies: the host's own pointer comes back.
    const void* unownedText = nullptr;

    bool operator==(const QueueEntry& other) const
    {
        return code == other.code && file == other.file && line == other.line && function == other.function &&
               data == other.data && flags == other.flags && unownedText == other.unownedText;
    }
};

void PrintTo(const QueueEntry& entry, std::ostream* out)
{
    *out << "{code " << std::hex << entry.code << std::dec << ", " << entry.file << ":" << entry.line << " "
         << entry.function << ", flags " << entry.flags << ", " << entry.data.size() << " bytes of data \""
         << entry.data.substr(0, 24) << "\"" << (entry.unownedText != nullptr ? ", unowned" : "") << "}";
}

// Empties the queue, returning its entries oldest first.
std::vector<QueueEntry> drainQueue()
{
    std::vector<QueueEntry> entries;
    const char* file = nullptr;
    int line = 0;
    const char* function = nullptr;
    const char* data = nullptr;
    int flags = 0;
    for (unsigned long code; (code = ERR_get_error_all(&file, &line, &function, &data, &flags)) != 0;) {
        QueueEntry entry{code, file, line, function, data, flags, nullptr};
        if ((flags & ERR_TXT_MALLOCED) == 0 && data[0] != '\0') {
            entry.unownedText = data;
        }
        entries.push_back(entry);
    }
    return entries;
}

// What the host finds when it pops to its marks so many times and then reads
// the rest of the queue.
struct HostView {
    std::vector<int> popResults;
    std::vector<QueueEntry> entries;

    bool operator==(const HostView& other) const { return popResults == other.popResults && entries == other.entries; }
};

void PrintTo(const HostView& view, std::ostream* out)
{
    *out << "pops returning " << ::testing::PrintToString(view.popResults) << ", then "
         << ::testing::PrintToString(view.entries);
}

HostView viewAfterPops(size_t pops)
{
    HostView view;
    for (size_t pop = 0; pop < pops; ++pop) {
        view.popResults.push_back(ERR_pop_to_mark());
    }
    view.entries = drainQueue();
    return view;
}

// Texts the host owns and hands the queue by pointer (ERR_TXT_STRING alone).
const char hostOwnedText[] = "text the host owns";
const char hostOwnedLabel[] = "label the host owns";

void raiseWithText(int reason, const std::string& text)
{
    ERR_raise(ERR_LIB_USER, reason);
    ERR_add_error_data(1, text.c_str());
}

void raiseWithHostOwnedText(int reason, const char* text)
{
    ERR_raise(ERR_LIB_USER, reason);
    ERR_set_error_data(const_cast<char*>(text), ERR_TXT_STRING);
}

// No data and no flags, whatever buffer the slot kept: the host's pointer
// replaces that buffer, and ERR_set_error then drops the pointer.
void raiseWithoutData(int reason)
{
    raiseWithHostOwnedText(reason, hostOwnedText);
    ERR_set_error(ERR_LIB_USER, reason, nullptr);
}

// No data, but the emptied buffer of the text it had: ERR_TXT_MALLOCED alone.
void raiseWithEmptiedBuffer(int reason)
{
    ERR_raise_data(ERR_LIB_USER, reason, "text that is taken back");
    ERR_set_error(ERR_LIB_USER, reason, nullptr);
}

struct HostQueue {
    const char* name;
    std::function<void()> build;
    // What the built queue reads as, oldest first: the fixture's own check.
    std::vector<int> flags;
    std::vector<size_t> dataSizes;
    // Entries left after each number of the host's pops to its marks, from none on.
    std::vector<size_t> entriesLeftAfterPops;
};

const std::vector<HostQueue>& hostQueues()
{
    static const std::vector<HostQueue> queues = {
        {"an empty queue", [] {}, {}, {}, {0}},
        {"entries with and without data",
         [] {
             // An entry the host has read already: its slot keeps the buffer of its text.
             ERR_raise_data(ERR_LIB_USER, 70, "read by the host");
             ERR_get_error();
             raiseWithoutData(71);
             ERR_raise_data(ERR_LIB_USER, 72, "the host's own error");
             raiseWithHostOwnedText(73, hostOwnedText);
             raiseWithEmptiedBuffer(74);
             raiseWithHostOwnedText(75, hostOwnedLabel);
             ERR_set_error_data(const_cast<char*>(hostOwnedLabel), 0);
         },
         {0, 3, 2, 1, 0},
         {0, 20, sizeof hostOwnedText - 1, 0, sizeof hostOwnedLabel - 1},
         {5}},
        {"texts of 1023, 1024 and 5000 bytes",
         [] {
             raiseWithText(81, std::string(1023, 'a'));
             raiseWithText(82, std::string(1024, 'b'));
             raiseWithText(83, std::string(5000, 'c'));
         },
         {3, 3, 3},
         {1023, 1024, 5000},
         {3}},
        {"a mark between two entries",
         [] {
             raiseWithText(91, "below the mark");
             ERR_set_mark();
             raiseWithText(92, "above the mark");
         },
         {3, 3},
         {14, 14},
         {2, 1, 0}},
        {"two marks on one entry and one on the newest",
         [] {
             raiseWithoutData(93);
             raiseWithText(94, "marked twice");
             ERR_set_mark();
             ERR_set_mark();
             raiseWithHostOwnedText(95, hostOwnedText);
             ERR_set_mark();
         },
         {0, 3, 2},
         {0, 12, sizeof hostOwnedText - 1},
         {3, 3, 2, 2, 0}},
    };
    return queues;
}

class ExportErrorQueueTest : public TokenExportsTest {
protected:
    ExportErrorQueueTest() { ERR_clear_error(); }
    ~ExportErrorQueueTest() override { ERR_clear_error(); }

    ThrowawayCa ca;
};

// The reference views of a host queue, built without any export, after the
// fixture has checked that the queue is what its table row says.
std::vector<HostView> referenceViews(const HostQueue& queue)
{
    std::vector<HostView> views;
    for (size_t pops = 0; pops < queue.entriesLeftAfterPops.size(); ++pops) {
        ERR_clear_error();
        queue.build();
        views.push_back(viewAfterPops(pops));
        EXPECT_EQ(views.back().entries.size(), queue.entriesLeftAfterPops[pops]) << "after " << pops << " pops";
    }
    std::vector<int> flags;
    std::vector<size_t> dataSizes;
    for (const QueueEntry& entry : views.front().entries) {
        flags.push_back(entry.flags);
        dataSizes.push_back(entry.data.size());
    }
    EXPECT_EQ(flags, queue.flags);
    EXPECT_EQ(dataSizes, queue.dataSizes);
    return views;
}

TEST_F(ExportErrorQueueTest, EveryOutcomeLeavesTheQueueAsFound)
{
    const std::string softwareKey = generateRsaKeyPem(false);
    const std::string tokenRequest = host.generateCSR(request.refresh());
    ASSERT_EQ(request.status(), STATUS_OK);
    const std::string certificate = ca.issue(tokenRequest);

    struct Case {
        const char* name;
        std::function<void()> call;
    };
    const std::vector<Case> cases = {
        {"genCSR with a good key",
         [&] {
             EXPECT_NE(host.genCSR(request.refresh(), softwareKey.c_str())[0], '\0');
         }},
        {"genCSR with no key",
         [&] {
             EXPECT_EQ(host.genCSR(request.refresh(), "no key")[0], '\0');
         }},
        {"generateCSR",
         [&] {
             host.generateCSR(request.refresh());
             EXPECT_EQ(request.status(), STATUS_OK);
         }},
        {"generateCSR with a wrong PIN",
         [&] {
             RequestTexts texts = request.texts;
             texts.tokenPin = "0000";
             RequestRecord wrongPin(texts);
             host.generateCSR(wrongPin.refresh());
             EXPECT_NE(wrongPin.status(), STATUS_OK);
         }},
        {"importCert of the issued certificate",
         [&] {
             request.texts.certificateData = certificate;
             host.importCert(request.refresh());
         }},
        {"importCert of a text that is no certificate",
         [&] {
             request.texts.certificateData = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
             EXPECT_NE(host.importCert(request.refresh()), STATUS_OK);
         }},
        {"importCert of bytes that are no DER",
         [&] {
             request.texts.certificateData = std::string("\x30\x82\x01", 3);
             EXPECT_NE(host.importCert(request.refresh()), STATUS_OK);
         }},
        {"getTokenSerialDetails",
         [&] {
             host.getTokenSerialDetails(request.refresh());
         }},
        {"importPFX",
         [&] {
             EXPECT_EQ(host.importPFX("a.pfx", "b.pfx", request.texts.modulePath.c_str()), 0);
         }},
    };
    for (const HostQueue& queue : hostQueues()) {
        SCOPED_TRACE(queue.name);
        const std::vector<HostView> expected = referenceViews(queue);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            for (size_t pops = 0; pops < expected.size(); ++pops) {
                SCOPED_TRACE(std::to_string(pops) + " pops to the host's marks");
                ERR_clear_error();
                queue.build();
                c.call();
                EXPECT_EQ(viewAfterPops(pops), expected[pops]);
            }
        }
    }
}

} // namespace
