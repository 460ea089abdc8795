// The peer of bench_tavel's send-with-reply: a method call with reply through a private
// dbus-daemon (libdbus), the server a child process on the same bus that echoes the bytes it is
// sent. The call carries a byte array of the size bench_tavel's message holds (16 bytes and
// 64 KiB of data). Two hops (client to bus, bus to server) each way, against our one.
#include <benchmark/benchmark.h>
#include <dbus/dbus.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kName = "com.zelko.bench.Echo";
constexpr const char* kPath = "/com/zelko/bench/Echo";
constexpr const char* kInterface = "com.zelko.bench.Echo";

// Set by startBus() before the server is forked, so the child inherits it.
std::string g_address;
// Stays -1 if never started or if fork() fails. The clean-up in main() skips such values, because
// kill() with -1 would signal every process it may reach.
pid_t g_daemon = -1, g_server = -1;
DBusConnection* g_client = nullptr;

// A private connection is not shared within libdbus, so its holder must close it before dropping
// the last reference. Returns null after printing the reason when the bus can't be reached or
// refuses registration.
DBusConnection* connect() {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* c = dbus_connection_open_private(g_address.c_str(), &error);
    if (!c || !dbus_bus_register(c, &error)) {
        std::fprintf(stderr, "bench_tavel_dbus: %s\n", error.message ? error.message : "no bus");
        dbus_error_free(&error);
        return nullptr;
    }
    return c;
}

// Runs in the forked child and leaves through _exit(), so the parent's exit handlers and buffered
// output are not run or flushed a second time.
[[noreturn]] void server(int readyFd) {
    DBusConnection* c = connect();
    if (!c) ::_exit(1);
    DBusError error;
    dbus_error_init(&error);
    // Without queueing, a name that is already taken fails at once instead of leaving the server
    // waiting behind another owner.
    if (dbus_bus_request_name(c, kName, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
        DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
        ::_exit(1);
    // Sent only once the name is owned, so the client's first call can't arrive before there is
    // someone to receive it.
    char ready = 'r';
    (void)!::write(readyFd, &ready, 1);
    // Blocks until there is traffic and returns false on disconnection, which ends the server. The
    // inner loop empties the queue first, as messages already read would not wake this call.
    while (dbus_connection_read_write(c, -1)) {
        while (DBusMessage* m = dbus_connection_pop_message(c)) {
            if (dbus_message_is_method_call(m, kInterface, "Echo")) {
                const unsigned char* bytes = nullptr;
                int n = 0;
                DBusMessage* reply = dbus_message_new_method_return(m);
                // `bytes` points into the request, so `m` may be released only after the reply has
                // copied them. Arguments of another type still get an empty reply, which spares
                // the caller the timeout.
                if (dbus_message_get_args(m, nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &bytes, &n,
                                          DBUS_TYPE_INVALID)) {
                    dbus_message_append_args(reply, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &bytes, n, DBUS_TYPE_INVALID);
                }
                dbus_connection_send(c, reply, nullptr);
                dbus_message_unref(reply);
            }
            dbus_message_unref(m);
        }
    }
    ::_exit(0);
}

// A bus of its own: a private dbus-daemon on a socket in a fresh directory.
bool startBus(const std::string& dir) {
    const std::string config = dir + "/bus.conf";
    FILE* f = std::fopen(config.c_str(), "w");
    if (!f) return false;
    // The policy lets the server own its name and lets calls through, and the message limit leaves
    // room for the 64 KiB case.
    std::fprintf(f,
                 "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                 "<busconfig><type>session</type><listen>unix:path=%s/bus</listen>\n"
                 "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>\n"
                 "<limit name=\"max_message_size\">1000000</limit></busconfig>\n",
                 dir.c_str());
    std::fclose(f);
    int out[2];
    if (pipe(out) != 0) return false;
    g_daemon = fork();
    if (g_daemon == 0) {
        dup2(out[1], 1);
        close(out[0]);
        // With --nofork the daemon keeps the pid returned by fork(), which main() later signals
        // and waits for. Its address goes to standard output, here the pipe.
        execlp("dbus-daemon", "dbus-daemon", "--nofork", "--print-address", ("--config-file=" + config).c_str(),
               static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The parent must drop its write end, or the read below would never see end of file if the
    // daemon failed to start.
    close(out[1]);
    char buf[512];
    ssize_t n = read(out[0], buf, sizeof buf - 1);
    close(out[0]);
    if (n <= 0) return false;
    buf[n] = 0;
    // Keeps the first line only, without its newline; the read left one byte free for the
    // terminator.
    g_address = std::string(buf, strcspn(buf, "\n"));
    return !g_address.empty();
}

void BM_DbusMethodCallWithReply(benchmark::State& state) {
    if (!g_client) {
        state.SkipWithError("no bus");
        return;
    }
    // The bytes bench_tavel's message holds besides its data (ids, keys, header).
    const std::vector<unsigned char> data(static_cast<size_t>(state.range(0)), 0x5A);
    const unsigned char* bytes = data.data();
    const int n = static_cast<int>(data.size());
    for (auto _ : state) {
        DBusMessage* call = dbus_message_new_method_call(kName, kPath, kInterface, "Echo");
        dbus_message_append_args(call, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &bytes, n, DBUS_TYPE_INVALID);
        // Waits up to 5000 ms. A timeout or an error reply gives null, which stops the benchmark.
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(g_client, call, 5000, nullptr);
        dbus_message_unref(call);
        if (!reply) {
            state.SkipWithError("no reply");
            break;
        }
        dbus_message_unref(reply);
    }
    state.SetItemsProcessed(state.iterations());
}
// Real time, because most of a call is spent waiting for the daemon and the server, whose CPU time
// is not this process's.
BENCHMARK(BM_DbusMethodCallWithReply)->Arg(16)->Arg(64 * 1024)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // A writable array, since mkdtemp() replaces the X's in place.
    char dir[] = "/tmp/bench-dbus.XXXXXX";
    if (!mkdtemp(dir) || !startBus(dir)) {
        std::fprintf(stderr, "bench_tavel_dbus: cannot start dbus-daemon\n");
        return 1;
    }
    int ready[2];
    if (pipe(ready) != 0) return 1;
    g_server = fork();
    if (g_server == 0) {
        close(ready[0]);
        // Does not return, so the child never reaches the benchmark code below.
        server(ready[1]);
    }
    // With this end closed, a server that exits early makes the read return 0. g_client then stays
    // null and the benchmark reports "no bus".
    close(ready[1]);
    char c;
    if (read(ready[0], &c, 1) == 1) g_client = connect();
    close(ready[0]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_client) {
        dbus_connection_close(g_client);
        dbus_connection_unref(g_client);
    }
    // The server goes before the bus it is connected to, and each is reaped before the next is
    // signalled.
    for (pid_t p : {g_server, g_daemon}) {
        if (p > 0) {
            kill(p, SIGTERM);
            waitpid(p, nullptr, 0);
        }
    }
    // rmdir() removes only an empty directory, so the configuration and the socket go first. A
    // failed unlink, as when the socket is already gone, is ignored.
    unlink((std::string(dir) + "/bus.conf").c_str());
    unlink((std::string(dir) + "/bus").c_str());
    rmdir(dir);
    return 0;
}
