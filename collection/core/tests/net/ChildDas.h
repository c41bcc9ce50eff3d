// One test_das process (a data server stand-in) driven through its standard input and output.
#pragma once

#include "platform/oleaut/OleDateTime.h"
#include "platform/testkit/LineChild.h"

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>

namespace net_test
{

// One test_das process: commands to its standard input, its lines collected with their arrival
// time (plant clock, days, as the line's stamp).
class ChildDas : public dcs::testkit::LineChild
{
  public:
    ChildDas() : LineChild({TEST_DAS_PROGRAM}, [] { return COleDateTime::GetCurrentTime().m_dt; }) {}

    // Sends a command and waits for its answer line (the command's first two words).
    std::string Call(const std::string& command, int timeoutMs = 20000)
    {
        Send(command);
        const std::size_t sp = command.find(' ', command.find(' ') + 1);
        const auto line = WaitFor(command.substr(0, sp) + " ", timeoutMs);
        return line ? line->text : std::string("(no answer to ") + command + ")";
    }
    // The next line not taken yet that starts with prefix.
    std::optional<Line> WaitFor(const std::string& prefix, int timeoutMs = 20000) { return Take(prefix, timeoutMs); }
    // The next line not taken yet that starts with prefix and contains needle.
    std::optional<Line> WaitForContaining(const std::string& prefix, const std::string& needle, int timeoutMs = 20000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto line = WaitFor(prefix, static_cast<int>(left.count()));
            if (!line) return std::nullopt;
            if (line->text.find(needle) != std::string::npos) return line;
        }
    }
    // Kills the process and returns at once (the test waits for it).
    void Kill() { Signal(SIGKILL); }
};

} // namespace net_test
