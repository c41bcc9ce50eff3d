// What a list dialog shows, filled where the dialogs themselves are out of reach (a program's
// window model on the thread message layer) and run by RunListDlg (ListDlg.h).
#pragma once

#include <string>
#include <utility>
#include <vector>

struct tagListDlgSpec {
    int nDlgId = 0;
    std::string strTitle;
    std::string strHeader;
    std::string strOk;
    std::string strButton1; // empty: no extra button
    std::string strButton2;
    std::vector<std::pair<std::string, std::string>> lines; // {line, detail}
};
