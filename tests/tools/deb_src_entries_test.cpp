// tools/deb-src-entries.sh on apt folders made here: the deb-src entries it
// prints for one-line and deb822 sources, and apt's own reading of a folder
// once they are written into it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "CommandRunner.h"
#include "TempDir.h"

namespace {

// A namespace-scope string built before main runs; PEXLOR_TOOLS_DIR has to be a string literal
// given at compile time.
const std::string SCRIPT = std::string(PEXLOR_TOOLS_DIR) + "/deb-src-entries.sh";
// Relative to the apt folder. It lies in sources.list.d and ends in .sources, so apt reads it as a
// deb822 part. The same text is searched for in apt's messages, where it turns up as the tail of
// the full path.
const char* const TWINS_FILE = "sources.list.d/pexlor-deb-src.sources";

// One apt folder and what the script must make of it. An empty files list stands for a folder
// without sources.
struct SourcesCase {
    // Also the test's name in gtest, so it has to be unique and made of letters, digits and
    // underscores.
    const char* name;
    // Files by their path in the apt folder.
    std::vector<std::pair<std::string, std::string>> files;
    // Zero does not mean that something was printed: a folder whose deb entries already have their
    // sources gives 0 and no text. Status 1 is for a folder with no deb entry to serve, such as
    // one with comments, deb-src lines and a disc.
    int exitStatus;
    // Compared byte for byte, including the empty line that opens each stanza. A case with text
    // here also runs in WrittenEntriesTest.
    std::string entries; // what the script prints
    // gtest finds this by argument-dependent lookup and shows the case's name in place of a dump
    // of its contents.
    friend void PrintTo(const SourcesCase& value, std::ostream* out) { *out << value.name; }
};

// Two readings can be compared whatever order apt lists things in, and a target listed twice
// counts once, because the targets are kept in a set.
struct AptReading {
    // "type uri suite component pdiffs by-hash" of every index target
    std::set<std::string> targets;
    // apt's errors, and whatever it says of the written file (such as a part configured twice)
    std::string complaints;
};

// A private apt configuration for one test: the sources in one folder and apt's list state in
// another, so the reading depends on neither the machine's own sources nor its downloaded lists.
class AptFolder {
public:
    // The parts folder is made even when a case puts nothing in it, because apt is pointed at it
    // and TWINS_FILE is written there later.
    explicit AptFolder(const SourcesCase& sources)
    {
        std::filesystem::create_directories(folder.file("sources.list.d"));
        for (const auto& [path, text] : sources.files) {
            writeFile(folder.file(path), text);
        }
    }

    const std::string& path() const { return folder.path(); }
    std::string file(const std::string& name) const { return folder.file(name); }

    // Runs the script on the folder. leftOut is the path of a sources file the script should
    // ignore; by default nothing is ignored.
    CommandResult entries(const std::string& leftOut = "") const
    {
        std::vector<std::string> argv{SCRIPT, folder.path()};
        // Without a file to leave out the script gets one argument, not a second one that is
        // empty.
        if (!leftOut.empty()) {
            argv.push_back(leftOut);
        }
        return runCommand(argv);
    }

    // What apt reads from the folder.
    AptReading aptReading() const
    {
        // The -o options replace apt's source list, parts folder and lists folder for this run.
        // The lists folder starts empty, so the targets come from the configuration, not from
        // indexes fetched earlier. The format puts the type first, which is what targetsOfType
        // matches and strips.
        const CommandResult result =
            runCommand({"apt-get",
                        "-o",
                        "Dir::Etc::sourcelist=" + folder.file("sources.list"),
                        "-o",
                        "Dir::Etc::sourceparts=" + folder.file("sources.list.d"),
                        "-o",
                        "Dir::State::Lists=" + lists.path(),
                        "indextargets",
                        "--no-release-info",
                        "--format",
                        "$(TARGET_OF) $(REPO_URI) $(RELEASE) $(COMPONENT) $(PDIFFS) $(BY_HASH)"});
        AptReading reading;
        std::istringstream messages(result.errors);
        for (std::string line; std::getline(messages, line);) {
            // rfind with position 0 is a prefix test. Errors count whichever file they concern,
            // while other messages, such as warnings, count when they name the written file; a
            // warning about the case's own sources is passed over.
            if (line.rfind("E:", 0) == 0 || line.find(TWINS_FILE) != std::string::npos) {
                reading.complaints += line + "\n";
            }
        }
        // A failing apt-get with no error line still leaves a complaint, so empty complaints also
        // mean exit status 0.
        if (result.exitStatus != 0) {
            reading.complaints += "apt-get exited with " + std::to_string(result.exitStatus);
        }
        std::istringstream lines(result.output);
        for (std::string line; std::getline(lines, line);) {
            // Blank lines are no targets, and one in the set would be compared like a target.
            if (!line.empty()) {
                reading.targets.insert(line);
            }
        }
        return reading;
    }

private:
    TempDir folder{"pexlor-apt"};
    TempDir lists{"pexlor-apt-lists"};
};

// The targets of one type, named without it; a disc's are left out.
std::set<std::string> targetsOfType(const std::set<std::string>& targets, const std::string& type)
{
    std::set<std::string> named;
    for (const std::string& target : targets) {
        // The space after the type keeps "deb" from matching "deb-src" lines. Discs are dropped
        // because the script prints no deb-src entry for them, so they would leave the two sets
        // unequal.
        if (target.rfind(type + " ", 0) == 0 && target.rfind(type + " cdrom:", 0) != 0) {
            named.insert(target.substr(type.size() + 1));
        }
    }
    return named;
}

// PartsWithTheirSourcesLeftOut shows the matching: bookworm is covered although its URIs differ by
// a final slash; bookworm-updates has sources for main, so contrib alone is printed;
// bookworm-backports is listed twice and printed once; the disc is skipped; and bookworm-security
// is covered by another file. Other cases hold input that must add nothing: a commented line, a
// .list.save file, a stanza with "Enabled: no" and one whose Types already name deb-src.
const SourcesCase SOURCES_CASES[] = {
    {"InstallersOneLineSourcesList",
     {{"sources.list",
       "#deb cdrom:[Debian GNU/Linux 12.5.0 _Bookworm_ - Official amd64 NETINST with firmware 20240210-11:28]/ "
       "bookworm contrib main non-free-firmware\n"
       "\n"
       "deb http://deb.debian.org/debian/ bookworm main non-free-firmware\n"
       "\n"
       "deb http://security.debian.org/debian-security bookworm-security main non-free-firmware\n"
       "\n"
       "# bookworm-updates, to get updates before a point release is made;\n"
       "deb http://deb.debian.org/debian/ bookworm-updates main non-free-firmware\n"}},
     0,
     "\nTypes: deb-src\nURIs: http://deb.debian.org/debian/\nSuites: bookworm\nComponents: main non-free-firmware\n"
     "\nTypes: deb-src\nURIs: http://security.debian.org/debian-security\nSuites: bookworm-security\n"
     "Components: main non-free-firmware\n"
     "\nTypes: deb-src\nURIs: http://deb.debian.org/debian/\nSuites: bookworm-updates\n"
     "Components: main non-free-firmware\n"},
    {"OneLineOptionsBecomeFields",
     {{"sources.list",
       "deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian "
       "bookworm main # the archive\n"
       "deb [ arch=amd64,i386 lang=de,en target-=Contents-deb pdiffs=no by-hash=force "
       "signed-by=/usr/share/keyrings/a.gpg,/usr/share/keyrings/b.gpg ] https://example.org/apt stable main\n"
       "deb [arch+=i386 check-valid-until=no valid-until-max=86400] http://example.net/apt old main\n"}},
     0,
     "\nTypes: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\n"
     "Architectures: amd64\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n"
     "\nTypes: deb-src\nURIs: https://example.org/apt\nSuites: stable\nComponents: main\n"
     "Architectures: amd64 i386\nLanguages: de en\nTargets-Remove: Contents-deb\nPDiffs: no\nBy-Hash: force\n"
     "Signed-By: /usr/share/keyrings/a.gpg /usr/share/keyrings/b.gpg\n"
     "\nTypes: deb-src\nURIs: http://example.net/apt\nSuites: old\nComponents: main\n"
     "Architectures-Add: i386\nCheck-Valid-Until: no\nValid-Until-Max: 86400\n"},
    {"ListFilesBesideSourcesList",
     {{"sources.list", "deb http://deb.debian.org/debian bookworm main\n"},
      {"sources.list.d/extra.list", "deb\thttp://deb.debian.org/debian   bookworm-updates\tmain contrib\n"},
      {"sources.list.d/extra.list.save", "deb http://saved.example/debian bookworm main\n"}},
     0,
     "\nTypes: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\n"
     "\nTypes: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm-updates\nComponents: main contrib\n"},
    {"Deb822Stanzas",
     {{"sources.list.d/debian.sources",
       "# The Debian archive\n"
       "Types: deb\n"
       "URIs: http://deb.debian.org/debian\n"
       "# a comment inside\n"
       "Suites: bookworm\n"
       "  bookworm-updates\n"
       "Components: main\n"
       "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n"
       "\n"
       "Types: deb deb-src\n"
       "URIs: https://example.org/apt\n"
       "Suites: stable\n"
       "Components: main\n"
       "\n"
       "Types: deb\n"
       "Enabled: no\n"
       "URIs: https://disabled.example/apt\n"
       "Suites: stable\n"
       "Components: main\n"}},
     0,
     "\nTypes: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm\n  bookworm-updates\n"
     "Components: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n"},
    {"ExactPathWithoutComponents",
     {{"sources.list", "deb [trusted=yes] file:/srv/repository ./\n"}},
     0,
     "\nTypes: deb-src\nURIs: file:/srv/repository\nSuites: ./\nTrusted: yes\n"},
    {"PartsWithTheirSourcesLeftOut",
     {{"sources.list",
       "deb http://deb.debian.org/debian/ bookworm main contrib\n"
       "deb-src http://deb.debian.org/debian bookworm main contrib\n"
       "deb http://deb.debian.org/debian bookworm-updates main contrib\n"
       "deb-src http://deb.debian.org/debian bookworm-updates main\n"
       "deb http://deb.debian.org/debian bookworm-backports main\n"
       "deb http://deb.debian.org/debian bookworm-backports main\n"
       "deb cdrom:[Debian GNU/Linux 12 _Bookworm_ - Official amd64 DVD Binary-1]/ bookworm main\n"},
      {"sources.list.d/sources.sources",
       "Types: deb-src\nURIs: http://security.debian.org/debian-security\nSuites: bookworm-security\n"
       "Components: main\n"},
      {"sources.list.d/security.list", "deb http://security.debian.org/debian-security bookworm-security main\n"}},
     0,
     "\nTypes: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm-updates\nComponents: contrib\n"
     "\nTypes: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm-backports\nComponents: main\n"},
    {"Deb822StanzaNarrowedToWhatLacksSources",
     {{"sources.list",
       "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm "
       "main contrib\n"},
      {"sources.list.d/debian.sources",
       "Types: deb\n"
       "URIs: http://deb.debian.org/debian/\n"
       "Suites: bookworm bookworm-updates\n"
       "Components: main contrib\n"
       "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n"
       "By-Hash: yes\n"}},
     0,
     "\nTypes: deb-src\nURIs: http://deb.debian.org/debian/\nSuites: bookworm-updates\nComponents: main contrib\n"
     "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\nBy-Hash: yes\n"},
    {"EveryArchiveWithItsSources",
     {{"sources.list",
       "deb http://deb.debian.org/debian bookworm main\n"
       "deb-src http://deb.debian.org/debian bookworm main\n"}},
     0,
     ""},
    {"OnlyCommentsAndSources",
     {{"sources.list",
       "# deb http://deb.debian.org/debian bookworm main\n"
       "deb-src http://deb.debian.org/debian bookworm main\n"
       "deb cdrom:[Debian GNU/Linux 12 _Bookworm_]/ bookworm main\n"},
      {"sources.list.d/debian.sources", "# Types: deb\n# URIs: http://deb.debian.org/debian\n"}},
     1,
     ""},
    {"NoSourcesAtAll", {}, 1, ""},
};

class DebSrcEntriesTest : public ::testing::TestWithParam<SourcesCase> {
protected:
    // Stops a test early with the script's path when it is missing or not executable, instead of
    // letting each comparison fail. WrittenEntriesTest inherits the check.
    void SetUp() override { ASSERT_EQ(access(SCRIPT.c_str(), X_OK), 0) << SCRIPT; }
};

// Covers each case, including those that expect no text. The script's standard error is attached
// to a status mismatch, where it is most likely to tell the reason.
TEST_P(DebSrcEntriesTest, PrintsTheMissingEntries)
{
    const AptFolder folder(GetParam());
    const CommandResult result = folder.entries();
    EXPECT_EQ(result.exitStatus, GetParam().exitStatus) << result.errors;
    EXPECT_EQ(result.output, GetParam().entries);
}

// The lambda names each test after its case instead of its index, so a failing folder can be
// picked out and rerun by name.
INSTANTIATE_TEST_SUITE_P(Sources, DebSrcEntriesTest, ::testing::ValuesIn(SOURCES_CASES),
                         [](const ::testing::TestParamInfo<SourcesCase>& info) { return info.param.name; });

// A fixture of its own, because gtest instantiates parameters per suite: tests in
// DebSrcEntriesTest would also run on the cases that print nothing and have nothing to write.
class WrittenEntriesTest : public DebSrcEntriesTest {};

// Leaves out EveryArchiveWithItsSources, OnlyCommentsAndSources and NoSourcesAtAll, whose expected
// text is empty. A new case joins by having expected entries.
std::vector<SourcesCase> casesWithEntries()
{
    std::vector<SourcesCase> cases;
    for (const SourcesCase& sources : SOURCES_CASES) {
        if (!sources.entries.empty()) {
            cases.push_back(sources);
        }
    }
    return cases;
}

// Written into the folder, the entries give apt a source for every deb part
// with the same options, and a second run that leaves the file out prints
// them again.
TEST_P(WrittenEntriesTest, GiveAptTheSourcesOfEveryArchive)
{
    const AptFolder folder(GetParam());
    // This run has to come before the file exists, as its output becomes the file and is the text
    // the later runs are measured against.
    const CommandResult first = folder.entries();
    ASSERT_EQ(first.exitStatus, 0) << first.errors;
    writeFile(folder.file(TWINS_FILE), first.output);

    const AptReading reading = folder.aptReading();
    // Comparing with an empty string, rather than testing for emptiness, makes a failure show
    // apt's messages.
    EXPECT_EQ(reading.complaints, "");
    const std::set<std::string> debs = targetsOfType(reading.targets, "deb");
    // Two empty sets are equal, so without this check the comparison below would pass when apt had
    // read nothing.
    ASSERT_FALSE(debs.empty()) << "apt read no deb entry from " << folder.path();
    EXPECT_EQ(targetsOfType(reading.targets, "deb-src"), debs);

    // The file is still on disk here. Leaving it out must bring back the first output exactly, so
    // the file can be regenerated in place without its own entries counting as sources already
    // present.
    const CommandResult again = folder.entries(folder.file(TWINS_FILE));
    EXPECT_EQ(again.exitStatus, 0) << again.errors;
    EXPECT_EQ(again.output, first.output);
    // With the file counted, each deb part has its sources: nothing is printed, and the status
    // stays 0 because there are deb entries.
    const CommandResult covered = folder.entries();
    EXPECT_EQ(covered.exitStatus, 0) << covered.errors;
    EXPECT_EQ(covered.output, "");
}

INSTANTIATE_TEST_SUITE_P(Sources, WrittenEntriesTest, ::testing::ValuesIn(casesWithEntries()),
                         [](const ::testing::TestParamInfo<SourcesCase>& info) { return info.param.name; });

} // namespace
