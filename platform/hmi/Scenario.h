// Variable lists and scenarios of the HMI runtime stand-in (formats: HmiFiles.md).
//
//   std::vector<VariableDef> vars;  std::string error;
//   if (!ParseVariableList(text, "line1.vwl", vars, error)) ...   // "line1.vwl:7: ..."
//   Scenario sc;  ParseScenario(text, "line1.vws", sc, error);
//   ScenarioPlayer player(runtime);
//   player.Load(sc, error);        // names checked against the runtime's variables
//   player.Start();                // time 0 = the plant clock now
//   player.Step(300000);           // moves the plant clock on and plays what fell due
#pragma once

#include "platform/hmi/Runtime.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dcs::hmi
{

// Parses a variable list. False, with error "<file>:<line>: <reason>", for the first bad line;
// nothing is taken from a list with a bad line.
bool ParseVariableList(const std::string& text, const std::string& file, std::vector<VariableDef>& out,
                       std::string& error);

// Parses an HMI text table ("<lcid> <key> <number> <text>" per line). False, with error
// "<file>:<line>: <reason>", for the first bad line; nothing is taken then.
bool ParseTextTable(const std::string& text, const std::string& file, TextTable& out, std::string& error);

// A variable element named in a scenario: "Name" or "Name[3]".
struct VarRef {
    std::string name;
    LONG element = 0;
};

struct ScenarioAction {
    enum Kind { Set, Add, SetBit, ClearBit, Copy, Append, End } kind = Set;
    VarRef target;     // Set, Add, SetBit, ClearBit; Copy: destination; Append: the values
    VarRef source;     // Copy, Append: where the value comes from
    VarRef stamps;     // Append: the time-stamp word pairs
    VarRef pointer;    // Append: the write pointer
    double number = 0; // Set, Add: the value; SetBit/ClearBit: the bit
    int line = 0;
};

struct ScenarioRule {
    enum Kind { At, Every, When } kind = At;
    long long atMs = 0;    // At; Every: the window's start
    long long everyMs = 0; // Every: the period
    long long untilMs = 0; // Every: the window's end (excluded); -1 open
    VarRef watch;          // When: the variable element
    double becomes = 0;    // When: the value it takes
    std::vector<ScenarioAction> actions;
    int line = 0;
};

struct Scenario {
    std::string file;
    std::vector<ScenarioRule> rules;
};

// Parses a scenario. False, with error "<file>:<line>: <reason>", for the first bad line;
// nothing is taken from a scenario with a bad line.
bool ParseScenario(const std::string& text, const std::string& file, Scenario& out, std::string& error);

// One entry of the value log.
struct ValueLogEntry {
    ULONGLONG plantLocalTicks = 0; // FILETIME ticks, local plant time
    std::string variable;          // "Name" or "Name[3]"
    double oldValue = 0;
    double newValue = 0;
    std::string source; // "plc" (the scenario or the control interface), "client", ...
};
// "YYYY-MM-DD hh:mm:ss.mmm\tvariable\told\tnew\tsource"
std::string FormatLogEntry(const ValueLogEntry& e);

// Plays a scenario on the plant clock against a runtime, answers client writes by its "when"
// rules and keeps the value log of every change of the runtime's variables.
class ScenarioPlayer
{
  public:
    explicit ScenarioPlayer(std::shared_ptr<Runtime> runtime);
    ~ScenarioPlayer();
    ScenarioPlayer(const ScenarioPlayer&) = delete;
    ScenarioPlayer& operator=(const ScenarioPlayer&) = delete;

    // Takes a scenario whose names and elements the runtime knows; false with
    // "<file>:<line>: <reason>" (and nothing taken) otherwise.
    bool Load(const Scenario& scenario, std::string& error);
    // Time 0 of the scenario is now on the plant clock; plays what is due at 0.
    void Start();
    // Plays what fell due up to the plant clock's now.
    void Poll();
    // Moves the plant clock on by ms in steps of whole due times, playing each in order.
    void Step(ULONGLONG ms);
    bool Ended() const;
    // Plays on its own: a thread polls the plant clock every periodMs real milliseconds until
    // StopRunning or the player's end.
    void RunOnClock(unsigned periodMs = 50);
    void StopRunning();

    std::vector<ValueLogEntry> Log() const;
    std::string LogText() const;
    // Writes the log as text (HmiFiles.md) beside path and moves it into place; false when the
    // file cannot be written.
    bool SaveLog(const std::string& path) const;

  private:
    struct State;
    std::shared_ptr<State> state_;
    struct Runner;
    std::unique_ptr<Runner> runner_;
};

} // namespace dcs::hmi
