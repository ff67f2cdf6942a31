#include "cli/Console.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "base/AnsiText.h"

namespace kelo::cli {

namespace {

std::atomic<bool> g_interrupted{false};

void StripLineEnd(std::string& line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
}

// Reads one line from the terminal with echo off; the typed text never appears on screen.
std::string PromptHidden(const std::string& prompt) {
    std::cerr << prompt << std::flush;
    termios old_mode{};
    const bool have_mode = tcgetattr(STDIN_FILENO, &old_mode) == 0;
    if (have_mode) {
        termios quiet = old_mode;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    if (have_mode) tcsetattr(STDIN_FILENO, TCSAFLUSH, &old_mode);
    std::cerr << '\n';
    if (!got) throw CliError("no password entered");
    StripLineEnd(line);
    return line;
}

}  // namespace

bool HaveTerminal() { return isatty(STDIN_FILENO) == 1; }

std::string ReadPassword(const PasswordSource& source, const std::string& prompt, bool confirm) {
    if (const char* value = std::getenv(source.env_var)) return value;
    if (!source.file.empty()) {
        std::ifstream in(source.file, std::ios::binary);
        if (!in) throw CliError("cannot read password file '" + source.file + "'");
        std::string line;
        std::getline(in, line);
        StripLineEnd(line);
        return line;
    }
    if (!HaveTerminal())
        throw CliError(std::string("a password is needed: set ") + source.env_var +
                       " or give a password file (no terminal to ask)");
    std::string first = PromptHidden(prompt);
    if (confirm) {
        std::string second = PromptHidden("Repeat: ");
        const bool same = first == second;
        SecureWipe(second);
        if (!same) {
            SecureWipe(first);
            throw CliError("the two passwords differ");
        }
    }
    return first;
}

std::string ReadLine(const std::string& prompt, const char* env_var) {
    if (const char* value = std::getenv(env_var)) return value;
    if (!HaveTerminal())
        throw CliError(std::string("an answer is needed: set ") + env_var + " (no terminal to ask)");
    std::cerr << prompt << std::flush;
    std::string line;
    if (!std::getline(std::cin, line)) throw CliError("no answer entered");
    StripLineEnd(line);
    return line;
}

ProgressBar::ProgressBar(std::string label) : label_(std::move(label)), enabled_(isatty(STDERR_FILENO) == 1) {}

ProgressBar::~ProgressBar() {
    if (enabled_ && last_ >= 0) std::fputs("\n", stderr);
}

void ProgressBar::Update(double percent) {
    if (!enabled_) return;
    int p = static_cast<int>(percent);
    if (p < 0) p = 0;
    if (p > 100) p = 100;
    if (p == last_) return;
    last_ = p;
    constexpr int kWidth = 40;
    const int filled = p * kWidth / 100;
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(kWidth - filled), '.');
    std::fprintf(stderr, "\r%s [%s] %3d%%", label_.c_str(), bar.c_str(), p);
    std::fflush(stderr);
}

InterruptGuard::InterruptGuard() {
    g_interrupted = false;
    struct sigaction action {};
    action.sa_handler = [](int) { g_interrupted = true; };
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
}

InterruptGuard::~InterruptGuard() { signal(SIGINT, SIG_DFL); }

bool InterruptGuard::Interrupted() { return g_interrupted; }

}  // namespace kelo::cli
