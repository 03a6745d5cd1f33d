// connection.hpp: one page's WebSocket connection on a blocking socket: the handshake, the
// read loop over the frame decoder, the send queue and the closing handshake. What the page's
// messages mean, and whether it may stay, is its server's (ConnectionEvents).
//
// Threading: `start` runs the reader thread (`ipc-page`): it does the handshake, reads frames and
// hands each message to `ConnectionEvents::message` on itself; a reply written from there goes
// at once when nothing is queued ahead of it (`reply_now`). The writer thread (`ipc-send`,
// started after the handshake) writes what the socket did not take at once, and runs the jobs
// given to `run_on_writer` before it writes further frames. `send`, `enqueue`, `flush`,
// `close` and `interrupt` are safe from any thread and never wait on the network. The lock
// `mu` guards the queue and the state; it is taken last (after the server's own locks) and no
// event is called with it held.
// Failure: a socket that fails ends the connection (the reader is woken, the writer stops);
// nothing is thrown out of the threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread.hpp"
#include "core/bridge/ws/deflate.hpp"
#include "core/bridge/ws/frame_codec.hpp"
#include "core/bridge/ws/handshake.hpp"
#include "platform/socket.hpp"

namespace core::ws {

/// What a connection needs of its server. Called on the connection's threads, without its lock.
class ConnectionEvents {
 public:
  /// What refuses this request (its Origin, its token): a close code and its reason, or code 0
  /// to let it in.
  struct Refusal {
    int code = 0;
    std::string_view reason;
  };
  virtual Refusal refusal(const UpgradeRequest& request) = 0;
  /// The request passed the checks: the page is in.
  virtual void admitted(const UpgradeRequest& request) = 0;
  /// A whole message from the page (read on the reader thread).
  virtual void message(std::string_view text, bool binary) = 0;
  /// The connection is closing or lost: it takes no more pushes.
  virtual void stop_pushes() = 0;
  /// Interrupt the connection after `after`, should it not have ended by then.
  virtual void cut_after(std::chrono::steady_clock::duration after) = 0;
  /// Both threads are done but for this call; the connection may be reaped.
  virtual void ended() = 0;

 protected:
  ~ConnectionEvents() = default;
};

class Connection {
 public:
  /// Room kept in front of a reply given to `reply_now`, for its frame header.
  static constexpr std::size_t kHeadRoom = kMaxServerHeader;
  /// Unsent replies and pushes at which a connection is closed (1008): eight largest
  /// messages' worth. A page that reads keeps far below it.
  static std::size_t max_queued_bytes(std::size_t max_message_bytes) { return 8 * max_message_bytes; }

  Connection(ConnectionEvents& events, platform::SocketHandle socket, std::size_t max_message_bytes);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Starts the reader thread. Throws std::system_error when no thread can be had.
  void start();
  /// Waits for the reader thread (it joins the writer first). Not from the connection's threads.
  void join();
  /// Wakes whatever is blocked on the socket; the connection then ends.
  void interrupt();

  /// Queues a frame and writes what the socket takes without waiting.
  void send(std::shared_ptr<const std::string> payload, std::uint8_t opcode = op_text);
  /// Queues a text frame for a later `flush` (a push: the writer is not woken for it).
  void enqueue(std::shared_ptr<const std::string> payload);
  /// Writes what is queued, in order, as far as the socket takes it without waiting; the rest
  /// is left to the writer. Does nothing while another thread writes.
  void flush();
  /// From the reader thread: a reply written at once when nothing is queued ahead of it.
  /// `framed`: kHeadRoom bytes, then the reply text.
  void reply_now(std::string& framed);
  /// Starts the closing handshake with `code` (frames still queued are dropped).
  void close(int code, std::string_view reason);
  /// Runs `job` on the writer thread ahead of the frames it has still to write; dropped when the
  /// connection is closing.
  void run_on_writer(std::function<void()> job);

  /// With the server's push lock held: queues `greeting` and makes the connection one that takes
  /// pushes; false when it is closing or gone already.
  bool join_pushes(const std::vector<std::shared_ptr<const std::string>>& greeting);
  /// With the server's push lock held: true when it took pushes until now.
  bool leave_pushes();

  /// The handshake was answered with 101 and nothing is closing it yet.
  bool closable();
  /// Passed both checks.
  bool checked() const { return checked_.load(); }
  /// Bytes or a frame came since the last call.
  bool take_heard() { return heard_.exchange(false); }

 private:
  // The send queue's state: open; our close frame queued; that frame written (nothing more is
  // sent); the socket failed or the connection ended (nothing more is written).
  enum class Phase { open, closing, close_sent, dead };
  // Who writes to the socket now: nobody, a reply from the reader written inline, or whoever
  // took the front of the queue.
  enum class Writing { idle, inline_reply, front };

  struct Out {
    std::shared_ptr<const std::string> payload;
    std::uint8_t opcode;
    std::size_t written = 0;  // of the whole frame, header included, when it left in part
    bool compressed = false;  // `payload` is deflated already
    std::size_t counted = 0;  // what it adds to queued_bytes_
  };

  void run();
  bool handshake(UpgradeRequest& request);
  void read_frames();
  bool read_more();
  void closed_by_peer(std::string_view code);
  void fail(int code);
  void finish_closing();
  void drain();
  void end();

  void write_queued();
  bool enqueue_locked(std::shared_ptr<const std::string> payload, std::uint8_t opcode, bool wake_writer = true);
  void close_with_locked(std::shared_ptr<const std::string> payload, bool keep_queued = false);
  void pop_written_locked();
  void die_locked();
  void lose(std::unique_lock<std::mutex>& lock);
  void prepare(Out& out);
  bool write_frame(std::uint8_t opcode, std::string_view payload, std::size_t skip = 0, bool compressed = false);

  ConnectionEvents& events_;
  const std::size_t max_queued_bytes_;
  platform::SocketHandle socket_;
  std::mutex socket_mu_;  // its closing against `interrupt` from other threads
  FrameDecoder decoder_;
  std::unique_ptr<MessageDeflater> deflater_;  // set in the handshake when agreed; used by the writing thread

  std::atomic<bool> accepted_{false};  // answered 101: a close frame may be sent
  std::atomic<bool> checked_{false};
  std::atomic<bool> heard_{false};
  // Set with the phase leaving `open`: the reader serves no more (read without the lock; a
  // request that slips past it gets no reply, as its reply finds the connection closing).
  std::atomic<bool> stopped_serving_{false};

  std::mutex mu_;  // guards everything below
  std::condition_variable wake_;
  std::deque<Out> outq_;  // the front is on its way while writing_ == front
  std::deque<std::function<void()>> jobs_;
  std::size_t queued_bytes_ = 0;
  Phase phase_ = Phase::open;
  Writing writing_ = Writing::idle;
  bool in_pushes_ = false;

  // The reader's: bytes read and not decoded yet.
  std::vector<char> in_ = std::vector<char>(64 * 1024);
  std::size_t in_begin_ = 0, in_end_ = 0;

  NamedThread writer_;  // joined by the reader
  NamedThread reader_;  // joined by `join`
};

}  // namespace core::ws
