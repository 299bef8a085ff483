// A bare WebSocket client over plain TCP, for driving the endpoint's frame
// handling with frames a browser library would never send (fragments, odd
// opcodes).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct TestWsClient {
    int fd = -1;
    // A receive buffer this small (set before connectTo) fills within a few
    // frames once the client stops reading; 0 keeps the system's.
    int receiveBufferBytes = 0;

    ~TestWsClient() { closeSocket(); }

    bool connectTo(int port, const char* path = "/", const char* origin = nullptr) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBufferBytes > 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return false;
        std::string request =
            std::string("GET ") + path +
            " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\n";
        if (origin != nullptr)
            request += std::string("Origin: ") + origin + "\r\n";
        request += "\r\n";
        if (!sendAll(request))
            return false;
        std::string response;
        char c;
        while (response.find("\r\n\r\n") == std::string::npos) {
            if (!waitReadable(5000) || recv(fd, &c, 1, 0) != 1)
                return false;
            response += c;
        }
        return response.starts_with("HTTP/1.1 101");
    }

    bool sendFrame(int opcode, bool fin, std::string_view payload) {
        std::string body(payload);
        maskPayload(body);
        return sendAll(frameHeader(opcode, fin, payload.size()) + body);
    }

    // A frame's header alone, announcing `length` payload bytes.
    bool sendFrameHeader(int opcode, bool fin, std::uint64_t length) {
        return sendAll(frameHeader(opcode, fin, length));
    }

    bool sendText(std::string_view payload) { return sendFrame(1, true, payload); }

    // Bytes as they are, whatever frames they make.
    bool sendBytes(std::string_view bytes) { return sendAll(bytes); }

    // Masks payload bytes the way sendFrame does, offset bytes into a frame.
    static void maskPayload(std::string& payload, std::size_t offset = 0) {
        for (std::size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<char>(payload[i] ^ mask[(offset + i) & 3]);
    }
    static std::string_view maskKey() { return {mask, 4}; }

    // The next frame's opcode and payload (server frames are unmasked).
    std::optional<std::pair<int, std::string>> readFrame(int timeoutMs = 5000) {
        unsigned char head[2];
        if (!readExact(head, 2, timeoutMs))
            return std::nullopt;
        std::size_t length = head[1] & 0x7F;
        if (length == 126) {
            unsigned char ext[2];
            if (!readExact(ext, 2, timeoutMs))
                return std::nullopt;
            length = (std::size_t{ext[0]} << 8) | ext[1];
        } else if (length == 127) {
            unsigned char ext[8];
            if (!readExact(ext, 8, timeoutMs))
                return std::nullopt;
            length = 0;
            for (unsigned char b : ext)
                length = (length << 8) | b;
        }
        std::string payload(length, '\0');
        if (length > 0 && !readExact(payload.data(), length, timeoutMs))
            return std::nullopt;
        return std::make_pair(head[0] & 0x0F, payload);
    }

    // True when the endpoint ends the connection (end of stream or reset)
    // within the time, with nothing more to read.
    bool closedByPeer(int timeoutMs = 5000) {
        char c;
        return waitReadable(timeoutMs) && recv(fd, &c, 1, 0) <= 0;
    }

    void closeSocket() {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }

  private:
    static constexpr char mask[4] = {0x11, 0x22, 0x33, 0x44};

    static std::string frameHeader(int opcode, bool fin, std::uint64_t length) {
        std::string header;
        header += static_cast<char>((fin ? 0x80 : 0) | opcode);
        if (length < 126) {
            header += static_cast<char>(0x80 | length);
        } else if (length <= 0xFFFF) {
            header += static_cast<char>(0x80 | 126);
            header += static_cast<char>(length >> 8);
            header += static_cast<char>(length & 0xFF);
        } else {
            header += static_cast<char>(0x80 | 127);
            for (int shift = 56; shift >= 0; shift -= 8)
                header += static_cast<char>((length >> shift) & 0xFF);
        }
        header.append(mask, 4);
        return header;
    }

    bool waitReadable(int timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, timeoutMs) == 1;
    }
    bool readExact(void* out, std::size_t n, int timeoutMs) {
        auto* bytes = static_cast<char*>(out);
        while (n > 0) {
            if (!waitReadable(timeoutMs))
                return false;
            ssize_t got = recv(fd, bytes, n, 0);
            if (got <= 0)
                return false;
            bytes += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }
    bool sendAll(std::string_view data) {
        while (!data.empty()) {
            ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            data.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }
};
