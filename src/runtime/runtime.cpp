#include "runtime/runtime.hpp"

#include <algorithm>

namespace velutone::runtime {

Runtime::Runtime(std::size_t workers, std::size_t blocking)
    : workers_(std::max<std::size_t>(workers, 2)), blocking_(std::max<std::size_t>(blocking, 1)) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    workers_.join();
    blocking_.join();
}

}  // namespace velutone::runtime
