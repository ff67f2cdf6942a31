// For tests: another process that opens something and holds it until the object ends.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>

namespace kelo {

class OtherProcess {
public:
    // The child runs open (true = it holds what it opened) and keeps what it holds alive until
    // this object ends; Opened() tells what open answered.
    explicit OtherProcess(const std::function<bool()>& open) {
        int ready[2], done[2];
        if (pipe(ready) != 0 || pipe(done) != 0) throw std::runtime_error("pipe");
        child_ = fork();
        if (child_ == 0) {
            close(ready[0]);
            close(done[1]);
            char c = 0;
            try {
                c = open() ? 1 : 0;
            } catch (const std::exception&) {
                c = 0;
            }
            (void)!write(ready[1], &c, 1);
            (void)!read(done[0], &c, 1);
            _exit(0);
        }
        close(ready[1]);
        close(done[0]);
        done_ = done[1];
        char c = 0;
        opened_ = read(ready[0], &c, 1) == 1 && c == 1;
        close(ready[0]);
    }
    ~OtherProcess() {
        close(done_);
        int status = 0;
        waitpid(child_, &status, 0);
    }
    OtherProcess(const OtherProcess&) = delete;
    OtherProcess& operator=(const OtherProcess&) = delete;
    bool Opened() const { return opened_; }

private:
    pid_t child_ = -1;
    int done_ = -1;
    bool opened_ = false;
};

}  // namespace kelo
