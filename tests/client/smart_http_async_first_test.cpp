// The first asynchronous requests of a process are numbered 1 and 2, even
// from different objects. A binary of its own, so nothing has run before.
#include <gtest/gtest.h>

#include <kzhttp/smart_http.h>

#include "client_test_util.h"
#include "tests/support/scripted_server.h"

namespace {

using KZ_HTTP::KZSmartHttp;

TEST(SmartHttpAsyncFirst, FirstTwoRequestsOfTheProcessAreOneAndTwo) {
    kztest::ScriptedServer server(kztest::KeepAliveResponses(
        kztest::Response(200, "OK", {{"Content-Type", "text/plain; charset=utf-8"}}, "first")));
    kztest::RecordingCallBack one, two;
    {
        KZSmartHttp a;
        ASSERT_EQ(1, a.PostHttpAsync(kztest::U16(server.url()), KZSmartHttp::KZE_HTTP_GET, &one, 0,
                                     0));
    }
    ASSERT_TRUE(one.WaitSettled(1));
    {
        KZSmartHttp b;
        ASSERT_EQ(1, b.PostHttpAsync(kztest::U16(server.url()), KZSmartHttp::KZE_HTTP_GET, &two, 0,
                                     0));
    }
    ASSERT_TRUE(two.WaitSettled(1));
    EXPECT_EQ(1u, one.Reports()[0].dwRequestID);
    EXPECT_EQ(2u, two.Reports()[0].dwRequestID);
    EXPECT_EQ(u"first", two.Reports()[0].strBody);
}

}  // namespace
