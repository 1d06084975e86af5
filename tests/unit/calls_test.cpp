// The one list of platform calls: it holds exactly the operations the public headers declare, so
// that the trace and the fault table know every call by the name a program uses.
#include "calls.h"
#include "status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

std::set<std::string> declared_operations() {
    std::set<std::string> names;
    const std::regex declaration(R"(\b(QM_MPI_\w+)\s*\()");
    for (const auto &entry : std::filesystem::directory_iterator(KESTRUM_PUBLIC_HEADERS)) {
        std::ifstream file(entry.path());
        std::stringstream text;
        text << file.rdbuf();
        const std::string header = text.str();
        for (std::sregex_iterator m(header.begin(), header.end(), declaration), end; m != end; ++m) {
            names.insert((*m)[1]);
        }
    }
    return names;
}

}  // namespace

TEST(Calls, TheListHoldsExactlyTheOperationsThePublicHeadersDeclare) {
    std::set<std::string> listed;
    for (const kestrum::CallInfo &call : kestrum::kCallInfo) {
        EXPECT_TRUE(listed.insert(call.name).second) << call.name << " listed twice";
        EXPECT_EQ(kestrum::find_call(call.name), static_cast<kestrum::Call>(&call - kestrum::kCallInfo));
    }
    EXPECT_EQ(listed, declared_operations());
    EXPECT_EQ(listed.size(), 52u);
    EXPECT_FALSE(kestrum::find_call("QM_MPI_VI_Nothing"));
}

// A failing platform status is named by its code as the header names it, from the header's one list;
// anything else the fault table or a call may return has no name.
TEST(Calls, AFailingPlatformStatusIsNamedByItsCodeAsTheHeaderNamesIt) {
    std::ifstream file(std::filesystem::path(KESTRUM_PUBLIC_HEADERS) / "kestrum_common.h");
    std::stringstream text;
    text << file.rdbuf();
    const std::string header = text.str();
    const std::regex code(R"(X\((ERR_CODE_\w+), (\d+)\))");
    size_t named = 0;
    for (std::sregex_iterator m(header.begin(), header.end(), code), end; m != end; ++m, ++named) {
        const int32_t value = std::stoi((*m)[2]);
        for (int32_t module : {MOD_ID_SYS, MOD_ID_MB, MOD_ID_VENC, MOD_ID_VPSS, MOD_ID_VI, MOD_ID_VO, MOD_ID_IVS}) {
            const char *name = kestrum::status_code_name(KESTRUM_STATUS(module, value));
            EXPECT_STREQ(name, (*m)[1].str().c_str()) << "module " << module;
        }
    }
    EXPECT_GE(named, 17u);
    const struct {
        uint32_t status;
        const char *why;
    } unnamed[] = {
        {0, "success"},
        {1, "an address from QM_MPI_MB_Handle2VirAddr"},
        {0xFFFFFFFFu, "-1 from the fault table"},
        {0xA0FF800Eu, "a module of no call"},
        {0xA008600Eu, "another level than the platform's"},
        {0xB008800Eu, "outside the scheme"},
        {0xA008800Bu, "a code of no name"},
    };
    for (const auto &c : unnamed) {
        EXPECT_EQ(kestrum::status_code_name(static_cast<int32_t>(c.status)), nullptr) << c.why;
    }
}
