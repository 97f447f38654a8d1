/*
 * Runs a private X server and a window manager as child processes, and looks at their screen over
 * an xcb connection of its own. The constructor's order matters: Xvfb reports its display number
 * through a pipe, DISPLAY is set from it, openbox starts with that variable, and only then is the
 * connection opened. Geometry queries climb from a client window to its frame and convert to root
 * coordinates, while input goes through external tools that find the display by DISPLAY. The
 * destructor takes it all down in reverse.
 */
#include "XDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace daskel::e2e {

namespace {

namespace fs = std::filesystem;

// xcb allocates replies with malloc and leaves them to the caller, so they are released with free
// and not delete. A failed request gives a null reply, which the callers test for.
template <typename Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

template <typename Reply>
ReplyPtr<Reply> Own(Reply* reply) {
    return ReplyPtr<Reply>(reply, &std::free);
}

// Starts a program found on PATH with its output in log (descriptors without close-on-exec
// are inherited); -1 when it cannot start.
pid_t Spawn(const std::vector<std::string>& arguments, const fs::path& log,
            const std::vector<std::string>& extraEnvironment = {}) {
    // The argument and environment arrays only point into the caller's strings, which outlive the
    // call. Both must end with a null pointer.
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // The extra entries go before the inherited ones: a lookup that takes the first match, as
    // getenv does, then finds the given HOME and not the one of the test's own environment.
    for (const auto& entry : extraEnvironment) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    for (char** entry = environ; *entry != nullptr; ++entry) {
        envp.push_back(*entry);
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Standard error is duplicated from descriptor 1 after that has been opened on the log, so
    // both end up in one file. Without a log the child writes where the test itself writes.
    if (!log.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits for the child after SIGTERM, so no zombie stays behind. Setting pid to -1 makes a second
// call do nothing, and a program that never started is skipped in the same way.
void Stop(pid_t& pid) {
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

// Returns the line without its newline, or an empty string when the time runs out or the other end
// closes first; a part of a line is dropped. The poll wakes every 200 ms at the latest, so the
// limit is overrun by little.
std::string ReadLine(int fd, std::chrono::seconds limit) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 200) <= 0) {
            continue;
        }
        char c = 0;
        if (read(fd, &c, 1) != 1) {
            break;
        }
        if (c == '\n') {
            return line;
        }
        line += c;
    }
    return {};
}

// The 0 asks the server to create the atom if no one has yet, so XCB_ATOM_NONE comes back only
// when the request fails.
xcb_atom_t Atom(xcb_connection_t* connection, const char* name) {
    auto reply = Own(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name),
        nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

}  // namespace

XDisplay::XDisplay(int width, int height, const fs::path& home) : width_(width), height_(height) {
    fs::create_directories(home);
    int pipe[2];
    if (::pipe(pipe) != 0) {
        throw std::runtime_error("no pipe for Xvfb");
    }
    // With -displayfd the server picks a free display number itself and writes it to the pipe, so
    // displays running side by side do not collide. -noreset keeps it from resetting when its last
    // client leaves.
    server_ = Spawn({"Xvfb", "-displayfd", std::to_string(pipe[1]), "-screen", "0",
                     std::to_string(width) + "x" + std::to_string(height) + "x24", "-dpi", "96",
                     "-nolisten", "tcp", "-noreset"},
                    home / "xvfb.log");
    // The parent's copy of the write end must go before reading: if Xvfb dies, the read then sees
    // the end of the pipe at once instead of waiting out the 60 seconds.
    close(pipe[1]);
    const std::string number = server_ > 0 ? ReadLine(pipe[0], std::chrono::seconds(60)) : "";
    close(pipe[0]);
    // An empty number covers both a failed start and a server that never reported. A number such
    // as 5 becomes the name ":5".
    if (number.empty()) {
        Stop(server_);
        throw std::runtime_error("Xvfb did not start (is it installed? see " +
                                 (home / "xvfb.log").string() + ")");
    }
    name_ = ":" + number;
    // Must come before openbox is spawned, since Spawn copies the environment as it is at that
    // moment. The tools run later rely on it too.
    setenv("DISPLAY", name_.c_str(), 1);

    const fs::path ready = home / "window-manager-ready";
    // openbox runs the startup command once it is up, so the touched file tells that windows will
    // be framed from now on. Its settings and caches are kept in home, away from the user's own.
    manager_ = Spawn({"openbox", "--sm-disable", "--startup", "touch " + ready.string()},
                     home / "openbox.log",
                     {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                      "XDG_CACHE_HOME=" + (home / "cache").string()});
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (manager_ > 0 && !fs::exists(ready) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The destructor does not run for a constructor that throws, so both children are stopped here
    // by hand.
    if (!fs::exists(ready)) {
        Stop(manager_);
        Stop(server_);
        throw std::runtime_error("openbox did not start (see " + (home / "openbox.log").string() +
                                 ")");
    }
    connection_ = xcb_connect(name_.c_str(), nullptr);
    if (xcb_connection_has_error(connection_)) {
        throw std::runtime_error("cannot connect to " + name_);
    }
    // Xvfb was given a single screen, so the first root is the one all coordinates refer to.
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
}

XDisplay::~XDisplay() {
    if (connection_ != nullptr) {
        xcb_disconnect(connection_);
    }
    Stop(manager_);
    Stop(server_);
}

// Climbs parent by parent until the next one is the root, because a window manager may nest a
// client several windows deep. A window without a frame is returned as it is, and a failed query
// ends the climb at the window reached.
unsigned long XDisplay::FrameWindow(unsigned long window) const {
    auto current = static_cast<xcb_window_t>(window);
    for (;;) {
        auto tree =
            Own(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, current), nullptr));
        if (!tree || tree->parent == root_ || tree->parent == XCB_WINDOW_NONE) {
            return current;
        }
        current = tree->parent;
    }
}

ScreenRect XDisplay::RootRect(unsigned long window) const {
    const auto id = static_cast<xcb_window_t>(window);
    auto geometry =
        Own(xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, id), nullptr));
    auto origin = Own(xcb_translate_coordinates_reply(
        connection_, xcb_translate_coordinates(connection_, id, root_, 0, 0), nullptr));
    if (!geometry || !origin) {
        return {};
    }
    // The translated origin lies inside the border, and the reported size leaves the border out.
    // With an origin of 10, a border of 1 and a width of 100, the outer rectangle starts at 9 and
    // is 102 wide.
    const int border = geometry->border_width;
    return {origin->dst_x - border, origin->dst_y - border, geometry->width + 2 * border,
            geometry->height + 2 * border};
}

ScreenRect XDisplay::FrameOf(unsigned long window) const {
    return RootRect(FrameWindow(window));
}

ScreenRect XDisplay::TitleLabelOf(unsigned long window) const {
    const xcb_window_t frame = FrameWindow(window);
    const ScreenRect outer = RootRect(frame);
    const ScreenRect client = RootRect(window);
    // Below the frame: the title bar is the inner window above the client that spans the
    // frame; the caption's label is its widest inner window.
    auto children =
        Own(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, frame), nullptr));
    if (!children) {
        return {};
    }
    const xcb_window_t* list = xcb_query_tree_children(children.get());
    const int count = xcb_query_tree_children_length(children.get());
    ScreenRect label;
    for (int i = 0; i < count; ++i) {
        const ScreenRect bar = RootRect(list[i]);
        // Keeps only children that end at or above the client's top edge and span at least half
        // the frame: for a frame 400 wide, 200 or more. This drops the client's own branch and
        // narrow corner pieces.
        if (bar.Bottom() > client.y || bar.height <= 0 || bar.width < outer.width / 2) {
            continue;
        }
        auto parts =
            Own(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, list[i]), nullptr));
        if (!parts) {
            continue;
        }
        const xcb_window_t* inner = xcb_query_tree_children(parts.get());
        for (int j = 0; j < xcb_query_tree_children_length(parts.get()); ++j) {
            auto attributes = Own(xcb_get_window_attributes_reply(
                connection_, xcb_get_window_attributes(connection_, inner[j]), nullptr));
            const ScreenRect part = RootRect(inner[j]);
            // Hidden windows do not count, however wide. The label starts with width 0, so an
            // empty rectangle comes back when nothing fits.
            if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
                part.width > label.width) {
                label = part;
            }
        }
    }
    return label;
}

void XDisplay::RequestClose(unsigned long window) const {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = static_cast<xcb_window_t>(window);
    message.type = Atom(connection_, "_NET_CLOSE_WINDOW");
    message.data.data32[0] = XCB_CURRENT_TIME;
    message.data.data32[1] = 2;  // from a pager, as a person's command
    // The message goes to the root window with the substructure masks, which is where a window
    // manager listens for such requests. It is only a request: the window may still be open when
    // this returns.
    xcb_send_event(connection_, 0, root_,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    // xcb buffers requests, so without the flush the message could stay in this process.
    xcb_flush(connection_);
}

bool XDisplay::Xdotool(const std::vector<std::string>& arguments) const {
    return Run("xdotool", arguments);
}

bool XDisplay::SetKeyboardLayout(const std::string& layout) const {
    return Run("setxkbmap", {"-layout", layout});
}

bool XDisplay::Run(const std::string& tool, const std::vector<std::string>& arguments) const {
    // Bounded: a window that never becomes active would hold "windowactivate --sync" forever.
    std::vector<std::string> command = {"timeout", "60", tool};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const pid_t pid = Spawn(command, {});
    int status = 0;
    // True only for a normal exit with code 0. When the time limit is hit, timeout exits with a
    // code of its own, so that counts as a failure like any other.
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

}  // namespace daskel::e2e
