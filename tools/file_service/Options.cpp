/*
 * Turns the command line into an Options value and reports the first bad argument as text.
 * parse_options walks argv once: bare flags set booleans, takes_value tells value options apart
 * from unknown words before the next argument is consumed, and numbers and rates go through
 * parsers that check ranges. After the loop it checks the options as a whole: at least one port,
 * storage together with a key file, and something to serve.
 */
#include "Options.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace file_service {

namespace {

// Parses the whole string in base 10 into the inclusive range [low, high]; empty text, trailing
// characters, overflow (errno set) and out-of-range values return false and leave out untouched,
// so "65536" fails against a high of 65535.
bool to_int64(const std::string& text, std::int64_t low, std::int64_t high, std::int64_t& out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high) return false;
    out = v;
    return true;
}

// "0.1" or "10%".
bool to_rate(const std::string& text, double& out) {
    if (text.empty()) return false;
    std::string number = text;
    double scale = 1.0;
    // A trailing '%' scales by 0.01: "10%" gives 0.1, while "150%" gives 1.5 and then fails the
    // range check.
    if (number.back() == '%') {
        number.pop_back();
        scale = 0.01;
    }
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(number.c_str(), &end);
    // The empty check catches a lone "%", which leaves nothing to parse, and strtod would accept
    // that with end already at the terminator.
    if (number.empty() || errno != 0 || *end != '\0') return false;
    v *= scale;
    // The range test is written negated so that NaN, for which both comparisons are false, is
    // refused too.
    if (!(v >= 0.0 && v <= 1.0)) return false;
    out = v;
    return true;
}

// The options that take a value; any other word is not an option of ours.
bool takes_value(const std::string& arg) {
    // The list must match the value branches of parse_options; an option listed here without a
    // branch there falls through to the final unknown-option error.
    static const char* const options[] = {
        "--listen",           "--port",        "--storage",           "--key-file",
        "--static",           "--redirect",    "--cut-after",         "--cut-times",
        "--fail-status",      "--fail-every",  "--drop-every",        "--fail-at",
        "--drop-at",          "--fail-rate",   "--drop-rate",         "--seed",
        "--delay-ms",         "--fault-scope", "--parent-pid",        "--request-log",
        "--issue-credential", "--retry-after", "--unavailable-after", "--unavailable-for",
        "--extra-bytes",      "--trickle"};
    for (const char* option : options) {
        if (arg == option) return true;
    }
    return false;
}

}  // namespace

std::string usage_text() {
    return "usage: brevindal_file_service [--listen ADDR] --port N [--port N2 ...]\n"
           "         [--storage DIR --key-file FILE] [--static DIR] [--redirect /from=/to ...]\n"
           "         [--chunked] [--cut-after BYTES] [--cut-times N] [--extra-bytes N|endless|endless-unpaced]\n"
           "         [--trickle BYTES/MS]\n"
           "         [--fail-status N] [--fail-every K] [--fail-at N,N...] [--drop-every K] [--drop-at "
           "N,N...]\n"
           "         [--fail-rate P] [--drop-rate P] [--seed S] [--delay-ms N] [--wrong-total]\n"
           "         [--retry-after SECONDS|DATE] [--unavailable-for S [--unavailable-after S]]\n"
           "         [--fault-scope api|static|all|/path]\n"
           "         [--no-keep-alive] [--request-log FILE] [--quiet] [--issue-credential FILE]\n"
           "         [--exit-with-parent | --parent-pid PID]\n";
}

// Options that are not given keep the values already in `options`; a repeated single-valued option
// overwrites the earlier one, while --port, --redirect, --fail-at and --drop-at accumulate.
bool parse_options(int argc, char** argv, Options& options, std::string& error, bool& help) {
    help = false;
    auto fail = [&](const std::string& message) {
        error = message;
        return false;
    };
    // Takes argv[i + 1] as the value and moves i past it; at the end of argv it sets error and
    // fails.
    auto need_value = [&](int& i, std::string& value) {
        if (i + 1 >= argc) {
            error = std::string("missing value after ") + argv[i];
            return false;
        }
        value = argv[++i];
        return true;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string value;
        std::int64_t n = 0;
        // --help returns true at once and skips the final checks, so `--help` alone needs no
        // --port.
        if (arg == "--help" || arg == "-h") {
            help = true;
            return true;
        } else if (arg == "--chunked") {
            options.chunked = true;
        } else if (arg == "--wrong-total") {
            options.wrong_total = true;
        } else if (arg == "--no-keep-alive") {
            options.keep_alive = false;
        } else if (arg == "--quiet") {
            options.quiet = true;
        } else if (arg == "--exit-with-parent") {
            // Records the parent's process id at parse time; a later --parent-pid overrides it,
            // and the reverse also holds.
            options.parent_pid = static_cast<long>(getppid());
        } else if (!takes_value(arg)) {
            error = "unknown option: " + arg;
            return false;
        } else if (!need_value(i, value)) {
            return false;
        } else if (arg == "--listen") {
            options.listen = value;
        } else if (arg == "--port") {
            if (!to_int64(value, 0, 65535, n)) return fail("bad port: " + value);
            options.ports.push_back(static_cast<int>(n));
        } else if (arg == "--storage") {
            options.storage = value;
        } else if (arg == "--key-file") {
            options.key_file = value;
        } else if (arg == "--static") {
            options.static_dir = value;
        } else if (arg == "--redirect") {
            const auto eq = value.find('=');
            // Must look like /from=/to: a leading '/', an '=' after it and a non-empty target,
            // split at the first '='; "/old=/new" maps /old to /new, and the target is kept as it
            // stands.
            if (eq == std::string::npos || eq == 0 || value[0] != '/' || eq + 1 == value.size())
                return fail("bad redirect (expected /from=/to): " + value);
            options.redirects.emplace_back(value.substr(0, eq), value.substr(eq + 1));
        } else if (arg == "--cut-after") {
            if (!to_int64(value, 0, INT64_MAX, n)) return fail("bad byte count: " + value);
            options.cut_after = n;
        } else if (arg == "--extra-bytes") {
            if (value == "endless" || value == "endless-unpaced") {
                // -1 marks a body without end; "endless-unpaced" also turns off the pacing that
                // serve_file otherwise applies to such a body.
                options.extra_bytes = -1;
                options.endless_unpaced = value == "endless-unpaced";
            } else {
                if (!to_int64(value, 0, INT64_MAX / 2, n)) return fail("bad byte count: " + value);
                options.extra_bytes = n;
            }
        } else if (arg == "--trickle") {
            const auto slash = value.find('/');
            std::int64_t ms = 0;
            // For example, "512/100" sends 512 bytes every 100 ms; the byte count runs from 1 to
            // 1048576 and the interval from 1 to 600000 ms.
            if (slash == std::string::npos || !to_int64(value.substr(0, slash), 1, 1 << 20, n) ||
                !to_int64(value.substr(slash + 1), 1, 600000, ms))
                return fail("bad trickle (expected BYTES/MS): " + value);
            options.trickle_bytes = n;
            options.trickle_ms = static_cast<int>(ms);
        } else if (arg == "--cut-times") {
            if (!to_int64(value, 0, INT64_MAX, n)) return fail("bad count: " + value);
            options.cut_times = n;
        } else if (arg == "--fail-status") {
            // Any status from 100 to 599 may be injected.
            if (!to_int64(value, 100, 599, n)) return fail("bad status: " + value);
            options.fail_status = static_cast<int>(n);
        } else if (arg == "--fail-every") {
            if (!to_int64(value, 0, INT32_MAX, n)) return fail("bad count: " + value);
            options.fail_every = static_cast<int>(n);
        } else if (arg == "--drop-every") {
            if (!to_int64(value, 0, INT32_MAX, n)) return fail("bad count: " + value);
            options.drop_every = static_cast<int>(n);
        } else if (arg == "--fail-at" || arg == "--drop-at") {
            // Comma-separated request numbers, each at least 1: "3,7" adds 3 and 7, while "3,,7",
            // a trailing comma or an empty value fails on the empty piece.
            auto& list = arg == "--fail-at" ? options.fail_at : options.drop_at;
            std::size_t begin = 0;
            // The condition `begin <= size` makes the text after the last comma be parsed even
            // when it is empty, which is what rejects a trailing comma.
            while (begin <= value.size()) {
                std::size_t end = value.find(',', begin);
                if (end == std::string::npos) end = value.size();
                if (!to_int64(value.substr(begin, end - begin), 1, INT64_MAX, n))
                    return fail("bad request numbers: " + value);
                list.push_back(static_cast<std::uint64_t>(n));
                begin = end + 1;
            }
        } else if (arg == "--fail-rate") {
            // Both rates take a fraction or a percentage, and the result must lie between 0 and 1.
            if (!to_rate(value, options.fail_rate)) return fail("bad rate: " + value);
        } else if (arg == "--drop-rate") {
            if (!to_rate(value, options.drop_rate)) return fail("bad rate: " + value);
        } else if (arg == "--seed") {
            if (!to_int64(value, 0, INT64_MAX, n)) return fail("bad seed: " + value);
            options.seed = static_cast<std::uint64_t>(n);
        } else if (arg == "--delay-ms") {
            // The delay is at most 600000 ms.
            if (!to_int64(value, 0, 600000, n)) return fail("bad delay: " + value);
            options.delay_ms = static_cast<int>(n);
        } else if (arg == "--retry-after") {
            // Sent as it stands (a test may want a malformed value); it must fit one header line.
            if (value.empty() || value.size() > 64 ||
                value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
                return fail("bad Retry-After value: " + value);
            options.retry_after = value;
        } else if (arg == "--unavailable-after") {
            // The start and the length of the unavailable window are each limited to 86400
            // seconds.
            if (!to_int64(value, 0, 86400, n)) return fail("bad seconds: " + value);
            options.unavailable_after_s = n;
        } else if (arg == "--unavailable-for") {
            if (!to_int64(value, 0, 86400, n)) return fail("bad seconds: " + value);
            options.unavailable_for_s = n;
        } else if (arg == "--fault-scope") {
            // "api", "static" and "all" choose a group of requests; a value starting with '/'
            // limits faults to that one exact path.
            if (value == "api") {
                options.fault_scope = FaultScope::Api;
            } else if (value == "static") {
                options.fault_scope = FaultScope::Static;
            } else if (value == "all") {
                options.fault_scope = FaultScope::All;
            } else if (!value.empty() && value[0] == '/') {
                options.fault_scope = FaultScope::Path;
                options.fault_path = value;
            } else {
                return fail("bad fault scope: " + value);
            }
        } else if (arg == "--parent-pid") {
            if (!to_int64(value, 1, INT32_MAX, n)) return fail("bad process id: " + value);
            options.parent_pid = static_cast<long>(n);
        } else if (arg == "--request-log") {
            options.request_log = value;
        } else if (arg == "--issue-credential") {
            options.issue_credential = value;
        } else {
            error = "unknown option: " + arg;
            return false;
        }
    }
    // Checks on the whole set run in this order, and only the first failure is reported.
    if (options.ports.empty()) return fail("at least one --port is required");
    // The two must be given together or not at all, which is what comparing the two empty tests
    // checks.
    if (options.storage.empty() != options.key_file.empty())
        return fail("--storage and --key-file go together");
    if (!options.issue_credential.empty() && options.storage.empty())
        return fail("--issue-credential needs --storage and --key-file");
    // Redirects alone count as something to serve.
    if (options.storage.empty() && options.static_dir.empty() && options.redirects.empty())
        return fail("nothing to serve: give --storage and --key-file, or --static");
    return true;
}

}  // namespace file_service
