// Shared set-up of the data server tests: the error state of a started program, the shipped
// English text table, and a request list that records the messages it posts.
#pragma once

#include "dataserver/ClientRequestList.h"
#include "dataserver/DasContext.h"
#include "dataserver/NetObj.h"
#include "dataserver/ZDasTexts.h"
#include "foundation/StdText.h"
#include "foundation/tests/ErrorTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

namespace das_test
{

inline std::string ShippedTextFile(const char* lcid = "1033")
{
    return std::string(DCS_SOURCE_DIR) + "/examples/installation/c/ZarvoDcs/ZDas_" + lcid + ".txt";
}

// The request list with its posts recorded instead of sent.
class RecordingRequestList : public CClientRequestList
{
  public:
    std::vector<std::tuple<CNetObj*, UINT, DWORD>> netPosts;
    std::vector<std::pair<UINT, DWORD>> mainPosts;

    std::size_t CountNet(UINT uMsg, DWORD id) const
    {
        std::size_t n = 0;
        for (const auto& p : netPosts)
            n += std::get<1>(p) == uMsg && std::get<2>(p) == id;
        return n;
    }
    std::size_t CountMain(UINT uMsg, DWORD id) const
    {
        std::size_t n = 0;
        for (const auto& p : mainPosts)
            n += p.first == uMsg && p.second == id;
        return n;
    }

  protected:
    void PostToNetObj(CNetObj* pNetObj, UINT uMsg, DWORD dwRequestID) override
    {
        if (pNetObj != nullptr) netPosts.emplace_back(pNetObj, uMsg, dwRequestID);
    }
    void PostToMainWnd(UINT uMsg, DWORD dwRequestID) override { mainPosts.emplace_back(uMsg, dwRequestID); }
};

// Error state, text table, settings and the list; connections LOCALPC, PC12 and PC12.LINE.2.
class RequestListTest : public dcs_test::ErrorStateTest
{
  protected:
    void SetUp() override
    {
        ErrorStateTest::SetUp();
        _APP_ERROR_CONFIG config;
        config.lMaxErrorNo = 25;
        CAppError::SetConfig(config);
        CBasicError::GetModuleInfo().strComputer = "LOCALPC";
        std::filesystem::copy_file(ShippedTextFile(), m_dir.Path("ZDas_1033.txt"));
        ASSERT_EQ(m_text.InitFromModulePath(m_dir.Path("ZDas.exe"), 1033), S_OK);
        GetDasContext().settings = tagDasSettings{};
        GetDasContext().tStartTime = COleDateTime();
        m_list = std::make_unique<RecordingRequestList>();
        m_pLocal = new CNetObj("LOCALPC", 2010, nullptr);
        m_pPc12 = new CNetObj("PC12", 2010, nullptr);
        m_pLine = new CNetObj("PC12.LINE.2", 2010, nullptr);
    }
    void TearDown() override
    {
        m_list.reset();
        delete m_pLocal;
        delete m_pPc12;
        delete m_pLine;
        ErrorStateTest::TearDown();
    }
    static void Connect(CNetObj* p)
    {
        p->SetServiceLink(true);
        p->SetLastContact();
    }
    static HRESULT HResultOf(const std::function<void()>& fn)
    {
        try {
            fn();
            return S_OK;
        } catch (const CBasicError& e) {
            return e.GetHResult();
        }
    }

    dcs_test::TempDir m_dir;
    CStdText m_text;
    std::unique_ptr<RecordingRequestList> m_list;
    CNetObj* m_pLocal = nullptr;
    CNetObj* m_pPc12 = nullptr;
    CNetObj* m_pLine = nullptr;
};

// The application object's tests: the error state and a folder with the program's text file.
class ZDasAppTest : public dcs_test::ErrorStateTest
{
  protected:
    void SetUp() override
    {
        ErrorStateTest::SetUp();
        m_program = m_dir.Path("ZDas.exe");
        std::filesystem::copy_file(das_test::ShippedTextFile(), m_dir.Path("ZDas_1033.txt"));
    }
    void TearDown() override
    {
        // Connections left by a test end with it.
        for (int i = 0; i < 200 && CObjectList<CNetObj>::GetObjectCount() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ErrorStateTest::TearDown();
    }
    std::string WriteIni(const std::string& text) { return m_dir.Write("ZDas.ini", text); }

    dcs_test::TempDir m_dir;
    std::string m_program;
};

} // namespace das_test
