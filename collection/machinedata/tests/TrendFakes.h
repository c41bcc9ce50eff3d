// Fakes for the trend object's tests: a machine file work that also serves the HMI variables (the
// trend data blocks and read pointers) and Trend.csv, keeps typed sheet cells, and writes one
// journal of HMI writes and file lines in the order they arrive; helpers that build data blocks.
#pragma once

#include "collection/core/ProgramHelpers.h"
#include "collection/machinedata/tests/MachineFakes.h"

#include <map>
#include <string>
#include <vector>

namespace trendfake
{

using namespace mdfake;

// A trend data block of ring size K: 40 + 3K elements, all 0 but the divisor (1).
struct Block {
    std::vector<LONG> v;
    int K;
    explicit Block(int nRing, int nSize = -1) : v(nSize < 0 ? 40 + 3 * nRing : nSize, 0), K(nRing)
    {
        if (v.size() > 2) v[2] = 1;
    }
    Block& Status(LONG l) { return Set(1, l); }
    Block& Divisor(LONG l) { return Set(2, l); }
    Block& Pointers(LONG r, LONG w)
    {
        Set(30, r);
        return Set(31, w);
    }
    Block& PlcTime(LONG high, LONG low)
    {
        Set(8, high);
        return Set(9, low);
    }
    // Record k: its value and its time stamp (high word 0).
    Block& Record(int k, LONG value, LONG stamp)
    {
        Set(40 + k, value);
        return Set(40 + K + 2 * k + 1, stamp);
    }
    Block& Set(std::size_t i, LONG l)
    {
        v.at(i) = l;
        return *this;
    }
    tagZarvoVARIANT Words() const { return Make(ZV_WORD_ARRAY); }
    tagZarvoVARIANT Longs() const { return Make(ZV_LONG_ARRAY); }

  private:
    tagZarvoVARIANT Make(int nKind) const
    {
        tagZarvoVARIANT value;
        value.nKind = nKind;
        value.vecInt = v;
        return value;
    }
};

// The machine's files and HMI variables. Variable names are kept with "$$$" replaced by the Type.
class CTrendFiles : public CFakeFiles
{
  public:
    explicit CTrendFiles(CMachineDataObj& m) : CFakeFiles(m), m_machine(m) {}

    bool FetchValue(const tagValueLocation& loc, tagZarvoVARIANT& value) override
    {
        if (loc.strName != m_machine.GetTopic()) return false;
        if (loc.nKind == LOC_VISI_VAR) {
            const auto it = vars.find(Name(loc.strText2));
            value = it == vars.end() ? tagZarvoVARIANT() : it->second;
            return true;
        }
        if (loc.nKind == LOC_TREND && loc.strItem == "end") {
            value = tagZarvoVARIANT(std::string());
            return true;
        }
        if (loc.nKind == LOC_DATA_XLS) {
            const auto it = typed.find(loc.strItem);
            value = it == typed.end() ? tagZarvoVARIANT(0.0, ZV_DOUBLE) : it->second;
            return true;
        }
        return CFakeFiles::FetchValue(loc, value);
    }
    void WriteResult(const tagValueLocation& loc, const tagZarvoVARIANT& value) override
    {
        if (loc.strName != m_machine.GetTopic()) return;
        if (loc.nKind == LOC_VISI_VAR) {
            vars[Name(loc.strText2)] = value;
            log.push_back("var " + Name(loc.strText2) + "=" + value.GetAsString());
        } else if (loc.nKind == LOC_TREND) {
            // As the CSV writer: line breaks removed, ";" at the end.
            std::string line = value.GetAsString();
            std::erase(line, '\n');
            std::erase(line, '\r');
            lines.push_back(line + ";");
            log.push_back("line " + lines.back());
        } else if (loc.nKind == LOC_DATA_XLS) {
            typed[loc.strItem] = value;
        } else {
            CFakeFiles::WriteResult(loc, value);
        }
    }
    // The lines whose fourth field is not a record value ("Error", clock changes) left out.
    std::vector<std::string> RecordLines() const
    {
        std::vector<std::string> out;
        for (const std::string& l : lines)
            if (l.find(";Error;") == std::string::npos && l.find(",T;") == std::string::npos) out.push_back(l);
        return out;
    }
    std::string Cell(const std::string& name) const
    {
        const auto it = typed.find(name);
        return it == typed.end() ? std::string("<none>") : it->second.GetAsString();
    }
    std::string Name(const std::string& strPattern) const { return ReplaceObjectName(strPattern, m_machine.GetType()); }

    std::map<std::string, tagZarvoVARIANT> vars;
    std::map<std::string, tagZarvoVARIANT> typed;
    std::vector<std::string> lines;
    std::vector<std::string> log; // "var <name>=<value>" and "line <text>" in arrival order

  private:
    CMachineDataObj& m_machine;
};

} // namespace trendfake
