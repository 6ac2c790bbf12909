// Linked into every test binary of a sanitizer build (WSBRIDGE_SANITIZE).
//
// The end-to-end tests start the bridge binary of the same build directory, so
// the bridge runs instrumented too; but a child's stderr is read only by the
// test that started it, and most tests look for particular lines there, not
// for sanitizer reports. So every child writes its reports to files in a
// directory of this test run (log_path), halting at the first one, and the run
// fails when any such file is left at the end. The directory is also exported
// as WSBRIDGE_CHILD_REPORTS so that a test can look for its own child's report
// (log_path names each file after the process id: "<dir>/child.<pid>").

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#ifndef WSBRIDGE_TSAN_SUPPRESSIONS
#error "WSBRIDGE_TSAN_SUPPRESSIONS must name the ThreadSanitizer suppression file"
#endif

// Options for the test process itself; the environment variables still win.
extern "C" const char* __tsan_default_options() {
    return "halt_on_error=1:second_deadlock_stack=1:suppressions=" WSBRIDGE_TSAN_SUPPRESSIONS;
}
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

namespace {

namespace fs = std::filesystem;

class ChildSanitizerReports : public ::testing::Environment {
public:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "wsbridge-sanitizer-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "cannot create a directory for sanitizer reports";
            return;
        }
        dir_ = pattern;
        const std::string log_path = "log_path=" + (dir_ / "child").string();
        // Options given by the caller come first; ours, later in the list, win.
        append_options("ASAN_OPTIONS", "halt_on_error=1:" + log_path);
        append_options("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1:" + log_path);
        append_options("TSAN_OPTIONS", "halt_on_error=1:second_deadlock_stack=1:suppressions=" +
                                           std::string(WSBRIDGE_TSAN_SUPPRESSIONS) + ":" + log_path);
        setenv("WSBRIDGE_CHILD_REPORTS", dir_.c_str(), 1);
    }

    void TearDown() override {
        if (dir_.empty()) return;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir_, ec)) {
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            if (!text.str().empty())
                ADD_FAILURE() << "sanitizer report from a child process (" << entry.path().filename().string()
                              << "):\n"
                              << text.str();
        }
        fs::remove_all(dir_, ec);
    }

private:
    static void append_options(const char* name, const std::string& ours) {
        const char* theirs = std::getenv(name);
        std::string value = theirs && *theirs ? std::string(theirs) + ":" + ours : ours;
        setenv(name, value.c_str(), 1);
    }

    fs::path dir_;
};

[[maybe_unused]] const auto* const registered = ::testing::AddGlobalTestEnvironment(new ChildSanitizerReports);

}  // namespace
