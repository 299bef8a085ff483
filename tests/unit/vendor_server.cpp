#include "vendor_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "net/http_transfer.h"

using namespace launcher;

extern char** environ;

std::string testPkiFile(const char* name) {
    return std::string(LAUNCHER_TEST_PKI_DIR) + "/" + name;
}

std::string freshTemporaryDirectory() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "launcher-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeWholeFile(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

VendorServer::VendorServer(const std::string& certificateFile) : root_(freshTemporaryDirectory()) {
    // Close-on-exec everywhere, so no other child holds this server's ends.
    int pipeEnds[2];
    int lifeline[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0)
        return;
    if (pipe2(lifeline, O_CLOEXEC) != 0) {
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        return;
    }
    lifeline_ = lifeline[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, lifeline[0], STDIN_FILENO);
    std::string program = LAUNCHER_TEST_VENDOR_FIXTURE;
    std::string certificate = certificateFile;
    char* argv[] = {program.data(),
                    const_cast<char*>("--root"),
                    root_.data(),
                    const_cast<char*>("--port"),
                    const_cast<char*>("0"),
                    const_cast<char*>("--cert"),
                    certificate.data(),
                    const_cast<char*>("--stdin-lifeline"),
                    nullptr};
    int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[1]);
    close(lifeline[0]);
    if (spawned != 0) {
        pid_ = -1;
        close(pipeEnds[0]);
        return;
    }
    // One line with the port; a server that says nothing in time is broken.
    std::string line;
    pollfd readable{pipeEnds[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&readable, 1, 20000) == 1) {
        char chunk[32];
        ssize_t n = read(pipeEnds[0], chunk, sizeof chunk);
        if (n <= 0)
            break;
        line.append(chunk, static_cast<std::size_t>(n));
    }
    close(pipeEnds[0]);
    port_ = std::atoi(line.c_str());
}

VendorServer::~VendorServer() {
    if (lifeline_ >= 0)
        close(lifeline_);
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

void VendorServer::put(const std::string& path, const std::string& bytes) const {
    writeWholeFile(root_ + path, bytes);
}

std::string VendorServer::url(const std::string& pathAndQuery, const char* host) const {
    return "https://" + std::string(host) + ":" + std::to_string(port_) + pathAndQuery;
}

long VendorServer::requestCount(const std::string& path) const {
    ResponseBuffer buffer{nullptr, 0};
    int rc = fetchToMemory(url("/__requests?path=" + path).c_str(), &buffer, 10);
    std::string text(buffer.bytes == nullptr ? "" : buffer.bytes, buffer.length);
    std::free(buffer.bytes);
    return rc == 0 && !text.empty() ? std::atol(text.c_str()) : -1;
}
