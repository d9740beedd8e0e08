// The checks every command-line test makes of a finished command.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "TestSupport.h"

namespace testsupport {

// The exit status is `exit_code`, and standard output holds `out_has` (nothing at all when
// `out_has` is empty). Standard error has rules of its own per program (see below).
inline void expect_status_and_output(const command_result& r, int exit_code, const std::string& out_has) {
    EXPECT_EQ(r.exit_code, exit_code) << r.out << r.err;
    if (out_has.empty()) {
        EXPECT_EQ(r.out, "");
    } else {
        EXPECT_NE(r.out.find(out_has), std::string::npos) << r.out;
    }
}

// Standard error holds `err_has`, or nothing at all when `err_has` is empty.
inline void expect_error_output(const command_result& r, const std::string& err_has) {
    if (err_has.empty()) {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_NE(r.err.find(err_has), std::string::npos) << r.err;
    }
}

}  // namespace testsupport
