// Every key the module reads from its text file ZPH_<LCID>.txt, with the conversions a text
// must hold, in their order, to be formatted (empty: a plain text).
#pragma once

#include <span>
#include <string>
#include <vector>

namespace dcs::zph
{

struct tagTextKey {
    std::string strSection;
    std::string strKey;
    std::string strRequired;
};

const std::vector<tagTextKey>& TextKeys();

} // namespace dcs::zph
