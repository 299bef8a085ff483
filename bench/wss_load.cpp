// Load generator for the endpoint and its peer: secure WebSocket clients on
// one epoll loop, TLS 1.2 through OpenSSL, the server verified against a CA
// file under the name "localhost". Each mode prints one JSON object.
//
//   wss_load rtt --port P --ca F [--pages N] [--inflight K] [--message hello|echo]
//                [--size BYTES] [--fragment BYTES] [--warmup S] [--seconds S] [--pid PID]
//       round trips: every page keeps K requests in flight; latency
//       percentiles, replies per second and the server's CPU time per reply,
//       all over the recording window only. With --fragment, each request
//       goes as fragments of that many bytes, as browsers send large ones.
//   wss_load handshake --port P --ca F [--concurrency C] [--warmup S] [--seconds S] [--pid PID]
//       connect, TLS handshake, WebSocket upgrade, close; C at a time.
//       With --resume 1, every connection offers the session (ticket) of the
//       last full handshake, as a page that reloads does; "resumed" counts
//       the handshakes the server resumed.
//   wss_load push --port P --ca F [--pages N] [--rounds R]
//       ticker: from its start reply to the first pushed tick, R rounds per
//       page with a random pause between rounds.
//   wss_load idle --port P --ca F [--pages N] [--seconds S] --pid PID
//       N pages open and silent: the server's CPU share and memory.
//   wss_load startup --port P --ca F [--rounds R] -- COMMAND [ARGS...]
//       process start to the first accepted connection, trying to connect
//       in a loop from this process.
//       With --tcp-only 1, a connection counts once TCP accepts it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double ownCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// User plus system time of every thread of a process, from /proc/PID/stat.
double processCpuSeconds(int pid) {
    if (pid <= 0)
        return 0;
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the command name: state is field 3, utime 14, stime 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14)
            utime = std::stoull(field);
        if (index == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A "Name: value kB" line of /proc/PID/status, in KiB.
long statusField(int pid, const char* name) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    std::size_t length = std::strlen(name);
    while (std::getline(file, line))
        if (line.compare(0, length, name) == 0 && line.size() > length && line[length] == ':')
            return std::atol(line.c_str() + length + 1);
    return -1;
}

// A "Name: value kB" line of /proc/PID/smaps_rollup, in KiB.
long rollupField(int pid, const char* name) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    std::size_t length = std::strlen(name);
    while (std::getline(file, line))
        if (line.compare(0, length, name) == 0 && line.size() > length && line[length] == ':')
            return std::atol(line.c_str() + length + 1);
    return -1;
}

struct Options {
    std::string mode;
    int port = 25945;
    std::string ca;
    int pages = 1;
    int inflight = 1;
    std::string message = "hello";
    int size = 5;              // bytes of the echo request's text
    std::size_t fragment = 0;  // bytes per fragment of a request; 0: one frame
    double warmup = 1;
    double seconds = 5;
    int pid = 0;
    int concurrency = 4;
    int rounds = 20;
    bool tcpOnly = false;
    bool resume = false;
    std::vector<std::string> command;
};

// ---- output ---------------------------------------------------------------

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

struct JsonOut {
    std::string text = "{";
    void raw(const char* key, const std::string& value) {
        if (text.size() > 1)
            text += ", ";
        text += quoted(key) + ": " + value;
    }
    void number(const char* key, double value) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.6g", value);
        raw(key, buffer);
    }
    void string(const char* key, std::string_view value) { raw(key, quoted(value)); }
    void print() { std::printf("%s}\n", text.c_str()); }
};

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty())
        return 0;
    std::size_t index = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size()));
    return sorted[std::min(index, sorted.size() - 1)];
}

// Percentiles for the plots: 1..99 and the tail, in microseconds.
std::string percentileCurve(const std::vector<double>& sorted) {
    std::string out = "[";
    auto add = [&](double p) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%s[%g, %.2f]", out.size() > 1 ? ", " : "", p,
                      percentile(sorted, p) * 1e6);
        out += buffer;
    };
    for (int p = 1; p < 100; ++p)
        add(p);
    for (double p : {99.5, 99.9, 99.99})
        add(p);
    return out + "]";
}

std::string sampleList(const std::vector<double>& values, double scale) {
    std::string out = "[";
    for (double v : values) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%s%.3f", out.size() > 1 ? ", " : "", v * scale);
        out += buffer;
    }
    return out + "]";
}

// ---- WebSocket framing ------------------------------------------------------

// A masked client frame. The key is fixed: the servers under test do not
// care, and the same bytes can be sent again without rebuilding them.
std::string clientFrame(int opcode, std::string_view payload, bool final = true) {
    std::string frame;
    frame.push_back(static_cast<char>((final ? 0x80 : 0) | opcode));
    std::size_t n = payload.size();
    if (n < 126) {
        frame.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>(n >> 8));
        frame.push_back(static_cast<char>(n & 0xFF));
    } else {
        frame.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(static_cast<char>(static_cast<std::uint64_t>(n) >> shift));
    }
    const unsigned char mask[4] = {0x37, 0xFA, 0x21, 0x3D};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < n; ++i)
        frame.push_back(static_cast<char>(payload[i] ^ mask[i & 3]));
    return frame;
}

// A text message as fragments of at most `fragment` bytes (0: one frame).
std::string clientMessage(std::string_view text, std::size_t fragment) {
    if (fragment == 0 || text.size() <= fragment)
        return clientFrame(1, text);
    std::string frames;
    for (std::size_t at = 0; at < text.size(); at += fragment)
        frames +=
            clientFrame(at == 0 ? 1 : 0, text.substr(at, fragment), at + fragment >= text.size());
    return frames;
}

struct Frame {
    int opcode = 0;
    std::string_view payload;
    std::size_t size = 0;  // 0: not complete yet
};

Frame parseFrame(std::string_view bytes) {
    Frame frame;
    if (bytes.size() < 2)
        return frame;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t header = 2;
    std::uint64_t length = b[1] & 0x7F;
    if (length == 126) {
        if (bytes.size() < 4)
            return frame;
        length = (b[2] << 8) | b[3];
        header = 4;
    } else if (length == 127) {
        if (bytes.size() < 10)
            return frame;
        length = 0;
        for (int i = 2; i < 10; ++i)
            length = (length << 8) | b[i];
        header = 10;
    }
    if (b[1] & 0x80)
        header += 4;  // servers do not mask, but be safe
    if (bytes.size() < header + length)
        return frame;
    frame.opcode = b[0] & 0x0F;
    frame.payload = bytes.substr(header, length);
    frame.size = header + length;
    return frame;
}

std::string upgradeRequest(int port) {
    return "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
           "Origin: https://localhost\r\n\r\n";
}

// ---- TLS --------------------------------------------------------------------

SSL_CTX* clientContext(const std::string& caFile) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr)
        return nullptr;
    // Both servers are compared on TLS 1.2, the endpoint's protocol.
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
    if (SSL_CTX_load_verify_locations(context, caFile.c_str(), nullptr) != 1) {
        SSL_CTX_free(context);
        return nullptr;
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // Every handshake is a full one.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return context;
}

SSL* newSession(SSL_CTX* context, int fd) {
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    SSL_set1_host(ssl, "localhost");
    SSL_set_connect_state(ssl);
    return ssl;
}

int loopbackSocket(int port, bool blocking, int* connectResult) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    *connectResult = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
}

// ---- the event loop ---------------------------------------------------------

enum Phase { TcpConnecting, TlsHandshake, Upgrading, Open, Closed };

struct Connection {
    int index = 0;
    int fd = -1;
    SSL* ssl = nullptr;
    Phase phase = TcpConnecting;
    std::uint32_t watched = 0;
    std::string in;
    std::size_t inStart = 0;
    std::string out;
    std::deque<double> sent;
    double started = 0, tcpDone = 0, tlsDone = 0, opened = 0;
    // push mode
    int step = 0;
    int roundsDone = 0;
    double resumeAt = 0, startReply = 0, firstTick = 0;
};

struct Loop {
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    SSL_CTX* context = nullptr;
    int port = 0;
    std::string upgrade;
    // Offered by every new connection when set.
    SSL_SESSION* offer = nullptr;
    std::vector<std::unique_ptr<Connection>> connections;
    std::function<void(Connection&)> onOpen = [](Connection&) {};
    std::function<void(Connection&, std::string_view)> onText = [](Connection&, std::string_view) {
    };
    std::function<void(Connection&)> onClosed = [](Connection&) {};
    long failures = 0;
    std::string lastError;

    void watch(Connection& c, std::uint32_t events) {
        if (c.watched == events)
            return;
        epoll_event event{};
        event.events = events;
        event.data.ptr = &c;
        epoll_ctl(epoll, c.watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c.fd, &event);
        c.watched = events;
    }

    void close(Connection& c, bool failed) {
        if (c.phase == Closed)
            return;
        if (failed) {
            ++failures;
            unsigned long error = ERR_peek_last_error();
            lastError = error != 0 ? ERR_error_string(error, nullptr) : std::strerror(errno);
            ERR_clear_error();
        }
        if (c.ssl != nullptr)
            SSL_free(c.ssl);
        c.ssl = nullptr;
        if (c.fd >= 0)
            ::close(c.fd);  // also takes it out of the epoll set
        c.fd = -1;
        c.watched = 0;
        c.phase = Closed;
        onClosed(c);
    }

    void start(Connection& c) {
        c.phase = TcpConnecting;
        c.in.clear();
        c.inStart = 0;
        c.out.clear();
        c.sent.clear();
        c.started = now();
        int rc = 0;
        c.fd = loopbackSocket(port, false, &rc);
        if (c.fd < 0 || (rc != 0 && errno != EINPROGRESS)) {
            close(c, true);
            return;
        }
        watch(c, EPOLLOUT);
    }

    Connection& add() {
        connections.push_back(std::make_unique<Connection>());
        connections.back()->index = static_cast<int>(connections.size()) - 1;
        return *connections.back();
    }

    // Writes a frame now when nothing waits before it, so that every frame
    // leaves as its own TLS record, the way a browser sends them.
    void send(Connection& c, std::string_view bytes) {
        if (c.phase != Open && c.phase != Upgrading)
            return;
        if (c.out.empty()) {
            int n = SSL_write(c.ssl, bytes.data(), static_cast<int>(bytes.size()));
            if (n > 0)
                bytes.remove_prefix(static_cast<std::size_t>(n));
            else if (SSL_get_error(c.ssl, n) != SSL_ERROR_WANT_WRITE) {
                close(c, true);
                return;
            }
        }
        if (!bytes.empty()) {
            c.out.append(bytes);
            watch(c, EPOLLIN | EPOLLOUT);
        }
    }

    bool flush(Connection& c) {
        while (!c.out.empty()) {
            int n = SSL_write(c.ssl, c.out.data(), static_cast<int>(c.out.size()));
            if (n > 0) {
                c.out.erase(0, static_cast<std::size_t>(n));
                continue;
            }
            if (SSL_get_error(c.ssl, n) == SSL_ERROR_WANT_WRITE) {
                watch(c, EPOLLIN | EPOLLOUT);
                return true;
            }
            close(c, true);
            return false;
        }
        watch(c, EPOLLIN);
        return true;
    }

    void handle(Connection& c, std::uint32_t events) {
        if (c.phase == TcpConnecting) {
            int error = 0;
            socklen_t length = sizeof error;
            getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0 || (events & (EPOLLERR | EPOLLHUP))) {
                errno = error;
                close(c, true);
                return;
            }
            c.tcpDone = now();
            c.ssl = newSession(context, c.fd);
            if (offer != nullptr)
                SSL_set_session(c.ssl, offer);
            c.phase = TlsHandshake;
        }
        if (c.phase == TlsHandshake) {
            int rc = SSL_do_handshake(c.ssl);
            if (rc != 1) {
                int error = SSL_get_error(c.ssl, rc);
                if (error == SSL_ERROR_WANT_READ)
                    watch(c, EPOLLIN);
                else if (error == SSL_ERROR_WANT_WRITE)
                    watch(c, EPOLLOUT);
                else
                    close(c, true);
                return;
            }
            c.tlsDone = now();
            c.phase = Upgrading;
            send(c, upgrade);
            if (c.phase == Closed)
                return;
            watch(c, c.out.empty() ? EPOLLIN : EPOLLIN | EPOLLOUT);
            return;
        }
        if ((events & EPOLLOUT) && !flush(c))
            return;
        if (events & (EPOLLIN | EPOLLERR | EPOLLHUP))
            receive(c);
    }

    void receive(Connection& c) {
        char buffer[16384];
        for (;;) {
            int n = SSL_read(c.ssl, buffer, sizeof buffer);
            if (n > 0) {
                c.in.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            int error = SSL_get_error(c.ssl, n);
            if (error == SSL_ERROR_WANT_READ)
                break;
            if (error == SSL_ERROR_WANT_WRITE) {
                watch(c, EPOLLIN | EPOLLOUT);
                break;
            }
            process(c);
            close(c, error != SSL_ERROR_ZERO_RETURN);
            return;
        }
        process(c);
    }

    void process(Connection& c) {
        if (c.phase == Upgrading) {
            std::size_t end = c.in.find("\r\n\r\n");
            if (end == std::string::npos)
                return;
            if (c.in.compare(0, 12, "HTTP/1.1 101") != 0) {
                errno = EPROTO;
                close(c, true);
                return;
            }
            c.inStart = end + 4;
            c.phase = Open;
            c.opened = now();
            onOpen(c);
        }
        while (c.phase == Open) {
            Frame frame = parseFrame(std::string_view(c.in).substr(c.inStart));
            if (frame.size == 0)
                break;
            c.inStart += frame.size;
            if (frame.opcode == 1) {
                onText(c, frame.payload);
            } else if (frame.opcode == 9) {
                send(c, clientFrame(10, frame.payload));
            } else if (frame.opcode == 8) {
                close(c, false);
                return;
            }
        }
        if (c.inStart == c.in.size()) {
            c.in.clear();
            c.inStart = 0;
        } else if (c.inStart > 65536) {
            c.in.erase(0, c.inStart);
            c.inStart = 0;
        }
    }

    // Runs the loop until done() or the deadline; true when done() held.
    bool runUntil(const std::function<bool()>& done, double deadline,
                  const std::function<double()>& nextTimer = nullptr) {
        epoll_event events[256];
        for (;;) {
            if (done())
                return true;
            double t = now();
            if (t >= deadline)
                return false;
            double wake = deadline;
            if (nextTimer)
                wake = std::min(wake, nextTimer());
            int timeout = static_cast<int>(std::max(0.0, (wake - t) * 1000.0) + 0.999);
            int n = epoll_wait(epoll, events, 256, timeout);
            for (int i = 0; i < n; ++i)
                handle(*static_cast<Connection*>(events[i].data.ptr), events[i].events);
        }
    }

    void closeAll() {
        std::string goodbye = clientFrame(8, std::string_view("\x03\xE8", 2));
        for (auto& c : connections) {
            if (c->phase == Open) {
                send(*c, goodbye);
                if (c->ssl != nullptr)
                    SSL_shutdown(c->ssl);
            }
            close(*c, false);
        }
    }

    bool openAll(int count, double timeoutSeconds) {
        for (int i = 0; i < count; ++i)
            start(add());
        return runUntil(
            [&] {
                return std::all_of(connections.begin(), connections.end(),
                                   [](const auto& c) { return c->phase == Open; });
            },
            now() + timeoutSeconds);
    }
};

void addCommon(JsonOut& out, Loop& loop) {
    out.number("failures", static_cast<double>(loop.failures));
    if (!loop.lastError.empty())
        out.string("last_error", loop.lastError);
}

// The key exchange group the server chose, such as X25519 or secp256r1.
std::string keyExchangeOf(SSL* ssl) {
    EVP_PKEY* key = nullptr;
    if (ssl == nullptr || SSL_get_peer_tmp_key(ssl, &key) != 1)
        return "";
    char group[64] = "";
    std::size_t length = 0;
    std::string name = EVP_PKEY_get_group_name(key, group, sizeof group, &length) == 1
                           ? group
                           : EVP_PKEY_get0_type_name(key);
    EVP_PKEY_free(key);
    return name;
}

std::string cipherOf(Loop& loop) {
    for (auto& c : loop.connections)
        if (c->ssl != nullptr)
            return SSL_get_cipher_name(c->ssl);
    return "";
}

// ---- modes ------------------------------------------------------------------

int roundTrips(const Options& options, Loop& loop) {
    // The echo text is "hello", or as many letters as --size asks for.
    std::string echoText = options.size == 5 ? "hello" : std::string(options.size, 'x');
    std::string text =
        options.message == "echo"
            ? R"({"target":"echo","request":{"act":"echo","text":")" + echoText + "\"}}"
            : R"({"request":{"act":"HELLO"}})";
    const std::string frame = clientMessage(text, options.fragment);
    if (!loop.openAll(options.pages, 60)) {
        std::fprintf(stderr, "wss_load: could not open %d pages: %s\n", options.pages,
                     loop.lastError.c_str());
        return 1;
    }
    std::string cipher = cipherOf(loop);
    double recordFrom = now() + options.warmup;
    double recordUntil = recordFrom + options.seconds;
    bool stopping = false;
    std::vector<double> latencies;
    latencies.reserve(1 << 20);
    long replies = 0, odd = 0;
    std::size_t replySize = 0;
    std::string firstReply;
    loop.onText = [&](Connection& c, std::string_view payload) {
        double t = now();
        if (c.sent.empty()) {
            ++odd;
            return;
        }
        double sentAt = c.sent.front();
        c.sent.pop_front();
        if (firstReply.empty()) {
            firstReply = payload;
            replySize = payload.size();
        } else if (payload.size() != replySize) {
            ++odd;
        }
        if (t >= recordFrom && t < recordUntil) {
            latencies.push_back(t - sentAt);
            ++replies;
        }
        if (!stopping) {
            c.sent.push_back(now());
            loop.send(c, frame);
        }
    };
    loop.onClosed = [&](Connection& c) { c.sent.clear(); };
    for (auto& c : loop.connections)
        for (int i = 0; i < options.inflight; ++i) {
            c->sent.push_back(now());
            loop.send(*c, frame);
        }
    loop.runUntil([] { return false; }, recordFrom);
    double cpuStart = processCpuSeconds(options.pid), ownStart = ownCpuSeconds();
    double wallStart = now();
    loop.runUntil([] { return false; }, recordUntil);
    double cpuEnd = processCpuSeconds(options.pid), ownEnd = ownCpuSeconds();
    double wall = now() - wallStart;
    stopping = true;
    loop.runUntil(
        [&] {
            return std::all_of(loop.connections.begin(), loop.connections.end(),
                               [](const auto& c) { return c->sent.empty(); });
        },
        now() + 5);
    loop.closeAll();

    std::sort(latencies.begin(), latencies.end());
    JsonOut out;
    out.number("pages", options.pages);
    out.number("inflight", options.inflight);
    out.string("message", options.message);
    out.number("size", static_cast<double>(text.size()));
    out.number("fragment", static_cast<double>(options.fragment));
    out.number("seconds", wall);
    out.number("replies", static_cast<double>(replies));
    out.number("rate", static_cast<double>(replies) / wall);
    out.number("p50_us", percentile(latencies, 50) * 1e6);
    out.number("p90_us", percentile(latencies, 90) * 1e6);
    out.number("p99_us", percentile(latencies, 99) * 1e6);
    out.number("p999_us", percentile(latencies, 99.9) * 1e6);
    out.number("max_us", latencies.empty() ? 0 : latencies.back() * 1e6);
    if (options.pid > 0) {
        out.number("server_cpu_s", cpuEnd - cpuStart);
        out.number("cpu_us_per_msg", replies > 0 ? (cpuEnd - cpuStart) / replies * 1e6 : 0);
    }
    out.number("client_cpu_s", ownEnd - ownStart);
    out.number("odd_replies", static_cast<double>(odd));
    out.string("first_reply", firstReply);
    out.string("cipher", cipher);
    addCommon(out, loop);
    out.raw("curve", percentileCurve(latencies));
    out.print();
    return replies > 0 ? 0 : 1;
}

int handshakes(const Options& options, Loop& loop) {
    double recordFrom = now() + options.warmup;
    double recordUntil = recordFrom + options.seconds;
    long completed = 0, resumed = 0;
    double sumTotal = 0, sumTls = 0, sumTcp = 0;
    std::string cipher, keyExchange;
    bool stopping = false;
    std::vector<double> totals;
    const std::string goodbye = clientFrame(8, std::string_view("\x03\xE8", 2));
    loop.onOpen = [&](Connection& c) {
        double t = now();
        if (t >= recordFrom && t < recordUntil) {
            ++completed;
            sumTotal += t - c.started;
            sumTls += c.tlsDone - c.tcpDone;
            sumTcp += c.tcpDone - c.started;
            totals.push_back(t - c.started);
            if (SSL_session_reused(c.ssl))
                ++resumed;
        }
        // A full handshake's session is what the next connections offer.
        if (options.resume && !SSL_session_reused(c.ssl)) {
            if (loop.offer != nullptr)
                SSL_SESSION_free(loop.offer);
            loop.offer = SSL_get1_session(c.ssl);
        }
        if (cipher.empty()) {
            cipher = SSL_get_cipher_name(c.ssl);
            keyExchange = keyExchangeOf(c.ssl);
        }
        loop.send(c, goodbye);
        if (c.ssl != nullptr)
            SSL_shutdown(c.ssl);
        loop.close(c, false);
    };
    loop.onClosed = [&](Connection& c) {
        if (!stopping && loop.failures < 1000)
            loop.start(c);
    };
    for (int i = 0; i < options.concurrency; ++i)
        loop.start(loop.add());
    loop.runUntil([] { return false; }, recordFrom);
    double cpuStart = processCpuSeconds(options.pid), wallStart = now();
    loop.runUntil([] { return false; }, recordUntil);
    double cpuEnd = processCpuSeconds(options.pid), wall = now() - wallStart;
    stopping = true;
    loop.runUntil(
        [&] {
            return std::all_of(loop.connections.begin(), loop.connections.end(),
                               [](const auto& c) { return c->phase == Closed; });
        },
        now() + 10);
    loop.closeAll();

    std::sort(totals.begin(), totals.end());
    JsonOut out;
    out.number("concurrency", options.concurrency);
    out.number("seconds", wall);
    out.number("handshakes", static_cast<double>(completed));
    out.number("resumed", static_cast<double>(resumed));
    out.number("rate", static_cast<double>(completed) / wall);
    if (completed > 0) {
        out.number("mean_ms", sumTotal / completed * 1e3);
        out.number("p50_ms", percentile(totals, 50) * 1e3);
        out.number("tls_mean_ms", sumTls / completed * 1e3);
        out.number("tcp_mean_ms", sumTcp / completed * 1e3);
        out.number("tls_share", sumTls / sumTotal);
    }
    if (options.pid > 0) {
        out.number("server_cpu_s", cpuEnd - cpuStart);
        out.number("cpu_ms_per_handshake",
                   completed > 0 ? (cpuEnd - cpuStart) / completed * 1e3 : 0);
    }
    out.string("cipher", cipher);
    out.string("key_exchange", keyExchange);
    addCommon(out, loop);
    out.print();
    return completed > 0 ? 0 : 1;
}

int pushLatency(const Options& options, Loop& loop) {
    const std::string start = clientFrame(1, R"({"target":"ticker","request":{"act":"start"}})");
    const std::string stop = clientFrame(1, R"({"target":"ticker","request":{"act":"stop"}})");
    if (!loop.openAll(options.pages, 60)) {
        std::fprintf(stderr, "wss_load: could not open %d pages: %s\n", options.pages,
                     loop.lastError.c_str());
        return 1;
    }
    std::mt19937 random(12345);
    std::uniform_real_distribution<double> pause(0.0, 0.1);
    std::vector<double> latencies, periods;
    // Steps: 0 pause, 1 start sent, 2 waiting for the first tick, 3 for the
    // second, 4 stop sent.
    loop.onText = [&](Connection& c, std::string_view text) {
        double t = now();
        bool tick = text.find("\"tick\"") != std::string_view::npos;
        if (c.step == 1 && tick) {
            // Pushed before the start reply got here: nothing was waited for.
            c.firstTick = t;
            c.step = 11;
        } else if ((c.step == 1 || c.step == 11) && text.find("\"start\"") != std::string::npos) {
            c.startReply = t;
            if (c.step == 11) {
                latencies.push_back(0);
                c.step = 3;
            } else {
                c.step = 2;
            }
        } else if (c.step == 2 && tick) {
            latencies.push_back(t - c.startReply);
            c.firstTick = t;
            c.step = 3;
        } else if (c.step == 3 && tick) {
            periods.push_back(t - c.firstTick);
            c.step = 4;
            loop.send(c, stop);
        } else if (c.step == 4 && text.find("\"stop\"") != std::string::npos) {
            ++c.roundsDone;
            c.step = 0;
            c.resumeAt = t + pause(random);
        }
    };
    for (auto& c : loop.connections)
        c->resumeAt = now() + pause(random);
    auto nextTimer = [&] {
        double t = now();
        double next = t + 1;
        for (auto& c : loop.connections) {
            if (c->step != 0 || c->roundsDone >= options.rounds || c->phase != Open)
                continue;
            if (c->resumeAt <= t) {
                c->step = 1;
                loop.send(*c, start);
            } else {
                next = std::min(next, c->resumeAt);
            }
        }
        return next;
    };
    bool done = loop.runUntil(
        [&] {
            return std::all_of(
                loop.connections.begin(), loop.connections.end(),
                [&](const auto& c) { return c->roundsDone >= options.rounds || c->phase != Open; });
        },
        now() + options.rounds * 1.0 + 30, nextTimer);
    loop.closeAll();

    std::vector<double> sorted = latencies;
    std::sort(sorted.begin(), sorted.end());
    std::sort(periods.begin(), periods.end());
    JsonOut out;
    out.number("pages", options.pages);
    out.number("samples", static_cast<double>(latencies.size()));
    out.number("p50_ms", percentile(sorted, 50) * 1e3);
    out.number("p90_ms", percentile(sorted, 90) * 1e3);
    out.number("p99_ms", percentile(sorted, 99) * 1e3);
    out.number("max_ms", sorted.empty() ? 0 : sorted.back() * 1e3);
    double sum = std::accumulate(sorted.begin(), sorted.end(), 0.0);
    out.number("mean_ms", sorted.empty() ? 0 : sum / static_cast<double>(sorted.size()) * 1e3);
    out.number("period_p50_ms", percentile(periods, 50) * 1e3);
    out.number("period_p99_ms", percentile(periods, 99) * 1e3);
    out.number("complete", done ? 1 : 0);
    out.raw("samples_ms", sampleList(sorted, 1e3));
    addCommon(out, loop);
    out.print();
    return latencies.empty() ? 1 : 0;
}

int idle(const Options& options, Loop& loop) {
    const std::string hello = clientFrame(1, R"({"request":{"act":"HELLO"}})");
    if (options.pages > 0 && !loop.openAll(options.pages, 60)) {
        std::fprintf(stderr, "wss_load: could not open %d pages: %s\n", options.pages,
                     loop.lastError.c_str());
        return 1;
    }
    long answered = 0;
    loop.onText = [&](Connection&, std::string_view) { ++answered; };
    for (auto& c : loop.connections)
        loop.send(*c, hello);
    loop.runUntil([&] { return answered >= options.pages; }, now() + 10);
    // Let the answers and the connections' set-up settle first.
    loop.runUntil([] { return false; }, now() + 1);
    double cpuStart = processCpuSeconds(options.pid), wallStart = now();
    loop.runUntil([] { return false; }, wallStart + options.seconds);
    double cpuEnd = processCpuSeconds(options.pid), wall = now() - wallStart;
    JsonOut out;
    out.number("pages", options.pages);
    out.number("seconds", wall);
    out.number("cpu_percent", (cpuEnd - cpuStart) / wall * 100);
    out.number("rss_kib", static_cast<double>(statusField(options.pid, "VmRSS")));
    out.number("rss_anon_kib", static_cast<double>(statusField(options.pid, "RssAnon")));
    out.number("rss_file_kib", static_cast<double>(statusField(options.pid, "RssFile")));
    out.number("pss_kib", static_cast<double>(rollupField(options.pid, "Pss")));
    out.number("vsz_kib", static_cast<double>(statusField(options.pid, "VmSize")));
    out.number("threads", static_cast<double>(statusField(options.pid, "Threads")));
    out.number("open_pages",
               static_cast<double>(std::count_if(loop.connections.begin(), loop.connections.end(),
                                                 [](const auto& c) { return c->phase == Open; })));
    addCommon(out, loop);
    loop.closeAll();
    out.print();
    return 0;
}

// ---- start-up ---------------------------------------------------------------

bool blockingOpen(SSL_CTX* context, int port, double deadline, double* listening, bool tcpOnly) {
    for (;;) {
        int rc = 0;
        int fd = loopbackSocket(port, true, &rc);
        if (fd >= 0 && rc == 0) {
            *listening = now();
            if (tcpOnly) {
                ::close(fd);
                return true;
            }
            SSL* ssl = newSession(context, fd);
            bool ok = SSL_connect(ssl) == 1;
            std::string request = upgradeRequest(port);
            ok = ok && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0;
            std::string reply;
            char buffer[4096];
            while (ok && reply.find("\r\n\r\n") == std::string::npos) {
                int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n <= 0)
                    ok = false;
                else
                    reply.append(buffer, static_cast<std::size_t>(n));
            }
            ok = ok && reply.compare(0, 12, "HTTP/1.1 101") == 0;
            if (!ok) {
                unsigned long error = ERR_peek_last_error();
                std::fprintf(stderr, "wss_load: the first connection failed: %s\n",
                             error != 0      ? ERR_error_string(error, nullptr)
                             : reply.empty() ? "no reply"
                                             : reply.substr(0, 40).c_str());
            }
            SSL_free(ssl);
            ::close(fd);
            return ok;
        }
        if (fd >= 0)
            ::close(fd);
        if (now() > deadline)
            return false;
        usleep(500);
    }
}

int startup(const Options& options, SSL_CTX* context) {
    if (options.command.empty()) {
        std::fprintf(stderr, "wss_load startup: no command after --\n");
        return 2;
    }
    std::vector<double> toListen, toOpen;
    for (int round = 0; round < options.rounds; ++round) {
        std::vector<char*> argv;
        for (const std::string& arg : options.command)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        double started = now();
        pid_t child = fork();
        if (child == 0) {
            int devNull = open("/dev/null", O_RDWR);
            dup2(devNull, 1);
            dup2(devNull, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        double listening = 0;
        bool ok = blockingOpen(context, options.port, started + 20, &listening, options.tcpOnly);
        double opened = now();
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        if (!ok) {
            std::fprintf(stderr, "wss_load startup: no connection\n");
            return 1;
        }
        toListen.push_back(listening - started);
        toOpen.push_back(opened - started);
        usleep(200000);
    }
    std::vector<double> listenSorted = toListen, openSorted = toOpen;
    std::sort(listenSorted.begin(), listenSorted.end());
    std::sort(openSorted.begin(), openSorted.end());
    JsonOut out;
    out.number("rounds", options.rounds);
    out.number("listen_p50_ms", percentile(listenSorted, 50) * 1e3);
    out.number("open_p50_ms", percentile(openSorted, 50) * 1e3);
    out.number("open_min_ms", openSorted.front() * 1e3);
    out.number("open_max_ms", openSorted.back() * 1e3);
    out.raw("open_ms", sampleList(toOpen, 1e3));
    out.print();
    return 0;
}

bool parseOptions(int argc, char** argv, Options& options) {
    if (argc < 2)
        return false;
    options.mode = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            for (++i; i < argc; ++i)
                options.command.push_back(argv[i]);
            break;
        }
        if (i + 1 >= argc)
            return false;
        std::string value = argv[++i];
        if (arg == "--port")
            options.port = std::atoi(value.c_str());
        else if (arg == "--ca")
            options.ca = value;
        else if (arg == "--pages")
            options.pages = std::atoi(value.c_str());
        else if (arg == "--inflight")
            options.inflight = std::atoi(value.c_str());
        else if (arg == "--message")
            options.message = value;
        else if (arg == "--fragment")
            options.fragment = std::stoul(value);
        else if (arg == "--size")
            options.size = std::atoi(value.c_str());
        else if (arg == "--warmup")
            options.warmup = std::atof(value.c_str());
        else if (arg == "--seconds")
            options.seconds = std::atof(value.c_str());
        else if (arg == "--pid")
            options.pid = std::atoi(value.c_str());
        else if (arg == "--concurrency")
            options.concurrency = std::atoi(value.c_str());
        else if (arg == "--rounds")
            options.rounds = std::atoi(value.c_str());
        else if (arg == "--tcp-only")
            options.tcpOnly = value == "1";
        else if (arg == "--resume")
            options.resume = value == "1";
        else
            return false;
    }
    return !options.ca.empty();
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: wss_load rtt|handshake|push|idle|startup --ca FILE [--port P] ...\n"
                     "(see the head of bench/wss_load.cpp)\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    SSL_CTX* context = clientContext(options.ca);
    if (context == nullptr) {
        std::fprintf(stderr, "wss_load: cannot use the CA file %s\n", options.ca.c_str());
        return 2;
    }
    if (options.mode == "startup")
        return startup(options, context);
    if (options.resume)
        SSL_CTX_clear_options(context, SSL_OP_NO_TICKET);
    Loop loop;
    loop.context = context;
    loop.port = options.port;
    loop.upgrade = upgradeRequest(options.port);
    if (options.mode == "rtt")
        return roundTrips(options, loop);
    if (options.mode == "handshake")
        return handshakes(options, loop);
    if (options.mode == "push")
        return pushLatency(options, loop);
    if (options.mode == "idle")
        return idle(options, loop);
    std::fprintf(stderr, "wss_load: unknown mode %s\n", options.mode.c_str());
    return 2;
}
