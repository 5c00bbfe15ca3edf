// The hostile-server matrix: every row of hostile_rows.cpp through every
// public call, one test case each (Matrix/HostileMatrix.Row/<row>_<call>).
//
// KZHOSTILE_PRINT=1 prints each outcome.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <tuple>

#include "tests/foundation/temp_dir.h"
#include "tests/hostile/hostile_check.h"
#include "tests/hostile/hostile_rows.h"
#include "tests/hostile/hostile_run.h"

namespace {

using namespace kzhostile;

bool Printing() {
    const char* p = std::getenv("KZHOSTILE_PRINT");
    return p && *p && *p != '0';
}


// Runs the row through the call; the invariant breaks and the differences
// from the row's expectation.
void RunCase(const Row& row, Api api, Differences& broken, Differences& differences) {
    kztest::TempDir dir;
    ASSERT_TRUE(dir.Ok());
    kztest::ScriptedServer server(row.serve());
    const std::string url = RowUrl(row, server);
    std::string described;
    switch (api) {
        case Api::kPostHttpRequest: {
            CallOutcome o = RunPostHttpRequest(row, url);
            described = Describe(o);
            differences = CheckCall(row, row.expect.request, o, api);
            break;
        }
        case Api::kPostHttpAsync: {
            AsyncOutcome o = RunPostHttpAsync(row, url);
            described = Describe(o);
            broken = AsyncInvariants(o);
            differences = CheckAsync(row, row.expect.async, o);
            break;
        }
        case Api::kDownLoadFile: {
            CallOutcome o = RunDownLoadFile(row, url, dir.Path().string());
            described = Describe(o);
            differences = CheckCall(row, row.expect.downLoadFile, o, api);
            break;
        }
        case Api::kDownload:
        case Api::kDownloadAsync: {
            const bool bAsync = api == Api::kDownloadAsync;
            DownloadOutcome o = RunDownload(row, url, dir.Path().string(), bAsync);
            described = Describe(o);
            broken = DownloadInvariants(o);
            differences = CheckDownload(row, bAsync ? row.expect.downloadAsync : row.expect.download,
                                        o, bAsync);
            break;
        }
    }
    if (Printing()) std::printf("[ outcome  ] %s %s: %s\n", row.name.c_str(), ApiName(api), described.c_str());
}

class HostileMatrix : public ::testing::TestWithParam<std::tuple<size_t, Api>> {};

TEST_P(HostileMatrix, Row) {
    const Row& row = Rows()[std::get<0>(GetParam())];
    const Api api = std::get<1>(GetParam());
    const Pending* pending = FindPending(row.name, api);
    if (pending && pending->bSkip)
        GTEST_SKIP() << "pending on " << pending->pszOwner << ": " << pending->pszWhat << " (not run)";

    Differences broken, differences;
    RunCase(row, api, broken, differences);
    for (const std::string& b : broken) ADD_FAILURE() << b;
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
// row that exists.
TEST(HostileTable, RowsAreManyUniqueAndPendingEntriesNameRealRows) {
    EXPECT_GE(Rows().size(), 40u);
    for (size_t i = 0; i < Rows().size(); ++i)
        for (size_t j = i + 1; j < Rows().size(); ++j) EXPECT_NE(Rows()[i].name, Rows()[j].name);
    for (const Pending& p : PendingList()) EXPECT_NE(nullptr, FindRow(p.pszRow)) << p.pszRow;
}

}  // namespace
