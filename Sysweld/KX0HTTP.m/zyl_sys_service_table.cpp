// The service table of discovery: the 32 services of a tenant record, by bit.
//
// Each row gives the names under which the service registry lists the
// service (mixed case as the registry writes them; the reader also tries the
// name in upper and in lower case, and the further names only while the
// service is still not found) and the ids under which the services list of
// the apps listing lists it (lower case). Bits 1 (dashboard), 7 (identity)
// and 12 (data management) are fixed: the login code and the hub read those
// slots by number. Free bits keep an empty row; nothing can be found for them.
#include "Sysweld/KX0HTTP.m/zyl_sys_tenant_data.h"

const char* const kZYLSysAppsListingRegistryName = "Appnest";
const char* const kZYLSysAppsListingListId = "rosecard";
const char* const kZYLSysRegistryListId = "atlasreg";

namespace {

const ZYLSysServiceRow kRows[kZYLSysServiceCount] = {
    /* 0 */ {{"Vaultspace", nullptr, nullptr}, {"vaultspace", nullptr}},
    /* 1 */ {{"Panorel", "Dashboard", nullptr}, {"panorel", "dashboard"}},
    /* 2 */ {{"Searchwell", nullptr, nullptr}, {"searchwell", nullptr}},
    /* 3 */ {{"Notifex", nullptr, nullptr}, {"notifex", nullptr}},
    /* 4 */ {{"Swirlmedia", nullptr, nullptr}, {"swirlmedia", nullptr}},
    /* 5 */ {{"Compasso", nullptr, nullptr}, {"compasso", nullptr}},
    /* 6 */ {{"Sixwing", nullptr, nullptr}, {"sixwing", nullptr}},
    /* 7 */ {{"Idrenna", "IAM", "Passport"}, {"idrenna", "iam"}},
    /* 8 */ {{"Feedloom", nullptr, nullptr}, {"feedloom", nullptr}},
    /* 9 */ {{"Tagsmith", nullptr, nullptr}, {"tagsmith", nullptr}},
    /* 10 */ {{"Cubewright", nullptr, nullptr}, {"cubewright", nullptr}},
    /* 11 */ {{"Usageboard", nullptr, nullptr}, {"usageboard", nullptr}},
    /* 12 */ {{"Kelvault", "DataManagement", nullptr}, {"kelvault", "datamanagement"}},
    /* 13 */ {{"Drawmill", nullptr, nullptr}, {"drawmill", nullptr}},
    /* 14 */ {{"Simforge", nullptr, nullptr}, {"simforge", nullptr}},
    /* 15 */ {{"Marketplace", nullptr, nullptr}, {"marketplace", nullptr}},
    /* 16 */ {{"Licensehub", nullptr, nullptr}, {"licensehub", nullptr}},
    /* 17 */ {{"Convertor", nullptr, nullptr}, {"convertor", nullptr}},
    /* 18 */ {{"Mailgate", nullptr, nullptr}, {"mailgate", nullptr}},
    /* 19 */ {{"Chatline", nullptr, nullptr}, {"chatline", nullptr}},
    /* 20 */ {{"Reviewdesk", nullptr, nullptr}, {"reviewdesk", nullptr}},
    /* 21 */ {{"Planboard", nullptr, nullptr}, {"planboard", nullptr}},
    /* 22 */ {{"Taskflow", nullptr, nullptr}, {"taskflow", nullptr}},
    /* 23 */ {{"Filedrop", nullptr, nullptr}, {"filedrop", nullptr}},
    /* 24 */ {{"Viewport", nullptr, nullptr}, {"viewport", nullptr}},
    /* 25 */ {{"Analytica", nullptr, nullptr}, {"analytica", nullptr}},
    /* 26 */ {{"Printyard", nullptr, nullptr}, {"printyard", nullptr}},
    /* 27 */ {{"Eventbus", nullptr, nullptr}, {"eventbus", nullptr}},
    /* 28 */ {{"Auditrail", nullptr, nullptr}, {"auditrail", nullptr}},
    /* 29 */ {{"Bridgeport", nullptr, nullptr}, {"bridgeport", nullptr}},
    /* 30 */ {{"Scriptlab", nullptr, nullptr}, {"scriptlab", nullptr}},
    /* 31 */ {{"Cloudbench", nullptr, nullptr}, {"cloudbench", nullptr}},
};

}  // namespace

const ZYLSysServiceRow& ZYLSysServiceTableRow(int bit) { return kRows[bit & (kZYLSysServiceCount - 1)]; }
