// Start-up, as a person sees it: from exec to the program's first icon
// docked in the XEmbed tray (trayer reparents the icon's window out of the
// root window). Programs are given as shell commands and run in turn, one
// at a time, each ended before the next; the first command is the one
// measured, the others are baselines, and each line of the report gives the
// median and the ratio to the first baseline.
//
//   startup_bench [--rounds N] NAME=COMMAND NAME=COMMAND...
//
// Run inside an X session with trayer (tests/support/run-in-x-session.sh);
// run-startup-bench.sh does that, with Nookling's friends and a baseline.
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Program
{
    std::string name;
    std::string command;
    std::vector<double> docked; // ms
};

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Runs `command`, waits for a window to leave the root window for the tray
// (or 20 s), ends the program; the milliseconds until docking, or -1.
double runOnce(xcb_connection_t *connection, xcb_window_t root, const std::string &command)
{
    // Events left from the previous program's end.
    while (xcb_generic_event_t *event = xcb_poll_for_event(connection))
        free(event);
    const Clock::time_point start = Clock::now();
    const pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    double docked = -1;
    const int fd = xcb_get_file_descriptor(connection);
    while (Clock::now() - start < std::chrono::seconds(20)) {
        xcb_generic_event_t *event = xcb_poll_for_event(connection);
        if (!event) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(fd, &set);
            timeval wait{0, 20000};
            select(fd + 1, &set, nullptr, nullptr, &wait);
            continue;
        }
        const bool reparented =
            (event->response_type & 0x7f) == XCB_REPARENT_NOTIFY &&
            reinterpret_cast<xcb_reparent_notify_event_t *>(event)->parent != root;
        free(event);
        if (reparented) {
            docked = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            break;
        }
    }
    kill(-child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    return docked;
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = 10;
    std::vector<Program> programs;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--rounds" && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (const size_t equals = argument.find('='); equals != std::string::npos) {
            programs.push_back({argument.substr(0, equals), argument.substr(equals + 1), {}});
        } else {
            std::fprintf(stderr, "usage: %s [--rounds N] NAME=COMMAND...\n", argv[0]);
            return 2;
        }
    }
    if (programs.size() < 2) {
        std::fprintf(stderr, "%s: a program to measure and a baseline are needed\n", argv[0]);
        return 2;
    }
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        std::fprintf(stderr, "%s: no X server\n", argv[0]);
        return 1;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    // A top-level window leaving the root window shows up here.
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection);

    // A warm-up round each (the first start reads every library from disk),
    // then the programs in turn.
    for (Program &program : programs)
        runOnce(connection, root, program.command);
    for (int round = 0; round < rounds; ++round) {
        for (Program &program : programs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const double ms = runOnce(connection, root, program.command);
            if (ms < 0) {
                std::fprintf(stderr, "%s: no icon docked within 20 s\n", program.name.c_str());
                return 1;
            }
            program.docked.push_back(ms);
        }
    }
    const double baseline = median(programs[1].docked);
    std::printf("exec -> first icon docked in the tray, %d rounds:\n", rounds);
    for (const Program &program : programs) {
        const auto [low, high] = std::minmax_element(program.docked.begin(), program.docked.end());
        std::printf("  %-28s median %7.1f ms (%.1f-%.1f)  %.2f x %s\n", program.name.c_str(),
                    median(program.docked), *low, *high, median(program.docked) / baseline,
                    programs[1].name.c_str());
    }
    xcb_disconnect(connection);
    return 0;
}
