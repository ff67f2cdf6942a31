// kelotable: command-line access to KeloTable database files.
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kUsage =
    "Usage: kelotable COMMAND [OPTIONS] DB [ARGS]\n"
    "\n"
    "KeloTable command-line tool: work on .kdb database files from a shell.\n"
    "\n"
    "Options:\n"
    "  --help     show this help\n"
    "  --version  show the version\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fputs(kUsage, stdout);
        return argc < 2 ? 2 : 0;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::puts("kelotable 0.1");
        return 0;
    }
    std::fprintf(stderr, "kelotable: unknown command '%s' (see kelotable --help)\n", argv[1]);
    return 2;
}
