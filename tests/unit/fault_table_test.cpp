// The fault table's syntax and which calls it fails.
#include "fault_table.h"

#include <gtest/gtest.h>

using kestrum::FaultTable;
using kestrum::parse_fault_table;

TEST(FaultTable, ParsesEveryForm) {
    const auto parsed =
        parse_fault_table("QM_MPI_VI_EnableDev=0xA0088009, QM_MPI_SYS_Bind#2=-5,QM_MPI_VENC_GetStream#3+=7");
    ASSERT_EQ(parsed.error, "");
    ASSERT_EQ(parsed.rules.size(), 3u);
    EXPECT_EQ(parsed.rules[0].call, "QM_MPI_VI_EnableDev");
    EXPECT_EQ(parsed.rules[0].first, 0u);
    EXPECT_EQ(static_cast<uint32_t>(parsed.rules[0].status), 0xA0088009u);
    EXPECT_EQ(parsed.rules[1].first, 2u);
    EXPECT_FALSE(parsed.rules[1].and_later);
    EXPECT_EQ(parsed.rules[1].status, -5);
    EXPECT_EQ(parsed.rules[2].first, 3u);
    EXPECT_TRUE(parsed.rules[2].and_later);
    EXPECT_TRUE(parse_fault_table("").rules.empty());
}

// Each of these would otherwise be guessed at or silently never fire.
TEST(FaultTable, RefusesWhatItCannotRead) {
    for (const char *bad :
         {"QM_MPI_VI_EnableDev", "QM_MPI_VI_EnableDevv=1", "QM_MPI_VI_EnableDev=0", "QM_MPI_VI_EnableDev=abc",
          "QM_MPI_VI_EnableDev#0=1", "QM_MPI_VI_EnableDev#x=1", "QM_MPI_VI_EnableDev=0x1FFFFFFFF",
          "QM_MPI_VI_EnableDev=1,", "QM_MPI_VI_EnableDev=99999999999"}) {
        EXPECT_NE(parse_fault_table(bad).error, "") << bad;
    }
}

TEST(FaultTable, FailsTheChosenCalls) {
    FaultTable table;
    table.replace(parse_fault_table("QM_MPI_SYS_Bind#2=-1,QM_MPI_SYS_UnBind#2+=-2,QM_MPI_VI_EnableDev=-3").rules);
    std::vector<std::optional<int32_t>> binds, unbinds, enables;
    for (int i = 0; i < 4; ++i) {
        binds.push_back(table.on_call("QM_MPI_SYS_Bind"));
        unbinds.push_back(table.on_call("QM_MPI_SYS_UnBind"));
        enables.push_back(table.on_call("QM_MPI_VI_EnableDev"));
    }
    EXPECT_EQ(binds, (std::vector<std::optional<int32_t>>{std::nullopt, -1, std::nullopt, std::nullopt}));
    EXPECT_EQ(unbinds, (std::vector<std::optional<int32_t>>{std::nullopt, -2, -2, -2}));
    EXPECT_EQ(enables, (std::vector<std::optional<int32_t>>{-3, -3, -3, -3}));
    EXPECT_EQ(table.on_call("QM_MPI_SYS_Init"), std::nullopt);
}
