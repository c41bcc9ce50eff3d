/*
 * Builds the models behind the information sheet and lends them to whatever view has been
 * installed. ShowDdeInfoSheet reads the captions and creates both pages as locals; each page then
 * fills itself through Refill, which replaces its lines with a freshly read and sorted copy. The
 * view pointer is the one state shared between calls, and it is atomic.
 */
#include "modules/dde/DdeInfo.h"

#include "foundation/StdText.h"
#include "platform/base/Text.h"

#include <algorithm>
#include <atomic>

CDdeInfoSheet CDdeInfoSheet::FromTexts()
{
    CDdeInfoSheet sheet;
    CStdText::GetText("Text", "IDS_MAIN_TITLE", sheet.strCaption);
    CStdText::GetText("Text", "IDS_TOPICS_TITLE", sheet.strTopicsTitle);
    CStdText::GetText("Text", "IDS_LINKS_TITLE", sheet.strLinksTitle);
    CStdText::GetText("Text", "IDS_EXIT", sheet.strExit);
    return sheet;
}

void CDdeInfoPage::Refill()
{
    m_strStatic.clear();
    m_Lines = ReadLines();
    // A sorted list box: without regard to case.
    std::stable_sort(m_Lines.begin(), m_Lines.end(),
                     [](const std::string& a, const std::string& b) { return dcs::base::CompareNoCase(a, b) < 0; });
}

std::vector<std::string> CDlgTopic::ReadLines()
{
    std::vector<tagDdeServerInfo> servers;
    if (m_pHost == nullptr) return {};
    m_pHost->GetCopyOfServerInfo(servers);
    std::vector<std::string> lines;
    // A server whose topic list is still empty adds no line; "AB" with topics X and Y gives "AB.X"
    // and "AB.Y".
    for (const tagDdeServerInfo& s : servers)
        for (const std::string& topic : s.topics)
            lines.push_back(s.strName + "." + topic);
    return lines;
}

namespace
{

std::atomic<DdeInfoViewHost> g_pInfoViewHost{nullptr};

} // namespace

void SetDdeInfoViewHost(DdeInfoViewHost host) noexcept
{
    g_pInfoViewHost.store(host);
}

HRESULT ShowDdeInfoSheet(IDdeModuleHost* pMainThread)
{
    const CDdeInfoSheet sheet = CDdeInfoSheet::FromTexts();
    CDlgTopic topics(pMainThread);
    CDlgLinks links;
    const DdeInfoViewHost host = g_pInfoViewHost.load();
    if (host != nullptr && host(sheet, topics, links)) return S_OK;
    topics.OnInitDialog();
    links.OnInitDialog();
    return S_OK;
}
