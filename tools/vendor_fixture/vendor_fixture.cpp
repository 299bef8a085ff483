// Serves the files under a directory over HTTPS on 127.0.0.1, the way the
// vendor's servers would, plus faults a test can ask for per request:
//
//   status=N      answer with status N (the file's body, or none for 204/304)
//   redirects=N   a chain of N redirects to the same path before the answer
//   loop=1        redirect to the very same address, for ever
//   tohttp=1      redirect to the same path on a plain-http port
//   delay=MS      wait before answering
//   cut=N         close the connection after N bytes of the body
//   stall=N       after N bytes of the body send nothing more, holding the
//                 connection open (for ten minutes, or until the server ends)
//   nolength=1    no Content-Length; the body ends with the connection
//   noranges=1    ignore Range and always send the whole body with 200
//   length=N      announce a Content-Length of N whatever the body's length
//
// GET /__requests?path=/x answers how many requests for /x arrived so far.
// GET /__knobs?path=/x&KNOB=V... sets the knobs of every later request for /x
// (its own query still wins); /__knobs?path=/x alone clears them. So a test
// can change faults under an address that a client has already taken in.
// Pages, scripts and style sheets go out with their own types, and a path
// ending in / serves its index.html, so that a browser can show a page from
// the directory (the demo).
//
// Usage: vendor_fixture --root DIR --port N --cert PEMFILE [--stdin-lifeline]
// Port 0 picks a free port. The HTTPS port is printed on stdout as one line.
// With --stdin-lifeline the server ends when its standard input closes, so a
// test that dies takes its server with it.

#include <civetweb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace {

std::string rootDirectory;
std::atomic<int> plainHttpPort{0};

std::mutex countsMutex;
std::map<std::string, long> requestCounts;
std::map<std::string, std::string> pathKnobs;  // path -> query text of its knobs

struct Knobs {
    int status = 0;
    long redirects = 0;
    bool toHttp = false;
    bool loop = false;
    long delayMs = 0;
    long long cut = -1;
    long long stall = -1;
    bool noLength = false;
    bool noRanges = false;
    long long length = -1;
};

long long queryNumber(const char* query, const char* name, long long fallback) {
    char text[32];
    if (query == nullptr || mg_get_var(query, std::strlen(query), name, text, sizeof text) < 0)
        return fallback;
    return std::strtoll(text, nullptr, 10);
}

// The knobs of query; those it does not name keep their values from base.
Knobs knobsOf(const char* query, const Knobs& base = {}) {
    Knobs k;
    k.status = static_cast<int>(queryNumber(query, "status", base.status));
    k.redirects = queryNumber(query, "redirects", base.redirects);
    k.toHttp = queryNumber(query, "tohttp", base.toHttp) != 0;
    k.loop = queryNumber(query, "loop", base.loop) != 0;
    k.delayMs = queryNumber(query, "delay", base.delayMs);
    k.cut = queryNumber(query, "cut", base.cut);
    k.stall = queryNumber(query, "stall", base.stall);
    k.noLength = queryNumber(query, "nolength", base.noLength) != 0;
    k.noRanges = queryNumber(query, "noranges", base.noRanges) != 0;
    k.length = queryNumber(query, "length", base.length);
    return k;
}

std::string queryOf(const Knobs& k) {
    std::ostringstream q;
    if (k.status != 0)
        q << "&status=" << k.status;
    // Always: a count of 0 must also win over the path's stored knobs.
    q << "&redirects=" << k.redirects;
    if (k.toHttp)
        q << "&tohttp=1";
    if (k.delayMs != 0)
        q << "&delay=" << k.delayMs;
    if (k.cut >= 0)
        q << "&cut=" << k.cut;
    if (k.stall >= 0)
        q << "&stall=" << k.stall;
    if (k.noLength)
        q << "&nolength=1";
    if (k.noRanges)
        q << "&noranges=1";
    if (k.length >= 0)
        q << "&length=" << k.length;
    // Every part starts with '&': the first becomes the '?'.
    std::string text = q.str();
    if (!text.empty())
        text[0] = '?';
    return text;
}

const char* reasonOf(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 416:
            return "Range Not Satisfiable";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

void sendHead(mg_connection* c, int status, long long length, const std::string& extra) {
    mg_printf(c, "HTTP/1.1 %d %s\r\nConnection: close\r\n%s", status, reasonOf(status),
              extra.c_str());
    if (length >= 0)
        mg_printf(c, "Content-Length: %lld\r\n", length);
    mg_printf(c, "\r\n");
}

void sendText(mg_connection* c, int status, const std::string& body,
              const std::string& extra = "") {
    sendHead(c, status, static_cast<long long>(body.size()), extra + "Content-Type: text/html\r\n");
    mg_write(c, body.data(), body.size());
}

void redirect(mg_connection* c, const std::string& location) {
    sendText(c, 302, "<html><body>moved</body></html>\n", "Location: " + location + "\r\n");
}

// Bytes first..first+length-1 of the file, at most limit of them.
void sendFileBytes(mg_connection* c, std::FILE* file, long long first, long long length,
                   long long limit) {
    if (limit >= 0 && limit < length)
        length = limit;
    if (fseeko(file, first, SEEK_SET) != 0)
        return;
    char chunk[64 * 1024];
    while (length > 0) {
        std::size_t want = length < static_cast<long long>(sizeof chunk)
                               ? static_cast<std::size_t>(length)
                               : sizeof chunk;
        std::size_t got = std::fread(chunk, 1, want, file);
        if (got == 0 || mg_write(c, chunk, got) <= 0)
            return;
        length -= static_cast<long long>(got);
    }
}

// "bytes=A-" or "bytes=A-B"; false for anything else.
bool parseRange(const char* header, long long size, long long& first, long long& last) {
    if (header == nullptr || std::strncmp(header, "bytes=", 6) != 0)
        return false;
    char* end = nullptr;
    first = std::strtoll(header + 6, &end, 10);
    if (end == header + 6 || *end != '-' || first < 0)
        return false;
    last = size - 1;
    if (end[1] != '\0')
        last = std::strtoll(end + 1, nullptr, 10);
    if (last > size - 1)
        last = size - 1;
    return true;
}

std::string contentTypeOf(const std::string& path) {
    static const std::pair<const char*, const char*> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
    };
    for (const auto& [suffix, type] : types) {
        std::size_t n = std::strlen(suffix);
        if (path.size() >= n && path.compare(path.size() - n, n, suffix) == 0)
            return type;
    }
    return "application/octet-stream";
}

int answerRequestCount(mg_connection* c, const char* query) {
    char path[1024];
    if (query == nullptr || mg_get_var(query, std::strlen(query), "path", path, sizeof path) < 0) {
        sendText(c, 400, "path missing\n");
        return 1;
    }
    long count = 0;
    {
        std::lock_guard lock(countsMutex);
        auto it = requestCounts.find(path);
        if (it != requestCounts.end())
            count = it->second;
    }
    sendText(c, 200, std::to_string(count));
    return 1;
}

int setPathKnobs(mg_connection* c, const char* query) {
    char path[1024];
    if (query == nullptr || mg_get_var(query, std::strlen(query), "path", path, sizeof path) < 0) {
        sendText(c, 400, "path missing\n");
        return 1;
    }
    {
        std::lock_guard lock(countsMutex);
        pathKnobs[path] = query;
    }
    sendText(c, 200, "ok\n");
    return 1;
}

int onRequest(mg_connection* c, void*) {
    const mg_request_info* request = mg_get_request_info(c);
    std::string path = request->local_uri != nullptr ? request->local_uri : "/";
    if (path == "/__requests")
        return answerRequestCount(c, request->query_string);
    if (path == "/__knobs")
        return setPathKnobs(c, request->query_string);
    std::string storedKnobs;
    {
        std::lock_guard lock(countsMutex);
        ++requestCounts[path];
        auto it = pathKnobs.find(path);
        if (it != pathKnobs.end())
            storedKnobs = it->second;
    }

    Knobs k = knobsOf(request->query_string, knobsOf(storedKnobs.c_str()));
    if (k.delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(k.delayMs));
    if (k.loop) {
        const char* query = request->query_string;
        redirect(c, path + (query != nullptr && *query != '\0' ? "?" + std::string(query) : ""));
        return 1;
    }
    if (k.redirects > 0) {
        --k.redirects;
        redirect(c, path + queryOf(k));
        return 1;
    }
    if (k.toHttp) {
        redirect(c, "http://127.0.0.1:" + std::to_string(plainHttpPort.load()) + path);
        return 1;
    }

    if (path.back() == '/')
        path += "index.html";
    std::string filePath = rootDirectory + path;
    struct stat info {};
    std::FILE* file = nullptr;
    if (path.find("..") == std::string::npos && stat(filePath.c_str(), &info) == 0 &&
        S_ISREG(info.st_mode))
        file = std::fopen(filePath.c_str(), "rb");
    if (file == nullptr) {
        sendText(c, k.status != 0 ? k.status : 404,
                 "<html><body><h1>404 Not Found</h1></body></html>\n");
        return 1;
    }

    long long size = info.st_size;
    int status = 200;
    long long first = 0;
    long long length = size;
    std::string extra = "Content-Type: " + contentTypeOf(path) + "\r\nAccept-Ranges: bytes\r\n";
    long long last = 0;
    if (k.status != 0) {
        status = k.status;
        if (status == 204 || status == 304)
            length = 0;
    } else if (!k.noRanges && parseRange(mg_get_header(c, "Range"), size, first, last)) {
        if (first >= size || last < first) {
            sendText(c, 416, "", "Content-Range: bytes */" + std::to_string(size) + "\r\n");
            std::fclose(file);
            return 1;
        }
        status = 206;
        length = last - first + 1;
        extra += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) +
                 "/" + std::to_string(size) + "\r\n";
    }
    bool noBody = status == 204 || status == 304;
    long long announced = k.length >= 0 ? k.length : length;
    sendHead(c, status, k.noLength || noBody ? -1 : announced, extra);
    if (!noBody)
        sendFileBytes(c, file, first, length, k.stall >= 0 ? k.stall : k.cut);
    std::fclose(file);
    if (k.stall >= 0)
        std::this_thread::sleep_for(std::chrono::minutes(10));
    return 1;
}

int allowAll(mg_connection*, void*) {
    return 1;
}

int quiet(const mg_connection*, const char*) {
    return 1;
}

bool readFile(const char* path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* root = nullptr;
    const char* certFile = nullptr;
    long port = -1;
    bool stdinLifeline = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--stdin-lifeline") == 0) {
            stdinLifeline = true;
            continue;
        }
        if (i + 1 == argc)
            break;
        if (std::strcmp(argv[i], "--root") == 0)
            root = argv[i + 1];
        else if (std::strcmp(argv[i], "--cert") == 0)
            certFile = argv[i + 1];
        else if (std::strcmp(argv[i], "--port") == 0)
            port = std::strtol(argv[i + 1], nullptr, 10);
        ++i;
    }
    if (root == nullptr || certFile == nullptr || port < 0 || port > 65535) {
        std::fprintf(stderr, "usage: %s --root DIR --port N --cert PEMFILE\n", argv[0]);
        return 2;
    }
    rootDirectory = root;
    static std::string certificate;
    if (!readFile(certFile, certificate)) {
        std::fprintf(stderr, "vendor_fixture: cannot read %s\n", certFile);
        return 2;
    }

    mg_init_library(MG_FEATURES_TLS);
    std::string ports = "127.0.0.1:" + std::to_string(port) + "s,127.0.0.1:0";
    // The server library takes the certificate option as the PEM text itself.
    const char* options[] = {"listening_ports",
                             ports.c_str(),
                             "ssl_certificate",
                             certificate.c_str(),
                             "num_threads",
                             "32",
                             nullptr};
    mg_callbacks callbacks{};
    callbacks.log_message = quiet;
    mg_context* context = mg_start(&callbacks, nullptr, options);
    if (context == nullptr) {
        std::fprintf(stderr, "vendor_fixture: cannot listen on %s\n", ports.c_str());
        return 1;
    }
    mg_set_auth_handler(context, "", allowAll, nullptr);
    mg_set_request_handler(context, "", onRequest, nullptr);

    mg_server_port listening[2] = {};
    int count = mg_get_server_ports(context, 2, listening);
    int httpsPort = 0;
    for (int i = 0; i < count; ++i) {
        if (listening[i].is_ssl)
            httpsPort = listening[i].port;
        else
            plainHttpPort = listening[i].port;
    }
    std::printf("%d\n", httpsPort);
    std::fflush(stdout);
    if (stdinLifeline) {
        char ignored[256];
        while (read(STDIN_FILENO, ignored, sizeof ignored) > 0) {
        }
        std::_Exit(0);  // nothing to keep: requests in flight may just end
    }
    for (;;)
        pause();
}
