// The tests' way to read a failure: the exact text a core operation fails with.
#pragma once

#include <functional>
#include <string>

#include "bytes.hpp"

inline std::string failure_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const e2e::CoreError& e) {
        return e.what();
    }
    return "(no failure)";
}
