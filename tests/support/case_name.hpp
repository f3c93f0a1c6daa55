// Cases of value-parameterised tables print as their `name` in test listings and failure
// messages (GoogleTest would otherwise show a struct as its raw bytes). A test file brings the
// printer into the namespace of its case types with `using test::PrintTo;`, where the lookup of
// GoogleTest's printer finds it.
#pragma once

#include <ostream>
#include <string_view>

namespace velutone::test {

template <typename Case>
requires requires(const Case& c) {
    std::string_view(c.name);
}
void PrintTo(const Case& c, std::ostream* os) {
    *os << std::string_view(c.name);
}

}  // namespace velutone::test
