// BodyBuffer against a simple model: every byte comes out once and in order
// whatever mix of appends and takes wraps the ring or makes it grow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

#include "platform/winhttp_body_buffer.h"

namespace {

using kzwinhttp::BodyBuffer;

struct Step {
    size_t append;  // bytes appended (when the buffer can take them)
    size_t take;    // bytes asked for afterwards
};

// Appends and takes in the given pattern, repeated; checks every byte taken.
void RunPattern(const std::vector<Step>& pattern, size_t rounds) {
    BodyBuffer buffer;
    std::deque<char> model;
    uint32_t next = 0;
    std::vector<char> in, out;
    for (size_t round = 0; round < rounds; ++round) {
        for (const Step& step : pattern) {
            if (buffer.CanTake(step.append)) {
                in.resize(step.append);
                for (char& c : in) c = char(next++ * 2654435761u >> 24);
                ASSERT_TRUE(buffer.Append(in.data(), in.size()));
                model.insert(model.end(), in.begin(), in.end());
            }
            out.assign(step.take + 1, '\x5a');
            const size_t got = buffer.Take(out.data(), step.take);
            ASSERT_EQ(got, std::min(step.take, model.size()));
            ASSERT_EQ(out[step.take], '\x5a') << "written past the reader's buffer";
            for (size_t i = 0; i < got; ++i) {
                ASSERT_EQ(out[i], model.front()) << "round " << round << " byte " << i;
                model.pop_front();
            }
            ASSERT_EQ(buffer.size(), model.size());
            ASSERT_LE(buffer.size(), BodyBuffer::kCapacity + 64 * 1024);
        }
    }
    // Drain what is left.
    out.resize(model.size() + 1);
    EXPECT_EQ(buffer.Take(out.data(), out.size()), model.size());
    for (size_t i = 0; i < model.size(); ++i) ASSERT_EQ(out[i], model[i]);
    EXPECT_TRUE(buffer.empty());
}

TEST(BodyBufferRing, BytesStayInOrderAcrossWrapsAndGrowth) {
    // Small bodies inside the request, then 64 KiB deliveries read 8 KiB at
    // a time (the ring wraps), then uneven sizes that wrap at odd places and
    // make a wrapped ring grow.
    RunPattern({{100, 0}, {300, 50}, {200, 1000}}, 20);
    RunPattern({{64 * 1024, 8192}, {0, 8192}, {64 * 1024, 8192}}, 200);
    RunPattern({{65536 + 5, 7001}, {1, 3}, {100 * 1024, 30000}, {0, 65537}}, 100);
    RunPattern({{10000, 9999}, {200 * 1024, 1}, {0, 150 * 1024}, {70000, 123456}}, 50);
}

TEST(BodyBufferRing, AnEmptyBufferTakesAnyOneDelivery) {
    BodyBuffer buffer;
    std::vector<char> big(BodyBuffer::kCapacity * 2, 'b');
    ASSERT_TRUE(buffer.CanTake(big.size()));
    ASSERT_TRUE(buffer.Append(big.data(), big.size()));
    EXPECT_FALSE(buffer.CanTake(1));
    std::vector<char> out(big.size());
    EXPECT_EQ(buffer.Take(out.data(), out.size()), big.size());
    EXPECT_EQ(out, big);
}

// libcurl delivers a body 16 KiB at a time. A body held unread up to one
// receive's worth (64 KiB) keeps a store no larger than it needs; one held
// beyond that, as a blocking body is before its first read, grows once to
// the full capacity and not again while it fills up, and every byte still
// comes out in order.
TEST(BodyBufferRing, AStoreBeyondOneReceiveGrowsOnceToTheCapacity) {
    const size_t kDelivery = 16 * 1024;
    std::vector<char> delivery(kDelivery);
    BodyBuffer buffer;
    std::deque<char> model;
    uint32_t next = 0;
    auto append = [&] {
        for (char& c : delivery) c = char(next++ * 2654435761u >> 24);
        ASSERT_TRUE(buffer.Append(delivery.data(), delivery.size()));
        model.insert(model.end(), delivery.begin(), delivery.end());
    };
    ASSERT_TRUE(buffer.Append("head", 4));  // the few body bytes that came with the head
    model.insert(model.end(), {'h', 'e', 'a', 'd'});
    while (buffer.size() + kDelivery <= 64 * 1024) {
        append();
        EXPECT_LE(buffer.capacity(), size_t{64} * 1024) << "holding " << buffer.size();
        EXPECT_GE(buffer.capacity(), buffer.size());
    }
    append();
    EXPECT_EQ(buffer.capacity(), BodyBuffer::kCapacity);
    while (buffer.CanTake(kDelivery)) {
        append();
        EXPECT_EQ(buffer.capacity(), BodyBuffer::kCapacity) << "holding " << buffer.size();
    }
    std::vector<char> out(model.size());
    ASSERT_EQ(buffer.Take(out.data(), out.size()), model.size());
    EXPECT_TRUE(std::equal(out.begin(), out.end(), model.begin()));
}

// Bodies that fit a receive or two (API answers, small pages) keep the
// small stores they had: the full capacity is for a body held beyond that.
TEST(BodyBufferRing, SmallBodiesKeepSmallStores) {
    const struct {
        size_t body;
        size_t store;
    } cases[] = {
        {300, 512},  // in the request itself
        {513, 16 * 1024},
        {16 * 1024, 16 * 1024},
        {20 * 1024, 32 * 1024},
        {64 * 1024, 64 * 1024},
        {64 * 1024 + 1, BodyBuffer::kCapacity},
    };
    for (const auto& c : cases) {
        BodyBuffer buffer;
        std::vector<char> body(c.body, 'x');
        for (size_t at = 0; at < body.size(); at += 16 * 1024) {
            const size_t n = std::min<size_t>(16 * 1024, body.size() - at);
            ASSERT_TRUE(buffer.Append(body.data() + at, n));
        }
        EXPECT_EQ(buffer.capacity(), c.store) << c.body << " bytes held";
    }
}

}  // namespace
