// CTempVisuPath: puts a project path into the preset definition database for as long as the
// object lives (table PROJECT, column "project_path" of its first record) and writes the
// former value back when it ends.
#pragma once

#include "platform/oleaut/ComUtil.h"

#include <string>

class CTempVisuPath
{
  public:
    // Writes strNewValue at once.
    CTempVisuPath(const std::string& strDatabase, const std::string& strNewValue);
    // Writes the former value back.
    virtual ~CTempVisuPath();
    CTempVisuPath(const CTempVisuPath&) = delete;
    CTempVisuPath& operator=(const CTempVisuPath&) = delete;

    // Mode 1 writes the new value, mode 2 the saved one; errors are reported, never thrown.
    void MyThread();

    // The size a too small "project_path" column is widened to (at least).
    static constexpr long WIDENED_SIZE = 128;

  private:
    std::string m_strDatabase;
    std::string m_strNewValue;
    _variant_t m_vSaved;
    bool m_bSaved = false;
    int m_nMode = 1;
};
