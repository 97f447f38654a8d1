#include "handler/app/SignalBridge.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace daskel::handler::app {

namespace {

// The self-pipe: the handler may only write, the event loop reads.
int g_pipe[2] = {-1, -1};

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void OnStopSignal(int signo) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signo);
    [[maybe_unused]] ssize_t n = write(g_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

void CatchStopSignals() {
    if (g_pipe[0] >= 0 || pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigset_t stops;
    sigemptyset(&stops);
    // A closed terminal (SIGHUP) stops the handler as SIGTERM does, after its current file;
    // under the service unit, which restarts it, that makes SIGHUP a restart.
    for (int signo : kStopSignals) {
        sigaction(signo, &action, nullptr);
        sigaddset(&stops, signo);
    }
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

SignalBridge::SignalBridge(QObject* parent) : QObject(parent) {
    CatchStopSignals();
    if (g_pipe[0] < 0) {
        return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &SignalBridge::Drain);
}

SignalBridge::~SignalBridge() {
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signo : kStopSignals) {
        sigaction(signo, &action, nullptr);
    }
    notifier_.reset();
    for (int& fd : g_pipe) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
}

void SignalBridge::Drain() {
    unsigned char buffer[16];
    ssize_t n;
    while ((n = read(g_pipe[0], buffer, sizeof buffer)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            emit StopRequested(buffer[i]);
        }
    }
}

}  // namespace daskel::handler::app
