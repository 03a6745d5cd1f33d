#include "core/bridge/ws/connection.hpp"

#include <cstring>

namespace core::ws {

namespace {
constexpr std::size_t kQueuedFrameCost = 64;  // bookkeeping per queued frame, so tiny frames count too
// A connection closed for falling behind, or closing, gets this long to finish.
constexpr auto kCloseTimeout = std::chrono::seconds(10);
// After our close the peer may still be sending what it had begun (a large message compressed
// as it goes, slowly on a busy machine): it is read on while it keeps coming, until it has
// been silent this long, up to kDrainLimit in all and kDrainMaxBytes. Cutting it earlier would
// end in a reset that takes our close frame with it.
constexpr auto kDrainIdle = std::chrono::milliseconds(10000);
constexpr auto kDrainLimit = std::chrono::seconds(120);
constexpr std::size_t kDrainMaxBytes = 256u << 20;

std::size_t cost(const std::string& payload) { return payload.size() + kQueuedFrameCost; }

// A frame's header (written into `head`) and payload, less the first `skip` bytes of the two.
std::pair<std::string_view, std::string_view> frame_rest(std::uint8_t opcode, std::string_view payload, bool compressed,
                                                         std::size_t skip, char (&head)[kMaxServerHeader]) {
  std::string_view h(head, write_frame_header(opcode, payload.size(), head, compressed));
  const std::size_t from_head = std::min(skip, h.size());
  h.remove_prefix(from_head);
  payload.remove_prefix(skip - from_head);
  return {h, payload};
}
}  // namespace

Connection::Connection(ConnectionEvents& events, platform::SocketHandle socket, std::size_t max_message_bytes)
    : events_(events), max_queued_bytes_(max_queued_bytes(max_message_bytes)), socket_(socket),
      decoder_(max_message_bytes) {}

Connection::~Connection() {
  if (socket_ != platform::kNoSocket) platform::socket_close(socket_);
}

void Connection::start() {
  reader_ = NamedThread("ipc-page", [this] { run(); });
}

void Connection::join() {
  if (reader_.joinable()) reader_.join();
}

void Connection::interrupt() {
  std::lock_guard lock(socket_mu_);
  if (socket_ != platform::kNoSocket) platform::socket_interrupt(socket_);
}

bool Connection::closable() {
  std::lock_guard lock(mu_);
  return accepted_ && phase_ == Phase::open;
}

// --- writing -------------------------------------------------------------------------------

// With the front claimed: a data frame deflated where the page agreed to it.
void Connection::prepare(Out& out) {
  if (!deflater_ || out.compressed || out.opcode >= op_close) return;
  out.payload = std::make_shared<const std::string>(deflater_->deflate(*out.payload));
  out.compressed = true;
}

bool Connection::write_frame(std::uint8_t opcode, std::string_view payload, std::size_t skip, bool compressed) {
  char head[kMaxServerHeader];
  const auto [h, body] = frame_rest(opcode, payload, compressed, skip, head);
  return platform::socket_send(socket_, h, body);
}

// The front frame has gone whole (mu_ held).
void Connection::pop_written_locked() {
  const bool was_close = outq_.front().opcode == op_close;
  queued_bytes_ -= outq_.front().counted;
  outq_.pop_front();
  if (was_close) {
    phase_ = Phase::close_sent;
    wake_.notify_all();
  }
}

// Queues a frame (mu_ held); false when the connection must stop taking pushes after unlocking.
// A connection whose queue already holds its bound is closed with 1008 instead (one large frame
// always gets through).
bool Connection::enqueue_locked(std::shared_ptr<const std::string> payload, std::uint8_t opcode, bool wake_writer) {
  if (phase_ != Phase::open) return true;
  if (queued_bytes_ >= max_queued_bytes_) {
    events_.cut_after(kCloseTimeout);
    close_with_locked(std::make_shared<const std::string>(close_payload(close_policy, "too slow")));
    return false;
  }
  const std::size_t counted = cost(*payload);
  queued_bytes_ += counted;
  outq_.push_back({std::move(payload), opcode, 0, false, counted});
  if (wake_writer) wake_.notify_all();
  return true;
}

void Connection::enqueue(std::shared_ptr<const std::string> payload) {
  bool stays;
  {
    std::lock_guard lock(mu_);
    stays = enqueue_locked(std::move(payload), op_text, false);
  }
  if (!stays) events_.stop_pushes();
}

// Nothing is done while another thread writes: it wakes the writer for what it finds queued
// when it is done.
void Connection::flush() {
  std::unique_lock lock(mu_);
  while (phase_ != Phase::dead && writing_ == Writing::idle && !outq_.empty()) {
    Out out = outq_.front();
    writing_ = Writing::front;
    lock.unlock();
    long done = -1;
    char head[kMaxServerHeader];
    std::size_t whole = 0;
    try {
      prepare(out);
      const auto [h, body] = frame_rest(out.opcode, *out.payload, out.compressed, out.written, head);
      whole = out.written + h.size() + body.size();
      done = platform::socket_try_send(socket_, h, body);
    } catch (const std::exception&) {
      // Only memory can run out here: the connection ends as a lost one does.
    }
    lock.lock();
    writing_ = Writing::idle;
    if (phase_ == Phase::dead) return;
    if (done < 0) return lose(lock);
    Out& front = outq_.front();
    if (out.written + static_cast<std::size_t>(done) < whole) {
      // The rest waits for the writer, as prepared.
      front.payload = std::move(out.payload);
      front.compressed = out.compressed;
      front.written = out.written + static_cast<std::size_t>(done);
      wake_.notify_all();
      return;
    }
    pop_written_locked();
  }
  if (phase_ != Phase::dead && writing_ != Writing::idle && !outq_.empty()) wake_.notify_all();
}

void Connection::send(std::shared_ptr<const std::string> payload, std::uint8_t opcode) {
  bool stays;
  {
    std::lock_guard lock(mu_);
    if (phase_ != Phase::open) return;
    stays = enqueue_locked(std::move(payload), opcode, false);
  }
  if (!stays) events_.stop_pushes();
  flush();
}

void Connection::reply_now(std::string& framed) {
  const std::string_view text(framed.data() + kHeadRoom, framed.size() - kHeadRoom);
  std::unique_lock lock(mu_);
  if (phase_ != Phase::open) return;
  if (writing_ != Writing::idle || !outq_.empty()) {
    const bool stays = enqueue_locked(std::make_shared<const std::string>(text), op_text);
    lock.unlock();
    if (!stays) events_.stop_pushes();
    return;
  }
  writing_ = Writing::inline_reply;
  const std::size_t counted = text.size() + kQueuedFrameCost;
  queued_bytes_ += counted;
  lock.unlock();
  bool ok = false;
  try {
    if (deflater_) {
      ok = write_frame(op_text, deflater_->deflate(text), 0, true);
    } else {
      // The header goes in front of the reply: one contiguous write.
      char head[kMaxServerHeader];
      const std::size_t n = write_frame_header(op_text, text.size(), head);
      std::memcpy(framed.data() + kHeadRoom - n, head, n);
      ok = platform::socket_send(socket_, std::string_view(framed.data() + kHeadRoom - n, n + text.size()), {});
    }
  } catch (const std::exception&) {
    // Only memory can run out here: the connection ends as a lost one does.
  }
  lock.lock();
  writing_ = Writing::idle;
  if (phase_ == Phase::dead) return;
  queued_bytes_ -= counted;
  if (!ok) return lose(lock);
  if (!outq_.empty()) wake_.notify_all();
}

// Nothing more is written or run (mu_ held); the writer ends.
void Connection::die_locked() {
  phase_ = Phase::dead;
  stopped_serving_ = true;
  outq_.clear();
  jobs_.clear();
  queued_bytes_ = 0;
  wake_.notify_all();
}

// The socket failed: nothing more is written, the reader is woken.
void Connection::lose(std::unique_lock<std::mutex>& lock) {
  die_locked();
  lock.unlock();
  events_.stop_pushes();
  interrupt();
}

// Starts the closing handshake once, after the frame being written. `keep_queued`: the frames
// queued go first (the answer to the page's own close); otherwise they are dropped.
void Connection::close_with_locked(std::shared_ptr<const std::string> payload, bool keep_queued) {
  if (phase_ != Phase::open) return;
  phase_ = Phase::closing;
  stopped_serving_ = true;
  // A frame on its way, or gone in part, is finished first.
  const bool keep_front = !outq_.empty() && (writing_ == Writing::front || outq_.front().written > 0);
  if (!keep_queued) {
    outq_.erase(keep_front ? outq_.begin() + 1 : outq_.begin(), outq_.end());
    queued_bytes_ = keep_front ? outq_.front().counted : 0;
  }
  const std::size_t counted = cost(*payload);
  queued_bytes_ += counted;
  outq_.push_back({std::move(payload), op_close, 0, false, counted});
  wake_.notify_all();
}

void Connection::close(int code, std::string_view reason) {
  {
    std::lock_guard lock(mu_);
    close_with_locked(std::make_shared<const std::string>(close_payload(code, reason)));
  }
  events_.stop_pushes();
}

void Connection::run_on_writer(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (phase_ != Phase::open) return;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_all();
}

bool Connection::join_pushes(const std::vector<std::shared_ptr<const std::string>>& greeting) {
  std::lock_guard lock(mu_);
  if (phase_ != Phase::open) return false;
  for (const auto& frame : greeting) (void)enqueue_locked(frame, op_text);
  in_pushes_ = true;
  return true;
}

bool Connection::leave_pushes() {
  std::lock_guard lock(mu_);
  return std::exchange(in_pushes_, false);
}

void Connection::write_queued() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] {
      return phase_ == Phase::dead || (writing_ == Writing::idle && !outq_.empty()) || !jobs_.empty();
    });
    if (phase_ == Phase::dead) return;
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      if (phase_ != Phase::open) continue;
      lock.unlock();
      job();
      lock.lock();
      continue;
    }
    Out out = outq_.front();
    writing_ = Writing::front;
    lock.unlock();
    bool ok = false;
    try {
      prepare(out);
      ok = write_frame(out.opcode, *out.payload, out.written, out.compressed);
    } catch (const std::exception&) {
      // Only memory can run out here: the connection ends as a lost one does.
    }
    lock.lock();
    writing_ = Writing::idle;
    if (phase_ == Phase::dead) return;  // the queue is gone with the connection
    if (!ok) return lose(lock);
    pop_written_locked();
  }
}

// --- reading -------------------------------------------------------------------------------

// Reads what the socket has into the buffer, behind the bytes not decoded yet.
bool Connection::read_more() {
  if (in_begin_ > 0) {
    std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
    in_end_ -= in_begin_;
    in_begin_ = 0;
  }
  if (in_end_ == in_.size()) in_.resize(in_.size() * 2);
  const long got = platform::socket_recv(socket_, in_.data() + in_end_, in_.size() - in_end_);
  if (got <= 0) return false;
  in_end_ += static_cast<std::size_t>(got);
  // A page in the middle of a long frame is alive too.
  heard_.store(true, std::memory_order_relaxed);
  return true;
}

// Reads what the peer still sends until it ends its side, so that closing leaves nothing unread
// (a reset would make the peer drop the close frame it has not read yet).
void Connection::drain() {
  events_.cut_after(kDrainLimit);
  platform::socket_set_receive_timeout(socket_, kDrainIdle);
  std::size_t drained = 0;
  for (long got; drained <= kDrainMaxBytes && (got = platform::socket_recv(socket_, in_.data(), in_.size())) > 0;)
    drained += static_cast<std::size_t>(got);
}

// Waits until the close frame has left (or the socket failed), then ends our side.
void Connection::finish_closing() {
  {
    std::unique_lock lock(mu_);
    wake_.wait(lock, [&] { return phase_ == Phase::close_sent || phase_ == Phase::dead; });
  }
  platform::socket_shutdown_send(socket_);
  drain();
}

// A frame the server refuses: the close goes, the rest is read and dropped.
void Connection::fail(int code) {
  close(code, "");
  finish_closing();
}

// The peer's close: answered with its own code, unless ours already went.
void Connection::closed_by_peer(std::string_view code) {
  {
    std::lock_guard lock(mu_);
    close_with_locked(std::make_shared<const std::string>(code), true);
  }
  events_.stop_pushes();
  finish_closing();
}

void Connection::read_frames() {
  std::uint64_t frames_seen = 0;
  for (;;) {
    std::string_view avail(in_.data() + in_begin_, in_end_ - in_begin_);
    const FrameDecoder::Event event = decoder_.next(avail);
    in_begin_ = in_end_ - avail.size();
    if (decoder_.frames() != frames_seen) {
      frames_seen = decoder_.frames();
      heard_.store(true, std::memory_order_relaxed);
    }
    switch (event.kind) {
      case FrameDecoder::Event::Kind::need_more:
        if (!read_more()) return;
        break;
      case FrameDecoder::Event::Kind::ping:
        send(std::make_shared<const std::string>(event.payload), op_pong);
        break;
      case FrameDecoder::Event::Kind::close:
        return closed_by_peer(event.payload);
      case FrameDecoder::Event::Kind::fail:
        return fail(event.close_code);
      case FrameDecoder::Event::Kind::message:
        if (!stopped_serving_.load(std::memory_order_relaxed)) events_.message(event.payload, event.binary);
        break;
    }
  }
}

// --- the connection's life -----------------------------------------------------------------

bool Connection::handshake(UpgradeRequest& request) {
  auto hs = read_handshake([this](char* data, std::size_t n) { return platform::socket_recv(socket_, data, n); });
  if (!hs) return false;
  if (!hs->upgraded) {
    platform::socket_send(socket_, hs->response, {});
    return false;
  }
  if (hs->deflate) {
    deflater_ = std::make_unique<MessageDeflater>(*hs->deflate);
    decoder_.use_deflate(*hs->deflate);
  }
  if (!platform::socket_send(socket_, hs->response, {})) return false;
  // Frames the page sent right behind its request.
  if (in_.size() < hs->leftover.size()) in_.resize(hs->leftover.size());
  std::memcpy(in_.data(), hs->leftover.data(), hs->leftover.size());
  in_end_ = hs->leftover.size();
  request = std::move(hs->request);
  return true;
}

void Connection::run() {
  try {
    UpgradeRequest request;
    if (handshake(request)) {
      accepted_ = true;
      writer_ = NamedThread("ipc-send", [this] { write_queued(); });
      if (const auto refused = events_.refusal(request); refused.code != 0) {
        close(refused.code, refused.reason);
      } else {
        checked_ = true;
        events_.admitted(request);
      }
      // A refused or closing connection reads on until its closing handshake has ended.
      read_frames();
    }
  } catch (const std::exception&) {
    // Only memory can run out here: the connection ends as a lost one does.
  }
  end();
}

void Connection::end() {
  {
    std::lock_guard lock(mu_);
    die_locked();
  }
  events_.stop_pushes();
  interrupt();
  // The writer may be inside a job (a request's handler): it finishes first.
  if (writer_.joinable()) writer_.join();
  {
    std::lock_guard lock(socket_mu_);
    platform::socket_close(socket_);
    socket_ = platform::kNoSocket;
  }
  events_.ended();
}

}  // namespace core::ws
