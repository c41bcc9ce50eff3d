// The runtime program: its registration without a start command, bad projects, and a run
// whose kernel other processes reach through the controller and the running object table.
#include "platform/com/Com.h"
#include "platform/com/ComObject.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/hmi/Runtime.h"
#include "platform/hmi/VisiWinProxies.h"
#include "platform/testkit/ComTestKit.h"
#include "platform/win/Process.h"
#include "platform/win/Registry.h"
#include "platform/win/SystemTime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using dcs::testkit::RunCapture;

// Binary mode writes the bytes as given, and an existing file is replaced. The temporary stream
// closes at the end of the statement, so a program started next finds the whole text.
void Write(const std::filesystem::path& p, const std::string& text)
{
    std::ofstream(p, std::ios::binary) << text;
}

// A file that is not there reads as an empty string, so a caller that needs content has to check
// for it.
std::string Read(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A user of its own: runtime directory and registry in a temporary folder.
struct RuntimeEnv {
    // The body runs after the members are set up, so root already exists. The three files are good
    // ones; a test spoils one thing at a time by naming another file or key in the project.
    RuntimeEnv()
    {
        dcs::hmi::RegisterVisiWinProxies();
        Write(root / "line.vwl", "Counter 310 = 0\nBig 371 256\n");
        Write(root / "line.vws", "every 0.5: add Counter 1\n");
        Write(root / "line.vwt", "1033 @DCS.100 100 Count\n");
    }
    void Project(const std::string& body) { Write(root / "line.ini", "[Project]\n" + body); }
    std::string Ini() const { return (root / "line.ini").string(); }

    // Declared first because the two variables below are built from it. Destruction runs the other
    // way, so they are restored before the folder goes.
    dcs::testkit::TempDir root{"dcs_hmiruntime"};
    dcs::testkit::ScopedEnv run{"DCS_COM_RUNTIME_DIR", (root / "run").string()};
    dcs::testkit::ScopedEnv registry{"DCS_REGISTRY_DIR", (root / "registry").string()};
};

TEST(HmiRuntimeProgram, BadProjectsAreRefusedWithExitCode2)
{
    RuntimeEnv env;
    // bad.vws fails on its own, as x is not a number, while other.vws is well formed and fails
    // because line.vwl has no variable named Nowhere.
    Write(env.root / "bad.vws", "every x: add Counter 1\n");
    Write(env.root / "other.vws", "at 1: set Nowhere 1\n");
    const struct {
        const char* project; // null: no project file at all
        const char* message; // with the line of the project's key where one is at fault
    } cases[] = {
        {nullptr, "no such project file"},
        {"Scenario=line.vws\n", "must name Variables and Scenario"},
        {"Variables=missing.vwl\nScenario=line.vws\n", "missing.vwl: cannot be read"},
        {"Variables=line.vwl\nScenario=bad.vws\n", "bad.vws:1:"},
        {"Variables=line.vwl\nScenario=other.vws\n", "other.vws:1:"},
        {"Variables=line.vwl\nScenario=line.vws\nTexts=none.vwt\n", "none.vwt: cannot be read"},
        {"Variables=line.vwl\nScenario=line.vws\nPingMs=soon\n", "line.ini:4: PingMs=soon"},
        {"Variables=line.vwl\nScenario=line.vws\nComponents=No.Such.1\n",
         "line.ini:4: server component \"No.Such.1\" is not registered"},
        {"Variables=line.vwl\nScenario=line.vws\nProgress=Counter, Nothing\n",
         "line.ini:4: Progress names \"Nothing\""},
        {"Variables=line.vwl\nScenario=line.vws\nProgress=Counter\nProgressMs=0\n", "line.ini:5: ProgressMs=0"},
    };
    for (const auto& c : cases) {
        // Removes the project of the round before, so the case with a null project really finds no
        // file.
        std::filesystem::remove(env.root / "line.ini");
        if (c.project) env.Project(c.project);
        const auto r = RunCapture({DCS_HMIRUNTIME, env.Ini()}, 20000, true);
        EXPECT_EQ(r.exitCode, 2) << c.message;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        // A refused project must not leave a log behind: the check comes before the runtime opens
        // its log file.
        EXPECT_FALSE(std::filesystem::exists(env.root / "line.log")) << c.message;
    }
}

// True when every byte of the text is printable UTF-8 or a line end.
bool IsPrintableUtf8Line(const std::string& text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') continue;
        // Refuses control characters, DEL, and the bytes from 0xF8 up, which never begin a UTF-8
        // sequence.
        if (c < 0x20 || c == 0x7F || c >= 0xF8) return false;
        if (c < 0x80) continue;
        // The lead byte tells the length: 0xE2 gives 3. Bytes 0x80 to 0xC1 give 0 and are refused,
        // being continuation bytes or leads of overlong forms.
        const std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        // A sequence cut off by the end of the text is refused before its missing bytes would be
        // read.
        if (n == 0 || i + n > text.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        // The loop adds the last step itself: for a sequence of 3 bytes i moves by 2 here and by 1
        // there.
        i += n - 1;
    }
    return true;
}

// Hostile project files: a device that never ends, more elements than the runtime will hold,
// a folder, and binary bytes. Each is refused with exit code 2 before anything starts, in one
// printable line that names the file and the line.
TEST(HmiRuntimeProgram, HostileProjectFilesAreRefusedNamingFileAndLine)
{
    RuntimeEnv env;
    std::string arrays;
    for (int i = 0; i < 8000; ++i)
        arrays += "Array" + std::to_string(i) + " 371 65536\n";
    Write(env.root / "arrays.vwl", arrays);
    std::filesystem::create_directory(env.root / "folder.vwl");
    // Bytes of a binary file among good lines (a NUL among them).
    const char binaryScenario[] = "every 1: add Counter 1\n\x1b[2K\xff\x00\x01zz\r: set Counter 1\n";
    const char binaryTexts[] = "1033 @DCS.1 1 Count\n\n1033 \x01\x02 5\xfe\x80 text\n";
    // The length is given because a string built from the pointer alone would end at the NUL
    // inside. The -1 leaves out the terminator the compiler adds.
    Write(env.root / "binary.vws", std::string(binaryScenario, sizeof binaryScenario - 1));
    Write(env.root / "binary.vwt", std::string(binaryTexts, sizeof binaryTexts - 1));
    const struct {
        const char* project;
        const char* message; // after the file's folder
    } cases[] = {
        {"Variables=/dev/zero\nScenario=line.vws\n", "/dev/zero:1: the file passes 16777216 bytes"},
        {"Variables=arrays.vwl\nScenario=line.vws\n", "arrays.vwl:65: the list's variables pass 4194304 elements"},
        {"Variables=folder.vwl\nScenario=line.vws\n", "folder.vwl: is a folder, not a file"},
        {"Variables=line.vwl\nScenario=binary.vws\n", "binary.vws:2: unknown rule \"\\x1B[2K\\xFF\\x00\\x01zz\\x0D\""},
        {"Variables=line.vwl\nScenario=line.vws\nTexts=binary.vwt\n", "binary.vwt:3: bad number \"5\\xFE\\x80\""},
    };
    for (const auto& c : cases) {
        env.Project(c.project);
        const auto r = RunCapture({DCS_HMIRUNTIME, env.Ini()}, 20000, true);
        EXPECT_EQ(r.exitCode, 2) << c.message << "\n" << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        // rfind with position 0 can match nowhere but at the start, so this tests the beginning of
        // the output.
        EXPECT_EQ(r.out.rfind("hmiruntime: ", 0), 0u) << r.out;
        // One line end means one message: raw line breaks or a second complaint would raise the
        // count.
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        EXPECT_TRUE(IsPrintableUtf8Line(r.out)) << r.out;
        EXPECT_FALSE(std::filesystem::exists(env.root / "line.log")) << c.message;
    }
}

// A log line or a value log that cannot be written fails the run (exit code 1), said once on
// stderr with the file and the reason; the run itself goes on to its end.
TEST(HmiRuntimeProgram, ALogThatCannotBeWrittenFailsTheRun)
{
    RuntimeEnv env;
    // The play ends by itself after 0.2 s, so the run needs no signal and its exit code shows the
    // outcome of the logs.
    Write(env.root / "short.vws", "at 0.2: end\n");
    const struct {
        const char* project;
        const char* message;
    } cases[] = {
        {"Variables=line.vwl\nScenario=short.vws\nLog=/dev/full\n",
         "/dev/full: a line could not be written to the log file (No space left on device)"},
        {"Variables=line.vwl\nScenario=short.vws\nValueLog=gone/line.values\n",
         "gone/line.values: the value log could not be written (No such file or directory)"},
    };
    for (const auto& c : cases) {
        // /dev/full, which fails each write as if the disk were full, does not exist on every
        // platform; its case is passed over there.
        if (!std::filesystem::exists("/dev/full") && std::strstr(c.project, "/dev/full")) continue;
        env.Project(c.project);
        const auto r = RunCapture({DCS_HMIRUNTIME, env.Ini()}, 20000, true);
        EXPECT_EQ(r.exitCode, 1) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        // The scenario's own end shows on the console, so the failed log did not cut the play
        // short.
        EXPECT_NE(r.out.find("\tStop (scenario end)\t"), std::string::npos) << r.out;
        // The first and the last place of the message are the same, so it was printed once.
        EXPECT_EQ(r.out.find(c.message), r.out.rfind(c.message)) << r.out;
    }
}

// Progress lines: every ProgressMs of plant time (not of real time) on the console, with the
// values of the moment; the log file holds none.
TEST(HmiRuntimeProgram, ProgressLinesFollowThePlantClockAndStayOutOfTheLog)
{
    RuntimeEnv env;
    // Counter gains 1 in each plant second, so its value tells how far the play has come when a
    // progress line is printed.
    Write(env.root / "progress.vws", "every 1: add Counter 1\nat 35: end\n");
    env.Project("Variables=line.vwl\nScenario=progress.vws\nProgress=Counter, Big\nProgressMs=10000\n");
    dcs::testkit::ScopedEnv start{"DCS_CLOCK_START", "2026-03-02 13:57:00"};
    // At 20 plant seconds per real second the 35 s play takes 1.75 s. The started program inherits
    // both clock variables.
    dcs::testkit::ScopedEnv rate{"DCS_CLOCK_RATE", "20"};
    const auto r = RunCapture({DCS_HMIRUNTIME, env.Ini()}, 20000, true);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    std::vector<std::string> progress;
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);)
        if (line.find("\thmiruntime\tProgress\t") != std::string::npos) progress.push_back(line);
    // At about 0, 10, 20 and 30 plant seconds of the play (35 s, under 2 s of real time): four
    // lines 10 plant seconds apart, each with the counter of its moment.
    ASSERT_EQ(progress.size(), 4u) << r.out;
    double previous = -1;
    for (std::size_t i = 0; i < progress.size(); ++i) {
        const std::string& line = progress[i];
        ASSERT_EQ(line.rfind("2026-03-02 13:", 0), 0u) << line;
        // In "2026-03-02 13:57:00" the minutes begin at index 14 and the seconds at 17. atof stops
        // at the colon after the minutes and takes any fraction of the seconds: 57 * 60 + 0 =
        // 3420.
        const double at = std::atof(line.c_str() + 14) * 60 + std::atof(line.c_str() + 17);
        if (previous >= 0) {
            EXPECT_GE(at - previous, 10.0) << line;
            // The upper limit allows less than one plant second of delay, which is 50 ms of real
            // time at this rate.
            EXPECT_LT(at - previous, 11.0) << line;
        }
        previous = at;
        // "Progress" and its two tabs are 10 characters, so the tail begins with the first value.
        const std::string tail = line.substr(line.find("Progress\t\t") + 10);
        ASSERT_EQ(tail.rfind("Counter=", 0), 0u) << tail;
        const int counter = std::atoi(tail.c_str() + 8);
        // The third line, i = 2, is due at about 20 plant seconds and may show 20 to 24. The spare
        // 4 cover the time between the play's start and the first line.
        EXPECT_GE(counter, static_cast<int>(10 * i)) << tail;
        EXPECT_LE(counter, static_cast<int>(10 * i) + 4) << tail;
        EXPECT_NE(tail.find(" Big=0"), std::string::npos) << tail;
    }
    EXPECT_EQ(Read(env.root / "line.log").find("Progress"), std::string::npos);
}

TEST(HmiRuntimeProgram, RegisteredButNotRunningTheControllerIsNotThereAtOnce)
{
    RuntimeEnv env;
    // Only the registration is done here; this command ends without leaving a runtime behind.
    ASSERT_EQ(RunCapture({DCS_HMIRUNTIME, "/RegServer"}).exitCode, 0);
    dcs::testkit::ComScope com;
    CLSID clsid = GUID_NULL;
    ASSERT_EQ(CLSIDFromProgID(u"VWEManager.Controller.1", &clsid), S_OK);
    EXPECT_EQ(clsid, dcs::hmi::CLSID_VWController);
    const auto start = std::chrono::steady_clock::now();
    IUnknown* unk = nullptr;
    // 0x80040154 is REGDB_E_CLASSNOTREG. With the ProgID known but no server running, a client
    // gets this clear answer instead of an object.
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&unk)),
              static_cast<HRESULT>(0x80040154));
    EXPECT_EQ(unk, nullptr);
    // The refusal has to be immediate: a client must not sit through a wait for a server that
    // nobody can start.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // The kernel is looked up in the running object table, where a runtime that is not running has
    // no entry.
    EXPECT_EQ(GetActiveObject(dcs::hmi::CLSID_VWKernel, nullptr, &unk), MK_E_UNAVAILABLE);
    // Nothing can start: the class names no program.
    HKEY key = nullptr;
    EXPECT_NE(RegOpenKeyExA(HKEY_CLASSES_ROOT, ("CLSID\\" + GuidToString(clsid) + "\\LocalServer32").c_str(), 0,
                            KEY_READ, &key),
              ERROR_SUCCESS);
    if (key) RegCloseKey(key);

    ASSERT_EQ(RunCapture({DCS_HMIRUNTIME, "/UnregServer"}).exitCode, 0);
    // After unregistering, the ProgID no longer leads to a class.
    EXPECT_NE(CLSIDFromProgID(u"VWEManager.Controller.1", &clsid), S_OK);
}

// Keeps the Counter values it is told, and Big as read inside the callback.
class Sink : public dcs::com::ComObject<Sink, IVWEvents>
{
  public:
    // Copies the change records out of the byte array, calls back into the kernel, and then
    // updates the shared fields under the lock. The lock is taken after the kernel call, so it is
    // not held while another process is being waited for.
    HRESULT OnValueChange(int n, VARIANT v, DATE) override
    {
        // The records start zeroed. If the array is not one of bytes they stay so, no id equals 1,
        // and no arrival is noted, though the report is counted.
        std::vector<VWChangeRecord> records(static_cast<std::size_t>(n));
        if (v.vt == (VT_ARRAY | VT_UI1) && v.parray && SafeArrayGetElemsize(v.parray) == 1) {
            void* data = nullptr;
            SafeArrayAccessData(v.parray, &data);
            std::memcpy(records.data(), data, records.size() * sizeof(VWChangeRecord));
            SafeArrayUnaccessData(v.parray);
        }
        VARIANT a;
        VariantInit(&a);
        // Asks for 256 elements from inside the callback, which requires the kernel to serve a
        // read while it delivers a report. Elements 0 to 255 give the upper bound 255 checked
        // below.
        const HRESULT readHr = kernel->ReadArray(2, 0, 256, &a);
        LONG ub = -1;
        if (SUCCEEDED(readHr)) SafeArrayGetUBound(a.parray, 1, &ub);
        VariantClear(&a);
        SYSTEMTIME now{};
        GetLocalTime(&now);
        // Milliseconds since local midnight, the same measure the value log is turned into later:
        // 13:58:30.250 gives 50310250.
        const long long ms = ((now.wHour * 60 + now.wMinute) * 60 + now.wSecond) * 1000LL + now.wMilliseconds;
        std::lock_guard<std::mutex> g(lock);
        for (const auto& r : records) {
            std::int32_t x = 0;
            // The value is kept as raw bytes; memcpy reads the 4 of an integer without asking for
            // alignment.
            std::memcpy(&x, r.value.value, 4);
            if (r.lVisiId == 1) arrivals.emplace_back(x, ms);
        }
        // Counts calls, not records, so one report with several changes adds 1.
        reports += 1;
        // Once false it stays false, so a single bad read shows at the end.
        arrayOk = arrayOk && readHr == S_OK && ub == 255;
        lastAt = std::chrono::steady_clock::now();
        cv.notify_all();
        return S_OK;
    }
    HRESULT OnInitReady(DATE) override { return S_OK; }
    HRESULT OnSetSystemAlarm(int, int, BSTR, DATE) override { return S_OK; }
    HRESULT OnClearSystemAlarm(int, DATE) override { return S_OK; }

    // n is the total since the sink was made, not a number of further reports. The condition is
    // tested before waiting, so a report that came earlier is not missed. False means the time ran
    // out.
    bool WaitReports(int n, std::chrono::milliseconds t)
    {
        std::unique_lock<std::mutex> g(lock);
        return cv.wait_for(g, t, [&] { return reports >= n; });
    }

    // Borrowed from the Client, which holds the reference and sets this to null before it gives
    // the kernel up.
    VWControl* kernel = nullptr;
    std::mutex lock;
    std::condition_variable cv;
    int reports = 0;
    bool arrayOk = true;
    std::vector<std::pair<std::int32_t, long long>> arrivals; // Counter value, local ms of the day
    std::chrono::steady_clock::time_point lastAt{};
};

// How soon a report follows the scenario's change: 200 ms; the sanitizer builds run several
// times slower, beside many other tests, and get a second.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DCS_SLOW_BUILD 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Clang tells of its sanitizers through __has_feature, GCC through these macros; both ways lead to
// the one switch below.
#define DCS_SLOW_BUILD 1
#endif
#ifdef DCS_SLOW_BUILD
constexpr long long kReportBudgetMs = 1000;
constexpr long long kLogLagMs = 100; // the value log may stamp a change after a client saw it
#else
constexpr long long kReportBudgetMs = 200;
constexpr long long kLogLagMs = 5;
#endif

// A client of the runtime's kernel: advised, Counter checked in for reports.
struct Client {
    // The order matters: Advise yields the cookie that StartEvents and CheckIn need. The sink is
    // complete before Advise, since a report may arrive from then on.
    explicit Client(IUnknown* unk)
    {
        EXPECT_EQ(unk->QueryInterface(dcs::uuidof<VWControl>(), reinterpret_cast<void**>(&kernel)), S_OK);
        // EXPECT_EQ lets the code run on, so a failed query has to leave here before the null
        // pointer is used. The destructor copes with what was not set up.
        if (!kernel) return;
        IConnectionPointContainer* cpc = nullptr;
        EXPECT_EQ(kernel->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc)), S_OK);
        EXPECT_EQ(cpc->FindConnectionPoint(dcs::uuidof<IVWEvents>(), &point), S_OK);
        cpc->Release();
        Sink::Create(&sink);
        // Set before Advise, because the callback reads Big through this pointer.
        sink->kernel = kernel;
        EXPECT_EQ(point->Advise(static_cast<IVWEvents*>(sink), &cookie), S_OK);
        EXPECT_EQ(kernel->StartEvents(cookie), S_OK);
        LONG id = 0, type = 0, unused = 0, count = 0;
        VWValueRecord rec{};
        BSTR name = SysAllocString(u"Counter");
        EXPECT_EQ(kernel->CheckIn(cookie, name, VW_CHECKIN_WRITE, 0, &id, &type, &unused, &count, &rec, nullptr), S_OK);
        SysFreeString(name);
        // The sink picks out Counter's records by this id, so another number would leave arrivals
        // empty.
        EXPECT_EQ(id, 1);
    }
    // Takes the steps back in reverse: events are stopped and the sink is unadvised while the
    // kernel is still held, and the kernel's reference goes last.
    ~Client()
    {
        if (point) {
            kernel->StopEvents(cookie);
            point->Unadvise(cookie);
            point->Release();
        }
        if (sink) {
            sink->kernel = nullptr;
            sink->Release();
        }
        if (kernel) kernel->Release();
    }
    VWControl* kernel = nullptr;
    IConnectionPoint* point = nullptr;
    Sink* sink = nullptr;
    DWORD cookie = 0;
};

TEST(HmiRuntimeProgram, ClientsReachTheKernelThroughTheControllerAndTheRunningObjectTable)
{
    RuntimeEnv env;
    ASSERT_EQ(RunCapture({DCS_HMIRUNTIME, "/RegServer"}).exitCode, 0);
    env.Project("Variables=line.vwl\nScenario=line.vws\nTexts=line.vwt\nValueLog=line.values\n");
    HANDLE runtime = dcs::win::StartProcess({DCS_HMIRUNTIME, env.Ini()});
    ASSERT_NE(runtime, nullptr);
    // Declared outside the COM scope because the times are compared with the value log after the
    // clients are gone and the runtime has ended.
    std::vector<std::pair<std::int32_t, long long>> arrivals; // of every client
    {
        dcs::testkit::ComScope com;
        IUnknown* active = nullptr;
        // Looks up to 100 times, 50 ms apart, so the runtime has about 5 s to enter its kernel in
        // the running object table.
        for (int i = 0; i < 100 && !active; ++i) {
            if (FAILED(GetActiveObject(dcs::hmi::CLSID_VWKernel, nullptr, &active))) std::this_thread::sleep_for(50ms);
        }
        ASSERT_NE(active, nullptr) << "the runtime did not come up";

        IVWController* controller = nullptr;
        ASSERT_EQ(CoCreateInstance(dcs::hmi::CLSID_VWController, nullptr, CLSCTX_ALL, dcs::uuidof<IVWController>(),
                                   reinterpret_cast<void**>(&controller)),
                  S_OK);
        IUnknown* viaController = nullptr;
        // The second way to the same kernel. Half of the clients below use this pointer and half
        // the one from the table, so both must deliver reports.
        ASSERT_EQ(controller->GetRunningObject(dcs::hmi::CLSID_VWKernel, &viaController), S_OK);
        IUnknown* texts = nullptr;
        ASSERT_EQ(controller->GetRunningObject(dcs::hmi::CLSID_VWTextServer, &texts), S_OK);
        IVWTextServer* textServer = nullptr;
        ASSERT_EQ(texts->QueryInterface(dcs::uuidof<IVWTextServer>(), reinterpret_cast<void**>(&textServer)), S_OK);
        BSTR key = SysAllocString(u"@DCS.100");
        BSTR text = nullptr;
        LONG number = 0;
        // Expects the single entry of line.vwt: language 1033, key @DCS.100, number 100, text
        // Count.
        EXPECT_EQ(textServer->GetText(1033, key, 0, 0, &text, &number), S_OK);
        EXPECT_EQ(std::u16string(text ? text : u""), u"Count");
        EXPECT_EQ(number, 100);
        SysFreeString(key);
        SysFreeString(text);
        textServer->Release();
        texts->Release();
        controller->Release();

        std::vector<std::unique_ptr<Client>> clients;
        clients.push_back(std::make_unique<Client>(viaController));
        clients.push_back(std::make_unique<Client>(active));
        for (int i = 0; i < 8; ++i)
            clients.push_back(std::make_unique<Client>(i % 2 ? viaController : active));
        // Each client obtained its own reference through QueryInterface, so these two can go while
        // the clients work.
        viaController->Release();
        active->Release();
        for (auto& c : clients) {
            // Two reports need about one second at a change every 500 ms; 3 s leave room for a
            // slow start.
            ASSERT_TRUE(c->sink->WaitReports(2, 3000ms));
            std::lock_guard<std::mutex> g(c->sink->lock);
            EXPECT_TRUE(c->sink->arrayOk);
        }
        // Every report follows the scenario's change within 200 ms: the scenario adds every
        // 500 ms, so two reports of one client are never further apart than a period and a bit.
        const int seen = clients[0]->sink->reports;
        // Waits for one report more than already seen, within one period and the budget: 700 ms in
        // a plain build.
        ASSERT_TRUE(clients[0]->sink->WaitReports(seen + 1, 500ms + std::chrono::milliseconds(kReportBudgetMs)));
        for (auto& c : clients) {
            // The sinks still receive reports while the arrivals are copied, so each is locked for
            // its turn.
            std::lock_guard<std::mutex> g(c->sink->lock);
            arrivals.insert(arrivals.end(), c->sink->arrivals.begin(), c->sink->arrivals.end());
        }
        // The clients let go of the kernel while COM is still up and the runtime still answers.
        clients.clear();
    }
    // SIGTERM asks for an orderly stop, which must end with exit code 0 within 10 s.
    ASSERT_EQ(kill(static_cast<pid_t>(GetProcessId(runtime)), SIGTERM), 0);
    EXPECT_EQ(WaitForSingleObject(runtime, 10000), WAIT_OBJECT_0);
    DWORD code = 99;
    GetExitCodeProcess(runtime, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(runtime);
    // Every change of Counter reached the clients within 200 ms of the scenario making it.
    std::map<std::int32_t, long long> changedAt; // new value -> local ms of the day
    // Read after the process has ended, since the value log is written at the end of the run.
    std::istringstream values(Read(env.root / "line.values"));
    for (std::string line; std::getline(values, line);) {
        unsigned h = 0, m = 0, sec = 0, ms = 0;
        char name[64] = {};
        double before = 0, after = 0;
        // The date is matched with %*u, which stores and counts nothing. That leaves 7
        // conversions: four for the time, the name, and the values before and after. The width 63
        // leaves room for the terminator in name.
        if (std::sscanf(line.c_str(), "%*u-%*u-%*u %u:%u:%u.%u\t%63[^\t]\t%lf\t%lf", &h, &m, &sec, &ms, name, &before,
                        &after) == 7 &&
            std::string(name) == "Counter")
            changedAt[static_cast<std::int32_t>(after)] = ((h * 60LL + m) * 60 + sec) * 1000 + ms;
    }
    ASSERT_FALSE(changedAt.empty());
    int checked = 0;
    for (const auto& [value, at] : arrivals) {
        const auto it = changedAt.find(value);
        // A value without a logged change has no time to be measured against and is passed over.
        if (it == changedAt.end()) continue;
        ++checked;
        EXPECT_LT(at - it->second, kReportBudgetMs) << "Counter " << value;
        // A slightly negative difference is allowed, as the log may stamp the change after a
        // client has seen it.
        EXPECT_GE(at - it->second, -kLogLagMs) << "Counter " << value;
    }
    // Keeps the loop from passing with nothing compared: ten clients with at least two reports
    // each give the 20.
    EXPECT_GE(checked, 20);
    const std::string log = Read(env.root / "line.log");
    EXPECT_NE(log.find("\thmiruntime\tStart\t0x00000000\t\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\thmiruntime\tStop (SIGTERM)\t0x00000000\t\n"), std::string::npos) << log;
    RunCapture({DCS_HMIRUNTIME, "/UnregServer"});
}

// The calls a test component recorded: (ProgID, method, detail) in order.
struct Call {
    std::string progId, method, detail;
};
// Splits at the first two tabs, so the detail keeps the process id and the time at its end. The
// file is also read while components write to it, and a line without two tabs yet is skipped.
std::vector<Call> Records(const std::filesystem::path& file)
{
    std::vector<Call> calls;
    std::istringstream in(Read(file));
    for (std::string line; std::getline(in, line);) {
        const auto a = line.find('\t');
        const auto b = line.find('\t', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        calls.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
    }
    return calls;
}
// Pings are left out because their number depends on timing, which would make the sequence differ
// from run to run.
std::vector<std::string> MethodsOf(const std::vector<Call>& calls, const std::string& progId)
{
    std::vector<std::string> out;
    for (const auto& c : calls)
        if (c.progId == progId && c.method != "SPing") out.push_back(c.method);
    return out;
}

constexpr const char* kLocal = "DcsTest.LocalService.1";
constexpr const char* kInproc = "DcsTest.InprocService.1";

// Runs the project with both test components until SIGTERM; the runtime's exit code.
struct ComponentRun {
    // The constructor does the whole run, from registering to reading the results, so a test finds
    // code, calls and log ready to check. The environment members are set before the body starts
    // the runtime, which passes them on to what it starts.
    explicit ComponentRun(const char* initDown, const char* clockStart = "", const char* settable = "",
                          const char* setTime = "")
        : down("DCS_VWSERVICE_TEST_INIT_DOWN", initDown ? initDown : ""),
          exitWait("DCS_HMIRUNTIME_EXIT_WAIT_MS", "5000"), clock("DCS_CLOCK_START", clockStart),
          settableEnv("DCS_CLOCK_SETTABLE", settable), setTimeEnv("DCS_VWSERVICE_TEST_SET_TIME", setTime)
    {
        EXPECT_EQ(RunCapture({DCS_VWSERVICE_TEST_SERVER, "/RegServer"}).exitCode, 0);
        EXPECT_EQ(inproc.Registered(), S_OK);
        env.Project("Variables=line.vwl\nScenario=line.vws\nPingMs=300\nComponents=" + std::string(kLocal) + ", " +
                    kInproc + "\n");
        HANDLE runtime = dcs::win::StartProcess({DCS_HMIRUNTIME, env.Ini()});
        EXPECT_NE(runtime, nullptr);
        if (!runtime) return;
        // Until both components were pinged three times.
        for (int i = 0; i < 200; ++i) {
            // Waits at most 200 times 50 ms, about 10 s. The pings of both components are counted
            // together, so 6 stand for three each when they are pinged in turn.
            std::this_thread::sleep_for(50ms);
            int pings = 0;
            for (const auto& c : Records(record))
                pings += c.method == "SPing";
            if (pings >= 6) break;
        }
        kill(static_cast<pid_t>(GetProcessId(runtime)), SIGTERM);
        EXPECT_EQ(WaitForSingleObject(runtime, 20000), WAIT_OBJECT_0);
        DWORD c = 99;
        GetExitCodeProcess(runtime, &c);
        code = c;
        CloseHandle(runtime);
        // Read again after the exit, since the stop adds lines of its own such as SStopServer and
        // Release.
        calls = Records(record);
        log = Read(env.root / "line.log");
    }

    RuntimeEnv env;
    // The path comes from env and goes into recordEnv, so these three members have to stay in this
    // order.
    std::filesystem::path record = env.root / "records.txt";
    dcs::testkit::ScopedEnv recordEnv{"DCS_VWSERVICE_TEST_RECORD", record.string()};
    dcs::testkit::ScopedEnv down;
    dcs::testkit::ScopedEnv exitWait;
    dcs::testkit::ScopedEnv clock;
    dcs::testkit::ScopedEnv settableEnv;
    dcs::testkit::ScopedEnv setTimeEnv;
    dcs::testkit::InprocServer inproc{DCS_VWSERVICE_TEST_INPROC_LIB};
    DWORD code = 99;
    std::vector<Call> calls;
    std::string log;
};

TEST(HmiRuntimeProgram, DrivesComponentsThroughTheirServiceInterface)
{
    ComponentRun run(nullptr);
    EXPECT_EQ(run.code, 0u) << run.log;
    // The full life of a local server in order: the process starts, the object is made and driven,
    // let go, and the process leaves.
    const std::vector<std::string> local{"Started",     "Create",       "FindConnectionPoint", "SVersionInfo",
                                         "SInitServer", "SStartServer", "SStopServer",         "SExitServer",
                                         "Release",     "Exited"};
    EXPECT_EQ(MethodsOf(run.calls, kLocal), local);
    // The library has no process of its own, so the same list without "Started" at the front and
    // "Exited" at the end applies.
    const std::vector<std::string> inproc(local.begin() + 1, local.end() - 1);
    EXPECT_EQ(MethodsOf(run.calls, kInproc), inproc);
    // Started by COM with -Embedding; pinged with a rising counter; the second stopped first.
    ASSERT_FALSE(run.calls.empty());
    EXPECT_EQ(run.calls[0].detail.rfind("-Embedding", 0), 0u) << run.calls[0].detail;
    for (const char* progId : {kLocal, kInproc}) {
        // The first ping carries 1. After three good pings expected stands at 4, which the check
        // below asks for at least.
        int expected = 1;
        for (const auto& c : run.calls)
            if (c.progId == progId && c.method == "SPing") {
                // The space after the number keeps counter=1 from matching counter=10.
                EXPECT_EQ(c.detail.rfind("counter=" + std::to_string(expected++) + " ", 0), 0u) << c.detail;
            }
        EXPECT_GE(expected, 4) << progId;
    }
    std::vector<std::string> stops;
    for (const auto& c : run.calls)
        if (c.method == "SStopServer") stops.push_back(c.progId);
    // Components are stopped in the reverse of their order in the project, so one that was started
    // later never outlasts an earlier one it may build on.
    EXPECT_EQ(stops, (std::vector<std::string>{kInproc, kLocal}));
    for (const char* line : {"DcsTest.LocalService.1\tSInitServer\t0x00000000\tSERVER_ON_INIT\n",
                             "DcsTest.InprocService.1\tSStartServer\t0x00000000\tSERVER_ACTIVE\n",
                             "DcsTest.LocalService.1\tSPing\t0x00000000\tSERVER_ACTIVE counter=1\n",
                             "hmiruntime\tStop (SIGTERM)\t0x00000000\t\n", "DcsTest.LocalService.1\tRelease\t",
                             "DcsTest.LocalService.1\tExit\t0x00000000\tpid="})
        EXPECT_NE(run.log.find(line), std::string::npos) << line << "\n" << run.log;
}

TEST(HmiRuntimeProgram, AComponentDownAfterInitIsLoggedStillDrivenAndTheExitCodeIs1)
{
    // The library component reports itself down at SInitServer while the local one starts
    // normally.
    ComponentRun run(kInproc);
    EXPECT_EQ(run.code, 1u) << run.log;
    // 0x00000001 is S_FALSE, a success code, so the log has to show the state as well for the
    // fault to be seen.
    EXPECT_NE(run.log.find("DcsTest.InprocService.1\tSInitServer\t0x00000001\tSERVER_DOWN\n"), std::string::npos)
        << run.log;
    const auto methods = MethodsOf(run.calls, kInproc);
    // A component that is down still gets the rest of its calls, so it is started, stopped and
    // released like the others.
    for (const char* m : {"SStartServer", "SStopServer", "SExitServer", "Release"})
        EXPECT_NE(std::find(methods.begin(), methods.end(), m), methods.end()) << m;
}

TEST(HmiRuntimeProgram, TheRuntimeAndAComponentStartedByComReadOnePlantTime)
{
    ComponentRun run(nullptr, "2026-03-02 13:58:30", "", "DcsTest.LocalService.1 2026-03-02 20:00:00");
    EXPECT_EQ(run.code, 0u) << run.log;
    std::istringstream log(run.log);
    int lines = 0;
    for (std::string line; std::getline(log, line); ++lines)
        EXPECT_EQ(line.rfind("2026-03-02 13:58:3", 0), 0u) << line;
    // Guards against an empty log, for which the loop above would check nothing.
    EXPECT_GT(lines, 10);
    int local = 0;
    for (const auto& c : run.calls) {
        if (c.progId != kLocal) continue;
        ++local;
        EXPECT_NE(c.detail.find(" at=2026-03-02 13:58:3"), std::string::npos) << c.method << " " << c.detail;
    }
    EXPECT_GT(local, 5);
    // Setting the clock is not allowed: refused with ERROR_PRIVILEGE_NOT_HELD.
    bool refused = false;
    for (const auto& c : run.calls)
        refused = refused || (c.method == "SetLocalTime" && c.detail.rfind("1314 ", 0) == 0);
    EXPECT_TRUE(refused);
}

TEST(HmiRuntimeProgram, ASettableClockSetByAComponentMovesTheRuntimesClock)
{
    // The same request as in the test before, but with the clock made settable, so the component's
    // call has to succeed.
    ComponentRun run(nullptr, "2026-03-02 13:58:30", "1", "DcsTest.LocalService.1 2026-03-02 20:00:00");
    EXPECT_EQ(run.code, 0u) << run.log;
    bool set = false;
    for (const auto& c : run.calls)
        set = set || (c.method == "SetLocalTime" && c.detail.rfind("ok ", 0) == 0);
    EXPECT_TRUE(set);
    // The first line was written before the component set the clock and still shows the start
    // time.
    EXPECT_EQ(run.log.rfind("2026-03-02 13:58:3", 0), 0u) << run.log;
    // The runtime's next line (the answer of the same call) already reads the new time.
    EXPECT_NE(run.log.find("2026-03-02 20:00:0"
                           "0.",
                           0),
              std::string::npos)
        << run.log;
    for (const char* line : {"\tDcsTest.LocalService.1\tSStartServer\t", "\thmiruntime\tStop (SIGTERM)\t"}) {
        const auto at = run.log.find(line);
        ASSERT_NE(at, std::string::npos) << line;
        // Goes back from the match to the line end before it, so the time of the same line is
        // compared. Not finding one means the match is in the first line.
        const auto begin = run.log.rfind('\n', at);
        // The 18 characters reach to the tens of the seconds, which admits 20:00:00 to 20:00:09.
        EXPECT_EQ(run.log.compare(begin == std::string::npos ? 0 : begin + 1, 18, "2026-03-02 20:00:0"), 0)
            << line << "\n"
            << run.log;
    }
}

TEST(HmiRuntimeProgram, ALocalServerThatDoesNotExitIsReportedAndTheExitCodeIs1)
{
    // Longer than the 5000 ms ComponentRun sets as the exit wait, so the server is still there
    // when the runtime gives up. Set before the run, because the server reads it from the
    // environment it inherits.
    dcs::testkit::ScopedEnv linger("DCS_VWSERVICE_TEST_LINGER_MS", "7000");
    ComponentRun run(nullptr);
    EXPECT_EQ(run.code, 1u) << run.log;
    // 0x80004005 is E_FAIL. The line names the process id, so the server left behind can be found.
    EXPECT_NE(run.log.find("DcsTest.LocalService.1\tExit (still running)\t0x80004005\tpid="), std::string::npos)
        << run.log;
}

} // namespace
