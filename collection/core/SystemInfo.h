// The system pseudo machine: the request handler of the collection service's own items. A
// client reads them through an address that contains "DCS!", followed by comma-separated items:
//   ERRORS   a row of 12 columns ("<IDC_L_ERRORS text> <n>", n as VT_I4, ten VT_EMPTY), then
//            one row per record of the error list, newest first: the 12 values of the record's
//            variant form;
//   TOPICS   one row per machine, in configuration order: the machine's topic name;
//   VERSION  one row: the ProductVersion of the program's version record;
//   TIME     one row: now, whole seconds, as VT_DATE.
// The answer has one element per item in item order, each a list of rows, each a list of
// VARIANTs. An unknown item, and an address without any item, fail with application error 37.
#pragma once

#include "collection/core/ProcessInterfaces.h"
#include "platform/oleaut/ComUtil.h"

#include <string>
#include <vector>

class CSystemInfo : public CProcessRequests
{
  public:
    CSystemInfo() = default;
    ~CSystemInfo() override = default;

    // Nothing to stop: the pseudo machine pushes no changes.
    void StopLink(DWORD dwRequestID) override;
    // Builds the answer into the request's start data (state 2) and sets its cycle to 1 s; true
    // when every item was answered. A failure is reported and stored in the request (state 8).
    bool StartLink(DWORD dwRequestID, const std::string& sAddress, int nMode) override;
    // This object for every address that contains "DCS!" (addresses are upper case).
    CProcessRequests* GetRequestHandler(const std::string& sAddress) override;
    // Refuses every write.
    bool SendData(DWORD dwRequestID, const std::string& sAddress, const VARIANT& vValue) override;

    // Where TOPICS takes the machines' topic names (the core object sets it; none: no rows).
    using PFN_TOPICS = std::vector<std::string> (*)();
    static PFN_TOPICS SetTopicSource(PFN_TOPICS pfn) noexcept;

    // The element of one item (a list of rows); throws application error 37 (text: the address)
    // for an unknown item.
    static _variant_t BuildItem(const std::string& sItem, const std::string& sAddress);
};
