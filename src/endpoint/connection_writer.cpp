#include "endpoint/connection_writer.h"

#include <civetweb.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <system_error>
#include <thread>

#include "base/mutex.h"
#include "endpoint/text_frame.h"

namespace launcher {

namespace {

using Clock = std::chrono::steady_clock;

// The most one write of waiting texts takes together.
constexpr std::size_t kBatchBytes = 64 * 1024;

struct Waiting {
    std::string text;
    Clock::time_point since;
};

struct Writer {
    ConnectionHandle connection;
    Mutex lock;
    CondVar changed;
    std::deque<Waiting> waiting GUARDED_BY(lock);
    bool writing GUARDED_BY(lock) = false;
    // When the text being written was queued.
    Clock::time_point writingSince GUARDED_BY(lock);
    bool closing GUARDED_BY(lock) = false;
    std::thread thread;  // started and joined by the connection's own worker
};

// Taken alone: never while a writer's lock is held, nor the other way round.
Mutex writersMutex;
std::map<ConnectionHandle, std::shared_ptr<Writer>> Writers GUARDED_BY(writersMutex);

std::atomic<unsigned> stallMilliseconds{defaultWriterStallMilliseconds};

std::shared_ptr<Writer> writerOf(ConnectionHandle connection) {
    MutexLock guard(writersMutex);
    auto it = Writers.find(connection);
    return it == Writers.end() ? nullptr : it->second;
}

// No frame starts after this, and what still waits is dropped.
void takeNoMore(Writer& writer) REQUIRES(writer.lock) {
    writer.closing = true;
    writer.waiting.clear();
    writer.changed.signalAll();
}

void runWriter(Writer& writer) {
    writer.lock.lock();
    for (;;) {
        while (!writer.closing && writer.waiting.empty())
            writer.changed.wait(writer.lock);
        if (writer.closing)
            break;
        // What waits goes out together, up to kBatchBytes: many small texts
        // cost one write, while a flood still goes a text at a time, so that
        // a slow page that keeps reading is seen to take what it was sent.
        writer.writing = true;
        writer.writingSince = writer.waiting.front().since;
        std::deque<Waiting> batch;
        std::size_t bytes = 0;
        while (!writer.waiting.empty() &&
               (batch.empty() || bytes + writer.waiting.front().text.size() <= kBatchBytes)) {
            bytes += writer.waiting.front().text.size();
            batch.push_back(std::move(writer.waiting.front()));
            writer.waiting.pop_front();
        }
        writer.lock.unlock();
        bool whole;
        if (batch.size() == 1) {
            whole = writeTextFrame(writer.connection, batch.front().text.data(),
                                   batch.front().text.size());
        } else {
            std::string frames;
            for (const Waiting& text : batch)
                appendTextFrame(frames, text.text.data(), text.text.size());
            whole = writeFrames(writer.connection, frames);
        }
        if (!whole) {
            // Part of a frame may be out: nothing can follow it, so the page
            // is told by the end of its connection.
            mg_abort_connection(writer.connection);
        }
        writer.lock.lock();
        writer.writing = false;
        if (!whole)
            writer.closing = true;
        writer.changed.signalAll();
    }
    writer.lock.unlock();
}

}  // namespace

bool startWriter(ConnectionHandle connection) {
    stopWriter(connection);  // none is left behind by a closed connection
    auto writer = std::make_shared<Writer>();
    writer->connection = connection;
    try {
        writer->thread = std::thread(runWriter, std::ref(*writer));
    } catch (const std::system_error&) {
        return false;
    }
    MutexLock guard(writersMutex);
    Writers[connection] = std::move(writer);
    return true;
}

void writeInOrder(ConnectionHandle connection, std::string text) {
    std::shared_ptr<Writer> writer = writerOf(connection);
    if (writer == nullptr)
        return;
    MutexLock hold(writer->lock);
    if (writer->closing)
        return;
    writer->waiting.push_back({std::move(text), Clock::now()});
    writer->changed.signalAll();
}

bool writerStalled(ConnectionHandle connection) {
    std::shared_ptr<Writer> writer = writerOf(connection);
    if (writer == nullptr)
        return false;
    MutexLock hold(writer->lock);
    Clock::time_point oldest;
    if (writer->writing)
        oldest = writer->writingSince;
    else if (!writer->waiting.empty())
        oldest = writer->waiting.front().since;
    else
        return false;
    return Clock::now() - oldest > std::chrono::milliseconds(stallMilliseconds.load());
}

void closeWriter(ConnectionHandle connection) {
    std::shared_ptr<Writer> writer = writerOf(connection);
    if (writer == nullptr)
        return;
    MutexLock hold(writer->lock);
    takeNoMore(*writer);
    while (writer->writing)
        writer->changed.wait(writer->lock);
}

void stopWriter(ConnectionHandle connection) {
    std::shared_ptr<Writer> writer = writerOf(connection);
    if (writer == nullptr)
        return;
    {
        MutexLock hold(writer->lock);
        takeNoMore(*writer);
    }
    // Still listed while it finishes, so that the tick's stall check can end
    // a write the page never takes.
    writer->thread.join();
    MutexLock guard(writersMutex);
    auto it = Writers.find(connection);
    if (it != Writers.end() && it->second == writer)
        Writers.erase(it);
}

void setWriterStallLimit(unsigned milliseconds) {
    stallMilliseconds = milliseconds;
}

}  // namespace launcher
