// Comparing what a call gave with what its row expects.
//
// Each check returns the differences as readable lines (empty: as
// expected), so that a row still pending on another change can print them
// instead of failing. Invariants (one outcome per request, every reference
// given back) are separate: they hold for pending rows too.
#pragma once

#include <string>
#include <vector>

#include "tests/hostile/hostile_rows.h"
#include "tests/hostile/hostile_run.h"

namespace kzhostile {

using Differences = std::vector<std::string>;

Differences CheckCall(const Row& row, const CallExpect& expect, const CallOutcome& outcome,
                      Api api);
Differences CheckAsync(const Row& row, const AsyncExpect& expect, const AsyncOutcome& outcome);
Differences CheckDownload(const Row& row, const DownloadExpect& expect,
                          const DownloadOutcome& outcome, bool bAsync);

// Exactly one report, every reference back, no call unreferenced.
Differences AsyncInvariants(const AsyncOutcome& outcome);
// The object went away, and ended with one outcome (FINISHED, FAILED or
// STOPPED), or the resume check's pair (FINISHED or FAILED, then STOPPED).
Differences DownloadInvariants(const DownloadOutcome& outcome);

// A row run through one call, checked.
struct CaseResult {
    std::string described;    // the outcome in one line
    Differences broken;       // invariants that did not hold
    Differences differences;  // from the row's expectation
};
CaseResult RunCase(const Row& row, Api api, const std::string& url, const std::string& dir);

// One line per outcome, for the log of a run.
std::string Describe(const CallOutcome& outcome);
std::string Describe(const AsyncOutcome& outcome);
std::string Describe(const DownloadOutcome& outcome);

}  // namespace kzhostile
