// The program ZDas as a process: registration, start-up failures, the text check, and the stop
// on SIGINT and SIGTERM.
#include "platform/testkit/TestKit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

namespace fs = std::filesystem;

// The result of one run. The exit code is the program's own, or 128 plus the signal number if a
// signal ended it. The seconds count from the sent signal, or from the start if none was sent.
struct ProgramRun {
    int exitCode = -1;
    bool timedOut = false;
    double seconds = 0;
    std::string output;
};

// Every test works in a temporary folder with its own copy of the program, so it decides which ini
// and text files lie beside it. Run starts that copy with registry, runtime and data folders
// inside the same place, which keeps the machine's real ones out of the test.
class ZDasProgramTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fs::copy_file(ZDAS_PROGRAM, m_dir / "ZDas");
        fs::create_directories(m_dir / "run");
    }

    // Starts the program in its folder with its own registry and runtime folder; with a signal,
    // sends it after delayMs; waits at most timeoutMs for the end.
    ProgramRun Run(const std::vector<std::string>& args, int sig = 0, int delayMs = 0, int timeoutMs = 20000)
    {
        ProgramRun r;
        const std::string out = (m_dir / "output.txt").string();
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Truncating the file limits the output to this run, even when a test calls Run
            // several times. Standard output and error share one descriptor, so their text stays
            // in the order written.
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::setenv("DCS_REGISTRY_DIR", (m_dir / "registry").c_str(), 1);
            ::setenv("DCS_COM_RUNTIME_DIR", m_runtimeDir.c_str(), 1);
            ::setenv("DCS_DATA_DIR", (m_dir / "data").c_str(), 1);
            const std::string program = (m_dir / "ZDas").string();
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            // execv needs the closing null pointer. If it fails, the child leaves through _exit
            // with 127, without running the test program's own exit handlers.
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (sig != 0) {
            // The program blocks the ending signals on the first line of main; on a loaded
            // machine a fixed delay alone could send the signal before that.
            dcs::testkit::WaitUntilProgramBlocks(pid, sig);
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            ::kill(pid, sig);
        }
        // Taken after the signal, so the start-up and the delay do not count towards the measured
        // time or the time-out.
        const auto sent = std::chrono::steady_clock::now();
        int status = 0;
        for (;;) {
            // WNOHANG keeps the wait from blocking, so the loop can check the time-out every 10
            // ms.
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) break;
            if (std::chrono::steady_clock::now() - sent > std::chrono::milliseconds(timeoutMs)) {
                // SIGKILL cannot be blocked, so the waitpid that follows may block. It collects
                // the child, and the exit code becomes 128 + 9 = 137.
                r.timedOut = true;
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::ifstream in(out);
        std::stringstream ss;
        ss << in.rdbuf();
        r.output = ss.str();
        return r;
    }

    // Copies the shipped English texts and leaves out the lines that begin with dropLine; an empty
    // dropLine keeps them all. An earlier copy is overwritten.
    void CopyTextFile(const std::string& dropLine = {})
    {
        std::ifstream in(std::string(DCS_SOURCE_DIR) + "/examples/installation/c/ZarvoDcs/ZDas_1033.txt");
        std::ofstream outFile(m_dir / "ZDas_1033.txt");
        std::string line;
        while (std::getline(in, line))
            if (dropLine.empty() || line.rfind(dropLine, 0) != 0) outFile << line << "\n";
    }
    void WriteIni(const std::string& text) { std::ofstream(m_dir / "ZDas.ini") << text; }

    static std::size_t Count(const std::string& text, const std::string& what)
    {
        std::size_t n = 0;
        for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
            ++n;
        return n;
    }

    // A missing registry file reads as an empty text.
    std::string RegistryText()
    {
        std::ifstream in(m_dir / "registry" / "HKEY_LOCAL_MACHINE.reg");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // The order of these three matters, because each is initialised from the one before it. A test
    // may point m_runtimeDir elsewhere before it calls Run.
    dcs::testkit::TempDir m_tmp{"zdas_program"};
    fs::path m_dir = m_tmp.Path();
    fs::path m_runtimeDir = m_dir / "run";
};

TEST_F(ZDasProgramTest, RegServerWritesTheTablesAndUnregServerRemovesThem)
{
    const ProgramRun reg = Run({"-regserver"});
    EXPECT_EQ(reg.exitCode, 0) << reg.output;
    const std::string text = RegistryText();
    // Each entry joins a key's header to the lines right below it, so the values must stand under
    // the right key and in this order.
    const char* const expected[] = {
        "[SOFTWARE\\Classes\\AppID\\{6C3000E1-8C60-11D2-9191-444553540000}]\n"
        "@=sz:\"Zarvo DCS (internal) - Zarvo Data Server (ZDas.exe)\"",
        "[SOFTWARE\\Classes\\AppID\\ZDas.EXE]\n\"AppID\"=sz:\"{6C3000E1-8C60-11D2-9191-444553540000}\"",
        "[SOFTWARE\\Classes\\CLSID\\{ADDF4DA4-C736-11D2-85BF-00A0C9E77613}]\n@=sz:\"Zarvo DCS (user) - VBComItf "
        "Class\"",
        "[SOFTWARE\\Classes\\CLSID\\{ADDF4DA4-C736-11D2-85BF-00A0C9E77613}\\Programmable]",
        "[SOFTWARE\\Classes\\CLSID\\{ADDF4DA4-C736-11D2-85BF-00A0C9E77613}\\TypeLib]\n"
        "@=sz:\"{6C3000DB-8C60-11D2-9191-444553540000}\"",
        "[SOFTWARE\\Classes\\ZDas.VBComItf\\CurVer]\n@=sz:\"ZDas.VBComItf.1\"",
        "[SOFTWARE\\Classes\\ZDas.ExtItfSink]\n@=sz:\"Zarvo DCS (internal) - ExtItf Class\"",
        "[SOFTWARE\\Classes\\ZDas.ExtItfSink.1]\n@=sz:\"Zarvo DCS (internal) - ExtItfSink Class\"",
        "[SOFTWARE\\Classes\\CLSID\\{B1CBAE44-B351-4CE2-8612-B79196C6D051}]\n@=sz:\"CComSetTime Class\"\n"
        "\"AppID\"=sz:\"{6C3000E1-8C60-11D2-9191-444553540000}\"",
    };
    for (const char* e : expected)
        EXPECT_NE(text.find(e), std::string::npos) << e << "\n" << text;
    // Free threading for the two user classes only.
    EXPECT_EQ(Count(text, "\"ThreadingModel\"=sz:\"Free\""), 2u);
    // Three classes are registered as local servers, each with the path of the copy that was run.
    EXPECT_EQ(Count(text, "LocalServer32]\n@=sz:\"" + (m_dir / "ZDas").string() + "\""), 3u) << text;

    // The other call used a dash and lower case; the slash and mixed case here check that this
    // spelling is understood too.
    const ProgramRun unreg = Run({"/UnregServer"});
    EXPECT_EQ(unreg.exitCode, 0) << unreg.output;
    const std::string after = RegistryText();
    EXPECT_EQ(after.find("6C3000E1"), std::string::npos) << after;
    EXPECT_EQ(after.find("ZDas"), std::string::npos) << after;
    EXPECT_EQ(after.find("ADDF4DA4"), std::string::npos) << after;
    // The shared parent keys must survive, since other programs register below them. Finding them
    // also shows that the file was not simply empty.
    EXPECT_NE(after.find("[SOFTWARE\\Classes\\AppID]"), std::string::npos);
    EXPECT_NE(after.find("[SOFTWARE\\Classes\\CLSID]"), std::string::npos);
}

TEST_F(ZDasProgramTest, MissingIniOrTextFileEndsTheStart)
{
    CopyTextFile();
    ProgramRun r = Run({});
    EXPECT_NE(r.exitCode, 0);
    // The message tells a refused start from a hang, because a run killed at the time-out would
    // have a nonzero code as well.
    EXPECT_NE(r.output.find("Error in ZDas.exe: The file 'ZDas.ini' is missing!"), std::string::npos) << r.output;

    // The ini file asks for 1031 while only the 1033 texts are there, so the program does not fall
    // back to another language.
    WriteIni("[setup]\nLanguage=1031\n");
    r = Run({"-Embedding"});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.output.find("Error in ZDas.exe: Text file missing! (Zdas_????.txt)"), std::string::npos) << r.output;
}

// A COM runtime folder that cannot be used ends the start with exit code 1 and the error box
// (stderr without a display) that names the folder and says why.
TEST_F(ZDasProgramTest, AnUnusableComRuntimeFolderIsNamedWithTheReason)
{
    WriteIni("[setup]\nDebugLevel=0\n");
    CopyTextFile();
    for (const auto& c : dcs::testkit::UnusableComRuntimeFolders(m_dir)) {
        m_runtimeDir = c.folder;
        const ProgramRun r = Run({"-Embedding"});
        // Exactly 1 is the program's own refusal; a failed execv would give 127 and a run killed
        // at the time-out 137.
        EXPECT_EQ(r.exitCode, 1) << r.output;
        const std::string named =
            "Error in ZDas.exe: Other processes cannot reach this one through the COM runtime folder \"" +
            c.folder.string() + "\": ";
        EXPECT_NE(r.output.find(named), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(c.why), std::string::npos) << r.output;
    }
}

TEST_F(ZDasProgramTest, TextCheckReportsEachMissingKeyOnce)
{
    // DebugLevel 1: errors are shown while the program starts.
    WriteIni("[setup]\nDebugLevel=1\n[ServerList]\n1=nowhere=1\n");
    CopyTextFile();
    // A complete text file must give no error 7. This run is the counterpart to the next one,
    // where a single key is missing and must be reported exactly once.
    ProgramRun r = Run({}, SIGINT, 500);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(Count(r.output, "Error No : 7"), 0u) << r.output;

    CopyTextFile("IDS_SAVE_TO_LOG=");
    r = Run({}, SIGINT, 500);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(Count(r.output, "Error No : 7"), 1u) << r.output;
    EXPECT_EQ(Count(r.output, "[Text].IDS_SAVE_TO_LOG"), 1u) << r.output;
}

TEST_F(ZDasProgramTest, EndsSoonOnSigintAndSigterm)
{
    // None of the three servers is expected to answer, so the program is ended while its
    // connections are still open questions. The stop must not wait for them.
    WriteIni("[setup]\nDebugLevel=0\n[ServerList]\n1=unreachable1=1\n2=unreachable2:2011=1\n3=unreachable3=1\n");
    CopyTextFile();
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        const ProgramRun r = Run({"-Embedding"}, sig, 700, 10000);
        // Running by then: the run ends by the window's close, not by the start.
        EXPECT_EQ(r.output.find("Error"), std::string::npos) << r.output;
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_LT(r.seconds, 6.0);
    }
}

TEST_F(ZDasProgramTest, GarbageInTheIniFileNeverFailsTheStart)
{
    // The length 6 is needed because the text starts with a zero byte, at which a plain C string
    // would end. The port number has 21 digits and does not fit in 64 bits. The lists add overlong
    // names, control characters and lines made up of separators.
    WriteIni(std::string("\xef\xbb\xbf[setup]\nDebugLevel=\x01\x02\nDefaultPort=999999999999999999999\n") +
             "StdTimeout=-1\nLenOfErrorList=zz\n" + std::string("\0\xff\xfe=\x80\n", 6) +
             "[ServerList]\n1=" + std::string(600, 'x') +
             ":2011=1\n2=\x01\x02#:3=1\n3=:::=1\n4=a b c==1===0\n[InterfaceList]\n1=" + std::string(300, '=') +
             "\n2=ZDas.Nothing\n");
    CopyTextFile();
    const ProgramRun r = Run({}, SIGINT, 700, 10000);
    EXPECT_FALSE(r.timedOut);
    // A crash would show here as 128 plus the signal, for example 139 for a segmentation fault.
    EXPECT_EQ(r.exitCode, 0) << r.output;
}

} // namespace
