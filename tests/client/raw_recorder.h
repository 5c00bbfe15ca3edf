// A recording raw callback (IKZHttpRawCallBack) for the client tests: one
// report per call, and the references it was given back.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include <kzhttp/smart_http.h>

#include "tests/common/recording_callback.h"

namespace kztest {

// One call of the raw callback.
struct RawReport {
    bool bResponse = false;
    uint32_t dwRequestID = 0;
    std::u16string strUrl;
    int32_t nStatus = 0;
    std::u16string strReason;
    std::map<KZ_HTTP::HTTP_RESPONSE_HEADER, std::u16string> mapHeaders;
    std::string strBody;
    uint32_t dwStage = 0;
    uint32_t dwError = 0;
};

// Records the raw callback's calls and its references.
class RawRecorder final : public kztest::Recording<KZ_HTTP::IKZHttpRawCallBack, RawReport> {
public:
    using Report = RawReport;
    void OnResponse(uint32_t dwRequestID, const char16_t* pszUrl, int32_t nStatus,
                    const char16_t* pszReason,
                    const std::map<KZ_HTTP::HTTP_RESPONSE_HEADER, std::u16string>& mapHeaders,
                    std::string& strBody) override {
        Report r;
        r.bResponse = true;
        r.dwRequestID = dwRequestID;
        r.strUrl = pszUrl;
        r.nStatus = nStatus;
        r.strReason = pszReason;
        r.mapHeaders = mapHeaders;
        r.strBody.swap(strBody);  // taken, not copied
        Add(std::move(r));
        if (bThrowAfterReport) throw std::runtime_error("the application's own");
    }
    void OnFailed(uint32_t dwRequestID, const char16_t* pszUrl, int32_t nStatus, uint32_t dwStage,
                  uint32_t dwError) override {
        Report r;
        r.dwRequestID = dwRequestID;
        r.strUrl = pszUrl;
        r.nStatus = nStatus;
        r.dwStage = dwStage;
        r.dwError = dwError;
        Add(std::move(r));
        if (bThrowAfterReport) throw std::runtime_error("the application's own");
    }
    // After each report, throw (a callback at fault).
    bool bThrowAfterReport = false;
};

}  // namespace kztest
