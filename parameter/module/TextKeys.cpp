/*
 * Builds the single table of text keys together with the conversions their texts must hold.
 * MakeTextKeys appends the numbered keys of two sections, then the error messages with a letter
 * suffix, then the named texts. TextKeys runs it at the first call and hands out the same
 * read-only list from then on.
 */
#include "parameter/module/TextKeys.h"

#include "parameter/module/AppErr.h"

namespace dcs::zph
{

namespace
{

std::vector<tagTextKey> MakeTextKeys()
{
    std::vector<tagTextKey> keys;
    // Both ends count, so this adds 27 keys, "0" to "26", none of which asks for a conversion.
    for (int i = 0; i <= 26; ++i)
        keys.push_back({"BasicError", std::to_string(i), ""});
    // The bound is ZPH_ERR_LAST itself, so raising it brings in the plain keys of new errors;
    // their suffixed messages have to be entered by hand below.
    for (int i = 0; i <= ZPH_ERR_LAST; ++i)
        keys.push_back({"Errors", std::to_string(i), ""});
    // The extended messages of the errors.
    const tagTextKey extended[] = {
        {"Errors", "2a", "%s"},          {"Errors", "8a", "%s%s%s"},    {"Errors", "9a", "%s"},
        {"Errors", "10a", "%s"},         {"Errors", "12b", "%s"},       {"Errors", "12c", "%s"},
        {"Errors", "13a", "%s%s%s"},     {"Errors", "13b", "%s%s%s"},   {"Errors", "13c", "%s"},
        {"Errors", "16a", "%s%i"},       {"Errors", "18a", "%s"},       {"Errors", "18b", "%li"},
        {"Errors", "18c", "%li"},        {"Errors", "20a", "%s%li%li"}, {"Errors", "21a", "%s%i"},
        {"Errors", "22a", "%s"},         {"Errors", "23a", "%s"},       {"Errors", "24b", "%s%s"},
        {"Errors", "25a", "%s"},         {"Errors", "29a", "%s%li"},    {"Errors", "30a", "%s%i%s%s"},
        {"Errors", "30b", "%s%i%li%li"}, {"Errors", "31a", "%i"},       {"Errors", "32a", "%li%i%li%i"},
        {"Errors", "33a", "%s"},
    };
    keys.insert(keys.end(), std::begin(extended), std::end(extended));
    // The order inside a string matters: IDS_DEL_RECORD asks for text, number, text, number, text.
    // When the arguments of a formatted text change, its entry here has to change with them.
    const tagTextKey texts[] = {
        {"Text", "IDS_CHANGE_RUN_LEVEL", "%s"},
        {"Text", "IDS_START_PRG", "%s"},
        {"Text", "IDS_EXIT_CODE", "%li"},
        {"Text", "IDS_USER_ERR_EXT_PROG_FAILED", "%s"},
        {"Text", "IDS_USER_ERR_PROG_IS_MISSING", "%s"},
        {"Text", "IDS_USER_ERR_VAR_CHECKIN", ""},
        {"Text", "IDS_USER_ERR_OPEN_MDB", ""},
        {"Text", "IDS_USER_ERR_IN_MDB", ""},
        {"Text", "IDS_USER_ERR_MDB_INVALID", ""},
        {"Text", "IDS_USER_ERR_VALIDATE_FAILED", ""},
        {"Text", "IDS_USER_ERR_MAT_CODE_MISSING", "%i"},
        {"Text", "IDS_USER_ERR_WRONG_UNIT", "%i%i%i%i"},
        {"Text", "IDS_ERR_IN_SENSOR_DATA", "%i"},
        {"Text", "IDS_DEL_RECORD", "%s%li%s%li%s"},
        {"Text", "IDS_COMMAND", "%s%lx%s%s"},
        {"Text", "IDS_DURATION", "%s%lx%i%lx%li"},
        {"Text", "IDS_PRG_STOPED", ""},
        {"Text", "IDS_TEST_CHECKIN", "%s%s"},
        {"Text", "IDS_NOP", ""},
        {"Text", "IDS_VERIFY", ""},
        {"Text", "IDS_DELETE", ""},
        {"Text", "IDS_DELETE_ALL", ""},
        {"Text", "IDS_STORE", ""},
        {"Text", "IDS_RESTORE", ""},
        {"Text", "IDS_INIT", "%li%li%li"},
        {"Text", "IDS_BRAND", "%li%li%s%s"},
        {"Text", "IDS_RECIPE", "%li"},
    };
    keys.insert(keys.end(), std::begin(texts), std::end(texts));
    return keys;
}

} // namespace

const std::vector<tagTextKey>& TextKeys()
{
    // A function-local static is constructed once even when several threads arrive first, and the
    // returned reference stays valid until the program ends.
    static const std::vector<tagTextKey> keys = MakeTextKeys();
    return keys;
}

} // namespace dcs::zph
