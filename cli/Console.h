// Terminal side of the kelotable tool: password sources, the progress bar, signals, and the
// error types that become exit statuses (1 failure, 2 wrong usage).
#pragma once

#include <atomic>
#include <stdexcept>
#include <string>

namespace kelo::cli {

// A failure reported as "kelotable: <message>" with exit status 1.
class CliError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// Wrong usage: exit status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where a password comes from, in this order: the environment variable, the file named by an
// option, a prompt without echo when a terminal is attached. Without any of them it fails:
// the tool never waits for input that cannot come.
struct PasswordSource {
    const char* env_var;  // KELOTABLE_PASSWORD or KELOTABLE_NEW_PASSWORD
    std::string file;     // from --password-file / --new-password-file, may be empty
};
std::string ReadPassword(const PasswordSource& source, const std::string& prompt, bool confirm);
// A line of text from the terminal (echoed), for a control question or answer; fails without one.
std::string ReadLine(const std::string& prompt, const char* env_var);
bool HaveTerminal();

// Draws "label [#####.....]  42%" on stderr when it is a terminal; silent otherwise.
class ProgressBar {
public:
    explicit ProgressBar(std::string label);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;
    void Update(double percent);

private:
    std::string label_;
    bool enabled_;
    int last_ = -1;
};

// Installed once at start-up: SIGINT, SIGTERM, SIGHUP and SIGQUIT first restore the terminal
// (echo back on after a password prompt, the progress line ended) and then end the process as
// the signal would.
void InstallSignalHandlers();

// While one is alive, Ctrl-C (SIGINT) or SIGTERM sets the flag instead of ending the process (a
// second one ends it), so long operations can cancel through their own path and leave the files
// as they were.
class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;
    static bool Interrupted();
    // Raises Stopped when the flag is set.
    static void StopIfInterrupted();
    // Ends the process by the signal that set the flag, as that signal would have.
    [[noreturn]] static void EndBySignal();
};

// A command that undid its work because a signal arrived under an InterruptGuard; once its
// files are closed, the tool ends by that signal (InterruptGuard::EndBySignal).
class Stopped : public std::runtime_error {
public:
    Stopped() : std::runtime_error("stopped by a signal") {}
};

}  // namespace kelo::cli
