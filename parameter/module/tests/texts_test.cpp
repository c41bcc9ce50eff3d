// The module's text files: every key the module reads is there in both languages with the
// conversions its code passes, read by the foundation's text table and by Python's configparser.
#include "parameter/module/TextKeys.h"
#include "parameter/module/tests/ZphTestSupport.h"

namespace
{

using namespace zph_test;

// Reads a text file with configparser and checks every "section<TAB>key<TAB>conversions" line
// of the key file: the key is there and holds the conversions in their order.
constexpr const char* kCheckTextsScript = R"(
import configparser, re, sys
parser = configparser.ConfigParser(strict=False, interpolation=None)
parser.optionxform = str
with open(sys.argv[1], encoding='utf-8') as f:
    parser.read_file(f)
bad = []
for line in open(sys.argv[2], encoding='utf-8').read().splitlines():
    section, key, required = (line.split('\t') + ['', ''])[:3]
    if not parser.has_option(section, key):
        bad.append('missing [%s] %s' % (section, key))
        continue
    text, pos = parser.get(section, key), 0
    for conv in re.findall(r'%l?[a-z]', required):
        pos = text.find(conv, pos)
        if pos < 0:
            bad.append('[%s] %s lacks %s' % (section, key, required))
            break
        pos += len(conv)
print('\n'.join(bad))
sys.exit(1 if bad else 0)
)";

class ZphTextFilesTest : public ::testing::TestWithParam<const char*>
{
};

TEST_P(ZphTextFilesTest, EveryKeyWithItsConversions)
{
    const fs::path file = BrandchangeFolder() / (std::string("ZPH_") + GetParam() + ".txt");
    dcs::testkit::TempDir dir("dcs_zph_texts");
    std::string keyLines;
    for (const auto& k : dcs::zph::TextKeys())
        keyLines += k.strSection + "\t" + k.strKey + "\t" + k.strRequired + "\n";
    dcs::testkit::WriteFileBytes(dir / "keys.txt", keyLines);
    const dcs::testkit::RunResult result =
        dcs::testkit::RunPython(kCheckTextsScript, {file.string(), (dir / "keys.txt").string()}, 30000);
    EXPECT_EQ(result.exitCode, 0) << result.out;

    // The module's own reader finds them too, formatted as the code formats them.
    CStdText texts;
    ASSERT_EQ(texts.InitFromModulePath((BrandchangeFolder() / "ZPH.so").string(), std::atoi(GetParam())), S_OK);
    for (const auto& k : dcs::zph::TextKeys()) {
        std::string strText;
        EXPECT_EQ(CStdText::GetText(k.strSection.c_str(), k.strKey.c_str(), strText), S_OK) << k.strKey;
        EXPECT_TRUE(CStdText::CheckRequiredFormat(strText, k.strRequired)) << k.strKey << ": " << strText;
    }
}

INSTANTIATE_TEST_SUITE_P(Languages, ZphTextFilesTest, ::testing::Values("1033", "1031"));

// A key the file lacks gives its marker, never a crash.
TEST(ZphTextMarkerTest, MissingKeyGivesTheMarker)
{
    // The module's own text table: a second one would take the process's registration with it.
    dcs::zph::g_StdText.InitFromModulePath((BrandchangeFolder() / "ZPH.so").string(), 1033);
    EXPECT_EQ(dcs::zph::FormatStdText("IDS_NO_SUCH_KEY", "%s", std::string("x")), "[Text].IDS_NO_SUCH_KEY");
}

} // namespace
