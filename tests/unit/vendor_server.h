// The vendor fixture server for tests: started on an ephemeral loopback port,
// serving a fresh temporary directory, stopped and removed when destroyed
// (or, should the test process die, when its standard input closes).
#pragma once

#include <sys/types.h>

#include <string>

// A file of the development PKI that the build generates.
std::string testPkiFile(const char* name);

// A fresh empty directory; removing it is the caller's business.
std::string freshTemporaryDirectory();

std::string readWholeFile(const std::string& path);
void writeWholeFile(const std::string& path, const std::string& bytes);

class VendorServer {
  public:
    // certificateFile: the PEM (key, certificate, issuers) the server shows.
    explicit VendorServer(const std::string& certificateFile = testPkiFile("vendor.pem"));
    ~VendorServer();
    VendorServer(const VendorServer&) = delete;
    VendorServer& operator=(const VendorServer&) = delete;

    bool running() const { return port_ != 0; }
    int port() const { return port_; }
    const std::string& root() const { return root_; }

    // Serves bytes at path ("/online/win.json").
    void put(const std::string& path, const std::string& bytes) const;

    // "https://host:port" followed by pathAndQuery.
    std::string url(const std::string& pathAndQuery, const char* host = "localhost") const;

    // Requests for path that reached the server so far; -1 when it cannot say.
    long requestCount(const std::string& path) const;

  private:
    pid_t pid_ = -1;
    int lifeline_ = -1;  // the server ends when this closes, even if we crash
    int port_ = 0;
    std::string root_;
};
