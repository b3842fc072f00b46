// Fanout: the event streams open right now, one queue each, and the
// delivery of every change to the streams of the account's devices.
//
// A change goes to every open stream except those of the device that made
// it. A stream whose queue is full (a client that stopped reading) is closed
// rather than fed with gaps: its device reconnects and catches up with a
// full pass, which is what a reconnect does anyway.
// Thread-safe; a stream's queue is read by the connection thread serving it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace syncsvr {

class Fanout {
 public:
  static constexpr size_t kQueueLimit = 1024;

  struct Stream {
    std::string device;
    std::deque<std::string> queue;  // encoded event-stream messages
    bool closed = false;
  };

  // A new stream of device. When the device has maxPerDevice streams open
  // already, its oldest ones end (a reconnect replaces a stream the device
  // gave up on; a flood of streams on one token holds no more than this).
  std::shared_ptr<Stream> Open(const std::string& device, std::string greeting,
                               int maxPerDevice = 2);
  void Close(const std::shared_ptr<Stream>& s);
  // Queues message (an encoded event-stream message) for every open stream
  // whose device is not except.
  void Publish(const std::string& message, const std::string& except);
  // Ends the streams of one device (revoked) or of all ("" = all).
  void CloseDevice(const std::string& device);
  void CloseAll();
  // Waits until s has messages, is closed, or timeout passes; takes the
  // queued messages. False when the stream is closed.
  bool Next(const std::shared_ptr<Stream>& s, std::chrono::milliseconds timeout,
            std::deque<std::string>* out);
  // Wakes every waiter (after a request context ended).
  void Wake();
  int Count() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Stream>> streams_;
};

}  // namespace syncsvr
