/*
 * Handles signals, hidden password prompts and a progress bar. OnSignal either records the first
 * SIGINT or SIGTERM while an InterruptGuard is alive, so the running command can stop through
 * StopIfInterrupted, or ends the process through EndAs. Before ending, EndAs restores a terminal
 * that PromptHidden left without echo and ends a progress line that ProgressBar left open.
 * ReadPassword takes a password from an environment variable, then a file, then a hidden prompt.
 */
#include "cli/Console.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "base/AnsiText.h"
#include "cli/Messages.h"
#include "cli/VolumePath.h"

namespace kelo::cli {

namespace {

std::atomic<bool> g_interrupted{false};
std::atomic<int> g_signal{0};  // the signal that set g_interrupted
// True only while an InterruptGuard exists; outside it every handled signal ends the process.
std::atomic<bool> g_cancel_on_interrupt{false};
// The terminal mode to put back when a signal arrives during a hidden prompt.
termios g_saved_mode{};
std::atomic<bool> g_mode_saved{false};
std::atomic<bool> g_progress_open{false};

// Restores the terminal and raises the signal again with its default action: inside the handler
// it ends the process when the handler returns, outside at once.
void EndAs(int signal_number) {
    // Uses only tcsetattr, write and raise, since this runs inside the signal handler.
    if (g_mode_saved) tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_mode);
    if (g_mode_saved || g_progress_open) {
        const ssize_t ignored = write(STDERR_FILENO, "\n", 1);
        (void)ignored;
    }
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

void OnSignal(int signal_number) {
    // A second SIGINT or SIGTERM finds g_interrupted already set and ends the process; SIGHUP and
    // SIGQUIT always do.
    if ((signal_number == SIGINT || signal_number == SIGTERM) && g_cancel_on_interrupt && !g_interrupted) {
        g_signal = signal_number;
        g_interrupted = true;
        return;
    }
    EndAs(signal_number);
}

void StripLineEnd(std::string& line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
}

// Reads one line from the terminal with echo off; the typed text never appears on screen.
std::string PromptHidden(const std::string& prompt) {
    std::cerr << prompt << std::flush;
    // When standard input is not a terminal, tcgetattr fails and the line is read with echo
    // unchanged.
    const bool have_mode = tcgetattr(STDIN_FILENO, &g_saved_mode) == 0;
    if (have_mode) {
        termios quiet = g_saved_mode;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        // Marked before echo goes off, so a signal from here on restores the saved mode.
        g_mode_saved = true;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    if (have_mode) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_mode);
        g_mode_saved = false;
    }
    std::cerr << '\n';
    if (!got) throw CliError(Say(Msg::NoPasswordEntered));
    StripLineEnd(line);
    return line;
}

}  // namespace

bool HaveTerminal() { return isatty(STDIN_FILENO) == 1; }

std::string ReadPassword(const PasswordSource& source, const std::string& prompt, bool confirm) {
    // An environment variable wins over the file and the prompt, and is returned as is, without
    // stripping.
    if (const char* value = std::getenv(source.env_var)) return value;
    if (!source.file.empty()) {
        std::ifstream in(source.file, std::ios::binary);
        if (!in) throw CliError(SayOs(Msg::PasswordFileUnreadable, {ShowHost(source.file)}, errno));
        std::string line;
        // Only the first line counts and its line end is stripped, so a file holding just a
        // newline gives an empty password.
        std::getline(in, line);
        StripLineEnd(line);
        return line;
    }
    if (!HaveTerminal())
        throw CliError(Say(Msg::NoPassword, {source.env_var}));
    std::string first = PromptHidden(prompt);
    if (confirm) {
        std::string second = PromptHidden("Repeat: ");
        const bool same = first == second;
        // The second copy is wiped either way; the first only on mismatch, since it is returned.
        SecureWipe(second);
        if (!same) {
            SecureWipe(first);
            throw CliError(Say(Msg::PasswordsDiffer));
        }
    }
    return first;
}

std::string ReadLine(const std::string& prompt, const char* env_var) {
    if (const char* value = std::getenv(env_var)) return value;
    if (!HaveTerminal())
        throw CliError(Say(Msg::NoAnswer, {env_var}));
    std::cerr << prompt << std::flush;
    std::string line;
    if (!std::getline(std::cin, line)) throw CliError(Say(Msg::NoAnswer, {env_var}));
    StripLineEnd(line);
    return line;
}

ProgressBar::ProgressBar(std::string label) : label_(std::move(label)), enabled_(isatty(STDERR_FILENO) == 1) {}

ProgressBar::~ProgressBar() {
    // Ends the drawn bar's line and clears g_progress_open, so a later signal adds no extra
    // newline.
    if (enabled_ && last_ >= 0) {
        std::fputs("\n", stderr);
        g_progress_open = false;
    }
}

void ProgressBar::Update(double percent) {
    if (!enabled_) return;
    int p = static_cast<int>(percent);
    if (p < 0) p = 0;
    if (p > 100) p = 100;
    // Redraws only when the whole percent changes. 57.9 gives 57, so filled is 57*40/100 = 22
    // hashes and 18 dots, drawn over the same line through \r.
    if (p == last_) return;
    last_ = p;
    constexpr int kWidth = 40;
    const int filled = p * kWidth / 100;
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(kWidth - filled), '.');
    std::fprintf(stderr, "\r%s [%s] %3d%%", label_.c_str(), bar.c_str(), p);
    std::fflush(stderr);
    g_progress_open = true;
}

void InstallSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(signal_number, &action, nullptr);
}

// Clears any interrupt left from before, so only signals during this guard's life count.
InterruptGuard::InterruptGuard() {
    g_interrupted = false;
    g_cancel_on_interrupt = true;
}

InterruptGuard::~InterruptGuard() { g_cancel_on_interrupt = false; }

bool InterruptGuard::Interrupted() { return g_interrupted; }

void InterruptGuard::StopIfInterrupted() {
    if (g_interrupted) throw Stopped();
}

void InterruptGuard::EndBySignal() {
    // Flushes every output stream, then ends by the recorded signal so the parent sees the process
    // killed by it.
    std::fflush(nullptr);
    const int signal_number = g_signal;
    EndAs(signal_number);
    _exit(128 + signal_number);  // not reached: the signal ends the process
}

}  // namespace kelo::cli
