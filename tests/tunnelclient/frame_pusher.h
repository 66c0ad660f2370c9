#pragma once
// The receiving half of an in-memory tunnel transport: delivers the serving
// side's frames to the tunnel as the gRPC transport does, pushed one at a
// time in order on a thread of the transport's own, reading nothing more
// while the tunnel holds back (OnFrame returned false) until Resume. The
// test transports (mem_transport.h, the whole-process tests', the fuzz
// target's) build on it, so that tests run the tunnel's production path.
//
//   Start  the transport's Start: the thread begins delivering
//   Push   a frame from the serving side, after those pushed before
//   End    the serving side stops: OnEnd(err) after the frames pushed
//          before (not while the tunnel holds back)
//   Close  the transport's Close: the frames not yet delivered are dropped
//          and OnEnd(why) follows any delivery under way, held back or not
//   Resume the transport's Resume
//
// Threads: every operation may be called from any thread; none calls the
// receiver itself. Only the first End and the first Close count; a Close
// overrides an End not yet delivered.
//
// Lifetime: the thread ends after OnEnd, or with the pusher. The pusher may
// end on its own thread (when a delivery drops the last reference to the
// tunnel, and the tunnel's to the transport); it then lets the thread finish
// by itself, which it does at once.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "grpctunnel/v1/tunnel.pb.h"
#include "rpc/error.h"
#include "tunnelclient/transport.h"

namespace rpa::tunnelclient::testing {

class FramePusher {
 public:
  FramePusher() : state_(std::make_shared<State>()) {}
  ~FramePusher() {
    {
      std::lock_guard lock(state_->mu);
      state_->stop = true;
      state_->cv.notify_all();
    }
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // it sees `stop` next and returns; it owns the state
    } else {
      thread_.join();
    }
  }
  FramePusher(const FramePusher&) = delete;
  FramePusher& operator=(const FramePusher&) = delete;

  void Start(const std::weak_ptr<FrameReceiver>& receiver) {
    {
      std::lock_guard lock(state_->mu);
      state_->receiver = receiver;
    }
    thread_ = std::thread([state = state_] { Run(*state); });
  }

  void Push(grpctunnel::v1::ServerToClient frame) {
    std::lock_guard lock(state_->mu);
    state_->frames.push_back(std::move(frame));
    state_->cv.notify_all();
  }
  void End(rpc::Error err) {
    std::lock_guard lock(state_->mu);
    if (state_->end) return;
    state_->end = std::move(err);
    state_->cv.notify_all();
  }
  void Close(rpc::Error why) {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->end = std::move(why);
    state_->closed = true;
    state_->frames.clear();
    state_->cv.notify_all();
  }
  void Resume() {
    std::lock_guard lock(state_->mu);
    ++state_->resumes;
    state_->cv.notify_all();
  }

  // Waits until every frame pushed so far has been handled and the tunnel
  // does not hold back, or the end has been delivered; false at the deadline.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_until(lock, deadline, [&] {
      return state_->ended || (!state_->delivering && state_->frames.empty() && !state_->Held());
    });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::weak_ptr<FrameReceiver> receiver;
    std::deque<grpctunnel::v1::ServerToClient> frames;
    std::optional<rpc::Error> end;
    bool closed = false;      // the end came from Close: delivered at once
    bool delivering = false;  // OnFrame is running
    bool ended = false;       // OnEnd has been called (or the receiver is gone)
    bool stop = false;        // the pusher is gone
    uint64_t holds = 0;       // OnFrame returned false this many times
    uint64_t resumes = 0;     // Resume was called this many times

    bool Held() const { return holds > resumes; }
  };

  static void Run(State& st) {
    for (;;) {
      std::shared_ptr<FrameReceiver> receiver;
      grpctunnel::v1::ServerToClient frame;
      std::optional<rpc::Error> end;
      {
        std::unique_lock lock(st.mu);
        st.cv.wait(lock, [&] { return st.stop || st.closed || (!st.Held() && (!st.frames.empty() || st.end)); });
        if (st.stop) return;
        if (st.closed || st.frames.empty()) {
          end = st.end;
        } else {
          frame = std::move(st.frames.front());
          st.frames.pop_front();
          st.delivering = true;
        }
        receiver = st.receiver.lock();
        if (!receiver) {
          st.ended = true;
          st.cv.notify_all();
          return;
        }
      }
      if (end) {
        receiver->OnEnd(*end);
        std::lock_guard lock(st.mu);
        st.ended = true;
        st.cv.notify_all();
        return;
      }
      const bool more = receiver->OnFrame(frame);
      // May be the last reference to the tunnel, and so to the pusher.
      receiver.reset();
      std::lock_guard lock(st.mu);
      st.delivering = false;
      if (!more) ++st.holds;
      st.cv.notify_all();
    }
  }

  const std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace rpa::tunnelclient::testing
