#include "start_order.hpp"

#include <array>
#include <atomic>
#include <cstddef>

namespace velutone {

namespace detail {
struct Order {
    std::atomic<std::uint64_t> latest{0};  // the ticket of the newest start
    // Per kind: every start of that kind with a ticket up to this one has been stopped.
    std::array<std::atomic<std::uint64_t>, 4> stopped_up_to{};
};
}  // namespace detail

namespace {

std::size_t index_of(SourceKind kind) {
    return static_cast<std::size_t>(kind);
}

}  // namespace

bool StartTicket::overtaken() const {
    if (!order_)
        return false;
    return order_->latest.load() != number_ ||
           order_->stopped_up_to[index_of(kind_)].load() >= number_;
}

StartOrder::StartOrder() : order_(std::make_shared<detail::Order>()) {}

StartTicket StartOrder::take(SourceKind kind) const {
    return StartTicket(order_, kind, order_->latest.fetch_add(1) + 1);
}

void StartOrder::stop(SourceKind kind) const {
    auto& mark = order_->stopped_up_to[index_of(kind)];
    const std::uint64_t latest = order_->latest.load();
    // Two stops may race: the mark only ever moves forward.
    std::uint64_t seen = mark.load();
    while (seen < latest && !mark.compare_exchange_weak(seen, latest)) {
    }
}

}  // namespace velutone
