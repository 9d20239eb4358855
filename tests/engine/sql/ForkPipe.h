// A pipe between a test and the process it forks: one byte per message, so that either
// side waits for the other without sleeping.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>

struct TPipe {
    int Fd[2] = {-1, -1};
    TPipe() {
        if (pipe(Fd) != 0) std::abort();
    }
    ~TPipe() {
        for (int f : Fd)
            if (f >= 0) close(f);
    }
    TPipe(const TPipe&) = delete;
    TPipe& operator=(const TPipe&) = delete;
    // A process that keeps only its reading end reads an end once every writer is gone.
    void KeepReading() { Drop(1); }
    void KeepWriting() { Drop(0); }
    void Drop(int End) {
        if (Fd[End] >= 0) close(Fd[End]);
        Fd[End] = -1;
    }
    void Send(char C = 1) {
        if (write(Fd[1], &C, 1) != 1) _exit(90);
    }
    // The byte sent, or -1 when every writer went away.
    int Wait() {
        char c;
        return read(Fd[0], &c, 1) == 1 ? c : -1;
    }
};

// A forked child that works in rounds the parent starts: the parent's Round sends Go and
// answers the child's word on Done (1: the round held, -1: the child is gone). Body runs
// in the child and its answer is the child's exit status; one that throws answers 3.
// Finish answers the status (-1: it died); a child not waited for by then (a test that
// stopped half-way) is killed with the object.
class TRoundChild {
public:
    explicit TRoundChild(const std::function<int(TRoundChild&)>& Body) {
        std::fflush(nullptr);
        FPid = fork();
        if (FPid != 0) {
            // Only the child writes Done: its exit ends the parent's wait. Go keeps both
            // ends here, so a send to a child that is gone is not a broken pipe.
            Done.KeepReading();
            return;
        }
        int status = 3;
        try {
            status = Body(*this);
        } catch (...) {
        }
        _exit(status);
    }
    TRoundChild(const TRoundChild&) = delete;
    TRoundChild& operator=(const TRoundChild&) = delete;
    ~TRoundChild() {
        if (FPid <= 0) return;
        kill(FPid, SIGKILL);
        waitpid(FPid, nullptr, 0);
    }
    int Round() {
        Go.Send();
        return Done.Wait();
    }
    int Finish() {
        int status = 0;
        const pid_t pid = waitpid(FPid, &status, 0);
        FPid = -1;
        return pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    TPipe Go, Done;

private:
    pid_t FPid = -1;
};
