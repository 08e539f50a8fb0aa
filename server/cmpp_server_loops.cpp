// The server's event loops: each watches many admitted links with epoll,
// serves the whole packets that arrived, writes what is queued without
// waiting and times idle, partial and stalled links.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "base/internal/log.h"
#include "base/internal/thread_name.h"
#include "base/result_codes.h"
#include "protocol/internal/common.h"
#include "server/cmpp_server.h"
#include "server/internal/server_link.h"
#include "server/internal/server_threads.h"

using kestrix::detail::ServerLink;
using namespace kestrix::detail;

bool CCmppServer::start_loops() {
  for (unsigned int i = 0; i < event_loops; ++i) {
    auto loop = std::make_unique<Loop>();
    loop->poll_fd = epoll_create1(EPOLL_CLOEXEC);
    loop->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (loop->poll_fd < 0 || loop->wake < 0) return false;
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = nullptr;
    if (epoll_ctl(loop->poll_fd, EPOLL_CTL_ADD, loop->wake, &e) != 0) return false;
    Loop* l = loop.get();
    loop->thread = std::thread([this, l] {
      kestrix::name_this_thread("kx-loop");
      run_loop(*l);
    });
    loops.push_back(std::move(loop));
  }
  return true;
}

// Ends every loop; each closes the links it still serves first.
void CCmppServer::stop_loops() {
  for (auto& loop : loops) {
    {
      std::lock_guard<std::mutex> guard(loop->lock);
      loop->ending = true;
    }
    loop->signal();
  }
  for (auto& loop : loops)
    if (loop->thread.joinable()) loop->thread.join();
  loops.clear();
}

// Hands an admitted link from its login thread to the next loop.
void CCmppServer::adopt(const std::shared_ptr<ServerLink>& link, const cmpp_spentry& admitted) {
  Loop& loop = *loops[m_next_loop.fetch_add(1) % loops.size()];
  auto l = std::make_shared<LoopLink>();
  l->link = link;
  l->sender = admitted;
  link->adopted = true;
  {
    std::lock_guard<std::mutex> guard(link->lock);
    link->wake_loop = [&loop](ServerLink* woken) {
      std::lock_guard<std::mutex> g(loop.lock);
      loop.woken.push_back(woken);
      if (loop.woken.size() == 1) loop.signal();
    };
    link->writing = true;
    if (!link->queue.empty()) link->wake_writer_locked();
  }
  std::lock_guard<std::mutex> guard(loop.lock);
  loop.arriving.push_back(std::move(l));
  loop.signal();
}

void CCmppServer::run_loop(Loop& loop) {
  constexpr int kEvents = 256;
  epoll_event events[kEvents];
  std::vector<std::shared_ptr<LoopLink>> arriving;
  std::vector<ServerLink*> woken;
  loop.next_check = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        loop.next_check - std::chrono::steady_clock::now());
    const int ms = static_cast<int>(std::clamp<long long>(wait.count() + 1, 0, 1000));
    const int n = epoll_wait(loop.poll_fd, events, kEvents, ms);
    bool ending = false;
    for (int i = 0; i < n; ++i) {
      auto* l = static_cast<LoopLink*>(events[i].data.ptr);
      if (l == nullptr) {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t got = ::read(loop.wake, &count, sizeof count);
        std::lock_guard<std::mutex> guard(loop.lock);
        arriving.swap(loop.arriving);
        woken.swap(loop.woken);
        ending = loop.ending;
        continue;
      }
      serve_ready(loop, *l);  // may close it: touch no event of it after
    }
    for (auto& l : arriving) {
      LoopLink* p = l.get();
      p->heard = std::chrono::steady_clock::now();
      loop.links.emplace(l->link.get(), std::move(l));
      epoll_event e{};
      e.events = EPOLLIN | EPOLLRDHUP;
      e.data.ptr = p;
      if (epoll_ctl(loop.poll_fd, EPOLL_CTL_ADD, handle_of(p->link->socket), &e) != 0) {
        close_loop_link(loop, *p);
        continue;
      }
      loop.next_check = std::min(loop.next_check, std::chrono::steady_clock::now());
      serve_ready(loop, *p);  // what came behind the CONNECT
    }
    arriving.clear();
    for (ServerLink* w : woken) {
      auto it = loop.links.find(w);
      if (it == loop.links.end()) continue;  // closed meanwhile
      if (!it->second->blocked) set_blocked(loop, *it->second, !w->flush_without_waiting());
    }
    woken.clear();
    if (ending) {
      while (!loop.links.empty()) close_loop_link(loop, *loop.links.begin()->second);
      return;
    }
    if (std::chrono::steady_clock::now() >= loop.next_check) check_loop_links(loop);
  }
}

// Reads what has arrived on a link and serves every whole packet of it.
void CCmppServer::serve_ready(Loop& loop, LoopLink& l) {
  ServerLink* link = l.link.get();
  TCPSocket* socket = &link->socket;
  LinkScope scope(link);
  ReadingScope reading(link);
  if (stopped) {
    close_loop_link(loop, l);
    return;
  }
  if (l.blocked) {
    if (!link->flush_without_waiting()) return;  // still full
    set_blocked(loop, l, false);
  }
  int r = 0;
  uint32_t check = 0;
  // A peer that writes each packet on its own sends a few at a time: their
  // answers wait until a read finds nothing more (or the last round), so
  // that one write carries them all. After a large read, its answers go
  // out before the next read.
  constexpr int kRounds = 4;
  const uint64_t queued_before = link->packets_out;
  link->delay_acknowledgements();
  bool took = false;
  for (int round = 0; round < kRounds; ++round) {
    int taken = 0;
    const int filled = socket->fill_available(taken);
    if (taken > 0) {
      l.heard = std::chrono::steady_clock::now();
      took = true;
    }
    while (whole_packet_buffered(*socket)) {
      if (stopped || !serve_next(socket, l.sender, loop.record, loop.clean, r, check)) {
        close_loop_link(loop, l);
        return;
      }
    }
    if (filled != 0) {
      // The peer closed or the socket failed: the reader meets it and says so.
      serve_next(socket, l.sender, loop.record, loop.clean, r, check);
      close_loop_link(loop, l);
      return;
    }
    if (taken == 0 || round + 1 == kRounds) break;
    if (taken >= TCPSocket::kReceiveBuffer / 2) {
      if (!link->flush_without_waiting()) {
        set_blocked(loop, l, true);
        break;
      }
    }
  }
  if (!l.blocked && !link->flush_without_waiting()) set_blocked(loop, l, true);
  if (took && link->packets_out == queued_before) link->acknowledge_now();
  if (socket->buffered() > 0 && !whole_packet_buffered(*socket)) {
    if (!l.has_partial) {
      l.has_partial = true;
      l.partial = std::chrono::steady_clock::now();
      loop.next_check =
          std::min(loop.next_check, l.partial + std::chrono::seconds(std::max(timeout, 1)));
    }
  } else {
    l.has_partial = false;
  }
}

// A link whose writes wait for its socket is watched for room only (its
// peer's requests wait meanwhile); once written out, for reading again.
void CCmppServer::set_blocked(Loop& loop, LoopLink& l, bool blocked) {
  if (l.blocked == blocked) return;
  l.blocked = blocked;
  epoll_event e{};
  e.events = (blocked ? EPOLLOUT : EPOLLIN) | EPOLLRDHUP;
  e.data.ptr = &l;
  epoll_ctl(loop.poll_fd, EPOLL_CTL_MOD, handle_of(l.link->socket), &e);
  if (blocked) {
    l.blocked_since = std::chrono::steady_clock::now();
    loop.next_check =
        std::min(loop.next_check, l.blocked_since + std::chrono::seconds(std::max(timeout, 1)));
  }
}

// The time limits of a loop's links: a packet that stays partial for one
// time-out ends its link; a quiet link gets ACTIVE_TESTs, and ends when
// too many go unanswered.
void CCmppServer::check_loop_links(Loop& loop) {
  const auto now = std::chrono::steady_clock::now();
  const auto idle = std::chrono::milliseconds(
      idle_ms ? idle_ms : static_cast<uint32_t>(timeout > 0 ? timeout : 1) * 1000u);
  const auto limit = std::chrono::seconds(std::max(timeout, 1));
  auto next = now + std::chrono::seconds(1);
  std::vector<LoopLink*> ending;
  for (auto& [key, l] : loop.links) {
    ServerLink* link = l->link.get();
    const int handle = handle_of(link->socket);
    if (l->blocked) {
      // The peer took nothing more for one time-out: it stopped reading.
      if (now - l->blocked_since >= limit) {
        link->close_stalled();
        ending.push_back(l.get());
      } else {
        next = std::min(next, l->blocked_since + limit);
      }
      continue;
    }
    if (l->has_partial && now - l->partial >= limit) {
      log(kReadFailed, handle, CMPP_RESULT_TIMED_OUT);
      ending.push_back(l.get());
      continue;
    }
    if (now - l->heard >= idle) {
      kestrix::detail::log_line(&log_sink, LogLevel::debug, kIdle, handle);
      if (link->unanswered >= max_unanswered_tests) {
        log(kTestsUnanswered, handle, max_unanswered_tests);
        ending.push_back(l.get());
        continue;
      }
      ++link->unanswered;
      LinkScope scope(link);
      SendActiveTest(&link->socket, IncreaseSeqId());
      l->heard = now;
    }
    next = std::min(next, l->heard + idle);
    if (l->has_partial) next = std::min(next, l->partial + limit);
  }
  for (LoopLink* l : ending) close_loop_link(loop, *l);
  loop.next_check = next;
}

// Ends a loop's link as its connection thread would have ended it.
void CCmppServer::close_loop_link(Loop& loop, LoopLink& l) {
  std::shared_ptr<ServerLink> link = l.link;
  std::shared_ptr<LoopLink> keep = loop.links.count(link.get()) ? loop.links[link.get()] : nullptr;
  epoll_ctl(loop.poll_fd, EPOLL_CTL_DEL, handle_of(link->socket), nullptr);
  link->flush_without_waiting();
  {
    std::lock_guard<std::mutex> guard(link->lock);
    link->requeue_tail_locked();
  }
  size_t unsent = 0;
  if (link->stopped_reading(unsent)) log(kStoppedReading, handle_of(link->socket), unsent);
  remove_link(link);
  on_link_closed(l.sender);
  {
    std::lock_guard<std::mutex> guard(link->lock);
    link->wake_loop = nullptr;
    link->writing = false;
  }
  finish_link(link, !stopped);
  loop.links.erase(link.get());
  std::lock_guard<std::mutex> guard(thread_lock);
  for (auto& c : connections)
    if (c->link == link) c->done = true;
}
