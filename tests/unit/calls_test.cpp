// The one list of platform calls: it holds exactly the operations the public headers declare, so
// that the trace and the fault table know every call by the name a program uses.
#include "calls.h"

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
