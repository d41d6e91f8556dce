#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace tarnvold::test {

// Names each case of a parameterised test after the `name` field of its parameter.
struct CaseName {
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& test) const {
        return test.param.name;
    }
};

// Prints such a parameter by its name instead of its bytes; brought into a test's namespace
// with `using test::PrintTo;`.
template <class Param>
requires requires(const Param& param) {
    param.name;
}
void PrintTo(const Param& param, std::ostream* out) {
    *out << param.name;
}

} // namespace tarnvold::test
