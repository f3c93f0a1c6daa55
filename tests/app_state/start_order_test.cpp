#include "start_order.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "support/case_name.hpp"

namespace velutone {
namespace {

using test::PrintTo;

// What happens after a start of the library's playback has taken its ticket.
struct Case {
    const char* name;
    void (*after)(const StartOrder&);
    bool overtaken;
};

const Case kCases[] = {
    {"NothingElse", [](const StartOrder&) {}, false},
    {"ALaterStartOfAnotherKind", [](const StartOrder& o) { (void)o.take(SourceKind::local); },
     true},
    {"ALaterStartOfTheSameKind", [](const StartOrder& o) { (void)o.take(SourceKind::ondemand); },
     true},
    {"AStopOfItsKind", [](const StartOrder& o) { o.stop(SourceKind::ondemand); }, true},
    {"AStopOfAnotherKind", [](const StartOrder& o) { o.stop(SourceKind::stimmton); }, false},
};

class Overtaking : public ::testing::TestWithParam<Case> {};

TEST_P(Overtaking, AStartIsOvertakenByALaterStartOrAStopOfItsKind) {
    const StartOrder order;
    const StartTicket ticket = order.take(SourceKind::ondemand);
    GetParam().after(order);
    EXPECT_EQ(ticket.overtaken(), GetParam().overtaken);
}

INSTANTIATE_TEST_SUITE_P(StartOrder, Overtaking, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StartOrder, AStopBeforeAStartLeavesTheStartCurrent) {
    const StartOrder order;
    order.stop(SourceKind::local);
    const StartTicket ticket = order.take(SourceKind::local);
    EXPECT_FALSE(ticket.overtaken());
    order.stop(SourceKind::local);
    EXPECT_TRUE(ticket.overtaken());
}

TEST(StartOrder, ATicketOutsideAnyOrderIsNeverOvertaken) {
    EXPECT_FALSE(StartTicket().overtaken());
}

// Starts taken from many threads at once: exactly one of them, the last to take its ticket,
// is current; stops racing with them never move the mark back.
TEST(StartOrder, OfManyConcurrentStartsExactlyOneIsCurrent) {
    const StartOrder order;
    std::vector<StartTicket> tickets(64);
    std::vector<std::thread> threads;
    std::latch go(1);
    for (std::size_t i = 0; i < tickets.size(); ++i) {
        threads.emplace_back([&, i] {
            go.wait();
            tickets[i] = order.take(i % 2 == 0 ? SourceKind::stream : SourceKind::local);
            order.stop(SourceKind::stimmton);
        });
    }
    go.count_down();
    for (auto& t : threads)
        t.join();
    int current = 0;
    for (const auto& ticket : tickets)
        current += ticket.overtaken() ? 0 : 1;
    EXPECT_EQ(current, 1);
    const StartTicket tone = order.take(SourceKind::stimmton);
    EXPECT_FALSE(tone.overtaken());  // every stop of the tone came before it
}

}  // namespace
}  // namespace velutone
