// The About box: the program's name, version, legal notice and build time.
#pragma once

#include "platform/ui/Dialog.h"

#include <string>

class CDlgInfo : public CDialog
{
  public:
    explicit CDlgInfo(CWnd* pParentWnd = nullptr);

    BOOL OnInitDialog() override;

    // The text of the About box: ProductName, the IDS_VERSION text formatted with ProductVersion,
    // the legal notice, and "(release version, <build date>, <build time>)", one per line.
    static std::string InfoText();

  private:
    int m_nTextId;
};
