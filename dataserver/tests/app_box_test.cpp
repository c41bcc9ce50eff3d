// The start's message boxes (a unit of its own: the window layer's box and the thread message
// layer declare the same point type).
#include "dataserver/ZDasApp.h"

#include "foundation/ObjectList.h"
#include "foundation/tests/ErrorTestSupport.h"
#include "platform/ui/MessageBox.h"

class CNetObj;

namespace
{

class ZDasAppBoxTest : public dcs_test::ErrorStateTest
{
  protected:
    std::string WriteIni(const std::string& text) { return m_dir.Write("ZDas.ini", text); }
    dcs_test::TempDir m_dir;
    std::string m_program = m_dir.Path("ZDas.exe");
};

TEST_F(ZDasAppBoxTest, LanguageWithoutTextFileStopsBeforeAnyConnection)
{
    std::vector<dcs::ui::MessageBoxRequest> boxes;
    dcs::ui::ScopedMessageBoxSink sink([&](const dcs::ui::MessageBoxRequest& r) {
        boxes.push_back(r);
        return 1;
    });
    CZDasApp app(m_program);
    EXPECT_EQ(app.ReadINIFile(WriteIni("[setup]\nLanguage=1031\n[ServerList]\n1=pc1\n")), E_FAIL);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Text file missing! (Zdas_????.txt)");
    EXPECT_EQ(boxes[0].caption, "Error in ZDas.exe");
    EXPECT_EQ(CObjectList<CNetObj>::GetObjectCount(), 0);
}

} // namespace
