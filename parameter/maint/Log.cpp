/*
 * Keeps one log path and one window pointer for the whole program and sends each text to the file,
 * the window and, in silent mode, standard output. InitLog has to come first: while the path is
 * empty, WriteLog and CutLog return at once. The file is opened and closed again for each line, so
 * between two calls it can be deleted or replaced. CutLog reads the old log through once, keeps
 * its tail in memory and swaps the shortened copy in by rename.
 */
#include "parameter/maint/Log.h"

#include "parameter/maint/Info.h"
#include "platform/oleaut/OleDateTime.h"
#include "platform/win/FileSeam.h"
#include "platform/win/Paths.h"

#include <cstdio>
#include <sys/stat.h>

namespace dcs::zphmaint
{

namespace
{

// Borrowed, not owned: whoever sets it must reset it to nullptr before the window is destroyed, as
// LogText calls through it.
CLogWindow* s_logWindow = nullptr;
std::string s_logPath;

std::string NativeLogPath()
{
    return dcs::win::ToNativePath(s_logPath);
}

} // namespace

void SetLogWindow(CLogWindow* window)
{
    s_logWindow = window;
}

const std::string& LogFilePath()
{
    return s_logPath;
}

void InitLog(const std::string& path, bool overwrite)
{
    s_logPath = path;
    if (path.empty()) return;
    std::string native = NativeLogPath();
    struct stat st {};
    if (!overwrite && ::stat(native.c_str(), &st) == 0) return;
    dcs::win::seam::LineAppender file;
    if (file.Open(native, 0666, true)) file.Close();
}

void WriteLog(const std::string& text, const std::string& function, int kind)
{
    if (s_logPath.empty()) return;
    std::string line;
    if (text.empty()) {
        line = "\n";
    } else {
        std::string when = COleDateTime::GetCurrentTime().Format();
        // Joined by plain concatenation, so a "%s" in the text stays as it is. A text with inner
        // line feeds gets the prefix on its first line only.
        line = std::string(1, kind == kLogError ? 'E' : 'T') + "; " + when + "; " + function + "; " + text + "\n";
    }
    dcs::win::seam::LineAppender file;
    if (!file.Open(NativeLogPath())) return;
    file.AppendRaw(line);
    file.Close();
}

void LogText(const std::string& text, int level, const std::string& function, int kind)
{
    if (g_info.nDbgLevel < level) return;
    if (s_logWindow) s_logWindow->AddText(text);
    WriteLog(text, function, kind);
    if (g_info.bMode_Silent) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
}

void CutLog(long limitKb, double fraction)
{
    if (s_logPath.empty()) return;
    std::string native = NativeLogPath();
    FILE* in = std::fopen(native.c_str(), "rb");
    if (!in) return;
    struct stat st {};
    if (::fstat(::fileno(in), &st) != 0) {
        std::fclose(in);
        return;
    }
    const long long size = st.st_size;
    const long long limit = static_cast<long long>(limitKb) * 1024;
    const double keepFraction = (fraction >= 0.1 && fraction < 1.0) ? fraction : 0.5;
    // With limitKb 1000 and fraction 0.4 the limit is 1,024,000 bytes and keep is 409,600.
    const long long keep = static_cast<long long>(keepFraction * static_cast<double>(limit));
    if (size <= limit) {
        std::fclose(in);
        return;
    }

    // The shortened log is written beside the log under the ".tmp" name and renamed over it.
    std::string tmp = native;
    if (tmp.size() >= 4 && tmp.compare(tmp.size() - 4, 4, ".log") == 0)
        tmp.replace(tmp.size() - 4, 4, ".tmp");
    else
        tmp += ".tmp";
    dcs::win::seam::ReplaceOptions options;
    options.old = &st;
    options.besideName = tmp;
    dcs::win::seam::BesideWriter out;
    if (!out.Open(native, options)) {
        std::fclose(in);
        return;
    }
    // The kept part (about fraction x limit bytes) is collected and written in one go.
    std::string kept;
    char line[1024];
    long long readSoFar = 0;
    while (std::fgets(line, sizeof line, in)) {
        // fgets stops after a line feed or 1023 bytes; the length comes from the read
        // position, so that a line holding a zero byte is copied whole.
        long long position = std::ftell(in);
        long long length = position - readSoFar;
        readSoFar = position;
        // A piece is kept when fewer than keep bytes follow its end, so the line that crosses the
        // border is kept as well. A line longer than the buffer can lose its first pieces.
        if (length > 0 && size - position < keep) kept.append(line, static_cast<size_t>(length));
    }
    std::fclose(in);
    if (out.Write(kept)) out.Commit();
}

} // namespace dcs::zphmaint
