// The hostile-server matrix: every row of hostile_rows.cpp through every
// public call, one test case each (Matrix/HostileMatrix.Row/<row>_<call>).
//
// KZHOSTILE_PRINT=1 prints each outcome.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <tuple>

#include "tests/common/temp_dir.h"
#include "tests/hostile/hostile_check.h"
#include "tests/hostile/hostile_rows.h"
#include "tests/hostile/hostile_run.h"

namespace {

using namespace kzhostile;

bool Printing() {
    const char* p = std::getenv("KZHOSTILE_PRINT");
    return p && *p && *p != '0';
}


class HostileMatrix : public ::testing::TestWithParam<std::tuple<size_t, Api>> {};

TEST_P(HostileMatrix, Row) {
    const Row& row = Rows()[std::get<0>(GetParam())];
    const Api api = std::get<1>(GetParam());
    const Pending* pending = FindPending(row.name, api);
    if (pending && pending->bSkip)
        GTEST_SKIP() << "pending on " << pending->pszOwner << ": " << pending->pszWhat
                     << " (not run)";

    kztest::TempDir dir;
    ASSERT_TRUE(dir.Ok());
    kztest::ScriptedServer server(row.serve());
    const CaseResult result = RunCase(row, api, RowUrl(row, server), dir.Path().string());
    if (Printing())
        std::printf("[ outcome  ] %s %s: %s\n", row.name.c_str(), ApiName(api),
                    result.described.c_str());
    const Differences& differences = result.differences;
    for (const std::string& b : result.broken) ADD_FAILURE() << b;
    if (pending) {
        std::string shown;
        for (const std::string& d : differences) shown += "\n  " + d;
        if (differences.empty()) shown = " none: the row passes now, take it off the pending list";
        GTEST_SKIP() << "pending on " << pending->pszOwner << ": " << pending->pszWhat
                     << "; differences:" << shown;
    }
    for (const std::string& d : differences) ADD_FAILURE() << d;
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<size_t, Api>>& info) {
    return Rows()[std::get<0>(info.param)].name + "_" + ApiName(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Matrix, HostileMatrix,
                         ::testing::Combine(::testing::Range(size_t(0), Rows().size()),
                                            ::testing::ValuesIn(kApis)),
                         CaseName);

// The table itself: enough rows, unique names, every pending entry names a
// row that exists (the gigabyte bomb runs in hostile_bomb_test).
TEST(HostileTable, RowsAreManyUniqueAndPendingEntriesNameRealRows) {
    EXPECT_GE(Rows().size(), 40u);
    for (size_t i = 0; i < Rows().size(); ++i)
        for (size_t j = i + 1; j < Rows().size(); ++j) EXPECT_NE(Rows()[i].name, Rows()[j].name);
    for (const Pending& p : PendingList())
        EXPECT_TRUE(FindRow(p.pszRow) || p.pszRow == std::string(kGigabyteBomb)) << p.pszRow;
}

}  // namespace
